// The guarded clock against a scripted counter and tick count.

#include "emulation/clock.h"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

// Counter in microseconds (frequency 1 MHz) unless a test says otherwise.
class FakeClockSource final : public ClockSource {
 public:
  // The value is written even when the call reports failure, so a clock that ignored the result
  // would go on with a plausible number and fail the fallback test.
  bool Frequency(int64_t* countsPerSecond) override {
    *countsPerSecond = frequency;
    return frequencyOk;
  }
  bool Counter(int64_t* count) override {
    *count = counter;
    return counterOk;
  }
  uint32_t TickCountMs() override { return tick; }

  // Public, so that a test can move either time source on its own between two readings.
  int64_t frequency = 1000000;
  bool frequencyOk = true;
  int64_t counter = 0;
  bool counterOk = true;
  uint32_t tick = 0;
};

TEST(GuardedClock, TrustsTheCounterWithin100MsOfTheTickCount) {
  // Both steps are applied between two readings of one clock, and the time that passes must equal
  // the expected step.
  struct Case {
    const char* name;
    int64_t counterStepUs;
    uint32_t tickStepMs;
    uint64_t expectedStepUs;
  };
  // The counter is refused if it runs more than 100 ms ahead of the ticks: 110 ms against 10 is
  // the limit and stands, 111 ms is replaced by the 10 ms of ticks. A step back is replaced too,
  // but a counter that stands still is believed, so 20 ms of ticks then add nothing.
  const Case cases[] = {
      {"in step", 10000, 10, 10000},
      {"200 ms against 10 ms of ticks", 200000, 10, 10000},
      {"exactly tickDelta + 100 accepted", 110000, 10, 110000},
      {"tickDelta + 101 replaced", 111000, 10, 10000},
      {"steps back", -5000, 10, 10000},
      {"steps back with no tick", -5000, 0, 0},
      {"counter stalls", 0, 20, 0},
  };
  for (const Case& c : cases) {
    FakeClockSource source;
    source.counter = 5000000000;  // 5000 s
    // The wrap is 16 ticks away, so the 20 ms case crosses it and lands on 4; the unsigned 32-bit
    // difference is still 20.
    source.tick = 0xFFFFFFF0u;    // the tick count wraps during the case
    GuardedClock clock(source);
    const uint64_t first = clock.NowMicroseconds();
    // The first reading is the counter itself in microseconds, not zero, and needs more than 32
    // bits.
    EXPECT_EQ(first, 5000000000u) << c.name;
    source.counter += c.counterStepUs;
    source.tick += c.tickStepMs;
    EXPECT_EQ(clock.NowMicroseconds() - first, c.expectedStepUs) << c.name;
  }
}

TEST(GuardedClock, NeverDecreasesAndTheTickPathDoesNotOverflowAfterLongGaps) {
  FakeClockSource source;
  source.counter = 1000;
  GuardedClock clock(source);
  uint64_t last = clock.NowMicroseconds();
  // Five hours pass by the tick count while the counter jumps back.
  source.counter = 10;
  // 18,000,000 ms make 18,000,000,000 us, more than 32 bits hold, so the tick difference must be
  // widened before it is multiplied by 1000.
  source.tick += 5u * 3600u * 1000u;
  const uint64_t now = clock.NowMicroseconds();
  EXPECT_EQ(now - last, 5ull * 3600ull * 1000000ull);
  last = now;
  // The counter stands still, so the test asks only that time does not go back, not that it
  // advances.
  source.tick += 1;
  EXPECT_GE(clock.NowMicroseconds(), last);
}

TEST(GuardedClock, FallsBackToTheTickCountWithoutAUsableCounter) {
  struct Case {
    const char* name;
    int64_t frequency;
    bool frequencyOk;
    bool counterOk;
  };
  const Case cases[] = {
      {"frequency 0", 0, true, true},
      {"frequency query fails", 1000000, false, true},
      {"counter read fails", 1000000, true, false},
  };
  for (const Case& c : cases) {
    // The failure is set before the clock is built, so it holds whenever the clock asks for the
    // frequency.
    FakeClockSource source;
    source.frequency = c.frequency;
    source.frequencyOk = c.frequencyOk;
    source.counterOk = c.counterOk;
    // At 1 MHz this would read as 123,456,789 us, so the 7,000,000 expected below can only come
    // from the ticks.
    source.counter = 123456789;
    source.tick = 7000;
    GuardedClock clock(source);
    EXPECT_EQ(clock.NowMicroseconds(), 7000000u) << c.name;
    source.tick += 40;
    EXPECT_EQ(clock.NowMicroseconds(), 7040000u) << c.name;
  }
}

TEST(GuardedClock, ConvertsLargeCountersWithoutOverflow) {
  // 10 MHz counter after 300 days: counter x 1e6 would overflow 64 bits.
  const int64_t frequency = 10000000;
  // The product would be about 2.6e20, and 64 unsigned bits end near 1.8e19. Converting whole
  // seconds and the remainder apart avoids it: 12,345,678 counts are 1,234,567.8 us, cut to
  // 1,234,567.
  const int64_t counter = 300ll * 86400ll * frequency + 12345678;
  EXPECT_EQ(CounterToMicroseconds(counter, frequency), 300ull * 86400ull * 1000000ull + 1234567ull);
  // Less than one whole second: the remainder must be multiplied before it is divided, or the
  // result would be 0.
  EXPECT_EQ(CounterToMicroseconds(999, 1000), 999000u);
}

TEST(GuardedClock, MillisecondsTruncate) {
  FakeClockSource source;
  source.counter = 42999;  // 42.999 ms
  GuardedClock clock(source);
  EXPECT_EQ(clock.NowMicroseconds() / 1000, 42u);
}

TEST(ProcessClock, IsMonotonic) {
  // This one reads the real process clock. Two readings may be equal, so only a decrease fails,
  // and the assertion stops at the first.
  uint64_t last = NowMicroseconds();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = NowMicroseconds();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace tarvelo
