// tarvelo-ctl.exe as a separate process, on this test's private desktop, against stand-in
// providers: hidden windows in this process that report to "Tarvelo" the way the provider
// does and record the settings they receive.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/settings_extension.h"
#include "emulation/statistics_report.h"
#include "tests/controller_link/private_desktop.h"

namespace tarvelo {
namespace {

bool Same(const EmulationSettings& a, const EmulationSettings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Folder() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path);
  return folder.substr(0, folder.find_last_of("\\/") + 1);
}

struct RunResult {
  bool finished = false;
  DWORD exitCode = 0;
  std::string out;
  std::string err;
};

// Reads a pipe to its end on a thread of its own, so a full pipe never stalls the child.
class PipeReader {
 public:
  explicit PipeReader(HANDLE read) : read_(read), thread_([this] { Run(); }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    CloseHandle(read_);
  }
  std::string Finish() {
    thread_.join();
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

// Runs tarvelo-ctl.exe with `args` on the private desktop and waits for it to end.
class ControllerProcess {
 public:
  explicit ControllerProcess(const std::string& args, DWORD creationFlags = 0) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<char*>(testing::PrivateDesktopName());
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::string commandLine = "\"" + Folder() + "tarvelo-ctl.exe\" " + args;
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr, nullptr,
                              &startup, &process_) != FALSE;
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(nul);
    out_ = std::make_unique<PipeReader>(outRead);
    err_ = std::make_unique<PipeReader>(errRead);
  }
  ~ControllerProcess() {
    if (started_) {
      TerminateProcess(process_.hProcess, 99);  // only if a test gave up on it
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }

  bool started() const { return started_; }
  DWORD processId() const { return process_.dwProcessId; }

  RunResult Wait(DWORD timeoutMs = 20000) {
    RunResult result;
    if (!started_) return result;
    result.finished = WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!result.finished) TerminateProcess(process_.hProcess, 99);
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

RunResult RunController(const std::string& args) { return ControllerProcess(args).Wait(); }

// A window thread on the private desktop: the stand-ins' common frame.
class WindowThread {
 public:
  using Proc = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

 protected:
  void Start(const char* className, const char* title, Proc proc) {
    thread_ = std::thread([this, className, title, proc] {
      if (!testing::EnterPrivateDesktop()) {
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

 public:
  virtual ~WindowThread() = default;
  HWND window() const { return window_; }
  bool ok() const { return window_.load() != HWND(INVALID_HANDLE_VALUE); }

 protected:
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reports every 100 ms to the window titled "Tarvelo" with its hidden window as wParam, as a
// provider's tick does, and records each settings message that reaches the hidden window.
class StandInProvider : public WindowThread {
 public:
  StandInProvider(uint32_t claimedProcessId, const char* name, bool sendMalformedFirst = false)
      : processId_(claimedProcessId), name_(name), malformed_(sendMalformedFirst) {
    Start("StandInProviderWindow", "", &Proc);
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
  int Reports() const { return reports_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<StandInProvider*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data->cbData >= sizeof(EmulationSettings)) {
        EmulationSettings settings;
        std::memcpy(&settings, data->lpData, sizeof settings);
        SettingsExtension extension;
        const ExtensionOutcome outcome = ParseSettingsExtension(
            static_cast<const unsigned char*>(data->lpData) + sizeof settings, data->cbData - sizeof settings, extension);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->settings_.push_back(settings);
        self->extensions_.emplace_back(outcome, extension);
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
    report.sentBytesLastSecond = 1000.0f;
    report.holdCount = 2;
    report.holdBytes = 300;
    COPYDATASTRUCT data{kStatisticsReportTag, sizeof report, &report};
    SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&data),
                        SMTO_ABORTIFHUNG, 1000, &answer);
    ++reports_;
  }

  uint32_t processId_;
  const char* name_;
  bool malformed_;
  std::atomic<int> reports_{0};
  std::mutex mutex_;
  std::vector<EmulationSettings> settings_;
  std::vector<std::pair<ExtensionOutcome, SettingsExtension>> extensions_;
};

// Another controller already running.
class StandInController : public WindowThread {
 public:
  StandInController() { Start("StandInControllerWindow", kControllerWindowTitle, &DefWindowProcA); }
  ~StandInController() override { Stop(); }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  char folder[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, folder);
  const std::string path = std::string(folder) + name + "-" + std::to_string(GetCurrentProcessId());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

class ControllerProcessTest : public ::testing::Test {
 protected:
  // The test thread looks for the controller's window too.
  static void SetUpTestSuite() { ASSERT_TRUE(testing::EnterPrivateDesktop()); }
};

TEST_F(ControllerProcessTest, DrivesMatchingProvidersThenLeavesEveryoneAtZero) {
  StandInProvider app(1111, "app");
  StandInProvider other(2222, "other");
  ASSERT_TRUE(app.ok() && other.ok());

  const RunResult run = RunController("--profile gprs --loss 5 --only app --duration 2 --json");
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;

  const EmulationSettings gprsWithLoss5{50, 50, 0.05f, 0, 0, 500, 0};
  const std::vector<EmulationSettings> toApp = app.Settings();
  ASSERT_GE(toApp.size(), 2u);
  // Sent at the first report (again only if a send timed out), then zeros at the stop.
  for (size_t i = 0; i + 1 < toApp.size(); ++i) EXPECT_TRUE(Same(toApp[i], gprsWithLoss5)) << i;
  EXPECT_LE(toApp.size(), 3u) << "not resent with every report";
  EXPECT_TRUE(Same(toApp.back(), EmulationSettings{})) << "zeros at the stop";

  // The record's 28 bytes served the provider above, which reads no further; the rest is the
  // extension, with the profile's jitter.
  for (const auto& [outcome, extension] : app.Extensions()) EXPECT_EQ(outcome, ExtensionOutcome::kInForce);
  EXPECT_EQ(app.Extensions().front().second.jitterMs, 100u);
  EXPECT_EQ(app.Extensions().back().second.jitterMs, 0u) << "zeros at the stop, the extension too";

  const std::vector<EmulationSettings> toOther = other.Settings();
  ASSERT_GE(toOther.size(), 1u);
  for (const EmulationSettings& s : toOther) EXPECT_TRUE(Same(s, EmulationSettings{})) << "--only: zeros";

  int appLines = 0, otherLines = 0;
  for (const std::string& line : Lines(run.out)) {
    ASSERT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << "not one object: " << line;
    if (line.find("\"pid\":1111,\"name\":\"app\"") != std::string::npos) {
      ++appLines;
      EXPECT_NE(line.find("\"holdCount\":2,\"holdBytes\":300"), std::string::npos) << line;
      EXPECT_NE(line.find("\"emulated\":true"), std::string::npos) << line;
    }
    if (line.find("\"pid\":2222,\"name\":\"other\"") != std::string::npos) {
      ++otherLines;
      EXPECT_NE(line.find("\"emulated\":false"), std::string::npos) << line;
    }
  }
  EXPECT_GE(appLines, 5) << "one object per report, about ten a second\n" << run.out;
  EXPECT_GE(otherLines, 5) << run.out;
  EXPECT_NE(run.err.find("zero settings sent to 2 of 2 processes"), std::string::npos) << run.err;
}

TEST_F(ControllerProcessTest, ShowsTheLiveTableAndTakesAProfileFile) {
  const std::string profile = WriteTempFile("tarvelo-ctl-test.profile", "# test\nlatency = 80\nreorder = 25\nburst = 40\n");
  StandInProvider game(3333, "game", /*sendMalformedFirst=*/true);
  ASSERT_TRUE(game.ok());

  const RunResult run = RunController("--profile \"" + profile + "\" --up 256 --duration 2");
  DeleteFileA(profile.c_str());
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  const std::vector<EmulationSettings> toGame = game.Settings();
  ASSERT_GE(toGame.size(), 2u);
  EXPECT_TRUE(Same(toGame.front(), EmulationSettings{0, 256, 0, 0.25f, 0, 80, 40}));
  EXPECT_TRUE(Same(toGame.back(), EmulationSettings{}));

  EXPECT_NE(run.out.find("settings: latency 80 ms, reorder 25 %, up 256 kbps, burst 40 ms"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("    3333  game "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 process, 1 message ignored"), std::string::npos) << run.out;
}

TEST_F(ControllerProcessTest, WindowCloseStopsItLikeCtrlC) {
  StandInProvider app(4444, "app");
  ASSERT_TRUE(app.ok());
  ControllerProcess controller("--latency 30 --json");
  ASSERT_TRUE(controller.started());
  const DWORD deadline = GetTickCount() + 10000;
  while (app.Settings().empty() && GetTickCount() < deadline) Sleep(20);
  ASSERT_EQ(app.Settings().size(), 1u);
  PostMessageA(FindWindowA(nullptr, kControllerWindowTitle), WM_CLOSE, 0, 0);
  const RunResult run = controller.Wait();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  ASSERT_EQ(app.Settings().size(), 2u);
  EXPECT_TRUE(Same(app.Settings().back(), EmulationSettings{}));
}

TEST_F(ControllerProcessTest, RefusesToStartBesideAnotherController) {
  StandInController other;
  ASSERT_TRUE(other.ok());
  const RunResult run = RunController("--latency 10 --duration 5");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2u);
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{
                               "tarvelo-ctl: a window titled \"Tarvelo\" already exists: another controller is running"});
}

TEST_F(ControllerProcessTest, BadInputIsOneLineAndExitStatus2) {
  const std::string badProfile = WriteTempFile("tarvelo-ctl-bad.profile", "latency = 10\nloss = lots\n");
  struct Case {
    std::string args;
    std::string errorStart;
  };
  const Case cases[] = {
      {"--loss 120", "tarvelo-ctl: --loss: expected a percentage from 0 to 100, got '120'"},
      {"--down -8", "tarvelo-ctl: --down: expected a rate in kilobits per second"},
      {"--latency soon", "tarvelo-ctl: --latency: expected a whole number of milliseconds"},
      {"--profile nowhere", "tarvelo-ctl: --profile: 'nowhere' is neither a built-in profile"},
      {"--profile \"" + badProfile + "\"", "tarvelo-ctl: " + badProfile + ":2: loss: expected a percentage"},
      {"--speed 5", "tarvelo-ctl: unknown option '--speed'"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunController(c.args);
    ASSERT_TRUE(run.finished) << c.args;
    EXPECT_EQ(run.exitCode, 2u) << c.args;
    EXPECT_EQ(run.err.rfind(c.errorStart, 0), 0u) << c.args << " gave: " << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  DeleteFileA(badProfile.c_str());
  EXPECT_EQ(FindWindowA(nullptr, kControllerWindowTitle), nullptr) << "no window left behind";
}

}  // namespace
}  // namespace tarvelo
