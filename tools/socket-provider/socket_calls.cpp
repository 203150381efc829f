// Calls that make, name, configure, watch and close sockets. The real socket is the handle
// handed out, so every call here is the real Winsock call on the same handle.

#include "tools/socket-provider/call_result.h"
#include "tools/socket-provider/socket_provider.h"

namespace tarvelo::socket_provider {
namespace {

// dwProviderReserved is a DWORD on both widths (the record is 628 bytes everywhere). A kernel
// handle fits: 64-bit Windows keeps handle values within 32 bits so that 32-bit and 64-bit
// processes can share them, and the published conversions truncate one way and sign-extend
// back.
DWORD HandleToReserved(HANDLE handle) { return static_cast<DWORD>(HandleToLong(handle)); }
SOCKET ReservedToSocket(DWORD reserved) {
  return reinterpret_cast<SOCKET>(LongToHandle(static_cast<LONG>(reserved)));
}

// A protocol record from WSPDuplicateSocket carries in dwProviderReserved a handle to the
// socket, duplicated into this process; ordinary records carry 0 there. The raw handle is not
// yet a socket the real Winsock knows in this process: the real duplicate-and-import pair
// makes it one, after which the raw handle is closed, so a record imports once.
SOCKET ImportDuplicatedSocket(const WSAPROTOCOL_INFOW& record, DWORD dwFlags, LPINT lpErrno) {
  const SOCKET raw = ReservedToSocket(record.dwProviderReserved);
  WSAPROTOCOL_INFOW local;
  if (WSADuplicateSocketW(raw, GetCurrentProcessId(), &local) == SOCKET_ERROR) {
    // Not a socket handle of this process: the record was not meant for it. Nothing is
    // closed, since the value may name some other object of the process.
    SetError(lpErrno, WSAEINVAL);
    return INVALID_SOCKET;
  }
  WSASetLastError(0);
  const SOCKET imported = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &local, 0,
                                     dwFlags | WSA_FLAG_OVERLAPPED);
  if (imported == INVALID_SOCKET) {
    SetError(lpErrno, LastError());
    return INVALID_SOCKET;
  }
  CloseHandle(reinterpret_cast<HANDLE>(raw));
  SetError(lpErrno, 0);
  return imported;
}

}  // namespace

SOCKET WSPAPI WSPSocket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD dwFlags,
                        LPINT lpErrno) {
  if (lpProtocolInfo != nullptr) {
    if (lpProtocolInfo->dwProviderReserved != 0) return ImportDuplicatedSocket(*lpProtocolInfo, dwFlags, lpErrno);
    if (af == FROM_PROTOCOL_INFO) af = lpProtocolInfo->iAddressFamily;
    if (type == FROM_PROTOCOL_INFO) type = lpProtocolInfo->iSocketType;
    if (protocol == FROM_PROTOCOL_INFO) protocol = lpProtocolInfo->iProtocol;
  }
  // The record itself stays here: it names the caller's catalog entry, and handing it to the
  // real Winsock would route the socket through the catalog again.
  WSASetLastError(0);
  return SocketResult(WSASocketW(af, type, protocol, nullptr, g, dwFlags | WSA_FLAG_OVERLAPPED), lpErrno);
}

SOCKET WSPAPI WSPAccept(SOCKET s, struct sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition,
                        DWORD_PTR dwCallbackData, LPINT lpErrno) {
  WSASetLastError(0);
  return SocketResult(WSAAccept(s, addr, addrlen, lpfnCondition, dwCallbackData), lpErrno);
}

int WSPAPI WSPCloseSocket(SOCKET s, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(closesocket(s), lpErrno);
}

int WSPAPI WSPBind(SOCKET s, const struct sockaddr* name, int namelen, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(bind(s, name, namelen), lpErrno);
}

int WSPAPI WSPListen(SOCKET s, int backlog, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(listen(s, backlog), lpErrno);
}

int WSPAPI WSPConnect(SOCKET s, const struct sockaddr* name, int namelen, LPWSABUF lpCallerData,
                      LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(WSAConnect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS), lpErrno);
}

int WSPAPI WSPShutdown(SOCKET s, int how, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(shutdown(s, how), lpErrno);
}

int WSPAPI WSPRecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(WSARecvDisconnect(s, lpInboundDisconnectData), lpErrno);
}

int WSPAPI WSPSendDisconnect(SOCKET s, LPWSABUF lpOutboundDisconnectData, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(WSASendDisconnect(s, lpOutboundDisconnectData), lpErrno);
}

int WSPAPI WSPGetPeerName(SOCKET s, struct sockaddr* name, LPINT namelen, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(getpeername(s, name, namelen), lpErrno);
}

int WSPAPI WSPGetSockName(SOCKET s, struct sockaddr* name, LPINT namelen, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(getsockname(s, name, namelen), lpErrno);
}

int WSPAPI WSPGetSockOpt(SOCKET s, int level, int optname, char* optval, LPINT optlen, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(getsockopt(s, level, optname, optval, optlen), lpErrno);
}

int WSPAPI WSPSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(setsockopt(s, level, optname, optval, optlen), lpErrno);
}

// Socket control codes (FIONBIO, FIONREAD, ...) and SIO_GET_EXTENSION_FUNCTION_POINTER go to the
// real WSAIoctl, so the extension functions handed out are the real Winsock's, which work on
// these real sockets. Overlapped requests complete as the real Winsock completes them.
int WSPAPI WSPIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                    DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                    LPINT lpErrno) {
  (void)lpThreadId;  // the real Winsock completes routines in the issuing thread
  WSASetLastError(0);
  return IntResult(WSAIoctl(s, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer,
                            lpcbBytesReturned, lpOverlapped, lpCompletionRoutine),
                   lpErrno);
}

// Notifications come from the real Winsock, so wParam is the real socket: the handle the
// caller knows.
int WSPAPI WSPAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(WSAAsyncSelect(s, hWnd, wMsg, lEvent), lpErrno);
}

int WSPAPI WSPEventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents, LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(WSAEventSelect(s, hEventObject, lNetworkEvents), lpErrno);
}

int WSPAPI WSPEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents,
                                LPINT lpErrno) {
  WSASetLastError(0);
  return IntResult(WSAEnumNetworkEvents(s, hEventObject, lpNetworkEvents), lpErrno);
}

// The socket's own protocol record, with a handle to the socket duplicated into the target
// process in dwProviderReserved: a layer above keeps only that field of what its next provider
// fills in, and WSPSocket in the target process imports the socket from it. The handle stays
// open in the target process until a WSPSocket there imports it.
int WSPAPI WSPDuplicateSocket(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo, LPINT lpErrno) {
  if (lpProtocolInfo == nullptr) {
    SetError(lpErrno, WSAEFAULT);
    return SOCKET_ERROR;
  }
  WSAPROTOCOL_INFOW record;
  int length = sizeof(record);
  WSASetLastError(0);
  if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&record), &length) == SOCKET_ERROR) {
    SetError(lpErrno, LastError());
    return SOCKET_ERROR;
  }
  const HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, dwProcessId);
  if (target == nullptr) {
    SetError(lpErrno, WSAEINVAL);
    return SOCKET_ERROR;
  }
  HANDLE duplicate = nullptr;
  const BOOL made = DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(s), target, &duplicate, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS);
  CloseHandle(target);
  if (!made || duplicate == nullptr) {
    SetError(lpErrno, WSAEINVAL);
    return SOCKET_ERROR;
  }
  record.dwProviderReserved = HandleToReserved(duplicate);
  *lpProtocolInfo = record;
  SetError(lpErrno, 0);
  return 0;
}

// Multipoint sessions: no UDP or TCP socket offers them.
SOCKET WSPAPI WSPJoinLeaf(SOCKET s, const struct sockaddr* name, int namelen, LPWSABUF lpCallerData,
                          LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, DWORD dwFlags, LPINT lpErrno) {
  // No multipoint sessions here: a datagram socket joins a leaf by being connected to it, in
  // place, which is all the tests that join one need.
  (void)dwFlags;
  int type = 0;
  int length = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0 || type != SOCK_DGRAM) {
    SetError(lpErrno, WSAEOPNOTSUPP);
    return INVALID_SOCKET;
  }
  WSASetLastError(0);
  if (IntResult(WSAConnect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS), lpErrno) != 0) {
    return INVALID_SOCKET;
  }
  return s;
}

// Winsock 2 has no blocking hooks, so there is never a blocking call to cancel.
int WSPAPI WSPCancelBlockingCall(LPINT lpErrno) {
  SetError(lpErrno, WSAEOPNOTSUPP);
  return SOCKET_ERROR;
}

}  // namespace tarvelo::socket_provider
