#pragma once
// A provider-like sender that times how long a controller takes to answer each report: its
// hidden window sends the 544-byte report (and, once settings with the extension arrived, the
// extended report) to "Tarvelo" by SendMessageTimeout exactly as a provider's tick does, and
// records for each report the time from the call to its return. Settings the controller sends
// meanwhile are taken while the call waits, as a provider takes them.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "emulation/extended_report.h"
#include "emulation/settings_extension.h"
#include "emulation/statistics_report.h"
#include "tests/support/stand_in_provider/stand_in_provider.h"

namespace tarvelo::testing {

inline double CounterMs() {
  static const double perMs = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / perMs;
}

// The value at fraction `q` (0..1) of the sorted samples; 0 for none.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  return samples[at];
}

class TimedReporter : public WindowThread {
 public:
  // Reports every `intervalMs` while Run() is allowed (Begin), up to `reports` of them.
  TimedReporter(uint32_t claimedProcessId, const char* name, DWORD intervalMs, int reports)
      : processId_(claimedProcessId), name_(name), intervalMs_(intervalMs), limit_(reports) {
    Start("TimedReporterWindow", "", &Proc);
  }
  ~TimedReporter() override { Stop(); }

  void Begin() { running_ = true; }
  // Stops reporting until the next Begin (which reports at once, then at the interval).
  void Pause() { running_ = false; }
  bool Done() const { return sent_.load() >= limit_; }
  int Sent() const { return sent_; }
  int TimedOut() const { return timedOut_; }

  // Milliseconds from each 544-byte report's send to its return.
  std::vector<double> AnswerMs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return answers_;
  }
  // The same for the extended reports.
  std::vector<double> ExtendedAnswerMs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return extendedAnswers_;
  }
  std::vector<EmulationSettings> Settings() {
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_;
  }
  std::vector<SettingsExtension> Extensions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return extensions_;
  }
  // For each settings message, how many 544-byte reports had been answered before it came.
  std::vector<int> SettingsAfterReports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return settingsAfter_;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TimedReporter*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data != nullptr && data->cbData >= sizeof(EmulationSettings)) {
        EmulationSettings settings;
        std::memcpy(&settings, data->lpData, sizeof settings);
        SettingsExtension extension{};
        const ExtensionOutcome outcome = ParseSettingsExtension(
            static_cast<const unsigned char*>(data->lpData) + sizeof settings, data->cbData - sizeof settings,
            extension);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->settings_.push_back(settings);
        self->extensions_.push_back(extension);
        self->settingsAfter_.push_back(self->sent_);
        if (outcome == ExtensionOutcome::kInForce) self->extended_ = true;
      }
      return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  void Loop(HWND window) override {
    double next = CounterMs();
    MSG message;
    while (!stop_) {
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
      if (!running_) next = CounterMs();
      if (running_ && sent_ < limit_ && CounterMs() >= next) {
        next += intervalMs_;
        SendReport(window);
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
  }

  bool Send(HWND controller, HWND window, COPYDATASTRUCT& data, std::vector<double>& into) {
    DWORD_PTR answer = 0;
    const double begin = CounterMs();
    const bool ok = SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                                        reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 1000, &answer) != 0;
    const double took = CounterMs() - begin;
    std::lock_guard<std::mutex> guard(mutex_);
    into.push_back(took);
    if (!ok) ++timedOut_;
    return ok;
  }

  void SendReport(HWND window) {
    HWND controller = FindWindowA(nullptr, kControllerWindowTitle);
    if (controller == nullptr) return;
    StatisticsReport report{};
    report.processId = processId_;
    std::strncpy(report.executableName, name_, sizeof report.executableName - 1);
    report.sentBytesLastSecond = 1000.0f;
    report.receivedBytesLastSecond = 500.0f;
    COPYDATASTRUCT data{kStatisticsReportTag, sizeof report, &report};
    const bool taken = Send(controller, window, data, answers_);
    ++sent_;
    bool extended = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      extended = extended_;
    }
    if (taken && extended) {
      FullExtendedReport full{};
      full.base.magic = kExtendedReportMagic;
      full.base.version = kExtendedReportVersion;
      full.base.size = sizeof full;
      full.base.processId = processId_;
      full.base.captured = {static_cast<uint64_t>(sent_.load()) * 10, static_cast<uint64_t>(sent_.load()) * 1000};
      COPYDATASTRUCT extendedData{kExtendedReportTag, sizeof full, &full};
      Send(controller, window, extendedData, extendedAnswers_);
    }
  }

  uint32_t processId_;
  const char* name_;
  DWORD intervalMs_;
  int limit_;
  std::atomic<bool> running_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> timedOut_{0};
  bool extended_ = false;
  std::mutex mutex_;
  std::vector<double> answers_;
  std::vector<double> extendedAnswers_;
  std::vector<EmulationSettings> settings_;
  std::vector<SettingsExtension> extensions_;
  std::vector<int> settingsAfter_;
};

}  // namespace tarvelo::testing

namespace tarvelo::testing {

// A controller program from the test's folder on the private desktop with its input and
// output on the null device, as the demo starts tarvelo-ctl. Closed through its window.
class QuietChild {
 public:
  QuietChild(const std::string& program, const std::string& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<char*>(PrivateDesktopName());
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    std::string commandLine = "\"" + ExecutableFolder() + program + "\" " + args;
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                              &process_) != FALSE;
    CloseHandle(nul);
  }
  ~QuietChild() {
    if (!started_) return;
    Close();
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  bool started() const { return started_; }
  // WM_CLOSE to its window, as a user closing it; its exit status, or 99 if it had to be ended.
  DWORD Close() {
    HWND window = FindWindowA(nullptr, kControllerWindowTitle);
    if (window != nullptr) PostMessageA(window, WM_CLOSE, 0, 0);
    DWORD status = 99;
    if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.hProcess, 99);
      WaitForSingleObject(process_.hProcess, 5000);
    }
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_ = {};
};

}  // namespace tarvelo::testing
