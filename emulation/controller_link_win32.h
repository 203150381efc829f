#pragma once
// The Windows half of the controller link: the tick that reports to the controller window
// (or zeroes the settings when there is none) and the receipt of a settings message on the
// hidden window. Both run on the window thread.

#include <windows.h>

#include "emulation/emulation_state.h"
#include "emulation/emulation_time.h"

namespace tarvelo {

// How long a tick waits for the controller to take its report. A controller that does not
// answer in time only loses that report; the pump goes on. SMTO_ABORTIFHUNG makes the wait
// end at once for a window the system already counts as hung.
constexpr UINT kReportSendTimeoutMs = 1000;

// With the report thread running (report_sender_win32.h), the tick builds the report and
// hands it over; the search, the sends and the zeroing below happen as described, from there.
// Otherwise, on the calling thread:
// Finds the top-level window titled "Tarvelo" with FindWindowA (null class). None: every
// setting goes to zero, the extension too. Otherwise the report goes to it by WM_COPYDATA
// (dwData 1025, 544 bytes, wParam = hiddenWindow) with a wait bounded by
// kReportSendTimeoutMs. The wait is not SMTO_BLOCK: settings the controller sends to the
// hidden window meanwhile are taken. Then, only if this controller (the same window as at the
// last tick) has sent an extended settings message, the extended report (dwData 1026) follows.
//
// With several windows titled "Tarvelo", the one FindWindowA answers gets the report: the
// first in the desktop's z-order, the topmost. Only that one controller drives this process.
void ControllerLinkTick(EmulationState& state, HWND hiddenWindow, TimeMs now);

// WM_COPYDATA on the hidden window: lParam is the COPYDATASTRUCT. dwData is not examined; a
// null structure or data pointer, or fewer than 28 bytes, changes nothing.
void ReceiveSettingsMessage(EmulationState& state, LPARAM lParam);

}  // namespace tarvelo
