/*
 * Packs a captured send into one heap block, laid out as record, optional request, descriptors,
 * destination, then data, and releases it again. NewCapturedDatagram first sizes the block, then
 * moves one cursor through it in that same order, so the size sum and the copying must change
 * together. The lane stored in the record tells FreeCapturedDatagram which allocator gets the
 * block back. The installed heap pointer is the only shared state, published with release and read
 * with acquire.
 */
#include "emulation/captured_datagram.h"

#include <cstdlib>
#include <atomic>
#include <cstring>

namespace tarvelo {
namespace {

static_assert(sizeof(CapturedDatagram) % alignof(DatagramRequest) == 0, "the request follows the record aligned");
static_assert(sizeof(DatagramRequest) % alignof(DatagramBuffer) == 0, "the descriptors follow the request aligned");

// The block's size, or 0 when it does not fit in a size_t.
size_t BlockSize(const DatagramBuffer* buffers, uint32_t count, int32_t destinationLength, bool overlapped,
                 uint64_t* totalBytes) {
  // Summed in 64 bits, so large lengths cannot wrap a 32-bit size_t before the limits are checked.
  uint64_t data = 0;
  for (uint32_t i = 0; i < count; ++i) data += buffers[i].len;
  *totalBytes = data;
  if (data > UINT32_MAX) return 0;  // the count a datagram's bytes are kept in
  const uint64_t size = sizeof(CapturedDatagram) + (overlapped ? sizeof(DatagramRequest) : 0) +
                        uint64_t{count == 0 ? 1 : count} * sizeof(DatagramBuffer) +
                        (destinationLength > 0 ? static_cast<uint64_t>(destinationLength) : 0) + data;
  return size > SIZE_MAX ? 0 : static_cast<size_t>(size);
}

std::atomic<const DatagramHeap*> g_heap{nullptr};

void* Allocate(size_t bytes, uint8_t* lane) {
  const DatagramHeap* heap = g_heap.load(std::memory_order_acquire);
  if (heap != nullptr) return heap->allocate(bytes, lane);
  *lane = 0;
  return std::malloc(bytes);
}

void Release(void* block, uint8_t lane) {
  // Lane 0 means malloc even while a heap is installed, so blocks taken before the installation
  // are still freed correctly.
  if (lane == 0) {
    std::free(block);
  } else if (const DatagramHeap* heap = g_heap.load(std::memory_order_acquire)) {
    heap->release(block, lane);
  }  // else the heaps are gone with the module, and the block with them
}

}  // namespace

void UseDatagramHeap(const DatagramHeap* heap) { g_heap.store(heap, std::memory_order_release); }

CapturedDatagram* NewCapturedDatagram(const DatagramBuffer* buffers, uint32_t bufferCount, const void* destination,
                                      int32_t destinationLength, const DatagramRequest* request) {
  // A null pointer forces its count to zero, so sizing and copying agree on what is there.
  if (buffers == nullptr) bufferCount = 0;
  if (destination == nullptr) destinationLength = 0;
  uint64_t totalBytes = 0;
  const size_t size = BlockSize(buffers, bufferCount, destinationLength, request != nullptr, &totalBytes);
  // Zero can only mean failure, since a valid size includes the record itself.
  if (size == 0) return nullptr;
  uint8_t lane = 0;
  auto* block = static_cast<char*>(Allocate(size, &lane));
  if (block == nullptr) return nullptr;
  auto* d = reinterpret_cast<CapturedDatagram*>(block);
  std::memset(d, 0, sizeof *d);
  // Set after the memset, which would clear it; the mask matches the three-bit field.
  d->heapLane = lane & 7;
  char* next = block + sizeof *d;
  if (request != nullptr) {
    std::memcpy(next, request, sizeof *request);
    next += sizeof *request;
    d->hasRequest = 1;
    // A request with only a completion routine is kept but does not count as overlapped.
    d->isOverlapped = request->overlapped != nullptr ? 1 : 0;
  }
  d->buffers = reinterpret_cast<DatagramBuffer*>(next);
  d->bufferCount = bufferCount;
  // A datagram without buffers still points at one zeroed descriptor, as a WSABUF array would.
  const size_t descriptors = bufferCount == 0 ? 1 : bufferCount;
  std::memset(next, 0, descriptors * sizeof(DatagramBuffer));
  next += descriptors * sizeof(DatagramBuffer);
  if (destinationLength > 0) {
    d->destination = next;
    d->destinationLength = destinationLength;
    std::memcpy(next, destination, static_cast<size_t>(destinationLength));
    next += destinationLength;
  }
  // Data is packed without gaps: with lengths 3 and 5, the second buffer starts 3 bytes after the
  // first.
  for (uint32_t i = 0; i < bufferCount; ++i) {
    const uint32_t length = buffers[i].len;
    d->buffers[i].len = length;
    d->buffers[i].buf = next;
    if (length != 0 && buffers[i].buf != nullptr) {
      std::memcpy(next, buffers[i].buf, length);
    } else if (length != 0) {
      // A length with a null pointer becomes zeros, so no stale heap bytes are sent.
      std::memset(next, 0, length);
    }
    next += length;
  }
  d->totalBytes = static_cast<uint32_t>(totalBytes);
  d->partsInBlock = 1;
  return d;
}

DatagramRequest* RequestOf(CapturedDatagram& datagram) {
  return datagram.hasRequest ? reinterpret_cast<DatagramRequest*>(&datagram + 1) : nullptr;
}

const DatagramRequest* RequestOf(const CapturedDatagram& datagram) {
  return datagram.hasRequest ? reinterpret_cast<const DatagramRequest*>(&datagram + 1) : nullptr;
}

void FreeCapturedDatagram(CapturedDatagram* datagram) {
  if (datagram == nullptr) return;
  // Separately built parts each go back through free, which accepts null, so a partly filled
  // record works too.
  if (!datagram->partsInBlock) {
    if (datagram->buffers != nullptr) {
      for (uint32_t i = 0; i < datagram->bufferCount; ++i) std::free(datagram->buffers[i].buf);
      std::free(datagram->buffers);
    }
    std::free(datagram->destination);
  }
  Release(datagram, datagram->heapLane);
}

}  // namespace tarvelo
