// The pump's loop on the window thread: messages, one pass, a wait, stop tests.

#include <windows.h>

#include "emulation/clock.h"
#include "emulation/pump.h"

namespace tarvelo {
namespace {

// A flood of posted notifications is worked off in a few passes rather than one message per
// pass; the bound keeps a pass from starving the stages.
constexpr int kMessagesPerPass = 64;

void TakeMessages() {
  MSG message;
  for (int i = 0; i < kMessagesPerPass && PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) > 0; ++i) {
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
    TakeMessages();
    if (StopRequested(stopRequested)) return;
    RunPumpPass(state, random, EmulationNowMs(), hooks);
    // Wait out the pass interval, but wake for a message: a controller that sends settings
    // then waits a moment, not up to half a second.
    MsgWaitForMultipleObjectsEx(0, nullptr, PumpSleepMs(state), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (StopRequested(stopRequested)) return;
  }
}

}  // namespace tarvelo
