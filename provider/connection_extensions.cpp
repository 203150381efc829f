/*
 * Carries three extension calls between the program and the next provider. The CallNext functions
 * fetch the next provider's function on first use, cache it in LowerProvider and turn its BOOL
 * answer into 0 or SOCKET_ERROR. The functions the program calls do the reverse: they look up the
 * socket's record, queue the call when there is an overlapped structure, and otherwise make it on
 * this thread inside a blocking scope.
 */
#include "provider/connection_extensions.h"

#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_extension_operations.h"
#include "provider/blocking_slot.h"
#include "provider/extension_functions.h"
#include "provider/socket_context.h"
#include "provider/stream_send.h"

namespace tarvelo {
namespace {

const GUID kConnectEx = WSAID_CONNECTEX;
const GUID kDisconnectEx = WSAID_DISCONNECTEX;
const GUID kTransmitPackets = WSAID_TRANSMITPACKETS;

// Must directly follow the call it judges: the last error belongs to the thread, and another
// system call in between could overwrite it.
int Answer(BOOL ok, LPINT lpErrno) {
  if (ok) return 0;
  *lpErrno = static_cast<int>(GetLastError());
  return SOCKET_ERROR;
}

// Gives the program FALSE with the code as last error, the form these extension functions use in
// place of an lpErrno argument.
BOOL Failed(int error) {
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

}  // namespace

int CallNextConnectEx(LowerProvider* provider, SOCKET lowerSocket, const struct sockaddr* name, int namelen,
                      PVOID lpSendBuffer, DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED overlapped,
                      LPINT lpErrno) {
  // The pointer is kept per provider, since another provider may give a different function. The
  // socket is passed because the fetch is made through one of that provider's own sockets.
  if (provider->nextConnectEx == nullptr &&
      !FetchNextExtension(provider, lowerSocket, kConnectEx, &provider->nextConnectEx, lpErrno)) {
    return SOCKET_ERROR;
  }
  return Answer(provider->nextConnectEx(lowerSocket, name, namelen, lpSendBuffer, dwSendDataLength, lpdwBytesSent,
                                        overlapped),
                lpErrno);
}

int CallNextDisconnectEx(LowerProvider* provider, SOCKET lowerSocket, LPOVERLAPPED overlapped, DWORD dwFlags,
                         LPINT lpErrno) {
  // A failed fetch returns with the error in lpErrno, and the null pointer is not called.
  if (provider->nextDisconnectEx == nullptr &&
      !FetchNextExtension(provider, lowerSocket, kDisconnectEx, &provider->nextDisconnectEx, lpErrno)) {
    return SOCKET_ERROR;
  }
  return Answer(provider->nextDisconnectEx(lowerSocket, overlapped, dwFlags, 0), lpErrno);
}

int CallNextTransmitPackets(LowerProvider* provider, SOCKET lowerSocket, LPTRANSMIT_PACKETS_ELEMENT elements,
                            DWORD count, DWORD nSendSize, LPOVERLAPPED overlapped, DWORD dwFlags, LPINT lpErrno) {
  if (provider->nextTransmitPackets == nullptr &&
      !FetchNextExtension(provider, lowerSocket, kTransmitPackets, &provider->nextTransmitPackets, lpErrno)) {
    return SOCKET_ERROR;
  }
  return Answer(provider->nextTransmitPackets(lowerSocket, elements, count, nSendSize, overlapped, dwFlags), lpErrno);
}

BOOL PASCAL ProviderConnectEx(SOCKET s, const struct sockaddr* name, int namelen, PVOID lpSendBuffer,
                              DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped) {
  int error = 0;
  SocketContext* c;
  if (QueryContext(s, &c, &error) != 0) return Failed(error);
  // Under stream latencies the caller hears of the connection one round trip after it.
  if (StreamConnectExDelayed(*c, name, namelen, lpSendBuffer, dwSendDataLength, lpOverlapped, &error)) {
    // Once the delayed road has taken the call, nothing more is queued or sent below from here;
    // its error code becomes the last error.
    return Failed(error);
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, nullptr, &error);
    if (manager != nullptr) {
      QueueConnectEx(manager, OverlappedSocketOf(*c), name, namelen, lpSendBuffer, dwSendDataLength, lpOverlapped,
                     &error);
    }
    // Also the way out after queuing. A pending overlapped call is answered with FALSE too, and
    // only the last error tells pending from failed, so the code goes out just as the queue left
    // it.
    return Failed(error);
  }
  // The call needs an overlapped structure: the next provider gives the answer for its absence.
  BlockingCallScope blocking(c->lowerProvider);
  if (CallNextConnectEx(c->lowerProvider, c->lowerSocket, name, namelen, lpSendBuffer, dwSendDataLength,
                        lpdwBytesSent, nullptr, &error) == 0) {
    return TRUE;
  }
  return Failed(error);
}

BOOL PASCAL ProviderDisconnectEx(SOCKET s, LPOVERLAPPED lpOverlapped, DWORD dwFlags, DWORD dwReserved) {
  int error = 0;
  SocketContext* c;
  if (QueryContext(s, &c, &error) != 0) return Failed(error);
  // CallNextDisconnectEx passes a fixed 0 below for this argument, so a nonzero value has to be
  // refused here or it would vanish unnoticed.
  if (dwReserved != 0) return Failed(WSAEINVAL);
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, nullptr, &error);
    if (manager != nullptr) QueueDisconnectEx(manager, OverlappedSocketOf(*c), dwFlags, lpOverlapped, &error);
    // As in ProviderConnectEx, FALSE covers a queued call as well as one that could not begin.
    return Failed(error);
  }
  BlockingCallScope blocking(c->lowerProvider);
  if (CallNextDisconnectEx(c->lowerProvider, c->lowerSocket, nullptr, dwFlags, &error) == 0) return TRUE;
  return Failed(error);
}

BOOL PASCAL ProviderTransmitPackets(SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray, DWORD nElementCount,
                                    DWORD nSendSize, LPOVERLAPPED lpOverlapped, DWORD dwFlags) {
  int error = 0;
  SocketContext* c;
  if (QueryContext(hSocket, &c, &error) != 0) return Failed(error);
  // A null array is accepted with a count of 0, where there is no element to read.
  if (nElementCount != 0 && lpPacketArray == nullptr) return Failed(WSAEFAULT);
  // The elements go below as given, never ahead of the bytes the stream road holds.
  if (!StreamSendDrain(*c, kStreamDrainWaitMs)) return Failed(WSAENOBUFS);
  // The drain has run by now for both the queued and the direct call. Had it failed, the
  // overlapped structure would not have been touched, so no completion is owed for it.
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, nullptr, &error);
    if (manager != nullptr) {
      QueueTransmitPackets(manager, OverlappedSocketOf(*c), lpPacketArray, nElementCount, nSendSize, lpOverlapped,
                           dwFlags, &error);
    }
    return Failed(error);
  }
  // The scope lasts until the function returns, so the thread's slot names the next provider for
  // the whole direct call and is cleared on success and failure alike.
  BlockingCallScope blocking(c->lowerProvider);
  if (CallNextTransmitPackets(c->lowerProvider, c->lowerSocket, lpPacketArray, nElementCount, nSendSize, nullptr,
                              dwFlags, &error) == 0) {
    return TRUE;
  }
  return Failed(error);
}

}  // namespace tarvelo
