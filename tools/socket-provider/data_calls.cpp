// Sends, receives, their overlapped results, and select. Overlapped calls hand the caller's
// own WSAOVERLAPPED and completion routine to the real Winsock, so a completion reaches the
// port the socket is tied to, or the routine in an alertable wait of the issuing thread.

#include "tools/socket-provider/call_result.h"
#include "tools/socket-provider/socket_provider.h"

namespace tarvelo::socket_provider {

int WSPAPI WSPSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   LPWSATHREADID lpThreadId, LPINT lpErrno) {
  (void)lpThreadId;  // the real Winsock completes routines in the issuing thread
  WSASetLastError(0);
  return IntResult(
      WSASend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine),
      lpErrno);
}

int WSPAPI WSPSendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                     const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                     LPINT lpErrno) {
  (void)lpThreadId;
  WSASetLastError(0);
  return IntResult(WSASendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                             lpCompletionRoutine),
                   lpErrno);
}

int WSPAPI WSPRecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   LPWSATHREADID lpThreadId, LPINT lpErrno) {
  (void)lpThreadId;
  WSASetLastError(0);
  return IntResult(
      WSARecv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped, lpCompletionRoutine),
      lpErrno);
}

int WSPAPI WSPRecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                       LPDWORD lpFlags, struct sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                       LPINT lpErrno) {
  (void)lpThreadId;
  WSASetLastError(0);
  return IntResult(WSARecvFrom(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen,
                               lpOverlapped, lpCompletionRoutine),
                   lpErrno);
}

// A layer above passes an error variable that still holds WSA_IO_PENDING from the completion
// it is finishing; a success must overwrite it with 0, or the layer reports a failure.
WINBOOL WSPAPI WSPGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, WINBOOL fWait,
                                      LPDWORD lpdwFlags, LPINT lpErrno) {
  WSASetLastError(0);
  return BoolResult(WSAGetOverlappedResult(s, lpOverlapped, lpcbTransfer, fWait, lpdwFlags), lpErrno);
}

int WSPAPI WSPSelect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const PTIMEVAL timeout,
                     LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(select(nfds, readfds, writefds, exceptfds, timeout), lpErrno);
}

}  // namespace tarvelo::socket_provider
