#pragma once
// The thread that carries the reports to the controller. A report is a SendMessageTimeout that
// returns only when the controller's window procedure has: made from the pump's own thread, a
// slow or hung controller would hold every datagram of the process for as long as it takes.
// The pump builds each report (its queue figures are its own) and hands it over here; this
// thread finds the controller window and sends it, and tells the pump when there is none.

#include <windows.h>

#include "emulation/emulation_state.h"
#include "emulation/statistics_report.h"

namespace tarvelo {

// Starts the process's report thread for the given hidden window (the wParam of every
// report). False when no thread could be made: the tick then reports from the pump's thread.
bool StartReportSender(HWND hiddenWindow);

// Ends the report thread, waiting at most for one report's bound (a report in flight to a
// hung controller) and a little more.
void StopReportSender();

// Whether the report thread runs.
bool ReportSenderRunning();

// The hidden window was made again: later reports name the new one.
void SetReportHiddenWindow(HWND hiddenWindow);

// The pump's side of a tick: hands `report` to the report thread. False, with nothing
// handed over, while the previous report is still on its way (that tick's report is skipped:
// the cadence slips under a slow controller, the datagrams do not).
bool OfferReport(const StatisticsReport& report, uint32_t settingsMessages);

// The pump's side of "no controller": true once after the report thread found no controller
// window, with the count of settings messages at that report's hand-over; the pump then zeroes
// the settings on its own thread, where settings are written, unless newer ones came since.
bool TakeControllerMissing(uint32_t* settingsMessagesAtReport);

// Without the report thread: sends `report` (and the extended report when due) from the calling
// thread, each bounded as on the thread; false when there is no controller window.
bool SendReportNow(EmulationState& state, const StatisticsReport& report, HWND hiddenWindow);

}  // namespace tarvelo
