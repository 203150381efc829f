#pragma once
// Counts since start of what became of the datagrams the provider took in from the next
// provider for its inbound queues, for the extended report. Relaxed 64-bit atomics, as the
// outbound counters: taken in on completion threads, delivered on the receiving threads.
//
// Accounting: takenIn = delivered + lost + droppedAtFullQueue + discarded + what is still
// queued.

#include <atomic>
#include <cstdint>

namespace tarvelo {

enum class InboundCount : uint32_t {
  kTakenIn = 0,           // received from the next provider into an inbound queue
  kDelivered,             // handed to a receive of the program
  kLost,                  // dropped by a loss draw (independent or two-state)
  kDroppedAtFullQueue,    // no room in the socket's queue (or no memory for the copy)
  kDiscarded,             // still queued when its socket closed or the road was switched off
};
constexpr uint32_t kInboundCountKinds = 5;

class InboundCounters {
 public:
  void Add(InboundCount kind, uint64_t bytes) {
    Pair& pair = pairs_[static_cast<uint32_t>(kind)];
    pair.datagrams.fetch_add(1, std::memory_order_relaxed);
    pair.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  uint64_t Datagrams(InboundCount kind) const {
    return pairs_[static_cast<uint32_t>(kind)].datagrams.load(std::memory_order_relaxed);
  }
  uint64_t Bytes(InboundCount kind) const {
    return pairs_[static_cast<uint32_t>(kind)].bytes.load(std::memory_order_relaxed);
  }

 private:
  struct Pair {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
  };
  Pair pairs_[kInboundCountKinds];
};

}  // namespace tarvelo
