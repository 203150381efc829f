// The process clock on Windows: the performance counter against the tick count. The counter
// is consistent across processors on every system this runs on, so no reader is pinned and
// application threads keep the affinity they chose.

#include <windows.h>

#include "emulation/clock.h"

namespace tarvelo {
namespace {

class Win32ClockSource final : public ClockSource {
 public:
  bool Frequency(int64_t* countsPerSecond) override {
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency)) return false;
    *countsPerSecond = frequency.QuadPart;
    return true;
  }

  bool Counter(int64_t* count) override {
    LARGE_INTEGER counter;
    if (!QueryPerformanceCounter(&counter)) return false;
    *count = counter.QuadPart;
    return true;
  }

  uint32_t TickCountMs() override { return GetTickCount(); }
};

}  // namespace

uint64_t NowMicroseconds() {
  static Win32ClockSource source;
  static GuardedClock clock(source);
  return clock.NowMicroseconds();
}

}  // namespace tarvelo
