#pragma once
// Bytes sent straight through (no condition set) over the last second, counted by the sending
// threads themselves: a lock-free ring of short time slots, each one 64-bit word holding the
// slot's number and its bytes, so a send costs one compare-and-swap and no lock, and the
// report adds it to what the pump delivered.

#include <atomic>
#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

class PassThroughMeter {
 public:
  static constexpr TimeMs kSlotMs = 8;
  static constexpr uint32_t kSlots = 128;  // 1024 ms: more than the second summed
  static constexpr uint32_t kSlotsPerSecond = 125;

  void Record(uint32_t bytes, TimeMs nowMs) {
    const uint64_t slot = nowMs / kSlotMs;
    const uint64_t tag = slot & kTagMask;
    std::atomic<uint64_t>& word = slots_[slot % kSlots];
    uint64_t seen = word.load(std::memory_order_relaxed);
    for (;;) {
      // A slot last written a ring ago (or never) starts again at this send.
      const uint64_t base = (seen >> kByteBits) == tag ? (seen & kByteMask) : 0;
      const uint64_t total = base + bytes > kByteMask ? kByteMask : base + bytes;
      if (word.compare_exchange_weak(seen, (tag << kByteBits) | total, std::memory_order_relaxed)) return;
    }
  }

  // The bytes of the last second's slots (the current one included). The caller's clock must
  // be the one Record was given.
  uint64_t SumLastSecond(TimeMs nowMs) const {
    const uint64_t current = nowMs / kSlotMs;
    uint64_t sum = 0;
    for (uint32_t back = 0; back < kSlotsPerSecond && back <= current; ++back) {
      const uint64_t slot = current - back;
      const uint64_t seen = slots_[slot % kSlots].load(std::memory_order_relaxed);
      if ((seen >> kByteBits) == (slot & kTagMask)) sum += seen & kByteMask;
    }
    return sum;
  }

 private:
  // 28 bits of slot number (24 days of 8 ms slots before a tag repeats) and 36 of bytes.
  static constexpr uint32_t kByteBits = 36;
  static constexpr uint64_t kByteMask = (uint64_t{1} << kByteBits) - 1;
  static constexpr uint64_t kTagMask = (uint64_t{1} << (64 - kByteBits)) - 1;

  std::atomic<uint64_t> slots_[kSlots] = {};
};

}  // namespace tarvelo
