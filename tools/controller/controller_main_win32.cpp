// tarvelo-ctl: the window, the message loop, the console and the sends. Every decision about
// options, settings, providers and output is in the portable files beside this one.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "emulation/statistics_report.h"
#include "tools/controller/control_pipe_win32.h"
#include "tools/controller/controller_options.h"
#include "tools/controller/controller_session.h"
#include "tools/controller/controller_window_win32.h"
#include "tools/controller/log_collector.h"
#include "tools/controller/message_inbox.h"
#include "tools/controller/output_writer_win32.h"
#include "tools/controller/process_image_name_win32.h"
#include "tools/controller/recording_reader.h"
#include "tools/controller/report_page.h"
#include "tools/controller/report_format.h"
#include "tools/controller/rule_list.h"

namespace tarvelo::controller {
namespace {

constexpr char kWindowClass[] = "Tarvelo Controller";
constexpr DWORD kRefreshMs = 1000;
constexpr DWORD kCloseGraceMs = 4000;  // the system ends a closing console's process soon after
// After the zeros at the stop a provider sends what its log still holds at its next report,
// due within 250 ms; the batches follow that report at once.
constexpr uint64_t kLogTailMs = 750;
constexpr uint64_t kLogTailAfterReportsMs = 100;

struct Session {
  explicit Session(ControllerSession core) : core(std::move(core)) {}
  ControllerSession core;
  HWND window = nullptr;
  // Reports taken by the window procedure, for the loop to handle once they are answered.
  MessageInbox inbox;
  OutputWriter* output = nullptr;
  LogCollector* log = nullptr;  // under --log
};

Session* session = nullptr;
HANDLE stopEvent = nullptr;
HANDLE doneEvent = nullptr;

int Fail(const std::string& message, int status = 2) {
  std::fputs(("tarvelo-ctl: " + message + "\n").c_str(), stderr);
  return status;
}

// A report is answered as soon as it is copied: the provider's thread waits on this return.
// What the report leads to (the image-name lookup, the table, JSON lines, the recording, the
// settings sent back) follows in the loop.
LRESULT CALLBACK ControllerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA && session != nullptr) {
    const CopyData data = UnpackCopyData(wParam, lParam);
    session->inbox.Take(data.dwData, data.data, data.size, data.window, GetTickCount64());
    return TRUE;
  }
  if (message == kControlRequestMessage && session != nullptr) {
    *reinterpret_cast<std::string*>(lParam) =
        session->core.HandleRequest(*reinterpret_cast<const std::string*>(wParam), GetTickCount64());
    return TRUE;
  }
  if (message == WM_CLOSE) {  // asked to go: stop as on Ctrl-C
    SetEvent(stopEvent);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  SetEvent(stopEvent);
  // For a closing console the process ends as soon as this returns: hold it until the
  // providers have their zero settings.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(doneEvent, kCloseGraceMs);
  }
  return TRUE;
}

// Sends go out from a copy: reports handled during a send may change the table.
size_t SendAll(const std::vector<SettingsSend>& sends) {
  size_t delivered = 0;
  for (const SettingsSend& send : sends) {
    const bool ok = SendSettings(session->window, send);
    session->core.OnSendResult(send, ok);
    delivered += ok ? 1 : 0;
  }
  return delivered;
}

// The reports the window procedure took, in the order they came, each at the time it came.
void HandleReports() {
  for (const InboxMessage& message : session->inbox.TakeAll()) {
    if (message.dwData == kLogBatchTag) {
      if (session->log != nullptr) session->log->OnBatch(message.Data(), message.size);
      continue;
    }
    session->core.OnMessage(message.dwData, message.Data(), message.size, message.window, message.atMs);
  }
}

// The log's last batches: those the providers in `zeros` send at their first report after
// the stop (what ended since their last one, datagrams the zeros let go among them). Waits
// until each has reported and a little after, within kLogTailMs; other messages are dropped.
void TakeLogTail(const std::vector<SettingsSend>& zeros) {
  std::vector<uintptr_t> waiting;
  for (const SettingsSend& send : zeros) waiting.push_back(send.window);
  const uint64_t startMs = GetTickCount64();
  uint64_t untilMs = startMs + kLogTailMs;
  for (uint64_t now = startMs; now < untilMs; now = GetTickCount64()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<uint64_t>(untilMs - now, 20)),
                              QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    for (const InboxMessage& taken : session->inbox.TakeAll()) {
      if (taken.dwData == kLogBatchTag) {
        session->log->OnBatch(taken.Data(), taken.size);
      } else if (taken.dwData == kStatisticsReportTag) {
        waiting.erase(std::remove(waiting.begin(), waiting.end(), taken.window), waiting.end());
      }
    }
    if (waiting.empty()) untilMs = std::min(untilMs, GetTickCount64() + kLogTailAfterReportsMs);
  }
}

void WriteOutput() {
  std::string lines;
  for (const std::string& line : session->core.TakeOutput()) lines += line + "\n";
  if (!lines.empty()) session->output->Out(std::move(lines));
  std::string notices;
  for (const std::string& notice : session->core.TakeNotices()) notices += "tarvelo-ctl: " + notice + "\n";
  if (!notices.empty()) session->output->Err(std::move(notices));
}

std::wstring Utf8ToWide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The live table: redrawn in place on a console, appended (with a blank line) elsewhere.
class TableView {
 public:
  TableView() : out_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    console_ = GetConsoleMode(out_, &mode) != FALSE;
  }

  void Draw(const std::string& text) {
    if (!console_) {
      std::fputs((text + "\n").c_str(), stdout);
      std::fflush(stdout);
      return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return;
    if (!started_) {
      start_ = {0, info.dwCursorPosition.Y};
      started_ = true;
    }
    const size_t width = info.dwSize.X > 1 ? static_cast<size_t>(info.dwSize.X - 1) : 1;
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
      const size_t end = text.find('\n', begin);
      lines.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
      begin = end == std::string::npos ? text.size() : end + 1;
    }
    const size_t drawn = lines.size();
    while (lines.size() < lastLines_) lines.emplace_back();  // blank what the last draw left below
    std::string screen;
    for (std::string& line : lines) {
      line.resize(width, ' ');
      screen += line + "\n";
    }
    SetConsoleCursorPosition(out_, start_);
    DWORD written = 0;
    // The table is UTF-8 (names from the system); the console's code page may be another.
    const std::wstring wide = Utf8ToWide(screen);
    WriteConsoleW(out_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    // If the buffer scrolled, the table now starts higher up.
    if (GetConsoleScreenBufferInfo(out_, &info)) {
      const SHORT expected = static_cast<SHORT>(start_.Y + static_cast<SHORT>(lines.size()));
      if (info.dwCursorPosition.Y < expected) start_.Y = static_cast<SHORT>(start_.Y - (expected - info.dwCursorPosition.Y));
      if (start_.Y < 0) start_.Y = 0;
    }
    SetConsoleCursorPosition(out_, {0, static_cast<SHORT>(start_.Y + static_cast<SHORT>(drawn))});
    lastLines_ = drawn;
  }

 private:
  HANDLE out_;
  bool console_ = false;
  bool started_ = false;
  COORD start_{0, 0};
  size_t lastLines_ = 0;
};

int RunReport(const std::vector<std::string>& args) {
  constexpr const char* kUsage = "usage: tarvelo-ctl report FILE [--log LOG.pcapng] -o REPORT.html";
  std::string input, output, logPath;
  for (size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "-o" || args[i] == "--output") && i + 1 < args.size() && output.empty()) {
      output = args[++i];
    } else if (args[i] == "--log" && i + 1 < args.size() && logPath.empty()) {
      logPath = args[++i];
    } else if (args[i].rfind("-", 0) != 0 && input.empty()) {
      input = args[i];
    } else {
      return Fail("report: unexpected argument '" + Excerpt(args[i]) + "' (" + kUsage + ")");
    }
  }
  if (input.empty() || output.empty()) return Fail(std::string("report: ") + kUsage);
  // A log alone is told from a recording by its first bytes, a pcapng section's magic.
  const bool inputIsLog = FileIsPcapng(input);
  if (inputIsLog && !logPath.empty()) {
    return Fail("report: '" + Excerpt(input) + "' is a datagram log: give a recording first, the log after --log");
  }
  if (inputIsLog) logPath.swap(input);
  std::string text, error;
  Recording recording;
  if (!input.empty()) {
    if (!ReadRecordingFile(input, text, error)) return Fail(error);
    if (!ParseRecording(text, input, RecordingFormatFor(input) == RecordingFormat::kCsv, recording, error)) {
      return Fail(error);
    }
    std::string().swap(text);
    if (recording.truncatedLastLine) {
      std::fputs("tarvelo-ctl: report: the last line was unfinished (a run stopped while writing it); left out\n",
                 stderr);
    }
  }
  DatagramLog log;
  if (!logPath.empty() && !ReadDatagramLogFile(logPath, log, error)) return Fail(error);
  if (log.cutAtByte != 0) {
    std::fputs(("tarvelo-ctl: report: the log ends inside a block at byte " + std::to_string(log.cutAtByte) +
                " (a run stopped while writing it); read up to it\n").c_str(),
               stderr);
  }
  const std::string html = ReportHtml(input.empty() ? nullptr : &recording, input,
                                      logPath.empty() ? nullptr : &log, logPath);
  FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr || std::fwrite(html.data(), 1, html.size(), out) != html.size() || std::fclose(out) != 0) {
    return Fail("report: cannot write '" + output + "'", 1);
  }
  std::fputs(("tarvelo-ctl: report written to " + output + "\n").c_str(), stderr);
  return 0;
}

// A --rule from the command line comes in the ANSI code page; names are matched, and rules
// shown, in UTF-8. Files are read as they are, as scenario files are.
void RulesToUtf8(ControllerOptions& options) {
  for (RuleSource& source : options.rules) {
    if (!source.isFile) source.value = AnsiToUtf8(source.value);
  }
}

// `tarvelo-ctl set|status|stop`: one request to the running controller. Exit status 0 when it
// was done, 2 when the request was refused (or the options are bad, or several controllers of
// the user's could be meant), 1 when no controller could be reached. Nothing here needs a
// console or a window: a remote shell runs these with pipes for stdio.
int RunClient(const std::vector<std::string>& args) {
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::optional<std::string> pipe;
  bool json = false;
  std::vector<std::string> conditionArgs;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (arg == "--pipe" || arg.rfind("--pipe=", 0) == 0) {
      if (pipe.has_value()) return Fail("--pipe given twice: give it once");
      if (arg == "--pipe" && i + 1 >= rest.size()) return Fail("--pipe: missing value");
      pipe = arg == "--pipe" ? rest[++i] : arg.substr(7);
    } else if (arg == "--json" && command != "set") {
      json = true;
    } else if (command == "set") {
      conditionArgs.push_back(arg);
    } else {
      return Fail(command + ": unexpected argument '" + Excerpt(arg) + "' (it takes --pipe NAME" +
                  (command == "status" ? " and --json)" : ")"));
    }
  }
  std::string request = command == "status" ? "{\"request\":\"status\"}" : "{\"request\":\"stop\"}";
  if (command == "set") {
    ControllerOptions options;
    std::string error;
    if (!ParseConditionOptions(conditionArgs, options, error)) return Fail(error);
    RulesToUtf8(options);
    Condition condition;  // checked here, so that bad input is told before any controller is sought
    if (!ResolveCondition(options, ReadWholeFile, condition, error)) return Fail(error);
    for (OnlyFilter& filter : options.only) filter.name = AnsiToUtf8(filter.name);  // matched in UTF-8
    request = SetRequest(options);
  }
  std::string name, answer, error;
  if (pipe.has_value()) {
    name = *pipe;
  } else if (const ClientPipe found = FindClientPipe(name, error); found != ClientPipe::kFound) {
    return Fail(error, found == ClientPipe::kSeveral ? 2 : 1);
  }
  if (!SendControlRequest(name, request, answer, error)) return Fail(error, 1);
  if (json || command == "status") {
    std::fputs((answer + "\n").c_str(), stdout);
    return DescribeAnswer(answer).ok ? 0 : 2;
  }
  const AnswerText described = DescribeAnswer(answer);
  for (const std::string& line : described.lines) {
    std::fputs(("tarvelo-ctl: " + line + "\n").c_str(), described.ok ? stdout : stderr);
  }
  if (!described.ok) return 2;
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "set" || args[0] == "status" || args[0] == "stop")) return RunClient(args);
  if (!args.empty() && args[0] == "report") return RunReport(args);
  ControllerOptions options;
  std::string error;
  if (!ParseControllerOptions(args, options, error)) return Fail(error);
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options.listProfiles) {
    std::fputs(ProfileListText().c_str(), stdout);
    return 0;
  }
  SessionConfig config;
  RulesToUtf8(options);
  if (!ResolveCondition(options, ReadWholeFile, config.initial, error)) return Fail(error);
  if (options.scenario.has_value()) {
    std::string text;
    if (!ReadWholeFile(*options.scenario, text)) return Fail("--scenario: cannot read '" + *options.scenario + "'");
    Scenario scenario;
    if (!ParseScenario(text, *options.scenario, ReadWholeFile, scenario, error)) return Fail(error);
    config.scenario = std::move(scenario);
  }
  for (const std::string& warning : SettingWarnings(config.initial.values)) Fail("warning: " + warning, 0);
  config.json = options.json;
  config.imageNameOf = ProcessImageName;
  config.outputName = AnsiToUtf8;
  // Names are matched as they are shown, in UTF-8; the command line comes in the ANSI code page.
  for (OnlyFilter& filter : config.initial.only) filter.name = AnsiToUtf8(filter.name);

  if (FindWindowA(nullptr, kControllerWindowTitle) != nullptr) {
    return Fail("a window titled \"Tarvelo\" already exists: another controller is running");
  }
  Recorder recorder;
  if (options.record.has_value() && !recorder.Open(*options.record, error)) return Fail(error);
  // The log's file is written as batches come, each flushed: a stopped controller leaves
  // every block so far.
  std::unique_ptr<FILE, int (*)(FILE*)> logFile(nullptr, &std::fclose);
  std::unique_ptr<LogCollector> logCollector;
  if (options.log.has_value()) {
    logFile.reset(std::fopen(options.log->c_str(), "wb"));
    if (logFile == nullptr) return Fail("--log: cannot create " + *options.log);
    const uint32_t kept = options.logBytes.value_or(kDefaultLogBytes);
    // A provider reads 0 as "off": asked for no bytes, it keeps one, which the file leaves out.
    config.logSnapBytes = kept == 0 ? 1 : kept;
    FILE* file = logFile.get();
    logCollector.reset(new (std::nothrow) LogCollector(
        [file](const std::string& bytes) {
          return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
        },
        kept));
    if (logCollector == nullptr) return Fail("cannot allocate the log", 1);
  }
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  doneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr || doneEvent == nullptr) return Fail("cannot create events", 1);

  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = ControllerWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassA(&windowClass) == 0) return Fail("cannot register the window class", 1);
  const uint64_t startMs = GetTickCount64();
  FILETIME now;  // 100 ns units since 1601
  GetSystemTimeAsFileTime(&now);
  const uint64_t since1601 = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  if (since1601 > 116444736000000000ull) recorder.SetStartUtcMs((since1601 - 116444736000000000ull) / 10000);
  Session state(ControllerSession(std::move(config), startMs, options.record.has_value() ? &recorder : nullptr));
  session = &state;
  state.log = logCollector.get();
  // Top-level (providers search top-level windows by title) and never shown.
  state.window = CreateWindowExA(0, kWindowClass, kControllerWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                 windowClass.hInstance, nullptr);
  if (state.window == nullptr) {
    return Fail("cannot create the controller window (error " + std::to_string(GetLastError()) + ")", 1);
  }
  // Two controllers started at the same moment both passed the first look; neither stays.
  if (OtherControllerExists(state.window)) {
    DestroyWindow(state.window);
    return Fail("a window titled \"Tarvelo\" already exists: another controller is running");
  }
  // Both outlive this function if a write never returns at the end: the writer's thread still
  // holds them.
  static TableView view;
  std::unique_ptr<OutputWriter> output(new (std::nothrow) OutputWriter([](const std::string& text) { view.Draw(text); }));
  if (output == nullptr) return Fail("cannot allocate the output", 1);
  output->Start();
  state.output = output.get();
  ControlPipeServer pipe;
  const std::string pipeName = options.pipe.value_or(DefaultPipeName());
  if (!pipe.Start(pipeName, state.window, error)) {
    DestroyWindow(state.window);
    return Fail(error, pipe.NameTaken() ? 2 : 1);
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

  if (options.json) output->Err("tarvelo-ctl: settings: " + DescribeSettings(state.core.InForce().values) + "\n");
  const uint64_t deadline =
      options.durationSeconds.has_value() ? startMs + uint64_t{*options.durationSeconds} * 1000 : UINT64_MAX;
  uint64_t nextDraw = startMs;
  for (bool stop = false; !stop;) {
    HandleReports();  // those taken while the last pass sent settings come before any silence is judged
    uint64_t now = GetTickCount64();
    state.core.Tick(now);
    const bool busy = !state.core.DueSends().empty() || !state.inbox.Empty();
    uint64_t wakeAt = std::min(deadline, options.json ? now + kRefreshMs : nextDraw);
    if (const std::optional<uint64_t> due = state.core.NextScenarioDueMs()) wakeAt = std::min(wakeAt, *due);
    const DWORD wait = busy || wakeAt <= now ? 0 : static_cast<DWORD>(std::min<uint64_t>(wakeAt - now, kRefreshMs));
    MsgWaitForMultipleObjects(1, &stopEvent, FALSE, wait, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) stop = true;
      DispatchMessageA(&message);
    }
    HandleReports();
    now = GetTickCount64();
    state.core.Tick(now);
    SendAll(state.core.DueSends());
    WriteOutput();
    if (!options.json && now >= nextDraw) {
      output->Table(FormatTable(state.core.Header(now), state.core.Table()));
      nextDraw = std::max(nextDraw + kRefreshMs, now + 1);
    }
    if (now >= deadline || state.core.StopRequested() || state.core.ScenarioStopped() ||
        WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
      stop = true;
    }
  }

  pipe.Stop();
  // Every known provider goes back to no emulation at once, not only at its next tick; one
  // first heard in this last pass too.
  HandleReports();
  state.core.FlushLines();
  const std::vector<SettingsSend> zeros = state.core.ZeroSendsToAll();
  const size_t delivered = SendAll(zeros);
  WriteOutput();
  if (logCollector != nullptr) TakeLogTail(zeros);
  DestroyWindow(state.window);
  std::string closing;
  for (const std::string& line : state.core.Summary()) closing += "tarvelo-ctl: " + line + "\n";
  if (logCollector != nullptr) closing += "tarvelo-ctl: " + logCollector->Summary(*options.log) + "\n";
  if (options.record.has_value() && !recorder.Healthy()) {
    closing += "tarvelo-ctl: warning: the recording " + *options.record + " is incomplete: a write failed\n";
  }
  session = nullptr;
  closing += "tarvelo-ctl: stopped; zero settings sent to " + std::to_string(delivered) + " of " +
             std::to_string(zeros.size()) + (zeros.size() == 1 ? " process\n" : " processes\n");
  output->Err(std::move(closing));
  // Bounded: a console closing gives the process a few seconds, and a pipe nobody reads
  // would block the last write for ever.
  if (!output->Finish(kCloseGraceMs - 1000)) {
    output.release();
  } else if (const uint64_t dropped = output->Dropped(); dropped != 0) {
    Fail("warning: " + std::to_string(dropped) + " pieces of output were left out: the output did not keep up", 0);
  }
  std::fflush(stdout);
  SetEvent(doneEvent);
  return 0;
}

}  // namespace
}  // namespace tarvelo::controller

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarvelo::controller::Run(args);
}
