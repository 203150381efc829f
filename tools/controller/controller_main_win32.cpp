// tarvelo-ctl: the window, the message loop, the console and the sends. Every decision about
// options, settings, providers and output is in the portable files beside this one.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "emulation/statistics_report.h"
#include "tools/controller/controller_options.h"
#include "tools/controller/controller_window_win32.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/report_format.h"

namespace tarvelo::controller {
namespace {

constexpr char kWindowClass[] = "Tarvelo Controller";
constexpr DWORD kRefreshMs = 1000;
constexpr DWORD kCloseGraceMs = 4000;  // the system ends a closing console's process soon after

struct Session {
  explicit Session(ProviderTable providerTable) : table(std::move(providerTable)) {}
  ProviderTable table;
  HWND window = nullptr;
  bool json = false;
  uint64_t startMs = 0;
  std::vector<std::string> jsonLines;  // made while handling reports, written by the loop
};

Session* session = nullptr;
HANDLE stopEvent = nullptr;
HANDLE doneEvent = nullptr;

int Fail(const std::string& message, int status = 2) {
  std::fputs(("tarvelo-ctl: " + message + "\n").c_str(), stderr);
  return status;
}

LRESULT CALLBACK ControllerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA && session != nullptr) {
    const uint64_t now = GetTickCount64();
    const ProviderEntry* entry = ReceiveCopyData(session->table, wParam, lParam, now);
    if (entry != nullptr && session->json) {
      session->jsonLines.push_back(FormatJsonReport(*entry, AnsiToUtf8(entry->name), now - session->startMs));
    }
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

void WriteJsonLines() {
  for (const std::string& line : session->jsonLines) std::fputs((line + "\n").c_str(), stdout);
  if (!session->jsonLines.empty()) std::fflush(stdout);
  session->jsonLines.clear();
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
    WriteConsoleA(out_, screen.data(), static_cast<DWORD>(screen.size()), &written, nullptr);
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

std::string OnlyText(const ControllerOptions& options) {
  std::string text;
  for (const OnlyFilter& filter : options.only) {
    if (!text.empty()) text += ", ";
    text += filter.isProcessId ? "pid " + std::to_string(filter.processId) : filter.name;
  }
  return text;
}

int Run(const std::vector<std::string>& args) {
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
  SettingValues values;
  if (!ResolveSettings(options, ReadWholeFile, values, error)) return Fail(error);

  if (FindWindowA(nullptr, kControllerWindowTitle) != nullptr) {
    return Fail("a window titled \"Tarvelo\" already exists: another controller is running");
  }
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  doneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent == nullptr || doneEvent == nullptr) return Fail("cannot create events", 1);

  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = ControllerWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassA(&windowClass) == 0) return Fail("cannot register the window class", 1);
  Session state(ProviderTable(options.only, ToEmulationSettings(values), ToSettingsExtension(values)));
  state.json = options.json;
  state.startMs = GetTickCount64();
  session = &state;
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
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

  const TableHeader baseHeader{DescribeSettings(values), OnlyText(options), 0};
  if (options.json) {
    std::fputs(("tarvelo-ctl: settings: " + baseHeader.settings + "\n").c_str(), stderr);
  }
  TableView view;
  const uint64_t deadline =
      options.durationSeconds.has_value() ? state.startMs + uint64_t{*options.durationSeconds} * 1000 : UINT64_MAX;
  uint64_t nextDraw = state.startMs;
  for (bool stop = false; !stop;) {
    uint64_t now = GetTickCount64();
    const bool busy = !state.jsonLines.empty() || !state.table.DueSends().empty();
    const uint64_t wakeAt = std::min(deadline, options.json ? now + kRefreshMs : nextDraw);
    const DWORD wait = busy || wakeAt <= now ? 0 : static_cast<DWORD>(std::min<uint64_t>(wakeAt - now, kRefreshMs));
    MsgWaitForMultipleObjects(1, &stopEvent, FALSE, wait, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) stop = true;
      DispatchMessageA(&message);
    }
    now = GetTickCount64();
    ServiceProviders(state.table, state.window, now);
    WriteJsonLines();
    if (!options.json && now >= nextDraw) {
      TableHeader header = baseHeader;
      header.runningMs = now - state.startMs;
      view.Draw(FormatTable(header, state.table));
      nextDraw = std::max(nextDraw + kRefreshMs, now + 1);
    }
    if (now >= deadline || WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) stop = true;
  }

  // Every known provider goes back to no emulation at once, not only at its next tick.
  const std::vector<SettingsSend> zeros = state.table.ZeroSendsToAll();
  const size_t delivered = SendAll(state.table, state.window, zeros);
  WriteJsonLines();
  DestroyWindow(state.window);
  session = nullptr;
  std::fputs(("tarvelo-ctl: stopped; zero settings sent to " + std::to_string(delivered) + " of " +
              std::to_string(zeros.size()) + (zeros.size() == 1 ? " process\n" : " processes\n"))
                 .c_str(),
             stderr);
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
