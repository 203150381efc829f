#include "emulation/pump_wait_win32.h"

#include "emulation/clock.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tarvelo {
namespace {

HANDLE CreateSystemHighResolutionTimer() {
  // Systems before Windows 10 1803 refuse the flag.
  return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
}

using TimePeriodCall = UINT(WINAPI*)(UINT);

// winmm is not among the DLL's imports: most processes never need it, and it is loaded from
// the system folder alone, so no file of that name beside a program is ever run.
struct TimePeriodCalls {
  HMODULE module = nullptr;
  TimePeriodCall begin = nullptr;
  TimePeriodCall end = nullptr;
};

TimePeriodCalls& Winmm() {
  static TimePeriodCalls calls;
  if (calls.module == nullptr) {
    calls.module = LoadLibraryExA("winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (calls.module != nullptr) {
      calls.begin = reinterpret_cast<TimePeriodCall>(reinterpret_cast<void*>(GetProcAddress(calls.module, "timeBeginPeriod")));
      calls.end = reinterpret_cast<TimePeriodCall>(reinterpret_cast<void*>(GetProcAddress(calls.module, "timeEndPeriod")));
    }
  }
  return calls;
}

bool RaiseSystemTimerResolution() {
  TimePeriodCalls& calls = Winmm();
  return calls.begin != nullptr && calls.end != nullptr && calls.begin(1) == 0;
}

void RestoreSystemTimerResolution() {
  TimePeriodCalls& calls = Winmm();
  if (calls.end != nullptr) calls.end(1);
}

const PumpWaitPlatform kSystemPlatform = {&CreateSystemHighResolutionTimer, &RaiseSystemTimerResolution,
                                          &RestoreSystemTimerResolution};

}  // namespace

const PumpWaitPlatform& SystemPumpWaitPlatform() { return kSystemPlatform; }

PumpWait::PumpWait(const PumpWaitPlatform& platform) : platform_(platform) {
  timer_ = platform_.createHighResolutionTimer();
}

PumpWait::~PumpWait() {
  if (timer_ != nullptr) CloseHandle(timer_);
  if (raised_) platform_.restoreTimerResolution();
}

namespace {

// Until `untilUs` by the process clock, yielding the processor meanwhile; a message for the
// thread or the wake signal ends it at once. Not a wait of its own: the thread woke once.
void YieldUntil(TimeUs untilUs, HANDLE wakeEvent) {
  while (NowMicroseconds() < untilUs) {
    if (HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0) return;
    if (wakeEvent != nullptr && WaitForSingleObject(wakeEvent, 0) == WAIT_OBJECT_0) return;
    SwitchToThread();
  }
}

}  // namespace

void PumpWait::Wait(TimeUs durationUs, bool active, HANDLE wakeEvent, bool punctual) {
  HANDLE handles[2];
  DWORD count = 0;
  if (wakeEvent != nullptr) handles[count++] = wakeEvent;
  const TimeUs startUs = NowMicroseconds();
  // Only for a wake something is due at: the pump's rounds and report ticks may come late.
  const TimeUs lead = timer_ != nullptr && active && punctual ? lead_.LeadUs() : 0;
  if (lead != 0 && durationUs <= lead) {
    YieldUntil(startUs + durationUs, wakeEvent);
    return;
  }
  const TimeUs sleepUs = durationUs - lead;
  // Whole milliseconds, rounded up: a wait never ends before its time on this road.
  DWORD timeoutMs = static_cast<DWORD>((sleepUs + 999) / 1000);
  bool timed = false;
  if (timer_ != nullptr && sleepUs > 0) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(sleepUs * 10);  // relative, in 100 ns units
    if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
      handles[count++] = timer_;
      timed = true;
    }
  }
  if (!timed) {
    // The fallback road: the system timer ticks in whole milliseconds only while something is
    // set or queued, and at the system's own pace when idle.
    if (active && !raised_) raised_ = platform_.raiseTimerResolution();
    if (!active && raised_) {
      platform_.restoreTimerResolution();
      raised_ = false;
    }
  } else {
    // The timer ends the wait; the timeout only backs it up.
    timeoutMs += 1;
  }
  const DWORD result = MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (timed) CancelWaitableTimer(timer_);
  if (!timed || result != WAIT_OBJECT_0 + count - 1) return;  // a message or the signal came first
  const TimeUs endUs = NowMicroseconds();
  const TimeUs dueUs = startUs + sleepUs;
  if (active) lead_.Observe(endUs > dueUs ? endUs - dueUs : 0);
  if (lead != 0) YieldUntil(startUs + durationUs, wakeEvent);
}

}  // namespace tarvelo
