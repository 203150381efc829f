#pragma once
// The fixed pool of operation records: one block of 1000, of which 999 are handed out, last in
// first out, so no allocation is made per operation.

#include "common/critical_section.h"
#include "overlapped/operation.h"
#include "overlapped/overlapped_socket.h"

namespace tarvelo {

constexpr uint32_t kPoolBlockRecords = 1000;
constexpr uint32_t kPoolRecords = 999;

class OperationPool {
 public:
  // 0, or WSAENOBUFS when the block cannot be had.
  int Allocate();

  // A cleared record with the common fields filled, or null when all 999 are in use.
  OverlappedOperation* Take(uint32_t type, const OverlappedSocket& socket, LPWSAOVERLAPPED callerOverlapped,
                            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, const WSATHREADID* threadId);
  void Release(OverlappedOperation* record);

  uint32_t InUse();
  // Whether the record lies in this pool's block (a completion may name a record of a pool
  // torn down before).
  bool Owns(const OverlappedOperation* record) const {
    return block_ != nullptr && record >= block_ && record < block_ + kPoolBlockRecords;
  }

  // Frees the block if no record is in use; otherwise leaves it allocated (a record still in
  // the next provider's hands may yet be written to) and says so.
  bool TearDown();

  // For tests: the record at an index of the block.
  OverlappedOperation* RecordAt(uint32_t index) { return block_ + index; }

 private:
  CriticalSection lock_;
  OverlappedOperation* freeList_ = nullptr;
  OverlappedOperation* block_ = nullptr;
  uint32_t inUse_ = 0;
};

// Copies a descriptor array into an area (a heap array beyond eight); false without memory.
bool CopyDescriptors(const WSABUF* buffers, uint32_t count, DescriptorArea* area);
void FreeDescriptors(DescriptorArea* area, uint32_t count);

}  // namespace tarvelo
