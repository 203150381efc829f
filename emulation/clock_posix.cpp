// The process clock for the native build of the portable core: the monotonic clock stands in
// for the performance counter.

#include <time.h>

#include "emulation/clock.h"

namespace tarvelo {
namespace {

class PosixClockSource final : public ClockSource {
 public:
  bool Frequency(int64_t* countsPerSecond) override {
    *countsPerSecond = 1000000000;
    return true;
  }
  bool Counter(int64_t* count) override {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    *count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
  }
  uint32_t TickCountMs() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
  }
};

}  // namespace

uint64_t NowMicroseconds() {
  static PosixClockSource source;
  static GuardedClock clock(source);
  return clock.NowMicroseconds();
}

}  // namespace tarvelo
