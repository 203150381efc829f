#pragma once
// A stand-in for the controller application: a top-level window titled "Tarvelo" on a thread
// of its own that records every report it receives and sends settings to a provider's hidden
// window, in exactly the controller's message forms.
//
//   StandInController controller;            // window exists from here
//   controller.WaitForReports(1, 2000);      // a provider reported
//   controller.SendSettings(hidden, {0, 64, 0, 0, 0, 0, 0});
//   controller.Close();                      // the window goes away; providers zero settings

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/extended_report.h"
#include "emulation/settings_extension.h"
#include "emulation/statistics_report.h"

namespace tarvelo::testing {

struct ReceivedReport {
  StatisticsReport report;
  HWND hiddenWindow;  // wParam of the message
  DWORD tickMs;       // GetTickCount when it arrived
};

class StandInController {
 public:
  StandInController();  // opens the window
  ~StandInController();

  void Close();  // destroys the window and ends its thread
  bool IsOpen() const { return window_ != nullptr; }
  HWND Window() const { return window_; }

  std::vector<ReceivedReport> Reports();
  // Waits until at least `count` reports arrived; false on time-out.
  bool WaitForReports(size_t count, DWORD timeoutMs);
  // The hidden window of the latest report, or null.
  HWND LatestHiddenWindow();
  int IgnoredMessages();  // WM_COPYDATA with another tag or size
  // The datagram log's batches (dwData 1027) as they came, bytes unread.
  std::vector<std::vector<unsigned char>> LogBatches();
  // Extended reports (dwData 1026) that read as one, in order of arrival.
  std::vector<ExtendedReport> ExtendedReports();
  // The inbound counts of each of those reports, in the same order (zeros where a report
  // stopped before them).
  std::vector<InboundReportCounts> InboundCounts();
  // The rules' counts of the latest extended report that carried them (zeros before one did).
  RulesReportCounts LatestRulesCounts();

  // How long the window takes to answer each report from now on (a slow controller; one
  // longer than the provider's bound stands for a controller that never answers).
  void SetAnswerDelay(DWORD ms) { answerDelayMs_.store(ms); }

  // WM_COPYDATA to the hidden window with the record's 28 bytes; answers what it answered.
  LRESULT SendSettings(HWND hiddenWindow, const EmulationSettings& settings, ULONG_PTR dwData = 0);
  // The 84-byte extended settings message: the record, then the extension.
  LRESULT SendExtendedSettings(HWND hiddenWindow, const EmulationSettings& settings,
                               const SettingsExtension& extension);
  // Any bytes at all, for malformed messages.
  LRESULT SendRaw(HWND hiddenWindow, const void* data, DWORD size, ULONG_PTR dwData = 0);

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Run(HANDLE ready);

  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
  std::mutex lock_;
  std::vector<ReceivedReport> reports_;
  std::vector<ExtendedReport> extendedReports_;
  std::vector<std::vector<unsigned char>> logBatches_;
  std::vector<InboundReportCounts> inboundCounts_;
  RulesReportCounts latestRules_{};
  int ignored_ = 0;
  std::atomic<DWORD> answerDelayMs_{0};
};

}  // namespace tarvelo::testing
