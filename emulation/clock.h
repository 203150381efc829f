#pragma once
// The one clock of the emulation: the performance counter read on a pinned processor, in
// microseconds, guarded against counter jumps by the system tick count. The arithmetic is
// here; the platform's counter, frequency and tick count come through ClockSource.

#include <cstdint>

#include "common/critical_section.h"
#include "emulation/emulation_time.h"

namespace tarvelo {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Counts per second; false (or a value <= 0) when there is no usable counter.
  virtual bool Frequency(int64_t* countsPerSecond) = 0;
  virtual bool Counter(int64_t* count) = 0;
  virtual uint32_t TickCountMs() = 0;
  // Around each counter reading, outside the clock's lock: pins the calling thread to the
  // processor whose counter is read, and puts the thread's own affinity back afterwards with
  // what PinReader returned. Only the calling thread is affected, so readers on other threads
  // need not wait for it.
  virtual uintptr_t PinReader() { return 0; }
  virtual void UnpinReader(uintptr_t) {}
};

class GuardedClock {
 public:
  // Ahead of the tick count by more than this, a counter reading is not trusted.
  static constexpr uint32_t kToleranceMs = 100;

  explicit GuardedClock(ClockSource& source) : source_(source) {}

  // Never decreases from one call to the next. Thread-safe.
  uint64_t NowMicroseconds();

 private:
  uint64_t ReadLocked();

  ClockSource& source_;
  CriticalSection lock_;
  bool setUp_ = false;
  int64_t counterFrequency_ = 0;
  uint32_t lastTickMs_ = 0;
  uint64_t lastMicroseconds_ = 0;
};

// counter / frequency in microseconds, without overflowing for large counters.
uint64_t CounterToMicroseconds(int64_t counter, int64_t frequency);

// The process's clock.
uint64_t NowMicroseconds();
// Low 32 bits of milliseconds, the classic millisecond value.
inline uint32_t NowMilliseconds() { return static_cast<uint32_t>(NowMicroseconds() / 1000); }
// What the emulation keeps its times in: milliseconds, not wrapping.
inline TimeMs EmulationNowMs() { return NowMicroseconds() / 1000; }

}  // namespace tarvelo
