#pragma once
// The one clock of the emulation: the performance counter in microseconds, guarded against
// counter jumps by the system tick count. The arithmetic is here; the platform's counter,
// frequency and tick count come through ClockSource.

#include <atomic>
#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Counts per second; false (or a value <= 0) when there is no usable counter.
  virtual bool Frequency(int64_t* countsPerSecond) = 0;
  virtual bool Counter(int64_t* count) = 0;
  virtual uint32_t TickCountMs() = 0;
};

// Lock-free: a reading costs a counter read, a tick-count read and one compare-and-swap, so
// application threads that send and receive never queue behind one another for the time.
class GuardedClock {
 public:
  // Ahead of the tick count by more than this, a counter reading is not trusted.
  static constexpr uint32_t kToleranceMs = 100;
  // A counter this little behind the last reading (readers on different processors) holds
  // the clock where it stood; further behind, the tick count carries it on.
  static constexpr uint64_t kBackwardSkewUs = 1000;

  explicit GuardedClock(ClockSource& source) : source_(source) {}

  // Never decreases from one call to the next, on any thread. Thread-safe.
  uint64_t NowMicroseconds();

 private:
  void SetUpOnce();

  ClockSource& source_;
  std::atomic<int> setUp_{0};  // 0 not begun, 1 under way, 2 done
  int64_t counterFrequency_ = 0;  // written once, before setUp_ becomes 2
  // The last result, and the tick count read with it (stored after it, so that a reader
  // that loads the tick first never pairs a reading with a newer tick than its own).
  std::atomic<uint64_t> lastMicroseconds_{0};
  std::atomic<uint32_t> lastTickMs_{0};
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
