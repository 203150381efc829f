#include "emulation/controller_link_win32.h"

#include "emulation/clock.h"
#include "emulation/controller_link.h"
#include "emulation/datagram_log.h"
#include "emulation/report_sender_win32.h"
#include "emulation/statistics_report.h"

namespace tarvelo {

void ControllerLinkTick(EmulationState& state, HWND hiddenWindow, TimeMs now) {
  // The pump builds the report: the queue figures are its own.
  const uint32_t settingsMessages = state.settingsMessages.load(std::memory_order_acquire);
  StatisticsReport report;
  BuildStatisticsReport(state, now, GetCurrentProcessId(), GetCommandLineA(), report);
  if (ReportSenderRunning()) {
    // The report thread finds the controller and waits on it. A report still on its way makes
    // this one skip.
    OfferReport(report, settingsMessages);
    return;
  }
  // Without a report thread the tick reports from here, as it always could.
  if (!SendReportNow(state, report, hiddenWindow)) {
    state.ClearSettings();
    return;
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
  // The log starts with the settings that ask for it, so the first datagrams they condition
  // are in it. It stops (or changes length) only at the report thread's next tick, once what
  // it holds has gone out.
  const uint32_t snapBytes = state.activeExtension.Load().logSnapBytes;
  DatagramLog& log = ProcessDatagramLog();
  if (snapBytes != 0 && !log.IsOn() && ReportSenderRunning()) log.Configure(snapBytes);
}

}  // namespace tarvelo
