/*
 * Turns the five extension calls into operation records for the manager. Each function takes a
 * record from the pool, fills the fields its type uses and ends in SubmitQueued; from then on the
 * record may already have completed, so nothing here touches it again. The same fields carry
 * different things for different types, so the filling here and the code that issues the call must
 * agree on the layout. A failure before submission gives back whatever was taken so far.
 */
#include "overlapped/queue_extension_operations.h"

#include <cstdlib>
#include <cstring>

#include "overlapped/overlapped_manager.h"
#include "overlapped/queue_submit.h"

namespace tarvelo {

int QueueConnectEx(OverlappedManager* manager, const OverlappedSocket& socket, const struct sockaddr* name,
                   int namelen, PVOID lpSendBuffer, DWORD dwSendDataLength, LPWSAOVERLAPPED lpOverlapped,
                   LPINT lpErrno) {
  OverlappedOperation* r = manager->pool.Take(OpConnectEx, socket, lpOverlapped, nullptr, nullptr);
  if (r == nullptr) return FailQueueing(lpErrno);
  KeepAddress(manager, r, name, namelen);
  // Holds the caller's pointer itself, not a descriptor copy, so bufferCount is a length in bytes
  // here. The lower area is avoided because KeepAddress may have put the address there.
  r->bufferArea.word = lpSendBuffer;
  r->bufferCount = dwSendDataLength;
  return SubmitQueued(manager, socket, r, lpErrno);
}

int QueueDisconnectEx(OverlappedManager* manager, const OverlappedSocket& socket, DWORD dwFlags,
                      LPWSAOVERLAPPED lpOverlapped, LPINT lpErrno) {
  OverlappedOperation* r = manager->pool.Take(OpDisconnectEx, socket, lpOverlapped, nullptr, nullptr);
  if (r == nullptr) return FailQueueing(lpErrno);
  r->transmitFlags = dwFlags;
  return SubmitQueued(manager, socket, r, lpErrno);
}

int QueueTransmitPackets(OverlappedManager* manager, const OverlappedSocket& socket,
                         const TRANSMIT_PACKETS_ELEMENT* elements, DWORD count, DWORD nSendSize,
                         LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags, LPINT lpErrno) {
  void* copy = nullptr;
  // With no elements the copy stays null, yet the count is still recorded: a null array with a
  // count of 3 goes on as null and 3.
  if (count != 0 && elements != nullptr) {
    copy = std::malloc(sizeof(TRANSMIT_PACKETS_ELEMENT) * count);
    if (copy == nullptr) return FailQueueing(lpErrno);
    std::memcpy(copy, elements, sizeof(TRANSMIT_PACKETS_ELEMENT) * count);
  }
  OverlappedOperation* r = manager->pool.Take(OpTransmitPackets, socket, lpOverlapped, nullptr, nullptr);
  if (r == nullptr) {
    std::free(copy);
    return FailQueueing(lpErrno);
  }
  r->bufferArea.word = copy;
  r->bufferCount = count;
  // This call has no address, so the address length field carries the send size.
  r->addressLength = nSendSize;
  r->transmitFlags = dwFlags;
  return SubmitQueued(manager, socket, r, lpErrno);
}

int QueueRecvMsg(OverlappedManager* manager, const OverlappedSocket& socket, LPWSAMSG message,
                 LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                 LPWSATHREADID lpThreadId, LPINT lpErrno, CompletionHook hook, void* hookContext) {
  OverlappedOperation* r = manager->pool.Take(OpRecvMsg, socket, lpOverlapped, lpCompletionRoutine, lpThreadId);
  if (r == nullptr) return FailQueueing(lpErrno);
  r->address = reinterpret_cast<uintptr_t>(message);
  r->completionHook = hook;
  r->completionHookContext = hookContext;
  return SubmitQueued(manager, socket, r, lpErrno);
}

int QueueSendMsg(OverlappedManager* manager, const OverlappedSocket& socket, const WSAMSG* message, DWORD dwFlags,
                 LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                 LPWSATHREADID lpThreadId, LPINT lpErrno) {
  OverlappedOperation* r = manager->pool.Take(OpSendMsg, socket, lpOverlapped, lpCompletionRoutine, lpThreadId);
  if (r == nullptr) return FailQueueing(lpErrno);
  if (!CopyDescriptors(message->lpBuffers, message->dwBufferCount, &r->bufferArea)) {
    manager->pool.Release(r);
    return FailQueueing(lpErrno);
  }
  r->bufferCount = message->dwBufferCount;
  // A shallow copy: its lpBuffers still points at the caller's array, while the record's own
  // descriptors are in bufferArea.
  r->message = *message;
  r->flags = dwFlags;
  return SubmitQueued(manager, socket, r, lpErrno);
}

}  // namespace tarvelo
