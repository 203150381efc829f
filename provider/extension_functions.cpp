#include "provider/extension_functions.h"

#include <cstddef>
#include <cstring>

#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/connection_extensions.h"
#include "provider/inbound_road.h"
#include "provider/message_calls.h"
#include "provider/socket_context.h"
#include "provider/stream_send.h"
#include "provider/spi.h"

namespace tarvelo {
namespace {

const GUID kTransmitFile = WSAID_TRANSMITFILE;
const GUID kAcceptEx = WSAID_ACCEPTEX;
const GUID kGetAcceptExSockaddrs = WSAID_GETACCEPTEXSOCKADDRS;

bool SameGuid(const void* a, const GUID& b) { return std::memcmp(a, &b, sizeof(GUID)) == 0; }

// What the provider answers for each extension: the slot that keeps the next provider's
// function and our own that the program gets instead.
struct ServedExtension {
  GUID guid;
  size_t slotOffset;
  void* ours;
};

const ServedExtension kServed[] = {
    {WSAID_TRANSMITFILE, offsetof(LowerProvider, nextTransmitFile), reinterpret_cast<void*>(&ProviderTransmitFile)},
    {WSAID_ACCEPTEX, offsetof(LowerProvider, nextAcceptEx), reinterpret_cast<void*>(&ProviderAcceptEx)},
    {WSAID_CONNECTEX, offsetof(LowerProvider, nextConnectEx), reinterpret_cast<void*>(&ProviderConnectEx)},
    {WSAID_DISCONNECTEX, offsetof(LowerProvider, nextDisconnectEx), reinterpret_cast<void*>(&ProviderDisconnectEx)},
    {WSAID_TRANSMITPACKETS, offsetof(LowerProvider, nextTransmitPackets),
     reinterpret_cast<void*>(&ProviderTransmitPackets)},
    {WSAID_WSARECVMSG, offsetof(LowerProvider, nextRecvMsg), reinterpret_cast<void*>(&ProviderWSARecvMsg)},
    {WSAID_WSASENDMSG, offsetof(LowerProvider, nextSendMsg), reinterpret_cast<void*>(&ProviderWSASendMsg)},
};

}  // namespace

bool FetchNextExtension(LowerProvider* provider, SOCKET lowerSocket, const GUID& guid, void* slot, LPINT lpErrno) {
  DWORD bytes = 0;
  GUID request = guid;
  void* function = nullptr;
  if (provider->procTable->lpWSPIoctl(lowerSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &request, sizeof request,
                                      &function, sizeof function, &bytes, nullptr, nullptr, nullptr, lpErrno) != 0 ||
      function == nullptr) {
    *lpErrno = WSAEOPNOTSUPP;
    return false;
  }
  std::memcpy(slot, &function, sizeof function);
  return true;
}

int FixUpExtensionPointer(LowerProvider* provider, const void* guid, DWORD guidLength, void* output,
                          DWORD outputLength, LPINT lpErrno) {
  if (guid == nullptr || guidLength < sizeof(GUID) || output == nullptr || outputLength < sizeof(void*)) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  void* next;
  std::memcpy(&next, output, sizeof next);
  // Takes no socket: nothing of ours reaches the next provider through it.
  if (SameGuid(guid, kGetAcceptExSockaddrs)) return 0;
  for (const ServedExtension& served : kServed) {
    if (!SameGuid(guid, served.guid)) continue;
    std::memcpy(reinterpret_cast<char*>(provider) + served.slotOffset, &next, sizeof next);
    std::memcpy(output, &served.ours, sizeof served.ours);
    return 0;
  }
  // Any other would take our handles straight to the next provider. WSAPoll takes an array
  // of them and answers readiness from the next provider's sockets, which a datagram held
  // on the inbound road is not; the registered-I/O table hands out buffers and queues that
  // reach the next provider's sockets with no call of ours in between.
  *lpErrno = WSAEOPNOTSUPP;
  return SOCKET_ERROR;
}

int CallNextTransmitFile(LowerProvider* provider, SOCKET lowerSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                         DWORD nNumberOfBytesPerSend, LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers,
                         DWORD dwFlags, LPINT lpErrno) {
  if (provider->nextTransmitFile == nullptr &&
      !FetchNextExtension(provider, lowerSocket, kTransmitFile, &provider->nextTransmitFile, lpErrno)) {
    return SOCKET_ERROR;
  }
  if (provider->nextTransmitFile(lowerSocket, hFile, nNumberOfBytesToWrite, nNumberOfBytesPerSend, overlapped,
                                 buffers, dwFlags)) {
    return 0;
  }
  *lpErrno = static_cast<int>(GetLastError());
  return SOCKET_ERROR;
}

int CallNextAcceptEx(LowerProvider* provider, SOCKET lowerListening, SOCKET lowerAccept, PVOID lpOutputBuffer,
                     DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                     LPDWORD lpdwBytesReceived, LPOVERLAPPED overlapped, LPINT lpErrno) {
  if (provider->nextAcceptEx == nullptr &&
      !FetchNextExtension(provider, lowerListening, kAcceptEx, &provider->nextAcceptEx, lpErrno)) {
    return SOCKET_ERROR;
  }
  if (provider->nextAcceptEx(lowerListening, lowerAccept, lpOutputBuffer, dwReceiveDataLength, dwLocalAddressLength,
                             dwRemoteAddressLength, lpdwBytesReceived, overlapped)) {
    return 0;
  }
  *lpErrno = static_cast<int>(GetLastError());
  return SOCKET_ERROR;
}

BOOL PASCAL ProviderTransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                                 DWORD nNumberOfBytesPerSend, LPOVERLAPPED lpOverlapped,
                                 LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwFlags) {
  int error = 0;
  SocketContext* c;
  if (QueryContext(hSocket, &c, &error) != 0) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  // The file's bytes go below as given, never ahead of those the stream road holds.
  if (!StreamSendDrain(*c, kStreamDrainWaitMs)) {
    SetLastError(WSAENOBUFS);
    return FALSE;
  }
  if (lpOverlapped != nullptr) {
    // No routine here: the event is always the caller's means of learning the outcome.
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, nullptr, &error);
    if (manager != nullptr) {
      QueueTransmitFile(manager, OverlappedSocketOf(*c), hFile, nNumberOfBytesToWrite, nNumberOfBytesPerSend, lpOverlapped,
                        lpTransmitBuffers, dwFlags, &error);
    }
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  if (CallNextTransmitFile(c->lowerProvider, c->lowerSocket, hFile, nNumberOfBytesToWrite, nNumberOfBytesPerSend,
                           nullptr, lpTransmitBuffers, dwFlags, &error) == 0) {
    return TRUE;
  }
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

BOOL PASCAL ProviderAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                             DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                             LPDWORD lpdwBytesReceived, LPOVERLAPPED lpOverlapped) {
  int error = 0;
  SocketContext* listening;
  SocketContext* accepting;
  if (QueryContext(sListenSocket, &listening, &error) != 0 || QueryContext(sAcceptSocket, &accepting, &error) != 0) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, nullptr, &error);
    if (manager != nullptr) {
      QueueAcceptEx(manager, OverlappedSocketOf(*listening), accepting->lowerSocket, lpOutputBuffer, dwReceiveDataLength, dwLocalAddressLength,
                    dwRemoteAddressLength, lpOverlapped, &error);
    }
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  int result;
  {
    BlockingCallScope blocking(listening->lowerProvider);
    result = CallNextAcceptEx(listening->lowerProvider, listening->lowerSocket, accepting->lowerSocket,
                              lpOutputBuffer, dwReceiveDataLength, dwLocalAddressLength, dwRemoteAddressLength,
                              lpdwBytesReceived, nullptr, &error);
  }
  if (result == 0) return TRUE;
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

int WSPAPI WSPIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                    DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  if (dwIoControlCode == SIO_EXT_SENDMSG && lpOverlapped == nullptr) {
    // The road of the system's WSASendMsg: the same as the extension function's, so a
    // datagram sent this way meets the conditions too.
    if (lpvInBuffer == nullptr || cbInBuffer < sizeof(WSASENDMSG)) {
      *lpErrno = WSAEFAULT;
      return SOCKET_ERROR;
    }
    WSASENDMSG request;
    memcpy(&request, lpvInBuffer, sizeof request);
    return SendMessageOn(*c, s, request.lpMsg, request.dwFlags, request.lpNumberOfBytesSent, request.lpOverlapped,
                         request.lpCompletionRoutine, lpThreadId, lpErrno);
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, lpCompletionRoutine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    return QueueIoctl(manager, OverlappedSocketOf(*c), dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer, lpOverlapped,
                      lpCompletionRoutine, lpThreadId, lpErrno);
  }
  if (dwIoControlCode == static_cast<DWORD>(FIONREAD) && InboundRoadIsActive(*c)) {
    // What the program can read is what its inbound queue has due.
    if (lpvOutBuffer == nullptr || cbOutBuffer < sizeof(u_long)) {
      *lpErrno = WSAEFAULT;
      return SOCKET_ERROR;
    }
    const uint64_t due = InboundDueBytes(*c);
    const u_long bytes = due > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u_long>(due);
    memcpy(lpvOutBuffer, &bytes, sizeof bytes);
    if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = sizeof bytes;
    *lpErrno = 0;
    return 0;
  }
  const int result = c->lowerProvider->procTable->lpWSPIoctl(c->lowerSocket, dwIoControlCode, lpvInBuffer,
                                                             cbInBuffer, lpvOutBuffer, cbOutBuffer, lpcbBytesReturned,
                                                             nullptr, lpCompletionRoutine, lpThreadId, lpErrno);
  if (dwIoControlCode == static_cast<DWORD>(FIONBIO) && result == 0 && lpvInBuffer != nullptr &&
      cbInBuffer >= sizeof(u_long)) {
    u_long on;
    memcpy(&on, lpvInBuffer, sizeof on);
    c->nonBlocking.store(on != 0, std::memory_order_release);
  }
  if (dwIoControlCode == SIO_GET_EXTENSION_FUNCTION_POINTER && result == 0) {
    return FixUpExtensionPointer(c->lowerProvider, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer, lpErrno);
  }
  return result;
}

}  // namespace tarvelo
