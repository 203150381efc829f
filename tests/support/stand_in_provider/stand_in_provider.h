#pragma once
// For tests of a controller program run as a process of its own on the test's private desktop
// (private_desktop.h): stand-in providers, hidden windows in the test process that report to
// "Tarvelo" the way the provider does and record the settings they receive (and when), and the
// child process with its output read to the end.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulation/datagram_log.h"
#include "emulation/emulation_settings.h"
#include "emulation/settings_extension.h"
#include "emulation/statistics_report.h"
#include "tests/controller_link/private_desktop.h"

namespace tarvelo::testing {

inline bool Same(const EmulationSettings& a, const EmulationSettings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Polls every 20 ms until `done`, or gives up after `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 10000) {
  const DWORD deadline = GetTickCount() + timeoutMs;
  while (!done()) {
    if (static_cast<int32_t>(GetTickCount() - deadline) >= 0) return false;
    Sleep(20);
  }
  return true;
}

inline std::string ExecutableFolder() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// Reads a pipe to its end on a thread of its own, so a full pipe never stalls the child.
class PipeReader {
 public:
  explicit PipeReader(HANDLE read) : read_(read), thread_([this] { Run(); }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    CloseHandle(read_);
  }
  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  void Run() {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) text_.append(buffer, got);
  }
  HANDLE read_;
  std::string text_;
  std::thread thread_;
};

struct ChildResult {
  bool finished = false;
  DWORD exitCode = 0;
  std::string out;
  std::string err;
};

// A program from the test's folder, started with `args` on the private desktop, its input
// NUL and its output read to the end.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::string& args, DWORD creationFlags = 0) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<char*>(PrivateDesktopName());
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::string commandLine = "\"" + ExecutableFolder() + program + "\" " + args;
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr,
                              &startup, &process_) != FALSE;
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(nul);
    out_ = std::make_unique<PipeReader>(outRead);
    err_ = std::make_unique<PipeReader>(errRead);
  }
  ~ChildProcess() {
    if (started_) {
      TerminateProcess(process_.hProcess, 99);  // only if a test gave up on it
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  bool started() const { return started_; }
  HANDLE handle() const { return process_.hProcess; }
  DWORD processId() const { return process_.dwProcessId; }

  ChildResult Wait(DWORD timeoutMs = 20000) {
    ChildResult result;
    if (!started_) return result;
    result.finished = WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!result.finished) TerminateProcess(process_.hProcess, 99);
    WaitForSingleObject(process_.hProcess, 5000);  // a terminated process has its exit code once it is gone
    GetExitCodeProcess(process_.hProcess, &result.exitCode);
    result.out = out_->Finish();
    result.err = err_->Finish();
    return result;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_ = {};
  std::unique_ptr<PipeReader> out_;
  std::unique_ptr<PipeReader> err_;
};

// A window on a thread of its own, on the private desktop unless told otherwise: the
// stand-ins' common frame. A subclass calls Start from its constructor and Stop from its
// destructor.
class WindowThread {
 public:
  using Proc = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
  virtual ~WindowThread() = default;
  HWND window() const { return window_; }
  bool ok() const { return window_.load() != HWND(INVALID_HANDLE_VALUE); }

 protected:
  void Start(const char* className, const char* title, Proc proc, bool onPrivateDesktop = true) {
    thread_ = std::thread([this, className, title, proc, onPrivateDesktop] {
      if (onPrivateDesktop && !EnterPrivateDesktop()) {
        window_ = HWND(INVALID_HANDLE_VALUE);
        return;
      }
      WNDCLASSA wc = {};
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleA(nullptr);
      wc.lpszClassName = className;
      RegisterClassA(&wc);  // an earlier instance may have registered it
      HWND window = CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                    wc.hInstance, nullptr);
      if (window == nullptr) {
        window_ = HWND(INVALID_HANDLE_VALUE);
        return;
      }
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      window_ = window;
      Loop(window);
      DestroyWindow(window);
    });
    while (window_.load() == nullptr) Sleep(1);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  virtual void Loop(HWND window) {
    MSG message;
    while (!stop_) {
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    (void)window;
  }

  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a stand-in provider reports, and where its window lives.
struct StandInOptions {
  float sentPerSecond = 1000.0f;
  float receivedPerSecond = 500.0f;
  // The rates as given in every report, rather than with a little movement so that a plot of
  // them is not a flat line.
  bool steady = false;
  // false: on the process's own desktop, beside a controller a person sees.
  bool onPrivateDesktop = true;
  // One report of junk before the first, as a foreign sender might send.
  bool sendMalformedFirst = false;
  // While the controller asks for the datagram log, one record per report, sent in a batch
  // after it as the provider's report thread does; and, as the provider does once the log is
  // turned off, one last batch with a record of what ended since.
  bool logs = false;
};

// Reports every 100 ms to the window titled "Tarvelo" with its hidden window as wParam, as a
// provider's tick does, and records each settings message that reaches the hidden window.
// Give it a made-up process id far above those the system hands out (tests use 9xxxxx): the
// controller looks up the image name of each reporting process id, and a small made-up one
// can be a live thread or process of the test run, whose name would then be matched instead.
class StandInProvider : public WindowThread {
 public:
  StandInProvider(uint32_t claimedProcessId, const char* name, const StandInOptions& options = {})
      : processId_(claimedProcessId), name_(name), options_(options), malformed_(options.sendMalformedFirst) {
    Start("StandInProviderWindow", "", &Proc, options.onPrivateDesktop);
  }
  ~StandInProvider() override { Stop(); }

  std::vector<EmulationSettings> Settings() {
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_;
  }
  // The extension of each settings message, as a provider that knows it reads it.
  std::vector<std::pair<ExtensionOutcome, SettingsExtension>> Extensions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return extensions_;
  }
  // The size of each settings message.
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sizes_;
  }
  int Reports() const { return reports_; }
  // Records in batches the controller took, and whether one was sent after the log was off.
  int LoggedRecordsTaken() const { return loggedTaken_; }
  bool LastBatchTakenAfterOff() const { return lastBatchAfterOff_; }
  // When each settings message arrived (GetTickCount64).
  std::vector<uint64_t> Times() {
    std::lock_guard<std::mutex> guard(mutex_);
    return times_;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<StandInProvider*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data->cbData >= sizeof(EmulationSettings)) {
        EmulationSettings settings;
        std::memcpy(&settings, data->lpData, sizeof settings);
        SettingsExtension extension{};
        const ExtensionOutcome outcome = ParseSettingsExtension(
            static_cast<const unsigned char*>(data->lpData) + sizeof settings, data->cbData - sizeof settings, extension);
        if (outcome == ExtensionOutcome::kInForce || outcome == ExtensionOutcome::kNone) {
          self->logAsked_ = outcome == ExtensionOutcome::kInForce ? extension.logSnapBytes : 0;
        }
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->settings_.push_back(settings);
        self->times_.push_back(GetTickCount64());
        self->extensions_.emplace_back(outcome, extension);
        self->sizes_.push_back(data->cbData);
      }
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  void Loop(HWND window) override {
    DWORD nextReport = GetTickCount();
    MSG message;
    while (!stop_) {
      while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
      if (static_cast<int32_t>(GetTickCount() - nextReport) >= 0) {
        nextReport += 100;
        SendReport(window);
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }

  void SendReport(HWND window) {
    HWND controller = FindWindowA(nullptr, kControllerWindowTitle);
    if (controller == nullptr) return;
    DWORD_PTR answer = 0;
    if (malformed_) {
      malformed_ = false;
      char junk[100] = {};
      COPYDATASTRUCT data{kStatisticsReportTag, sizeof junk, junk};
      SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data),
                          SMTO_ABORTIFHUNG, 1000, &answer);
    }
    StatisticsReport report{};
    report.processId = processId_;
    std::strncpy(report.executableName, name_, sizeof report.executableName - 1);
    report.sentBytesLastSecond = options_.sentPerSecond;
    report.receivedBytesLastSecond = options_.receivedPerSecond;
    if (!options_.steady) {
      const int n = reports_;
      const float wave = static_cast<float>((n % 40) < 20 ? n % 20 : 20 - n % 20) / 20.0f;
      report.sentBytesLastSecond *= 0.6f + 0.4f * wave;
      report.receivedBytesLastSecond *= 1.0f - 0.3f * wave;
    }
    report.holdCount = 2;
    report.holdBytes = 300;
    COPYDATASTRUCT data{kStatisticsReportTag, sizeof report, &report};
    const bool taken = SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                                           reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 1000, &answer) != 0;
    ++reports_;
    if (options_.logs && taken) SendLog(controller, window);
  }

  void SendLog(HWND controller, HWND window) {
    const bool asked = logAsked_ != 0;
    if (!asked && !log_.IsOn()) return;
    if (!log_.IsOn() && !log_.Configure(16)) return;
    LogRecordHeader record{};
    record.handedOverUs = record.endedUs = static_cast<uint64_t>(reports_) * 100000;
    record.length = 4;
    log_.Write(record, "data", 4);
    std::vector<unsigned char> batch(kMaxLogBatchBytes);
    batch.resize(log_.TakeBatch(batch.data(), processId_, 0, 1767225600000000ull));
    COPYDATASTRUCT data{kLogBatchTag, static_cast<DWORD>(batch.size()), batch.data()};
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data),
                            SMTO_ABORTIFHUNG, 1000, &answer) != 0) {
      ++loggedTaken_;
      lastBatchAfterOff_ = !asked;
    }
    if (!asked) log_.Configure(0);
  }

  uint32_t processId_;
  const char* name_;
  StandInOptions options_;
  bool malformed_;
  std::atomic<int> reports_{0};
  std::atomic<uint32_t> logAsked_{0};
  DatagramLog log_;  // the window thread's
  std::atomic<int> loggedTaken_{0};
  std::atomic<bool> lastBatchAfterOff_{false};
  std::mutex mutex_;
  std::vector<EmulationSettings> settings_;
  std::vector<uint64_t> times_;
  std::vector<std::pair<ExtensionOutcome, SettingsExtension>> extensions_;
  std::vector<size_t> sizes_;
};

}  // namespace tarvelo::testing
