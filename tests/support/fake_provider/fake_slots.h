/*
 * Declares the procedures a test's fake Winsock service provider puts in its WSPPROC_TABLE, so
 * each keeps the exact signature and WSPAPI calling convention the SPI expects. An error code
 * travels through the trailing lpErrno pointer, while the return value only signals failure:
 * SOCKET_ERROR from the int procedures, INVALID_SOCKET from those that return a SOCKET, FALSE from
 * the WINBOOL ones. The socket, address, option and select procedures first record their arguments
 * for the test and then give the answer the test configured, so a call that is told to fail is
 * still recorded.
 */
#pragma once
// The fake's SPI procedures, one per slot of the table its WSPStartup hands out.

#include "tests/support/fake_provider/fake_internal.h"

namespace tarvelo::testhost::fake {

// On success this yields a newly made socket, and the peer address only when the caller's buffer
// can hold it. The condition callback is recorded, not called.
SOCKET WSPAPI Accept(SOCKET s, sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition,
                     DWORD_PTR dwCallbackData, LPINT lpErrno);
// Both string lengths count wide characters, including the terminator. A buffer that is too short
// gets the needed length back with WSAEFAULT.
INT WSPAPI AddressToString(LPSOCKADDR lpsaAddress, DWORD dwAddressLength,
                           LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                           LPDWORD lpdwAddressStringLength, LPINT lpErrno);
int WSPAPI AsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent, LPINT lpErrno);
int WSPAPI Bind(SOCKET s, const sockaddr* name, int namelen, LPINT lpErrno);
int WSPAPI CancelBlockingCall(LPINT lpErrno);
int WSPAPI Cleanup(LPINT lpErrno);
// Closes a handle for real only when it is a real socket and the configured answer is success.
int WSPAPI CloseSocket(SOCKET s, LPINT lpErrno);
int WSPAPI Connect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                   LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, LPINT lpErrno);
// On success lpProtocolInfo must be non-null, because the description of the duplicate is written
// there.
int WSPAPI DuplicateSocket(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                           LPINT lpErrno);
int WSPAPI EnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents,
                             LPINT lpErrno);
int WSPAPI EventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents, LPINT lpErrno);
WINBOOL WSPAPI GetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer,
                                   WINBOOL fWait, LPDWORD lpdwFlags, LPINT lpErrno);
int WSPAPI GetPeerName(SOCKET s, sockaddr* name, LPINT namelen, LPINT lpErrno);
int WSPAPI GetSockName(SOCKET s, sockaddr* name, LPINT namelen, LPINT lpErrno);
int WSPAPI GetSockOpt(SOCKET s, int level, int optname, char* optval, LPINT optlen,
                      LPINT lpErrno);
// Success is TRUE here, the reverse of the int procedures, where success is 0.
WINBOOL WSPAPI GetQOSByName(SOCKET s, LPWSABUF lpQOSName, LPQOS lpQOS, LPINT lpErrno);
int WSPAPI Ioctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
                 LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
                 LPWSAOVERLAPPED lpOverlapped,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                 LPINT lpErrno);
// Returns either a new socket or s itself, depending on the test's setting, so a caller must not
// assume that the result is a second handle to close.
SOCKET WSPAPI JoinLeaf(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                       LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, DWORD dwFlags,
                       LPINT lpErrno);
int WSPAPI Listen(SOCKET s, int backlog, LPINT lpErrno);
int WSPAPI Recv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                LPINT lpErrno);
int WSPAPI RecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData, LPINT lpErrno);
int WSPAPI RecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                    LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags, sockaddr* lpFrom,
                    LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                    LPWSATHREADID lpThreadId, LPINT lpErrno);
// The three sets are both input and output: in listed mode they are cut down in place to the
// sockets the test named as ready.
int WSPAPI Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  const PTIMEVAL timeout, LPINT lpErrno);
int WSPAPI Send(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                LPINT lpErrno);
int WSPAPI SendDisconnect(SOCKET s, LPWSABUF lpOutboundDisconnectData, LPINT lpErrno);
int WSPAPI SendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                  DWORD dwFlags, const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                  LPWSATHREADID lpThreadId, LPINT lpErrno);
int WSPAPI SetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen,
                      LPINT lpErrno);
int WSPAPI Shutdown(SOCKET s, int how, LPINT lpErrno);
SOCKET WSPAPI Socket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                     DWORD dwFlags, LPINT lpErrno);
// The text is recorded but not parsed; the address written is the one the test configured.
INT WSPAPI StringToAddress(LPWSTR AddressString, INT AddressFamily,
                           LPWSAPROTOCOL_INFOW lpProtocolInfo, LPSOCKADDR lpAddress,
                           LPINT lpAddressLength, LPINT lpErrno);

}  // namespace tarvelo::testhost::fake
