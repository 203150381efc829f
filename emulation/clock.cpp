#include "emulation/clock.h"

namespace tarvelo {

uint64_t CounterToMicroseconds(int64_t counter, int64_t frequency) {
  const int64_t whole = counter / frequency;
  const int64_t rest = counter % frequency;
  return static_cast<uint64_t>(whole) * 1000000u +
         static_cast<uint64_t>(rest) * 1000000u / static_cast<uint64_t>(frequency);
}

uint64_t GuardedClock::NowMicroseconds() {
  // The pinning is slow (a system call or two each way) and concerns this thread alone, so it
  // stays outside the lock; the counter is read inside, so readings reach the guard in the
  // order they were taken.
  const uintptr_t pin = source_.PinReader();
  uint64_t result;
  {
    LockGuard guard(lock_);
    result = ReadLocked();
    lastMicroseconds_ = result;
  }
  source_.UnpinReader(pin);
  return result;
}

uint64_t GuardedClock::ReadLocked() {
  if (!setUp_) {
    if (!source_.Frequency(&counterFrequency_) || counterFrequency_ <= 0) counterFrequency_ = 0;
    lastTickMs_ = source_.TickCountMs();
    setUp_ = true;
  }

  int64_t counter = 0;
  const bool haveCounter = counterFrequency_ > 0 && source_.Counter(&counter) && counter >= 0;

  if (lastMicroseconds_ == 0) {
    // First reading: no previous result to guard against. Without a counter the tick count
    // itself is the time base.
    if (haveCounter) return CounterToMicroseconds(counter, counterFrequency_);
    return static_cast<uint64_t>(lastTickMs_) * 1000u;
  }

  const uint32_t tick = source_.TickCountMs();
  const uint32_t tickDelta = tick - lastTickMs_;
  lastTickMs_ = tick;
  // The product in 64 bits: a 32-bit one overflows after 71 minutes between readings.
  const uint64_t byTicks = lastMicroseconds_ + static_cast<uint64_t>(tickDelta) * 1000u;
  if (!haveCounter) return byTicks;

  const uint64_t result = CounterToMicroseconds(counter, counterFrequency_);
  // A result below the previous one wraps to a huge elapsed value and is replaced too.
  const uint64_t elapsedMs = (result - lastMicroseconds_) / 1000u;
  if (elapsedMs > static_cast<uint64_t>(tickDelta) + kToleranceMs) return byTicks;
  return result;
}

}  // namespace tarvelo
