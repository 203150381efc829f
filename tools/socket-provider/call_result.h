#pragma once
// How an entry point turns the real Winsock's answer into the SPI's: the same return value,
// and the error in *lpErrno (0 on success, so that no caller reads a stale number).

#include <winsock2.h>

namespace tarvelo::socket_provider {

inline void SetError(LPINT lpErrno, int error) {
  if (lpErrno != nullptr) *lpErrno = error;
}

// The real call's error. Some real functions fail without setting one (callers clear it
// beforehand); they get `fallback` rather than a success code.
inline int LastError(int fallback = WSASYSCALLFAILURE) {
  const int error = WSAGetLastError();
  return error != 0 ? error : fallback;
}

// For calls that answer 0 / a count, or SOCKET_ERROR.
inline int IntResult(int result, LPINT lpErrno, int fallback = WSASYSCALLFAILURE) {
  SetError(lpErrno, result == SOCKET_ERROR ? LastError(fallback) : 0);
  return result;
}

// For calls that answer a socket, or INVALID_SOCKET.
inline SOCKET SocketResult(SOCKET result, LPINT lpErrno) {
  SetError(lpErrno, result == INVALID_SOCKET ? LastError() : 0);
  return result;
}

// For calls that answer TRUE or FALSE.
inline WINBOOL BoolResult(WINBOOL result, LPINT lpErrno, int fallback = WSASYSCALLFAILURE) {
  SetError(lpErrno, result ? 0 : LastError(fallback));
  return result;
}

}  // namespace tarvelo::socket_provider
