// The pump's loop on the window thread: messages, one pass, a sleep until the next thing is
// due, stop tests.

#include <windows.h>

#include "emulation/clock.h"
#include "emulation/pump.h"
#include "emulation/pump_wait_win32.h"
#include "emulation/report_sender_win32.h"

namespace tarvelo {
namespace {

// One message per pass; messages sent from other threads are handled inside PeekMessageA.
void TakeMessage() {
  MSG message;
  if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) > 0) {
    // WM_QUIT is dispatched like any other message: only stopRequested ends the loop.
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

bool StopRequested(const std::atomic<uint32_t>& stopRequested) {
  return stopRequested.load(std::memory_order_acquire) != 0;
}

// The captures' wake signal: one auto-reset event for the life of the process, so a capture
// racing the pump's end never signals a closed handle.
std::atomic<HANDLE> wakeEvent{nullptr};

HANDLE WakeEvent() {
  HANDLE event = wakeEvent.load(std::memory_order_acquire);
  if (event != nullptr) return event;
  HANDLE made = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (made == nullptr) return nullptr;
  if (!wakeEvent.compare_exchange_strong(event, made, std::memory_order_acq_rel)) {
    CloseHandle(made);
    return event;
  }
  return made;
}

// While anything is set or queued the pump runs above the program's own threads, so a
// program that keeps every core busy does not push its datagrams late; idle, it is an
// ordinary thread again.
class PumpPriority {
 public:
  ~PumpPriority() { Set(false); }
  void Set(bool active) {
    if (active == raised_) return;
    if (SetThreadPriority(GetCurrentThread(), active ? THREAD_PRIORITY_HIGHEST : THREAD_PRIORITY_NORMAL)) {
      raised_ = active;
    }
  }

 private:
  bool raised_ = false;
};

}  // namespace

void WakeEmulationPump() {
  HANDLE event = wakeEvent.load(std::memory_order_acquire);
  if (event != nullptr) SetEvent(event);
}

void EmulationPump(const std::atomic<uint32_t>& stopRequested, const PumpHooks& hooks) {
  EmulationState& state = Emulation();
  RandomSource& random = ProcessRandom();
  HANDLE event = WakeEvent();
  PumpWait wait(SystemPumpWaitPlatform());
  PumpPriority priority;
  for (;;) {
    TakeMessage();
    if (StopRequested(stopRequested)) break;
    // Zeroed here, where settings are written, when the report thread found no controller
    // and no settings came after the report it looked for one with.
    uint32_t settingsAtReport = 0;
    if (TakeControllerMissing(&settingsAtReport) &&
        state.settingsMessages.load(std::memory_order_acquire) == settingsAtReport) {
      state.ClearSettings();
    }
    const TimeUs now = NowMicroseconds();
    TimeUs due = RunPumpPass(state, random, now, hooks);
    const TimeUs inboundDue = hooks.inbound != nullptr ? hooks.inbound(hooks.context, now) : kNeverUs;
    if (inboundDue < due) due = inboundDue;
    const bool active = !IsEmulationIdle(state) || inboundDue != kNeverUs;
    priority.Set(active);
    // Without a wake event no capture can cut the sleep short: never sleep past a pass then.
    const TimeUs wakeAt = event != nullptr ? PublishPumpSleep(state, PumpWakeUs(due, now, active, state.lastReportMs))
                                           : PumpWakeUs(due, now, active, state.lastReportMs);
    // The pass took time of its own (deliveries, the report): the sleep counts from its end.
    const TimeUs after = NowMicroseconds();
    // Punctual when a datagram is due then, not for the pump's own round or report tick.
    const bool punctual = wakeAt == due || wakeAt < PumpWakeUs(kNeverUs, now, active, state.lastReportMs);
    if (wakeAt > after) wait.Wait(wakeAt - after, active, event, punctual);
    PublishPumpAwake(state);
    if (StopRequested(stopRequested)) break;
  }
  PublishPumpAwake(state);
}

}  // namespace tarvelo
