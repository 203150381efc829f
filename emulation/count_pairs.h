#pragma once
// A datagram count and a byte count per kind of outcome, each a relaxed 64-bit atomic: the
// threads that count take no lock, and a report never reads a torn value.

#include <atomic>
#include <cstdint>

namespace tarvelo {

template <typename Kind, uint32_t kKinds>
class CountPairs {
 public:
  void Add(Kind kind, uint64_t bytes) {
    Pair& pair = pairs_[static_cast<uint32_t>(kind)];
    pair.datagrams.fetch_add(1, std::memory_order_relaxed);
    pair.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  uint64_t Datagrams(Kind kind) const {
    return pairs_[static_cast<uint32_t>(kind)].datagrams.load(std::memory_order_relaxed);
  }
  uint64_t Bytes(Kind kind) const { return pairs_[static_cast<uint32_t>(kind)].bytes.load(std::memory_order_relaxed); }
  // Counts from zero again (a counting thread that races it may leave one count behind).
  void Reset() {
    for (Pair& pair : pairs_) {
      pair.datagrams.store(0, std::memory_order_relaxed);
      pair.bytes.store(0, std::memory_order_relaxed);
    }
  }

 private:
  struct Pair {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
  };
  Pair pairs_[kKinds];
};

}  // namespace tarvelo
