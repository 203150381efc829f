#include "emulation/clock.h"

namespace tarvelo {

uint64_t CounterToMicroseconds(int64_t counter, int64_t frequency) {
  const int64_t whole = counter / frequency;
  const int64_t rest = counter % frequency;
  return static_cast<uint64_t>(whole) * 1000000u +
         static_cast<uint64_t>(rest) * 1000000u / static_cast<uint64_t>(frequency);
}

void GuardedClock::SetUpOnce() {
  int expected = 0;
  if (setUp_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    int64_t frequency = 0;
    if (!source_.Frequency(&frequency) || frequency <= 0) frequency = 0;
    counterFrequency_ = frequency;
    const uint32_t tick = source_.TickCountMs();
    int64_t counter = 0;
    // The first reading: no previous result to guard against. Without a counter the tick
    // count itself is the time base.
    const uint64_t first = frequency > 0 && source_.Counter(&counter) && counter >= 0
                               ? CounterToMicroseconds(counter, frequency)
                               : static_cast<uint64_t>(tick) * 1000u;
    lastMicroseconds_.store(first, std::memory_order_relaxed);
    lastTickMs_.store(tick, std::memory_order_relaxed);
    setUp_.store(2, std::memory_order_release);
    return;
  }
  // Only the very first readers of the process can meet a set-up under way; it is short.
  while (setUp_.load(std::memory_order_acquire) != 2) {
  }
}

uint64_t GuardedClock::NowMicroseconds() {
  if (setUp_.load(std::memory_order_acquire) != 2) SetUpOnce();

  const uint32_t baseTick = lastTickMs_.load(std::memory_order_acquire);
  uint64_t previous = lastMicroseconds_.load(std::memory_order_acquire);
  int64_t counter = 0;
  const bool haveCounter = counterFrequency_ > 0 && source_.Counter(&counter) && counter >= 0;
  const uint32_t tick = source_.TickCountMs();

  const uint32_t tickDelta = tick - baseTick;
  // The product in 64 bits: a 32-bit one overflows after 71 minutes between readings.
  const uint64_t byTicks = previous + static_cast<uint64_t>(tickDelta) * 1000u;
  uint64_t result = byTicks;
  if (haveCounter) {
    const uint64_t reading = CounterToMicroseconds(counter, counterFrequency_);
    if (reading < previous) {
      // Slightly behind, as another processor's reading may be, it holds the clock; further
      // behind, or while the tick count moves on without it, the ticks carry the clock.
      result = previous - reading <= kBackwardSkewUs && tickDelta <= kToleranceMs ? previous : byTicks;
    } else if ((reading - previous) / 1000u <= static_cast<uint64_t>(tickDelta) + kToleranceMs) {
      result = reading;
    }
  }

  for (;;) {
    if (lastMicroseconds_.compare_exchange_weak(previous, result, std::memory_order_acq_rel)) {
      lastTickMs_.store(tick, std::memory_order_release);
      return result;
    }
    // Another reader moved the clock on meanwhile; its time lies within this call too.
    if (previous >= result) return previous;
  }
}

}  // namespace tarvelo
