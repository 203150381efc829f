/*
 * Packs receives, sends, ioctls, file transmissions and accepts into operation records and passes
 * them to the manager. Receives share one helper and sends another; the other three fill their
 * records directly. Whatever can fail happens before SubmitQueued, which always answers as
 * pending, so a caller that gets WSAENOBUFS knows nothing was issued. After SubmitQueued the
 * record belongs to the completion path and may already be finished, so each field must be set
 * before it.
 */
#include "overlapped/queue_operations.h"

#include "overlapped/overlapped_manager.h"
#include "overlapped/overlapped_socket.h"
#include "overlapped/queue_submit.h"

namespace tarvelo {
namespace {

// The receive records: the caller's descriptors and those handed to the next provider.
int QueueReceive(OverlappedManager* manager, const OverlappedSocket& socket, uint32_t type, LPWSABUF lpBuffers,
                 DWORD dwBufferCount, LPDWORD lpFlags, struct sockaddr* lpFrom, LPINT lpFromlen,
                 LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                 LPWSATHREADID lpThreadId, LPWSABUF lowerBuffers, DWORD lowerBufferCount, LPINT lpErrno,
                 CompletionHook hook, void* hookContext) {
  OverlappedOperation* r = manager->pool.Take(type, socket, lpOverlapped, lpCompletionRoutine, lpThreadId);
  if (r == nullptr) return FailQueueing(lpErrno);
  if (!CopyDescriptors(lpBuffers, dwBufferCount, &r->bufferArea)) {
    manager->pool.Release(r);
    return FailQueueing(lpErrno);
  }
  // Set before the second copy is tried, because the failure path below needs this count to free
  // the first one.
  r->bufferCount = dwBufferCount;
  // A second, separate set of descriptors, since the buffers given to the next provider may differ
  // from the caller's in number and place. If this copy fails, the first set is freed before the
  // record goes back to the pool.
  if (!CopyDescriptors(lowerBuffers, lowerBufferCount, &r->lowerBufferArea)) {
    FreeDescriptors(&r->bufferArea, r->bufferCount);
    manager->pool.Release(r);
    return FailQueueing(lpErrno);
  }
  r->lowerBufferCount = lowerBufferCount;
  // The next provider updates the record's copy; the caller learns the flags at completion.
  r->flags = lpFlags != nullptr ? *lpFlags : 0;
  r->address = reinterpret_cast<uintptr_t>(lpFrom);
  // Holds the pointer to the caller's length, not the length itself as in a send, because a
  // receive writes the sender's address length back. Both pointers must therefore stay valid until
  // completion.
  r->addressLength = reinterpret_cast<uintptr_t>(lpFromlen);
  // Set after the last step that can fail, so a record given back above never carried this call's
  // hook.
  r->completionHook = hook;
  r->completionHookContext = hookContext;
  return SubmitQueued(manager, socket, r, lpErrno);
}

// Shared by QueueSend and QueueSendTo. It makes one descriptor copy, where a receive makes two,
// which leaves lowerBufferArea free for the address.
int QueueSending(OverlappedManager* manager, const OverlappedSocket& socket, uint32_t type, LPWSABUF lpBuffers,
                 DWORD dwBufferCount, DWORD dwFlags, const struct sockaddr* lpTo, int iTolen,
                 LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                 LPWSATHREADID lpThreadId, LPINT lpErrno, CompletionHook hook, void* hookContext) {
  OverlappedOperation* r = manager->pool.Take(type, socket, lpOverlapped, lpCompletionRoutine, lpThreadId);
  if (r == nullptr) return FailQueueing(lpErrno);
  if (!CopyDescriptors(lpBuffers, dwBufferCount, &r->bufferArea)) {
    manager->pool.Release(r);
    return FailQueueing(lpErrno);
  }
  r->bufferCount = dwBufferCount;
  r->flags = dwFlags;
  // In semaphore mode r->address may afterwards point into the record itself, so the record must
  // not be moved or copied before the call is issued. QueueSend passes null and 0, which leaves
  // both address fields zero.
  KeepAddress(manager, r, lpTo, iTolen);
  r->completionHook = hook;
  r->completionHookContext = hookContext;
  return SubmitQueued(manager, socket, r, lpErrno);
}

}  // namespace

int QueueRecv(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
              LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
              LPWSATHREADID lpThreadId, LPWSABUF lowerBuffers, DWORD lowerBufferCount, LPINT lpErrno,
              CompletionHook hook, void* hookContext) {
  // A plain receive reports no sender, so both address pointers are null.
  return QueueReceive(manager, socket, OpRecv, lpBuffers, dwBufferCount, lpFlags, nullptr, nullptr, lpOverlapped,
                      lpCompletionRoutine, lpThreadId, lowerBuffers, lowerBufferCount, lpErrno, hook, hookContext);
}

int QueueRecvFrom(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
                  LPDWORD lpFlags, struct sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                  LPWSABUF lowerBuffers, DWORD lowerBufferCount, LPINT lpErrno, CompletionHook hook,
                  void* hookContext) {
  return QueueReceive(manager, socket, OpRecvFrom, lpBuffers, dwBufferCount, lpFlags, lpFrom, lpFromlen,
                      lpOverlapped, lpCompletionRoutine, lpThreadId, lowerBuffers, lowerBufferCount, lpErrno, hook,
                      hookContext);
}

int QueueSend(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
              DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
              LPWSATHREADID lpThreadId, LPINT lpErrno, CompletionHook hook, void* hookContext) {
  return QueueSending(manager, socket, OpSend, lpBuffers, dwBufferCount, dwFlags, nullptr, 0, lpOverlapped,
                      lpCompletionRoutine, lpThreadId, lpErrno, hook, hookContext);
}

int QueueSendTo(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
                DWORD dwFlags, const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno,
                CompletionHook hook, void* hookContext) {
  return QueueSending(manager, socket, OpSendTo, lpBuffers, dwBufferCount, dwFlags, lpTo, iTolen, lpOverlapped,
                      lpCompletionRoutine, lpThreadId, lpErrno, hook, hookContext);
}

int QueueIoctl(OverlappedManager* manager, const OverlappedSocket& socket, DWORD dwIoControlCode, LPVOID lpvInBuffer,
               DWORD cbInBuffer, LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) {
  OverlappedOperation* r = manager->pool.Take(OpIoctl, socket, lpOverlapped, lpCompletionRoutine, lpThreadId);
  if (r == nullptr) return FailQueueing(lpErrno);
  // The control code travels in flags. The two areas hold the caller's raw pointers with byte
  // lengths, input in bufferArea and output in lowerBufferArea; neither buffer is copied, so both
  // must outlive the operation, even the input, which a semaphore-mode worker reads after this
  // call has returned.
  r->flags = dwIoControlCode;
  r->bufferArea.word = lpvInBuffer;
  r->bufferCount = cbInBuffer;
  r->lowerBufferArea.word = lpvOutBuffer;
  r->lowerBufferCount = cbOutBuffer;
  return SubmitQueued(manager, socket, r, lpErrno);
}

int QueueTransmitFile(OverlappedManager* manager, const OverlappedSocket& socket, HANDLE hFile,
                      DWORD nNumberOfBytesToWrite, DWORD nNumberOfBytesPerSend, LPWSAOVERLAPPED lpOverlapped,
                      LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwFlags, LPINT lpErrno) {
  OverlappedOperation* r = manager->pool.Take(OpTransmitFile, socket, lpOverlapped, nullptr, nullptr);
  if (r == nullptr) return FailQueueing(lpErrno);
  // Copies the structure only; the head and tail memory it points at stays the caller's and must
  // last until completion.
  if (lpTransmitBuffers != nullptr) r->bufferArea.transmitBuffers = *lpTransmitBuffers;
  // The address fields hold plain numbers here: 65536 bytes to write is stored as the value 65536,
  // not as a pointer to it.
  r->address = nNumberOfBytesToWrite;
  r->addressLength = nNumberOfBytesPerSend;
  // The file handle takes the flags field, so the call's own flags go to transmitFlags instead.
  r->flags = reinterpret_cast<uintptr_t>(hFile);
  r->transmitFlags = dwFlags;
  return SubmitQueued(manager, socket, r, lpErrno);
}

int QueueAcceptEx(OverlappedManager* manager, const OverlappedSocket& listening, SOCKET lowerAccepting,
                  PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                  DWORD dwRemoteAddressLength, LPWSAOVERLAPPED lpOverlapped, LPINT lpErrno) {
  // The record is taken and submitted for the listening socket, so that is the socket
  // SubmitOperation ties to the port. The accepting socket is only carried along as a value.
  OverlappedOperation* r = manager->pool.Take(OpAcceptEx, listening, lpOverlapped, nullptr, nullptr);
  if (r == nullptr) return FailQueueing(lpErrno);
  r->lowerBufferArea.word = lpOutputBuffer;
  // Counts only the data part of the output buffer; the two address areas follow it and are sized
  // by the next two fields. With 1024 bytes of data and 32 for each address, this is 1024 while
  // the buffer must hold 1088.
  r->lowerBufferCount = dwReceiveDataLength;
  r->address = dwLocalAddressLength;
  r->addressLength = dwRemoteAddressLength;
  r->flags = static_cast<uintptr_t>(lowerAccepting);
  return SubmitQueued(manager, listening, r, lpErrno);
}

}  // namespace tarvelo
