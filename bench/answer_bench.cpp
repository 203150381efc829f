// How long the controller tools take to answer a provider's report: the time from a
// provider-like sender's SendMessageTimeout(WM_COPYDATA) of the 544-byte report to its return,
// with each tool running as it does in use. That call is made by a provider's own thread, so
// whatever the tool does before its window procedure returns is time that thread waits.
//
//   tarvelo-bench-answer [ctl-nul | ctl-file | ctl-pipe | ctl-console | gui]...   (none: all but console)
//
// ctl-*: tarvelo-ctl --json --latency 100 (as the demo starts it), its output to the null
// device, to a file, or to a pipe read by this program (no console). ctl-console gives it a
// console of its own and its live table. gui: tarvelo-gui, emulation off. Everything runs on a
// desktop of this program's own, so no other window titled "Tarvelo" takes part.

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/controller/timed_reporter.h"

namespace tarvelo::bench {
namespace {

using testing::Quantile;
using testing::TimedReporter;

// Four providers, each reporting every 40 ms (a provider reports every 250 ms: this is the
// report traffic of 25 busy processes), 250 reports each.
constexpr int kReporters = 4;
constexpr DWORD kIntervalMs = 40;
constexpr int kReportsEach = 250;
constexpr double kTargetP99Ms = 2.0;

struct Case {
  const char* name;
  const char* label;
  const char* program;
  const char* args;
  enum Output { kNul, kFile, kPipe, kConsole, kNone } output;
};

const Case kCases[] = {
    {"ctl-nul", "tarvelo-ctl --json, output to the null device (as the demo)", "tarvelo-ctl.exe",
     "--json --latency 100", Case::kNul},
    {"ctl-file", "tarvelo-ctl --json, output to a file", "tarvelo-ctl.exe", "--json --latency 100", Case::kFile},
    {"ctl-pipe", "tarvelo-ctl --json, output to a pipe (no console)", "tarvelo-ctl.exe", "--json --latency 100",
     Case::kPipe},
    {"ctl-console", "tarvelo-ctl, live table on a console of its own", "tarvelo-ctl.exe", "--latency 100",
     Case::kConsole},
    {"gui", "tarvelo-gui, emulation off", "tarvelo-gui.exe", "", Case::kNone},
};

// The tool as a child process on this program's desktop, its output where the case says.
class Tool {
 public:
  Tool(const Case& c, const std::string& scratch) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    HANDLE out = nul;
    if (c.output == Case::kFile) {
      out = CreateFileA(scratch.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
      file_ = out;
    } else if (c.output == Case::kPipe) {
      HANDLE read = nullptr;
      CreatePipe(&read, &out, &inherit, 0);
      SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
      reader_ = std::make_unique<testing::PipeReader>(read);
      pipeWrite_ = out;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.lpDesktop = const_cast<char*>(testing::PrivateDesktopName());
    DWORD flags = 0;
    if (c.output == Case::kConsole) {
      flags = CREATE_NEW_CONSOLE;
    } else {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = nul;
      startup.hStdOutput = out;
      startup.hStdError = nul;
    }
    std::string commandLine = "\"" + testing::ExecutableFolder() + c.program + "\" " + c.args;
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, c.output != Case::kConsole, flags,
                              nullptr, nullptr, &startup, &process_) != FALSE;
    CloseHandle(nul);
    if (pipeWrite_ != nullptr) CloseHandle(pipeWrite_);
    if (file_ != nullptr) CloseHandle(file_);
  }
  ~Tool() {
    if (started_) {
      // The window's WM_CLOSE ends either tool as a user would, with its zero settings sent.
      HWND window = FindWindowA(nullptr, kControllerWindowTitle);
      if (window != nullptr) PostMessageA(window, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 99);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    reader_.reset();
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_ = {};
  HANDLE file_ = nullptr;
  HANDLE pipeWrite_ = nullptr;
  std::unique_ptr<testing::PipeReader> reader_;
};

bool RunCase(const Case& c) {
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string scratch = std::string(temp) + "tarvelo-bench-answer-" + std::to_string(GetCurrentProcessId());
  std::vector<double> answers, extended;
  int timedOut = 0, settingsCount = 0;
  {
    Tool tool(c, scratch);
    if (!tool.started()) {
      std::fprintf(stderr, "tarvelo-bench-answer: cannot start %s\n", c.program);
      return false;
    }
    if (!testing::WaitFor([] { return FindWindowA(nullptr, kControllerWindowTitle) != nullptr; }, 20000)) {
      std::fprintf(stderr, "tarvelo-bench-answer: %s made no window titled \"Tarvelo\"\n", c.program);
      return false;
    }
    std::vector<std::unique_ptr<TimedReporter>> reporters;
    for (int i = 0; i < kReporters; ++i) {
      reporters.push_back(
          std::make_unique<TimedReporter>(930000u + static_cast<uint32_t>(i), "bench.exe", kIntervalMs, kReportsEach));
    }
    // The first few reports of each bring its first settings and the tool's image-name lookup:
    // let them settle before the count starts.
    for (auto& reporter : reporters) reporter->Begin();
    testing::WaitFor([&] {
      for (auto& reporter : reporters) {
        if (!reporter->Done()) return false;
      }
      return true;
    }, 120000);
    for (auto& reporter : reporters) {
      const std::vector<double> mine = reporter->AnswerMs();
      answers.insert(answers.end(), mine.begin() + std::min<size_t>(mine.size(), 10), mine.end());
      const std::vector<double> x = reporter->ExtendedAnswerMs();
      extended.insert(extended.end(), x.begin(), x.end());
      timedOut += reporter->TimedOut();
      settingsCount += static_cast<int>(reporter->Settings().size());
    }
  }
  DeleteFileA(scratch.c_str());
  const double median = Quantile(answers, 0.5), p99 = Quantile(answers, 0.99), most = Quantile(answers, 1.0);
  std::fprintf(stderr, "  %s: %zu reports, median %.3f ms, p99 %.3f ms, max %.3f ms; extended %zu, p99 %.3f ms; "
               "%d timed out; %d settings messages\n",
               c.name, answers.size(), median, p99, most, extended.size(), Quantile(extended, 0.99), timedOut,
               settingsCount);
  const bool met = p99 <= kTargetP99Ms && timedOut == 0 && settingsCount >= kReporters;
  std::printf("| time to answer a report: %s (%d providers, every %lu ms) | median %.2f ms, p99 %.2f ms, "
              "max %.1f ms (%zu reports) | — | p99 / 2 ms = %.2f | p99 ≤ 2 ms | %s |\n",
              c.label, kReporters, static_cast<unsigned long>(kIntervalMs), median, p99, most, answers.size(),
              p99 / kTargetP99Ms, met ? "met" : "missed");
  std::fflush(stdout);
  return true;
}

}  // namespace
}  // namespace tarvelo::bench

int main(int argc, char** argv) {
  using namespace tarvelo::bench;
  if (!tarvelo::testing::EnterPrivateDesktop()) {
    std::fprintf(stderr, "tarvelo-bench-answer: cannot make a desktop of its own\n");
    return 1;
  }
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) wanted.emplace_back(argv[i]);
  if (wanted.empty()) wanted = {"ctl-nul", "ctl-file", "ctl-pipe", "gui"};
  int status = 0;
  for (const std::string& name : wanted) {
    const Case* found = nullptr;
    for (const Case& c : kCases) {
      if (name == c.name) found = &c;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "tarvelo-bench-answer: unknown case '%s'\n", name.c_str());
      return 2;
    }
    if (!RunCase(*found)) status = 1;
  }
  return status;
}
