// The pump's loop on the window thread: messages, one pass, a wait, stop tests.

#include <windows.h>

#include "emulation/clock.h"
#include "emulation/pump.h"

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

}  // namespace

void EmulationPump(const std::atomic<uint32_t>& stopRequested, const PumpHooks& hooks) {
  EmulationState& state = Emulation();
  RandomSource& random = ProcessRandom();
  for (;;) {
    TakeMessage();
    if (StopRequested(stopRequested)) return;
    RunPumpPass(state, random, EmulationNowMs(), hooks);
    // Wait out the pass interval, but wake for a message: a controller that sends settings
    // waits a moment, not up to half a second, and a run of posted notifications is worked
    // off pass after pass without sleeping between them.
    MsgWaitForMultipleObjectsEx(0, nullptr, PumpSleepMs(state), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (StopRequested(stopRequested)) return;
  }
}

}  // namespace tarvelo
