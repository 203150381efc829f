#include "emulation/controller_link_win32.h"

#include "emulation/clock.h"
#include "emulation/controller_link.h"
#include "emulation/extended_report.h"
#include "emulation/report_sender_win32.h"
#include "emulation/statistics_report.h"

namespace tarvelo {
namespace {

// The report and its descriptor outlive the send. Across processes the system copies the
// data before SendMessageTimeoutA returns, but a controller in this same process that takes
// a timed-out message late would read it in place; a static buffer is still there then.
// Only the one window thread of the process ticks.
StatisticsReport lastReport;
COPYDATASTRUCT lastReportData;
FullExtendedReport lastExtendedReport;
COPYDATASTRUCT lastExtendedReportData;
// The controller window of the last tick: an extension heard from one controller does not
// make a later one, which may speak only the 544-byte report, get the extended report.
HWND lastController = nullptr;

// Sent as the 544-byte report is, bounded the same way. False when the controller did not
// take it in time.
bool SendToController(HWND controller, HWND hiddenWindow, COPYDATASTRUCT& data) {
  DWORD_PTR answer = 0;  // not examined
  return SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(hiddenWindow),
                             reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kReportSendTimeoutMs, &answer) != 0;
}

}  // namespace

void ControllerLinkTick(EmulationState& state, HWND hiddenWindow, TimeMs now) {
  if (ReportSenderRunning()) {
    // The report thread finds the controller and waits on it; the pump only builds the report,
    // since the queue figures are its own. A report still on its way makes this one skip.
    const uint32_t settingsMessages = state.settingsMessages.load(std::memory_order_acquire);
    StatisticsReport report;
    BuildStatisticsReport(state, now, GetCurrentProcessId(), GetCommandLineA(), report);
    OfferReport(report, settingsMessages);
    return;
  }
  // Without a report thread the tick reports from here, as it always could.
  HWND controller = FindWindowA(nullptr, kControllerWindowTitle);
  if (controller == nullptr) {
    state.ClearSettings();
    lastController = nullptr;
    return;
  }
  if (controller != lastController) {
    state.extendedSettingsReceived.store(0, std::memory_order_relaxed);
    lastController = controller;
  }
  BuildStatisticsReport(state, now, GetCurrentProcessId(), GetCommandLineA(), lastReport);
  lastReportData.dwData = kStatisticsReportTag;
  lastReportData.cbData = sizeof lastReport;
  lastReportData.lpData = &lastReport;
  const bool taken = SendToController(controller, hiddenWindow, lastReportData);
  // Read after the first send: settings taken while it waited count for this tick. A
  // controller that did not take the first report in time is not made to stall the pump twice.
  if (taken && state.extendedSettingsReceived.load(std::memory_order_relaxed) != 0) {
    BuildFullExtendedReport(state.counters, state.inboundCounters, GetCurrentProcessId(),
                            state.lastExtensionOutcome.load(std::memory_order_relaxed), lastExtendedReport);
    lastExtendedReportData.dwData = kExtendedReportTag;
    lastExtendedReportData.cbData = sizeof lastExtendedReport;
    lastExtendedReportData.lpData = &lastExtendedReport;
    SendToController(controller, hiddenWindow, lastExtendedReportData);
  }
  // The interval to the next report counts from the end of this one. Counted from its start,
  // a controller that never answers would have the pump wait out the bound after every single
  // pass, one pass a second, instead of running its passes in between.
  const TimeMs end = EmulationNowMs();
  if (end > state.lastReportMs) state.lastReportMs = end;
}

void ReceiveSettingsMessage(EmulationState& state, LPARAM lParam) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data == nullptr) return;
  ReceiveSettings(state, data->lpData, data->cbData);
}

}  // namespace tarvelo
