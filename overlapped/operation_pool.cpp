/*
 * Hands out operation records from one preallocated block, through a free list linked by the
 * records' own tag fields, and copies the buffer descriptors they carry. Allocate must succeed
 * before Take can return a record; Release puts it back at the head of the list. One lock covers
 * the list and the in-use count.
 */
#include "overlapped/operation_pool.h"

#include <cstdlib>
#include <cstring>

namespace tarvelo {
namespace {

// A free record's tag holds the next free record (tag is a uintptr_t, pointer-sized on both
// widths); converted by value, not read through a pointer of another type.
OverlappedOperation* NextFree(const OverlappedOperation* record) {
  return reinterpret_cast<OverlappedOperation*>(record->tag);
}
void SetNextFree(OverlappedOperation* record, OverlappedOperation* next) {
  record->tag = reinterpret_cast<uintptr_t>(next);
}

}  // namespace

int OperationPool::Allocate() {
  block_ = static_cast<OverlappedOperation*>(std::malloc(sizeof(OverlappedOperation) * kPoolBlockRecords));
  if (block_ == nullptr) return WSAENOBUFS;
  LockGuard guard(lock_);
  // Each record goes on the head, so the first Take gets index 998; index 999 is never linked in.
  for (uint32_t i = 0; i < kPoolRecords; ++i) {
    SetNextFree(&block_[i], freeList_);
    freeList_ = &block_[i];
  }
  return 0;
}

OverlappedOperation* OperationPool::Take(uint32_t type, const OverlappedSocket& socket,
                                         LPWSAOVERLAPPED callerOverlapped,
                                         LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                                         const WSATHREADID* threadId) {
  OverlappedOperation* record;
  {
    LockGuard guard(lock_);
    record = freeList_;
    if (record == nullptr) return nullptr;
    freeList_ = NextFree(record);
    ++inUse_;
  }
  // Done outside the lock, as the record is already off the list. Clearing also leaves the hook,
  // event and wait null, which FinishOperation tests.
  std::memset(record, 0, sizeof *record);
  record->tag = kOperationTag;
  record->type = type;
  record->upperSocket = socket.upperSocket;
  record->procTable = socket.procTable;
  record->nextProvider = socket.nextProvider;
  record->lowerSocket = socket.lowerSocket;
  record->callerOverlapped = callerOverlapped;
  // TransmitFile and AcceptEx complete through the caller's structure alone.
  if (type != OpTransmitFile && type != OpAcceptEx) {
    record->callerCompletionRoutine = routine;
    if (threadId != nullptr) record->callerThreadId = *threadId;
  }
  return record;
}

// Overwriting the tag makes a late completion of this record fail CompleteOperation's tag check.
// Heap descriptors must be freed before this, because the next Take clears their pointers.
void OperationPool::Release(OverlappedOperation* record) {
  LockGuard guard(lock_);
  SetNextFree(record, freeList_);
  freeList_ = record;
  --inUse_;
}

uint32_t OperationPool::InUse() {
  LockGuard guard(lock_);
  return inUse_;
}

bool OperationPool::TearDown() {
  LockGuard guard(lock_);
  freeList_ = nullptr;
  if (inUse_ != 0) {
    // Owns now answers false, so CompleteOperation ignores records of this block.
    block_ = nullptr;  // retired, not freed
    return false;
  }
  std::free(block_);
  block_ = nullptr;
  return true;
}

// Descriptors and FreeDescriptors need the same count, which alone tells how the area is used: 8
// stay inline, 9 go to the heap.
bool CopyDescriptors(const WSABUF* buffers, uint32_t count, DescriptorArea* area) {
  if (count <= kInlineDescriptors) {
    if (count != 0) std::memcpy(area->inlineBuffers, buffers, sizeof(WSABUF) * count);
    return true;
  }
  auto* heap = static_cast<WSABUF*>(std::malloc(sizeof(WSABUF) * count));
  if (heap == nullptr) return false;
  std::memcpy(heap, buffers, sizeof(WSABUF) * count);
  area->heapBuffers = heap;
  return true;
}

void FreeDescriptors(DescriptorArea* area, uint32_t count) {
  if (count > kInlineDescriptors) {
    std::free(area->heapBuffers);
    area->heapBuffers = nullptr;
  }
}

}  // namespace tarvelo
