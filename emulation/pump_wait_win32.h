#pragma once
// The pump's sleep between passes on Windows: until a time to the microsecond, a message for
// the thread, or a capture's wake signal. Where the system has a high-resolution waitable
// timer the wait ends on it; otherwise the system timer's resolution is raised to 1 ms while
// emulation is active and put back when it is idle, so the default 15.6 ms tick does not undo
// the pump's timing. With the timer, a sleep until something is due ends early by the lead
// learnt from how late the timer ends (wake_lead.h), and the pump yields the rest away, still
// woken by a message or the signal; it never yields for longer than that lead, and never for
// the pump's own rounds.

#include <windows.h>

#include <cstdint>

#include "emulation/emulation_time.h"
#include "emulation/wake_lead.h"

namespace tarvelo {

// What the wait needs of the system, so that tests can take the fallback road.
struct PumpWaitPlatform {
  // A high-resolution waitable timer, or null where the system has none.
  HANDLE (*createHighResolutionTimer)();
  // Raise the system timer's resolution to 1 ms, and put it back; false when it cannot.
  bool (*raiseTimerResolution)();
  void (*restoreTimerResolution)();
};

// The real system: CreateWaitableTimerExW with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, and
// timeBeginPeriod/timeEndPeriod from the system folder's winmm.dll, loaded only if needed.
const PumpWaitPlatform& SystemPumpWaitPlatform();

class PumpWait {
 public:
  explicit PumpWait(const PumpWaitPlatform& platform);
  ~PumpWait();
  PumpWait(const PumpWait&) = delete;
  PumpWait& operator=(const PumpWait&) = delete;

  // Sleeps up to durationUs; a message for the thread or the wake event ends it early.
  // `active` says whether emulation is active (the fallback road raises the resolution then);
  // `punctual`, that something is due at its end, so the wait ends on time, not late.
  void Wait(TimeUs durationUs, bool active, HANDLE wakeEvent, bool punctual = false);

  bool HasHighResolutionTimer() const { return timer_ != nullptr; }
  bool ResolutionRaised() const { return raised_; }
  TimeUs LeadUs() const { return lead_.LeadUs(); }

 private:
  const PumpWaitPlatform& platform_;
  HANDLE timer_ = nullptr;
  bool raised_ = false;
  WakeLead lead_;
};

}  // namespace tarvelo
