#pragma once
// Counts since start of how the process's captured datagrams ended, for the extended report.
// Application threads count captures (under intakeLock), the window thread everything else;
// each count is a relaxed 64-bit atomic, so neither side takes a lock for it and a report
// never reads a torn value.
//
// Accounting: captured + duplicated = delivered + lost + refused + droppedAtIntake + failed
// + what is still queued. A duplicate is its own datagram from its making on.

#include <atomic>
#include <cstdint>

namespace tarvelo {

enum class DatagramCount : uint32_t {
  kCaptured = 0,         // taken on the captured road (including those then dropped at the intake)
  kDelivered,            // handed to the next provider
  kLost,                 // dropped by a loss draw (independent or two-state)
  kRefused,              // refused at the hold limit
  kDroppedAtIntake,      // the intake was full at capture
  kDuplicated,           // copies made by the duplication stage
  kCorrupted,            // datagrams with one bit flipped
  kFailed,               // could not be sent: socket gone, the next provider failed, aborted at clean-up
};
constexpr uint32_t kDatagramCountKinds = 8;

class DatagramCounters {
 public:
  void Add(DatagramCount kind, uint64_t bytes) {
    Pair& pair = pairs_[static_cast<uint32_t>(kind)];
    pair.datagrams.fetch_add(1, std::memory_order_relaxed);
    pair.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  uint64_t Datagrams(DatagramCount kind) const {
    return pairs_[static_cast<uint32_t>(kind)].datagrams.load(std::memory_order_relaxed);
  }
  uint64_t Bytes(DatagramCount kind) const {
    return pairs_[static_cast<uint32_t>(kind)].bytes.load(std::memory_order_relaxed);
  }

 private:
  struct Pair {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
  };
  Pair pairs_[kDatagramCountKinds];
};

}  // namespace tarvelo
