#include "provider/datagram_heap.h"

#include <atomic>
#include <cstdlib>

#include "common/winsock.h"
#include "emulation/captured_datagram.h"

namespace tarvelo {
namespace {

std::atomic<HANDLE> g_heaps[kDatagramHeapLanes];

HANDLE HeapOfLane(uint8_t lane) {
  std::atomic<HANDLE>& slot = g_heaps[lane - 1];
  HANDLE heap = slot.load(std::memory_order_acquire);
  if (heap != nullptr) return heap;
  HANDLE made = HeapCreate(0, 0, 0);
  if (made == nullptr) return nullptr;
  if (!slot.compare_exchange_strong(heap, made, std::memory_order_acq_rel)) {
    HeapDestroy(made);  // another thread made this lane's heap first
    return heap;
  }
  return made;
}

void* Allocate(size_t bytes, uint8_t* lane) {
  // Thread ids are multiples of four.
  const auto chosen = static_cast<uint8_t>(1 + (GetCurrentThreadId() / 4) % kDatagramHeapLanes);
  if (HANDLE heap = HeapOfLane(chosen)) {
    *lane = chosen;
    return HeapAlloc(heap, 0, bytes);
  }
  *lane = 0;
  return std::malloc(bytes);
}

void Release(void* block, uint8_t lane) { HeapFree(g_heaps[lane - 1].load(std::memory_order_acquire), 0, block); }

const DatagramHeap kHeaps{&Allocate, &Release};

}  // namespace

void InstallDatagramHeaps() { UseDatagramHeap(&kHeaps); }

void DestroyDatagramHeaps() {
  UseDatagramHeap(nullptr);
  for (std::atomic<HANDLE>& slot : g_heaps) {
    if (HANDLE heap = slot.exchange(nullptr, std::memory_order_acq_rel)) HeapDestroy(heap);
  }
}

}  // namespace tarvelo
