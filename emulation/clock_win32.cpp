// The process clock on Windows: the performance counter read with the thread pinned to the
// first processor, against the tick count.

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

  // Counters of different processors need not agree, so every reading is taken on the first
  // one. The caller's own affinity is put back afterwards: this runs on application threads
  // whose affinity is theirs to choose.
  uintptr_t PinReader() override { return SetThreadAffinityMask(GetCurrentThread(), 1); }
  void UnpinReader(uintptr_t previous) override {
    if (previous != 0) SetThreadAffinityMask(GetCurrentThread(), previous);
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
