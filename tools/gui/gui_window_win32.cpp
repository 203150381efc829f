/*
 * Runs the main window: its controls edit the conditions and rules, its lists show processes and
 * their rates, and one window procedure drives it all on one thread. Provider reports arrive as
 * WM_COPYDATA, are copied into an inbox and reach the model from a posted message or the refresh
 * timer. Edits go the other way: a control's notification changes the model, the display follows,
 * and a posted service message makes the sends that are due. Several flags keep the window's own
 * writes to controls from coming back as edits, and one round of sends from starting inside
 * another. On closing, Finish must run while the window still exists, because it reads the
 * window's place and sends the final zeros from it.
 */
#include "tools/gui/gui_window_win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "emulation/log_batch.h"
#include "emulation/statistics_report.h"
#include "tools/controller/control_pipe_win32.h"
#include "tools/controller/controller_window_win32.h"
#include "tools/controller/log_collector.h"
#include "tools/controller/message_inbox.h"
#include "tools/controller/process_image_name_win32.h"
#include "tools/controller/profiles.h"
#include "tools/controller/setting_values.h"
#include "tools/gui/gui_ids.h"
#include "tools/gui/gui_model.h"
#include "tools/gui/gui_resources.h"
#include "tools/gui/hotkey_choice.h"
#include "tools/gui/plot_view_win32.h"
#include "tools/gui/state_file_win32.h"
#include "tools/gui/tray_icon_win32.h"

#ifndef WM_DPICHANGED
// Some SDK settings leave this message undefined; the number is the one Windows documents.
#define WM_DPICHANGED 0x02E0
#endif

namespace tarvelo::gui {
namespace {

using controller::SettingInfo;
using controller::SettingInput;

// Timer ids count per window, so this one and the log's only have to differ from each other.
constexpr UINT_PTR kRefreshTimer = 1;
// A stopped log stays open this long: each provider sends what its log still holds at its
// next report (due within 250 ms) after it hears the log is off.
constexpr UINT_PTR kLogTailTimer = 2;
// Three report periods of 250 ms, which leaves time for the stop to reach a provider before the
// report that carries its last batches.
constexpr UINT kLogTailMs = 750;
constexpr UINT kRefreshMs = 250;  // as often as providers report
// WM_APP + 1 is the control pipe's request (controller::kControlRequestMessage).
constexpr UINT kServiceMessage = WM_APP + 2;
constexpr UINT kReportsMessage = WM_APP + 3;
constexpr UINT kTrayMessage = ids::kTrayMessage;
constexpr int kHotkeyId = ids::kSwitchHotkeyId;
// The tray message's number comes from the ids; the build stops here if it moves, since it could
// then meet one of the numbers above.
static_assert(kTrayMessage == WM_APP + 4);
#ifndef MOD_NOREPEAT
// Without this flag a key held down repeats WM_HOTKEY, and each repeat would flip the switch
// again.
#define MOD_NOREPEAT 0x4000
#endif
// The tray menu's commands.
constexpr UINT kMenuEmulation = 1;
// Both commands are nonzero because TrackPopupMenu with TPM_RETURNCMD gives 0 when the menu is
// left without a choice.
constexpr UINT kMenuExit = 2;
static_assert(kServiceMessage != controller::kControlRequestMessage && kReportsMessage != controller::kControlRequestMessage);

// The layout in pixels at 96 DPI, scaled to the window's DPI.
constexpr int kMargin = 8;
// Rows are 24 apart and controls 22 high, so 2 pixels stay free between neighbours.
constexpr int kRow = 24;
constexpr int kControlHeight = 22;
constexpr int kLabelWidth = 146;
constexpr int kFieldWidth = 60;
constexpr int kNoteWidth = 46;
// Works out at 146 + 60 + 46 = 252, which makes the left part, two columns and a margin, 2 * 252 +
// 8 = 512 wide.
constexpr int kColumnWidth = kLabelWidth + kFieldWidth + kNoteWidth;
constexpr int kLeftWidth = 2 * kColumnWidth + kMargin;
constexpr int kCountsWidth = 190;
constexpr int kHintHeight = 46;
constexpr int kRulesHeight = 7 * kRow;  // heading, the list, the edit line and its buttons
constexpr int kDefaultWidth = 1190;
constexpr int kDefaultHeight = 860;

// Milliseconds since the system started, in 64 bits: unlike GetTickCount it does not wrap after
// 49.7 days, so differences of two times stay right.
uint64_t Now() { return GetTickCount64(); }

// Sent on the left; received, then what is shared by both, on the right; each under its heading.
// Below them the TCP fields under a heading of their own, two a row in key order (each way's
// latency, jitter and cap side by side, then the faults). `streamRow` is that heading's row.
struct FieldPlace {
  // 0 for the left column, 1 for the right.
  int column;
  // Counted from 0, the row of the two upper headings; the first field of a column is in row 1.
  int row;
};
// Makes three passes, since the shared fields can only be placed once the inbound ones are
// counted, and the TCP ones once the longer column is known. With 6 outbound, 4 inbound, 1 shared
// and 5 TCP keys, the outbound count ends at 7; the shared heading takes row 5 and its field row
// 6. The TCP heading is then row 7, its fields rows 8 to 10, and `rows` is 11. The result has the
// order of SettingKeys.
std::vector<FieldPlace> FieldPlaces(int& rows, int* streamRow = nullptr) {
  const auto& keys = controller::SettingKeys();
  std::vector<FieldPlace> places(keys.size());
  int outbound = 1, inbound = 1;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (DirectionOf(keys[i]) == Direction::kOutbound) places[i] = {0, outbound++};
    if (DirectionOf(keys[i]) == Direction::kInbound) places[i] = {1, inbound++};
  }
  ++inbound;  // the heading of the shared ones
  for (size_t i = 0; i < keys.size(); ++i) {
    if (DirectionOf(keys[i]) == Direction::kBoth) places[i] = {1, inbound++};
  }
  const int heading = std::max(outbound, inbound);
  int stream = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (DirectionOf(keys[i]) != Direction::kStream) continue;
    places[i] = {stream % 2, heading + 1 + stream / 2};
    ++stream;
  }
  if (streamRow != nullptr) *streamRow = heading;
  // Adding 1 before halving rounds up, so that a single field in the last row still counts as a
  // row.
  rows = heading + 1 + (stream + 1) / 2;
  return places;
}

// The window's least height rests on the same placement that Layout uses, so a new setting key
// raises both together.
int ConditionRows() {
  int rows = 0;
  FieldPlaces(rows);
  return rows;
}

// The height of the left column at 96 DPI, as Layout places it: master switch, profile and
// file, the conditions, Apply and the hotkey, the settings in force, the error line and the
// status line. The window is never
// made shorter than that.
int LeftColumnHeight() { return kMargin + 3 * kRow + kMargin + kRow * ConditionRows() + kMargin + 6 * kRow + kMargin; }

// A field's label: its key (without "in-" under the inbound heading) and unit.
std::string LabelOf(std::string_view key, const SettingInfo& info) {
  std::string label(key);
  if (DirectionOf(key) == Direction::kInbound && label.rfind("in-", 0) == 0) label.erase(0, 3);
  // Four characters go without a look at them, so a TCP key has to begin with a prefix of that
  // length.
  if (DirectionOf(key) == Direction::kStream) label.erase(0, 4);  // under the TCP heading
  // A threshold's key already says bytes.
  const bool unitInKey = label.size() > info.unit.size() && !info.unit.empty() &&
                         label.compare(label.size() - info.unit.size(), info.unit.size(), info.unit) == 0;
  // The test for the suffix asks first that the label is longer than the unit, else the
  // subtraction would wrap below zero. A label "x-bytes" with the unit "bytes" stays as it is,
  // while "x" with the unit "ms" becomes "x (ms)".
  return label + (info.unit.empty() || unitInKey ? "" : " (" + std::string(info.unit) + ")");
}

// Where the window's processes must run to report to it, for the line under an empty list.
std::string WhereProcessesRun() {
  char user[256] = {};
  DWORD userSize = sizeof user;
  // After a failure the buffer may hold anything, so it is emptied and the text says "this user"
  // instead.
  if (!GetUserNameA(user, &userSize)) user[0] = '\0';
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  char desktop[256] = {};
  DWORD needed = 0;
  // One byte less than the buffer is offered, so that the last zero ends the text whatever the
  // call writes. If the name stays empty, the text names the desktop "Default".
  GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop - 1, &needed);
  const std::string sessionText = std::to_string(session);
  return std::string("as ") + (user[0] != '\0' ? user : "this user") + " in session " + sessionText +
         " on desktop " + (desktop[0] != '\0' ? desktop : "Default") +
         ", as this window does (check: tasklist /v /fi \"SESSION eq " + sessionText +
         "\" shows each process's user and session)";
}

// GetDpiForWindow is looked up at run time, because older Windows versions lack it and a direct
// import would keep the program from starting there. Without it, or when it gives 0, the device
// context tells the DPI, and 96 is the last resort.
UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up once and kept. The step through void* avoids the compiler's warning about a cast
  // between unlike function types.
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
  UINT dpi = getDpi != nullptr ? getDpi(window) : 0;
  if (dpi == 0) {
    HDC dc = GetDC(window);
    dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
    ReleaseDC(window, dc);
  }
  return dpi == 0 ? 96 : dpi;
}

// Asks for the length, then reads with one byte more for the closing zero. The second resize cuts
// the string to what was really copied, since the first answer can be larger than the text. A null
// handle gives an empty string.
std::string WindowText(HWND window) {
  const int length = GetWindowTextLengthA(window);
  std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  text.resize(static_cast<size_t>(GetWindowTextA(window, text.data(), length + 1)));
  return text;
}

// Control characters become '?', so that a line break or tab in a rule or a process name cannot
// break up a cell or caption. The cast matters: as a signed char an ANSI letter such as 0xE9 is
// negative, would count as less than 0x20 and be replaced.
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

// Rounded to whole bytes: 1499.6 shows as 1500. A text too long for the buffer would be cut, not
// overrun it.
std::string Rate(double bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", bytesPerSecond);
  return text;
}

// Labels get an access key each: the first letter of their text not taken yet.
std::string WithMnemonic(const std::string& text, std::string& taken) {
  // With l taken and a free, "latency" becomes "l&atency", and a is then taken for the labels that
  // follow. A text without a free letter comes back unchanged and has no access key.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (c >= 'a' && c <= 'z' && taken.find(c) == std::string::npos) {
      taken += c;
      return text.substr(0, i) + "&" + text.substr(i);
    }
  }
  return text;
}

// The list's columns: the hold queue in datagrams and bytes side by side; the counts are
// datagrams since the provider started.
constexpr struct {
  const char* title;
  // In pixels at 96 DPI; MakeFont scales it whenever the window's DPI changes.
  int width;
} kColumns[] = {{"PID", 50},     {"Name", 92},    {"Sent B/s", 62}, {"Recv B/s", 62}, {"Lost out", 58},
                {"Lost in", 52}, {"Dup.", 40},    {"Held", 40},     {"Held bytes", 72}, {"State", 64}};
// Must follow when a column is added or moved: CreateControls aligns this column to the left and
// Refresh writes the state into it. The other cell numbers in Refresh depend on the same order of
// kColumns.
constexpr int kStateColumn = 9;

// Holds the state of one main window and works on that window's thread. CreateMainWindow allocates
// it, Proc ties it to the handle at WM_NCCREATE and deletes it at WM_NCDESTROY, so nobody else may
// delete it or keep a pointer past the window's end.
class MainWindow {
 public:
  // The saved state is only kept here; it goes into the model and the controls at WM_CREATE, when
  // there are controls to show it.
  explicit MainWindow(const SavedState& saved) : saved_(saved), model_(Now(), controller::ProcessImageName) {
    model_.SetReportedNameConverter(controller::AnsiToUtf8);
  }

  // The pipe is given the window's handle, through which its requests come back as
  // kControlRequestMessage. That handle is set at WM_CREATE, so the window has to be made before
  // this is called.
  bool ServePipe(const std::string& name, std::string& error) { return pipe_.Start(name, window_, error); }

  // Finds the object behind the handle. The last argument of CreateWindowExA arrives with
  // WM_NCCREATE and is kept in the window's user data; messages that come earlier, as
  // WM_GETMINMAXINFO does, find no object and get the default treatment.
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    // The last message a window gets. The pointer is cleared before the delete, so that nothing
    // can reach a dead object through the handle, and the quit message ends the message loop.
    // After the delete only the arguments are used.
    if (message == WM_NCDESTROY) {
      SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      delete self;
      PostQuitMessage(0);
      return DefWindowProcA(window, message, wParam, lParam);
    }
    return self->Handle(window, message, wParam, lParam);
  }

 private:
  LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_CREATE:
        // The order counts: Add needs window_, the font needs dpi_, and the controls must exist
        // before ShowValues and RefreshRules fill them from the model.
        window_ = window;
        dpi_ = DpiOf(window);
        CreateControls();
        model_.SetValues(saved_.values, Now());  // emulation stays off until the switch is ticked
        model_.Rules().Restore(saved_.rules);
        ShowValues();
        RefreshRules();
        SelectHotkey(FindHotkey(saved_.hotkey).name);
        ShowStatus();
        SetTimer(window, kRefreshTimer, kRefreshMs, nullptr);
        return 0;
      case WM_HOTKEY:
        if (wParam == kHotkeyId) SwitchEmulation(!model_.Master());
        return 0;
      case kTrayMessage:
        // The low word of lParam tells what happened on the icon: a mouse message or a
        // notification of the shell.
        OnTray(static_cast<UINT>(LOWORD(lParam)));
        return 0;
      case WM_COPYDATA: {
        // Answered once copied: the provider's thread waits on this return. The model takes
        // it from a posted message, after the answer.
        const controller::CopyData data = controller::UnpackCopyData(wParam, lParam);
        inbox_.Take(data.dwData, data.data, data.size, data.window, Now());
        // One posted message serves all reports that arrive before it is handled. If posting fails
        // the flag stays false, and the next report tries again.
        if (!reportsQueued_) reportsQueued_ = PostMessageA(window, kReportsMessage, 0, 0) != FALSE;
        return TRUE;
      }
      case kReportsMessage:
        // Cleared before the inbox is emptied, so that a report arriving during the work can post
        // a new message and is not left waiting.
        reportsQueued_ = false;
        HandleReports();
        return 0;
      case kServiceMessage:
        // Cleared first, so that ServiceSoon can queue another round from within Service.
        serviceQueued_ = false;
        Service();
        return 0;
      case WM_TIMER:
        if (wParam == kLogTailTimer) {
          // Windows timers repeat until stopped, and this one is wanted once. The batches still in
          // the inbox go into the log before it is closed.
          KillTimer(window, kLogTailTimer);
          HandleReports();
          CloseLog();
          return 0;
        }
        if (wParam == kRefreshTimer) {
          // The icon waits for the message loop: the desktop's shell may still be starting
          // when the window is made, and the window must come up without it.
          if (!trayTried_) {
            trayTried_ = true;
            trayOn_ = model_.Master();
            tray_.Show(window, kTrayMessage, trayOn_, model_.TrayTip());
          }
          HandleReports();  // in case the posted message could not be posted
          Service();
          Refresh();
        }
        return 0;
      case controller::kControlRequestMessage:
        // From a pipe thread, which waits for the answer.
        *reinterpret_cast<std::string*>(lParam) = model_.HandleRequest(*reinterpret_cast<const std::string*>(wParam), Now());
        AfterRequest();
        return TRUE;
      case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
      // What a dialog does for IsDialogMessage, which this window is not: Tab and the access
      // keys move the focus here, Enter presses Apply.
      case WM_NEXTDLGCTL:
        NextControl(wParam, LOWORD(lParam) != 0);
        return 0;
      case DM_GETDEFID:
        return MAKELRESULT(ids::kApply, DC_HASDEFID);
      case WM_CTLCOLORSTATIC: {
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        // Notes have the ids from kSettingNote on. The word compared must stay the one ShowNotes
        // writes, or refused fields lose their red mark.
        const bool refusal = id == ids::kError || (id >= ids::kSettingNote && id < ids::kSettingNote + 200 &&
                                                   WindowText(reinterpret_cast<HWND>(lParam)) == "refused");
        SetTextColor(dc, refusal ? RGB(190, 0, 0) : GetSysColor(COLOR_WINDOWTEXT));
        // The brush must have the same colour as the text background set above, else the letters
        // stand on a patch of another shade.
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      case WM_NOTIFY:
        OnNotify(reinterpret_cast<const NMHDR*>(lParam));
        return 0;
      case WM_SIZE:
        Layout();
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        // The limit is wanted for the whole window, while LeftColumnHeight speaks of the client
        // area. AdjustWindowRectEx adds the caption and borders around the rectangle, moving its
        // top above 0, so the height is bottom less top.
        RECT frame{0, 0, 0, Scale(LeftColumnHeight())};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE)));
        // The width is 512 + 190 + 300 = 1002 at 96 DPI.
        info->ptMinTrackSize = {Scale(kLeftWidth + kCountsWidth + 300), frame.bottom - frame.top};
        return 0;
      }
      case WM_DPICHANGED: {
        // The new DPI has to be stored first, since MakeFont and Layout scale by it. The call to
        // Layout after SetWindowPos covers the case that the size stays the same and no WM_SIZE
        // comes.
        dpi_ = HIWORD(wParam);
        MakeFont();
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        Layout();
        return 0;
      }
      case WM_ENDSESSION:
        // TRUE means that the session really ends. The process may be ended once this returns, so
        // saving and the zeros cannot wait for a WM_CLOSE.
        if (wParam != FALSE) Finish();
        return 0;
      case WM_CLOSE:
        // Comes before DestroyWindow because it still needs the handle, for the window's place and
        // as the sender of the zeros.
        Finish();
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        KillTimer(window, kRefreshTimer);
        // The key and the tray icon are tied to the window's handle and have to go while it
        // exists.
        UnregisterHotKey(window, kHotkeyId);
        tray_.Remove();
        if (font_ != nullptr) DeleteObject(font_);
        font_ = nullptr;
        return 0;
    }
    // The number is registered at run time and so cannot be a case label. It is 0 when registering
    // failed, and 0 is also WM_NULL, hence the second test.
    if (message == taskbarCreated_ && message != 0) {
      tray_.Show(window, kTrayMessage, model_.Master(), model_.TrayTip());  // the shell restarted
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  // From pixels at 96 DPI to the window's own. MulDiv rounds to the nearest: 22 at 120 DPI is 27.5
  // and gives 28.
  int Scale(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi_), 96); }

  // Makes the child with no size; Layout places it later. For a child window the menu argument
  // carries the control's id, by which Item finds it again.
  HWND Add(const char* windowClass, const std::string& text, DWORD style, int id, DWORD exStyle = 0) {
    return CreateWindowExA(exStyle, windowClass, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
  }

  HWND Item(int id) const { return GetDlgItem(window_, id); }

  void CreateControls() {
    // Creation order is the tab order: the switch, the profile, the conditions, the processes.
    std::string taken = "epfblykdtrun";  // the fixed controls' keys below
    Add(WC_BUTTONA, "&Emulate the ticked processes", BS_AUTOCHECKBOX | WS_TABSTOP, ids::kMaster);
    // The label of a profile control has that control's id plus 200; Layout counts on it.
    Add(WC_STATICA, "&Profile:", SS_LEFT, ids::kProfile + 200);
    HWND profile = Add(WC_COMBOBOXA, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, ids::kProfile);
    // Item 0 stands for values that come from no listed profile, so preset n is item n + 1, which
    // OnCommand turns back.
    SendMessageA(profile, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("(custom)"));
    for (const controller::Preset& preset : controller::BuiltInPresets()) {
      const std::string item = std::string(preset.name) + " - " + std::string(preset.description);
      SendMessageA(profile, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
    }
    SendMessageA(profile, CB_SETCURSEL, 0, 0);
    Add(WC_STATICA, "Pro&file file:", SS_LEFT, ids::kProfileFile + 200);
    Add(WC_EDITA, "", ES_AUTOHSCROLL | WS_TABSTOP, ids::kProfileFile, WS_EX_CLIENTEDGE);
    Add(WC_BUTTONA, "&Load", BS_PUSHBUTTON | WS_TABSTOP, ids::kProfileLoad);
    Add(WC_BUTTONA, "&Browse...", BS_PUSHBUTTON | WS_TABSTOP, ids::kProfileBrowse);

    // Owned by the main window, so Windows destroys it together with that window.
    tooltip_ = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, window_, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
    const auto& keys = controller::SettingKeys();
    // By direction, each under its heading; a label comes right before its field, so that
    // its access key moves to the field.
    const struct {
      Direction direction;
      int id;
      const char* heading;
    } groups[] = {{Direction::kOutbound, ids::kOutboundHeading, "Sent by the program (outbound)"},
                  {Direction::kInbound, ids::kInboundHeading, "Received by the program (inbound)"},
                  {Direction::kBoth, ids::kBothHeading, "Both directions"},
                  {Direction::kStream, ids::kStreamHeading,
                   "TCP connections (loss and reordering do not apply: TCP repairs them)"}};
    for (const auto& group : groups) {
      Add(WC_STATICA, group.heading, SS_LEFT | SS_NOPREFIX, group.id);
      // The fields are made group by group, but `i` stays the key's place in SettingKeys, from
      // which the field's id is built and by which its notifications find the key.
      for (size_t i = 0; i < keys.size(); ++i) {
        if (DirectionOf(keys[i]) == group.direction) CreateField(i, taken);
      }
    }
    Add(WC_BUTTONA, "Appl&y", BS_DEFPUSHBUTTON | WS_TABSTOP, ids::kApply);
    Add(WC_BUTTONA, "Reset connections", BS_PUSHBUTTON | WS_TABSTOP, ids::kResetConnections);
    Add(WC_STATICA, "Switch &key:", SS_LEFT, ids::kHotkeyLabel);
    HWND hotkey = Add(WC_COMBOBOXA, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, ids::kHotkey);
    // Added in the table's order, since OnCommand and SelectHotkey take the item's number as the
    // index into HotkeyChoices.
    for (const HotkeyChoice& choice : HotkeyChoices()) {
      SendMessageA(hotkey, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::string(choice.name).c_str()));
    }
    Add(WC_BUTTONA, "&Log...", BS_PUSHBUTTON | WS_TABSTOP, ids::kLog);
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kInForce);
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kError);
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kStatus);

    HWND list = Add(WC_LISTVIEWA, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP, ids::kProcesses,
                    WS_EX_CLIENTEDGE);
    ListView_SetExtendedListViewStyle(list, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) {
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_FMT | LVCF_SUBITEM;
      column.fmt = c == 1 || c == kStateColumn ? LVCFMT_LEFT : LVCFMT_RIGHT;
      // The structure asks for a writable pointer, but inserting a column only reads the text.
      column.pszText = const_cast<char*>(kColumns[c].title);
      column.iSubItem = c;
      SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
    }
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kListHint);
    // The first ticked rule that matches a datagram or connection gives its own conditions.
    Add(WC_STATICA, "Rules, checked in order before the conditions on the left:", SS_LEFT | SS_NOPREFIX,
        ids::kRulesHeading);
    HWND rules = Add(WC_LISTVIEWA, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOCOLUMNHEADER | WS_TABSTOP,
                     ids::kRules, WS_EX_CLIENTEDGE);
    ListView_SetExtendedListViewStyle(rules, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    LVCOLUMNA ruleColumn{};
    ruleColumn.mask = LVCF_TEXT | LVCF_SUBITEM;
    ruleColumn.pszText = const_cast<char*>("Rule");
    SendMessageA(rules, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&ruleColumn));
    Add(WC_EDITA, "", ES_AUTOHSCROLL | WS_TABSTOP, ids::kRuleText, WS_EX_CLIENTEDGE);
    Add(WC_BUTTONA, "A&dd", BS_PUSHBUTTON | WS_TABSTOP, ids::kRuleAdd);
    Add(WC_BUTTONA, "Edi&t", BS_PUSHBUTTON | WS_TABSTOP, ids::kRuleEdit);
    Add(WC_BUTTONA, "&Remove", BS_PUSHBUTTON | WS_TABSTOP, ids::kRuleRemove);
    Add(WC_BUTTONA, "&Up", BS_PUSHBUTTON | WS_TABSTOP, ids::kRuleUp);
    Add(WC_BUTTONA, "Dow&n", BS_PUSHBUTTON | WS_TABSTOP, ids::kRuleDown);
    TOOLINFOA ruleTool{};
    // The size of the older structure. A program that runs without the newer common controls has
    // the longer one refused, and the tip would be missing without a word.
    ruleTool.cbSize = TTTOOLINFOA_V1_SIZE;
    // The tool is named by its handle, and the tooltip watches that control's mouse messages
    // itself, so the window has none to pass on.
    ruleTool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ruleTool.hwnd = window_;
    ruleTool.uId = reinterpret_cast<UINT_PTR>(Item(ids::kRuleText));
    ruleTool.lpszText = const_cast<char*>(
        "[PROCESS,...] [udp|tcp] [in|out] [to ADDRESS[/PREFIX][:PORT]] [port N[-M]] [KEY VALUE ...], "
        "e.g. game.exe udp out port 27015 latency 120 loss 2");
    SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ruleTool));
    Add(kPlotClass, "", 0, ids::kPlot);
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kCounts);
    // Last, because it gives the font to the children that exist at this moment.
    MakeFont();
  }

  // Makes the control that suits the setting: a switch is its own label, a choice gets a label and
  // a list, and the others a label, an edit and a note. `taken` carries the access keys from call
  // to call. A key without info gets no control, and Layout and ShowValues pass over it as well.
  void CreateField(size_t i, std::string& taken) {
    const std::string_view key = controller::SettingKeys()[i];
    const SettingInfo* info = controller::FindSettingInfo(key);
    if (info == nullptr) return;
    const int id = ids::kSettingField + static_cast<int>(i);
    const std::string label = LabelOf(key, *info);
    HWND field = nullptr;
    if (info->input == SettingInput::kSwitch) {
      field = Add(WC_BUTTONA, WithMnemonic(label, taken), BS_AUTOCHECKBOX | WS_TABSTOP, id);
    } else {
      Add(WC_STATICA, WithMnemonic(label + ":", taken), SS_LEFT, ids::kSettingLabel + static_cast<int>(i));
      if (info->input == SettingInput::kChoice) {
        field = Add(WC_COMBOBOXA, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, id);
        // The items keep the order of info->choices, because OnSettingEdit and ShowValues use the
        // item's number as the index there.
        for (std::string_view choice : info->choices) {
          SendMessageA(field, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::string(choice).c_str()));
        }
      } else {
        field = Add(WC_EDITA, "", ES_AUTOHSCROLL | WS_TABSTOP, id, WS_EX_CLIENTEDGE);
        Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kSettingNote + static_cast<int>(i));
      }
    }
    // The accepted range, where the pointer rests on the field.
    TOOLINFOA tool{};
    tool.cbSize = TTTOOLINFOA_V1_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(field);
    std::string tip = std::string(key) + ": " + info->expected +
                      (info->input == SettingInput::kWhole || info->input == SettingInput::kPercent ||
                               info->input == SettingInput::kDuration
                           ? "; takes effect when you leave the field, press Enter or Apply"
                           : "");
    // `tip` is a local string: the tooltip makes its own copy when the tool is added, so it only
    // has to live through the next call.
    tool.lpszText = tip.data();
    SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  }

  // Gives the system's message font to each child at the window's DPI. The height is scaled from
  // the system's DPI: -12 at 96 becomes -18 in a window at 144. The list's columns are widened
  // along with it, as they do not follow the font.
  void MakeFont() {
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    HDC screen = GetDC(nullptr);
    const int systemDpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    // The system's metrics are for its own DPI; the window may be on a monitor of another.
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi_), systemDpi > 0 ? systemDpi : 96);
    HFONT font = CreateFontIndirectA(&metrics.lfMessageFont);
    for (HWND child = GetWindow(window_, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
      SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    // The former font goes only now, when the children have the new one; deleted earlier, it would
    // still be in use by them.
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
    HWND list = Item(ids::kProcesses);
    for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) ListView_SetColumnWidth(list, c, Scale(kColumns[c].width));
  }

  // Takes pixels at 96 DPI. A control that was not made is passed over, since MoveWindow fails on
  // a null handle.
  void Place(int id, int x, int y, int width, int height) {
    MoveWindow(Item(id), Scale(x), Scale(y), Scale(width), Scale(height), TRUE);
  }

  // Works in pixels at 96 DPI throughout: the client size is converted back here, and Place scales
  // the results. The left part has a fixed width and the right takes what remains, with lower
  // limits so that no size turns negative. The steps of `y` on the left must add up to
  // LeftColumnHeight, or the lowest lines can be cut off.
  void Layout() {
    RECT client;
    GetClientRect(window_, &client);
    const int width = MulDiv(client.right, 96, static_cast<int>(dpi_));
    const int height = MulDiv(client.bottom, 96, static_cast<int>(dpi_));
    const int offset = (kRow - kControlHeight) / 2;
    int y = kMargin;
    Place(ids::kMaster, kMargin, y, kLeftWidth, kControlHeight);
    y += kRow;
    Place(ids::kProfile + 200, kMargin, y + 3, 80, kControlHeight);
    // The height given to a drop-down list includes the part that opens, so ten control heights
    // leave room for its items; the closed box keeps its own height.
    MoveWindow(Item(ids::kProfile), Scale(kMargin + 80), Scale(y), Scale(kLeftWidth - 80), Scale(kControlHeight * 10), TRUE);
    y += kRow;
    Place(ids::kProfileFile + 200, kMargin, y + 3, 80, kControlHeight);
    Place(ids::kProfileFile, kMargin + 80, y, kLeftWidth - 80 - 2 * 70, kControlHeight);
    Place(ids::kProfileLoad, kMargin + kLeftWidth - 2 * 70 + 4, y, 66, kControlHeight);
    Place(ids::kProfileBrowse, kMargin + kLeftWidth - 70 + 4, y, 66, kControlHeight);
    y += kRow + kMargin;

    int rows = 0, streamRow = 0;
    const std::vector<FieldPlace> places = FieldPlaces(rows, &streamRow);
    const auto& keys = controller::SettingKeys();
    const int columnX[] = {kMargin, kMargin + kColumnWidth + kMargin};
    Place(ids::kOutboundHeading, columnX[0], y + 3, kColumnWidth, kControlHeight);
    Place(ids::kInboundHeading, columnX[1], y + 3, kColumnWidth, kControlHeight);
    // Finds the row of the shared heading, which is one above the topmost shared field. It starts
    // from `rows`, larger than any field's row, so that the smallest wins.
    int bothRow = rows;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (DirectionOf(keys[i]) == Direction::kBoth) bothRow = std::min(bothRow, places[i].row - 1);
    }
    Place(ids::kBothHeading, columnX[1], y + kRow * bothRow + 3, kColumnWidth, kControlHeight);
    Place(ids::kStreamHeading, columnX[0], y + kRow * streamRow + 3, kLeftWidth, kControlHeight);
    for (size_t i = 0; i < keys.size(); ++i) {
      const SettingInfo* info = controller::FindSettingInfo(keys[i]);
      if (info == nullptr) continue;
      const int x = columnX[places[i].column] + 8;
      const int rowY = y + kRow * places[i].row;
      const int id = ids::kSettingField + static_cast<int>(i);
      if (info->input == SettingInput::kSwitch) {
        Place(id, x, rowY + offset / 2, kLabelWidth + kFieldWidth, kControlHeight);
        continue;
      }
      Place(ids::kSettingLabel + static_cast<int>(i), x, rowY + 3, kLabelWidth - 4 - 8, kControlHeight);
      const int fieldHeight = info->input == SettingInput::kChoice ? kControlHeight * 6 : kControlHeight;
      // `x` already stands 8 to the right of the column, so the field begins 8 less than the label
      // width further on. A choice has no note and takes that space too: 60 + 46 - 4 = 102 wide.
      Place(id, x + kLabelWidth - 8, rowY, kFieldWidth + (info->input == SettingInput::kChoice ? kNoteWidth - 4 : 0),
            fieldHeight);
      if (info->input != SettingInput::kChoice) {
        Place(ids::kSettingNote + static_cast<int>(i), x + kLabelWidth - 8 + kFieldWidth + 4, rowY + 3, kNoteWidth - 4,
              kControlHeight);
      }
    }
    y += kRow * rows + kMargin;
    Place(ids::kApply, kMargin, y, 80, kControlHeight);
    Place(ids::kResetConnections, kMargin + 88, y, 120, kControlHeight);
    Place(ids::kHotkeyLabel, kMargin + kLeftWidth - 190, y + 3, 84, kControlHeight);
    MoveWindow(Item(ids::kHotkey), Scale(kMargin + kLeftWidth - 104), Scale(y), Scale(104), Scale(kControlHeight * 10), TRUE);
    Place(ids::kLog, kMargin + 216, y, 80, kControlHeight);
    y += kRow;
    Place(ids::kInForce, kMargin, y, kLeftWidth, kRow * 2);
    y += kRow * 2;
    Place(ids::kError, kMargin, y, kLeftWidth, kRow * 2);
    y += kRow * 2;
    Place(ids::kStatus, kMargin, y, kLeftWidth, kRow);

    const int rightX = kMargin * 2 + kLeftWidth;
    const int rightWidth = std::max(width - rightX - kMargin, 100);
    // The process list gets 9/20 of the height without margins and hint. A client height of 820
    // gives (820 - 32 - 46) * 9 / 20 = 333; the plot then starts at 16 + 333 + 46 + 168 = 563 and
    // is 820 - 563 - 8 = 249 high.
    const int listHeight = std::max((height - 4 * kMargin - kHintHeight) * 9 / 20, 60);
    Place(ids::kProcesses, rightX, kMargin, rightWidth, listHeight);
    Place(ids::kListHint, rightX, kMargin + listHeight + 4, rightWidth, kHintHeight - 4);
    int rulesY = kMargin + listHeight + kHintHeight;
    Place(ids::kRulesHeading, rightX, rulesY + 3, rightWidth, kControlHeight);
    rulesY += kRow;
    Place(ids::kRules, rightX, rulesY, rightWidth, kRulesHeight - 2 * kRow - 4);
    // Narrower than the list by 30, which leaves room for the border and a vertical scroll bar.
    ListView_SetColumnWidth(Item(ids::kRules), 0, Scale(rightWidth - 30));
    rulesY += kRulesHeight - 2 * kRow;
    // Five buttons, each 60 wide with a gap of 4; the edit line gets the rest of the row.
    const int buttons = 5 * 64;
    Place(ids::kRuleText, rightX, rulesY, std::max(rightWidth - buttons - 4, 60), kControlHeight);
    const int rulesButtonIds[] = {ids::kRuleAdd, ids::kRuleEdit, ids::kRuleRemove, ids::kRuleUp, ids::kRuleDown};
    for (int b = 0; b < 5; ++b) Place(rulesButtonIds[b], rightX + rightWidth - buttons + 64 * b, rulesY, 60, kControlHeight);
    const int plotY = kMargin * 2 + listHeight + kHintHeight + kRulesHeight;
    const int plotHeight = std::max(height - plotY - kMargin, 40);
    const int plotWidth = std::max(rightWidth - kCountsWidth - kMargin, 60);
    Place(ids::kPlot, rightX, plotY, plotWidth, plotHeight);
    Place(ids::kCounts, rightX + plotWidth + kMargin, plotY, kCountsWidth, plotHeight);
  }

  // Shows the model's values in the fields, without taking them back as edits.
  void ShowValues() {
    // Setting an edit's text sends EN_CHANGE before the call returns. OnSettingEdit drops it while
    // this flag is set; otherwise a value merely shown would be taken as typed.
    updating_ = true;
    const auto& keys = controller::SettingKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
      const SettingInfo* info = controller::FindSettingInfo(keys[i]);
      if (info == nullptr) continue;
      HWND field = Item(ids::kSettingField + static_cast<int>(i));
      const std::string text = controller::SettingValueText(model_.Values(), keys[i]);
      if (info->input == SettingInput::kSwitch) {
        SendMessageA(field, BM_SETCHECK, text == "yes" ? BST_CHECKED : BST_UNCHECKED, 0);
      } else if (info->input == SettingInput::kChoice) {
        const auto it = std::find(info->choices.begin(), info->choices.end(), text);
        // A text that is not among the choices shows the first one; the value in the model is left
        // as it is.
        SendMessageA(field, CB_SETCURSEL, it == info->choices.end() ? 0 : it - info->choices.begin(), 0);
      } else if (const FieldState state = model_.Field(keys[i]); !state.pending && state.error.empty() &&
                 WindowText(field) != text) {
        SetWindowTextA(field, text.c_str());  // what is typed and not in force stays
      }
    }
    updating_ = false;
    ShowNotes();
    ShowInForce();
  }

  // Beside each edit: whether its text is waiting to be applied, or was refused.
  void ShowNotes() {
    const auto& keys = controller::SettingKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
      HWND note = Item(ids::kSettingNote + static_cast<int>(i));
      // Only edits have a note, so switches and choices give a null handle here.
      if (note == nullptr) continue;
      const FieldState state = model_.Field(keys[i]);
      // A refusal outranks the mark for typed text, since a field can be in both states.
      const char* text = !state.error.empty() ? "refused" : state.pending ? "typed" : "";
      if (WindowText(note) != text) SetWindowTextA(note, text);
    }
  }

  // The error line: the refusal just made, else one still standing beside a field.
  void ShowRefusals(const std::string& now) {
    // Given a message, shows just that. Given none, takes the first refusal in key order, and
    // clears the line when no field has one.
    std::string shown = now;
    for (std::string_view key : controller::SettingKeys()) {
      if (shown.empty()) shown = model_.Field(key).error;
    }
    ShowError(shown);
  }

  void ShowInForce() {
    SetWindowTextA(Item(ids::kInForce), ("In force: " + model_.InForceText()).c_str());
  }

  void ShowError(const std::string& error) { SetWindowTextA(Item(ids::kError), error.c_str()); }

  // After any change: the fields, the in-force line and the sends follow at once.
  void Changed(const std::string& error, bool valuesChanged) {
    ShowRefusals(error);
    // Callers pass false where the changed control already shows the new state, and true after a
    // profile or a request has replaced the values.
    if (valuesChanged) ShowValues();
    ShowInForce();
    // The icons are loaded and set only when the switch has moved since they were last shown;
    // Changed runs after many events that leave it alone.
    if (trayOn_ != model_.Master()) {
      trayOn_ = model_.Master();
      tray_.Update(trayOn_, model_.TrayTip());
      SendMessageA(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(LoadStateIcon(trayOn_, true)));
      SendMessageA(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(LoadStateIcon(trayOn_, false)));
    }
    ShowStatus();
    // Posted and not done here, so that the caller, which may be a control's notification or a
    // request with a pipe thread waiting, is not held up by the sends.
    ServiceSoon();
    Refresh();
  }

  // `index` is the key's place in SettingKeys. A switch or a choice goes into force at once
  // through SetValue; an edit only makes a draft while it is typed in and is committed when it
  // loses the focus.
  void OnSettingEdit(size_t index, int code) {
    const auto& keys = controller::SettingKeys();
    const SettingInfo* info = controller::FindSettingInfo(keys[index]);
    // Closing takes the focus from a field too: nothing typed goes in after the zeros.
    if (info == nullptr || updating_ || finished_) return;
    HWND field = Item(ids::kSettingField + static_cast<int>(index));
    std::string text;
    if (info->input == SettingInput::kSwitch) {
      if (code != BN_CLICKED) return;
      text = SendMessageA(field, BM_GETCHECK, 0, 0) == BST_CHECKED ? "yes" : "no";
    } else if (info->input == SettingInput::kChoice) {
      if (code != CBN_SELCHANGE) return;
      const LRESULT selected = SendMessageA(field, CB_GETCURSEL, 0, 0);
      // CB_GETCURSEL gives -1 when nothing is selected.
      if (selected < 0 || static_cast<size_t>(selected) >= info->choices.size()) return;
      text = std::string(info->choices[static_cast<size_t>(selected)]);
    } else {
      // Typed text waits: "150" must not put 1 and 15 in force on its way.
      if (code == EN_CHANGE) {
        model_.Draft(keys[index], WindowText(field));
        ShowNotes();
      } else if (code == EN_KILLFOCUS) {
        Commit([&](std::string& error) { return model_.Commit(keys[index], error, Now()); });
      }
      return;
    }
    std::string error;
    // The profile box moves to "(custom)" only when the value was taken; after a refusal the
    // values are still those of the profile shown.
    if (model_.SetValue(keys[index], text, error, Now())) NowCustom();
    Changed(error, false);
  }

  // A commit of typed text: a refused value stays in its field beside the reason, and the one
  // before stays in force.
  template <typename CommitFn>
  void Commit(CommitFn commit) {
    // Kept for the comparison below: a field can be left without an edit or with a refused text,
    // and neither may turn the profile shown into "(custom)".
    const SettingValues before = model_.Values();
    std::string error;
    commit(error);
    if (controller::SettingTexts(before) != controller::SettingTexts(model_.Values())) NowCustom();
    ShowRefusals(error);
    ShowValues();
    ServiceSoon();
    Refresh();
  }

  void NowCustom() {
    updating_ = true;
    // Item 0 is "(custom)".
    SendMessageA(Item(ids::kProfile), CB_SETCURSEL, 0, 0);
    updating_ = false;
  }

  // Focus to `target` (a window when `isWindow`, else 0 for the next control and 1 for the
  // previous), as a dialog moves it; an edit so reached has its text selected, so that
  // typing replaces it.
  void NextControl(WPARAM target, bool isWindow) {
    HWND to = isWindow ? reinterpret_cast<HWND>(target) : GetNextDlgTabItem(window_, GetFocus(), target != 0);
    if (to == nullptr) return;
    SetFocus(to);
    // An edit answers WM_GETDLGCODE with DLGC_HASSETSEL, and the range 0 to -1 selects its whole
    // text. Other controls are only given the focus.
    if ((SendMessageA(to, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) SendMessageA(to, EM_SETSEL, 0, -1);
  }

  // After a control request: the fields and the switch follow a `set`; a `stop` closes.
  void AfterRequest() {
    updating_ = true;
    SendMessageA(Item(ids::kMaster), BM_SETCHECK, model_.Master() ? BST_CHECKED : BST_UNCHECKED, 0);
    updating_ = false;
    if (model_.StopRequested()) {
      // Posted, so that this handler returns and the answer to the `stop` goes out before Finish
      // stops the pipe.
      PostMessageA(window_, WM_CLOSE, 0, 0);
      return;
    }
    NowCustom();
    Changed("", true);
  }

  void LoadProfile(const std::string& nameOrPath) {
    std::string error;
    const bool ok = model_.LoadProfile(nameOrPath, controller::ReadWholeFile, error, Now());
    if (!ok) error = "profile " + error;
    // `ok` also decides whether the fields are redrawn: after an error nothing has changed.
    Changed(error, ok);
  }

  void OnCommand(int id, int code, HWND control) {
    (void)control;
    // The setting controls have consecutive ids, one for each key, so the id less kSettingField is
    // the key's index. They are handled apart because their number is known only at run time.
    if (id >= ids::kSettingField && id < ids::kSettingField + static_cast<int>(controller::SettingKeys().size())) {
      OnSettingEdit(static_cast<size_t>(id - ids::kSettingField), code);
      return;
    }
    switch (id) {
      case IDOK:  // Enter where the default button was not asked for
      case ids::kApply:
        if (code == BN_CLICKED) Commit([&](std::string& error) { return model_.CommitAll(error, Now()); });
        return;
      case ids::kLog:
        if (code == BN_CLICKED) ToggleLog();
        return;
      case ids::kResetConnections:
        if (code == BN_CLICKED) {
          model_.ResetConnections(Now());
          Changed("", false);
        }
        return;
      case ids::kMaster:
        if (code == BN_CLICKED && !updating_) {
          model_.SetMaster(SendMessageA(Item(ids::kMaster), BM_GETCHECK, 0, 0) == BST_CHECKED, Now());
          Changed("", false);
        }
        return;
      case ids::kProfile:
        if (code == CBN_SELCHANGE && !updating_) {
          const LRESULT selected = SendMessageA(Item(ids::kProfile), CB_GETCURSEL, 0, 0);
          const auto& presets = controller::BuiltInPresets();
          // Item 0, "(custom)", loads nothing. Item n is preset n - 1, so the last valid item
          // equals the number of presets.
          if (selected >= 1 && static_cast<size_t>(selected) <= presets.size()) {
            LoadProfile(std::string(presets[static_cast<size_t>(selected) - 1].name));
          }
        }
        return;
      case ids::kProfileLoad:
        if (code == BN_CLICKED) LoadProfileFile();
        return;
      case ids::kProfileBrowse:
        if (code == BN_CLICKED) Browse();
        return;
      case ids::kRuleAdd:
      case ids::kRuleEdit:
      case ids::kRuleRemove:
      case ids::kRuleUp:
      case ids::kRuleDown:
        if (code == BN_CLICKED) OnRuleButton(id);
        return;
      case ids::kHotkey:
        if (code == CBN_SELCHANGE && !updating_) {
          const LRESULT selected = SendMessageA(Item(ids::kHotkey), CB_GETCURSEL, 0, 0);
          if (selected >= 0 && static_cast<size_t>(selected) < HotkeyChoices().size()) {
            SelectHotkey(HotkeyChoices()[static_cast<size_t>(selected)].name);
          }
        }
        return;
    }
  }

  // The rule list's buttons: Add and Edit take the edit line's text, and refuse it with the
  // reason when it is no rule; the others act on the selected rule.
  void OnRuleButton(int id) {
    RuleList& rules = model_.Rules();
    const std::string text = WindowText(Item(ids::kRuleText));
    std::string error, note;
    // With no rule selected this is the largest size_t, which the comparisons with the number of
    // rows treat as past the end.
    size_t selected = selectedRule_;
    switch (id) {
      case ids::kRuleAdd:
        if (rules.Add(text, error, note)) selected = rules.Rows().size() - 1;
        break;
      case ids::kRuleEdit:
        if (selected >= rules.Rows().size()) {
          error = "rules: choose the rule to edit in the list";
        } else {
          rules.Edit(selected, text, error);
        }
        break;
      case ids::kRuleRemove:
        if (!rules.Remove(selected)) error = "rules: choose the rule to remove in the list";
        // Removing the last row leaves the index past the end: of rules 0 to 3 with 3 removed, the
        // selection moves to 2.
        if (selected >= rules.Rows().size() && !rules.Rows().empty()) selected = rules.Rows().size() - 1;
        break;
      case ids::kRuleUp:
        if (rules.MoveUp(selected)) --selected;
        break;
      case ids::kRuleDown:
        if (rules.MoveDown(selected)) ++selected;
        break;
    }
    // A reason that does not name its place yet gets the refused text in front, made printable
    // because it comes straight from the edit line.
    if (!error.empty() && (id == ids::kRuleAdd || id == ids::kRuleEdit) && error.rfind("rules:", 0) != 0) {
      error = "rule '" + Printable(text) + "': " + error;
    }
    selectedRule_ = selected;
    model_.RulesChanged(Now());
    RefreshRules();
    Changed(error.empty() ? note : error, false);
  }

  void OnRuleChange(const NMLISTVIEW* change) {
    // LVN_ITEMCHANGED comes for ticks, for the selection and for RefreshRules' own writes alike;
    // the flag filters out the last.
    if (refreshingRules_ || change->iItem < 0 || (change->uChanged & LVIF_STATE) == 0) return;
    const size_t index = static_cast<size_t>(change->iItem);
    if (index >= model_.Rules().Rows().size()) return;
    // The list keeps a check box in the state image bits: 0 for no box yet, 1 for clear, 2 for
    // ticked. An old value of 0 means that the row is just getting its box, which is no tick by
    // the user.
    if (((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0 &&
        (change->uOldState & LVIS_STATEIMAGEMASK) != 0) {
      const bool ticked = (change->uNewState & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
      std::string error;
      if (model_.Rules().SetTicked(index, ticked, error)) model_.RulesChanged(Now());
      RefreshRules();  // a refused tick is taken back
      Changed(error, false);
    }
    if ((change->uNewState & LVIS_SELECTED) != 0 && (change->uOldState & LVIS_SELECTED) == 0) {
      selectedRule_ = index;
      // The selected rule's text goes into the edit line, where it can be changed and put back
      // with Edit.
      SetWindowTextA(Item(ids::kRuleText), model_.Rules().Rows()[index].rule.text.c_str());
    }
  }

  // The list shows the model's rules, ticks and the selected one.
  void RefreshRules() {
    HWND list = Item(ids::kRules);
    const std::vector<RuleRow>& rows = model_.Rules().Rows();
    // The writes below raise the same notifications as the user's clicks, and OnRuleChange has to
    // ignore them.
    refreshingRules_ = true;
    while (ListView_GetItemCount(list) > static_cast<int>(rows.size())) ListView_DeleteItem(list, ListView_GetItemCount(list) - 1);
    // Rows are added and dropped at the end only and their cells then overwritten. Emptying and
    // refilling the list would lose its scroll position.
    while (ListView_GetItemCount(list) < static_cast<int>(rows.size())) {
      LVITEMA item{};
      item.mask = LVIF_TEXT;
      item.iItem = ListView_GetItemCount(list);
      item.pszText = const_cast<char*>("");
      SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const int index = static_cast<int>(i);
      SetCell(list, index, 0, Printable(rows[i].rule.text));
      if ((ListView_GetCheckState(list, index) != FALSE) != rows[i].ticked) ListView_SetCheckState(list, index, rows[i].ticked);
      const bool selected = i == selectedRule_;
      if ((ListView_GetItemState(list, index, LVIS_SELECTED) != 0) != selected) {
        ListView_SetItemState(list, index, selected ? LVIS_SELECTED | LVIS_FOCUSED : 0, LVIS_SELECTED | LVIS_FOCUSED);
      }
    }
    refreshingRules_ = false;
  }

  // The switch key, registered for the whole desktop: the one before gives way to it.
  void SelectHotkey(std::string_view name) {
    const HotkeyChoice& choice = FindHotkey(name);
    hotkey_ = std::string(choice.name);
    updating_ = true;
    const auto& choices = HotkeyChoices();
    for (size_t i = 0; i < choices.size(); ++i) {
      if (choices[i].name == choice.name) SendMessageA(Item(ids::kHotkey), CB_SETCURSEL, i, 0);
    }
    updating_ = false;
    // The former key goes first, since it shares the id with the new one and would otherwise stay
    // taken on the whole desktop. On the first call there is none yet, and the call merely fails.
    UnregisterHotKey(window_, kHotkeyId);
    hotkeyError_ = 0;
    if (!RegisterHotKey(window_, kHotkeyId, choice.modifiers | MOD_NOREPEAT, choice.virtualKey)) {
      hotkeyError_ = GetLastError();
      // ShowStatus takes 0 to mean that the key works, so a failure has to leave a nonzero code
      // even where GetLastError has none.
      if (hotkeyError_ == 0) hotkeyError_ = ERROR_HOTKEY_ALREADY_REGISTERED;
    }
    ShowStatus();
  }

  // The tray tip's text, then what the switch key does.
  void ShowStatus() {
    std::string text = model_.TrayTip() + ". ";
    if (hotkeyError_ == 0) {
      text += hotkey_ + " switches it on and off from any program.";
    } else {
      text += hotkey_ + " cannot be registered as the switch key (error " + std::to_string(hotkeyError_) +
              (hotkeyError_ == ERROR_HOTKEY_ALREADY_REGISTERED ? ": another program has it" : "") +
              "): choose another.";
    }
    if (WindowText(Item(ids::kStatus)) != text) SetWindowTextA(Item(ids::kStatus), text.c_str());
  }

  // From the switch key or the tray menu: as the Emulate box does.
  void SwitchEmulation(bool on) {
    // Once Finish has begun, a late key press must not switch emulation back on behind the zeros.
    if (finished_) return;
    model_.SetMaster(on, Now());
    updating_ = true;
    SendMessageA(Item(ids::kMaster), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    updating_ = false;
    Changed("", false);
  }

  void OnTray(UINT mouse) {
    // A click may come as the plain mouse message or as the newer NIN_SELECT; NIN_KEYSELECT is the
    // choice by keyboard.
    if (mouse == WM_LBUTTONUP || mouse == NIN_SELECT || mouse == NIN_KEYSELECT) {
      // SW_SHOW alone leaves a minimized window minimized.
      if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
      ShowWindow(window_, SW_SHOW);
      SetForegroundWindow(window_);
      return;
    }
    if (mouse != WM_RBUTTONUP && mouse != WM_CONTEXTMENU) return;
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    AppendMenuA(menu, MF_STRING | (model_.Master() ? MF_CHECKED : MF_UNCHECKED), kMenuEmulation, "&Emulation on");
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, kMenuExit, "E&xit");
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(window_);  // else the menu stays open when clicked away from
    // The choice comes back as the return value and not as a WM_COMMAND, where kMenuEmulation,
    // being 1, would be taken for IDOK and apply the typed fields.
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
    DestroyMenu(menu);
    // Master is asked again here, because messages are handled while the menu is open and the
    // switch may have moved since the menu was built.
    if (chosen == kMenuEmulation) SwitchEmulation(!model_.Master());
    if (chosen == kMenuExit) PostMessageA(window_, WM_CLOSE, 0, 0);
  }

  void LoadProfileFile() {
    // A name without a slash, backslash or dot gets ".\" in front, so "home" becomes ".\home" and
    // cannot match the name of a built-in profile. "home.txt" goes on as it is.
    const std::string path = WindowText(Item(ids::kProfileFile));
    if (path.empty()) {
      ShowError("profile file: type a path or choose Browse");
      return;
    }
    // A name of a built-in profile here is still read as a file: the list above has those.
    LoadProfile(path.find_first_of("\\/.") == std::string::npos ? ".\\" + path : path);
    updating_ = true;
    SendMessageA(Item(ids::kProfile), CB_SETCURSEL, 0, 0);
    updating_ = false;
  }

  // A log to a chosen pcapng file, written as the batches come; the button then stops it.
  void ToggleLog() {
    // Stopping takes two steps: the providers are told through a size of 0, and the file stays
    // open until the tail timer calls CloseLog. A press of the button in between finds logClosing_
    // set and goes on to begin a new log.
    if (logFile_ != nullptr && !logClosing_) {
      model_.Table().SetLogSnapBytes(0);
      logClosing_ = true;
      SetTimer(window_, kLogTailTimer, kLogTailMs, nullptr);
      SetWindowTextA(Item(ids::kLog), "&Log...");
      ServiceSoon();
      return;
    }
    CloseLog();  // one still taking its last batches
    char path[MAX_PATH] = "tarvelo.pcapng";
    OPENFILENAMEA save{};
    save.lStructSize = sizeof save;
    save.hwndOwner = window_;
    save.lpstrFilter = "Packet captures (*.pcapng)\0*.pcapng\0All files\0*.*\0";
    save.lpstrFile = path;
    save.nMaxFile = MAX_PATH;
    save.lpstrDefExt = "pcapng";
    save.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetSaveFileNameA(&save)) return;
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
      ShowRefusals(std::string("cannot create ") + path);
      return;
    }
    // The collector writes through this function, which holds the FILE pointer, so it has to be
    // destroyed before the file is closed. Flushing after each write keeps the file complete up to
    // that point if the process ends abruptly; false reports a failed write.
    log_.reset(new (std::nothrow) controller::LogCollector(
        [file](const std::string& bytes) {
          return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
        },
        kGuiLogBytes));
    // The nothrow form gives null when memory runs out. logFile_ does not hold the file yet, so
    // nothing else would close it.
    if (log_ == nullptr) {
      std::fclose(file);
      return;
    }
    logFile_ = file;
    logPath_ = path;
    // Asked for only now that the collector and the file are in place, so that the first batch
    // finds them.
    model_.Table().SetLogSnapBytes(kGuiLogBytes);
    SetWindowTextA(Item(ids::kLog), "Stop &log");
    ServiceSoon();
  }

  // The file closed and its summary shown.
  void CloseLog() {
    // Does nothing without an open file, so the timer, ToggleLog and TakeLogTail may each call it.
    if (logFile_ == nullptr) return;
    KillTimer(window_, kLogTailTimer);
    // The summary comes from the collector, so it is taken before the reset, and the collector
    // goes before the file it writes to.
    const std::string summary = log_->Summary(logPath_);
    log_.reset();
    std::fclose(logFile_);
    logFile_ = nullptr;
    logClosing_ = false;
    ShowRefusals(summary);
  }

  // At the end: the batches the providers send after the zeros, taken from sent messages
  // only (no posted message may run a send after the zeros).
  void TakeLogTail() {
    if (logFile_ == nullptr) return;
    const ULONGLONG until = GetTickCount64() + kLogTailMs;
    for (ULONGLONG now = GetTickCount64(); now < until; now = GetTickCount64()) {
      // Sleeps until a message sent by another thread or process waits or the time is up. The loop
      // has made sure that now < until, so the unsigned difference cannot wrap.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(until - now), QS_SENDMESSAGE);
      MSG message;
      // Called for its side effect: it lets the waiting sent messages run through Proc, which puts
      // each WM_COPYDATA into the inbox. Posted messages stay in the queue.
      PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      for (const controller::InboxMessage& m : inbox_.TakeAll()) {
        // Whatever else is in the inbox is dropped, since ordinary reports no longer matter after
        // the zeros.
        if (m.dwData == kLogBatchTag) log_->OnBatch(m.Data(), m.size);
      }
    }
    CloseLog();
  }

  void Browse() {
    char path[MAX_PATH] = {};
    OPENFILENAMEA open{};
    open.lStructSize = sizeof open;
    open.hwndOwner = window_;
    open.lpstrFilter = "Profiles (*.txt)\0*.txt\0All files\0*.*\0";
    open.lpstrFile = path;
    open.nMaxFile = MAX_PATH;
    open.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameA(&open)) return;
    SetWindowTextA(Item(ids::kProfileFile), path);
    // A chosen file is loaded right away, as if Load had been pressed.
    LoadProfileFile();
  }

  void OnNotify(const NMHDR* header) {
    if (header != nullptr && header->idFrom == static_cast<UINT_PTR>(ids::kRules) && header->code == LVN_ITEMCHANGED) {
      OnRuleChange(reinterpret_cast<const NMLISTVIEW*>(header));
      return;
    }
    if (header == nullptr || header->idFrom != static_cast<UINT_PTR>(ids::kProcesses) ||
        header->code != LVN_ITEMCHANGED || refreshing_) {
      return;
    }
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
    // rowIds_ holds the rows as of the last Refresh; a row beyond it belongs to no known process.
    if (change->iItem < 0 || static_cast<size_t>(change->iItem) >= rowIds_.size() ||
        (change->uChanged & LVIF_STATE) == 0) {
      return;
    }
    // Copied before Changed runs, because its Refresh rebuilds rowIds_.
    const uint32_t processId = rowIds_[static_cast<size_t>(change->iItem)];
    if (((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0) {
      const bool ticked = (change->uNewState & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
      model_.SetTicked(processId, ticked, Now());
      Changed("", false);
    }
    if ((change->uNewState & LVIS_SELECTED) != 0) {
      // The selection is kept as a process id and not as a row, since rows move when processes
      // come and go.
      selected_ = processId;
      RefreshPlot();
    }
  }

  void HandleReports() {
    bool changed = false;
    for (const controller::InboxMessage& m : inbox_.TakeAll()) {
      // Log batches go to the collector and not to the model; one that arrives with no log open is
      // dropped.
      if (m.dwData == kLogBatchTag) {
        if (log_ != nullptr) log_->OnBatch(m.Data(), m.size);
        continue;
      }
      // The model gets the time at which the report arrived, so that a wait in the inbox does not
      // shift its rates.
      changed |= model_.OnMessage(m.dwData, m.Data(), m.size, m.window, m.atMs) != nullptr;
    }
    if (changed) ServiceSoon();
  }

  // Drops silent providers and sends what is due; never from inside a send, where reports
  // and the test's or user's messages to controls still arrive.
  void Service() {
    // A nested call does no work itself but queues a new round, so what became due meanwhile is
    // sent after the current one.
    if (servicing_) {
      ServiceSoon();
      return;
    }
    servicing_ = true;
    // Comes before DueSends, so that no send is made to a provider that has already been given up.
    model_.DropSilent(Now());
    controller::SendAll(model_.Table(), window_, model_.Table().DueSends());
    servicing_ = false;
  }

  void ServiceSoon() {
    // However many changes come in a row, one message is queued for them. If posting fails the
    // flag stays false, and the next refresh tick calls Service anyway.
    if (serviceQueued_) return;
    serviceQueued_ = PostMessageA(window_, kServiceMessage, 0, 0) != FALSE;
  }

  void SetCell(HWND list, int row, int column, const std::string& text) {
    char current[600] = {};
    LVITEMA item{};
    item.iSubItem = column;
    item.pszText = current;
    // Bounds what is read back for the comparison. A longer text comes back cut, differs from the
    // new one and is simply written again.
    item.cchTextMax = sizeof current;
    SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    if (text == current) return;  // unchanged cells are not redrawn
    item.pszText = const_cast<char*>(text.c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  }

  void Refresh() {
    HWND list = Item(ids::kProcesses);
    const std::vector<ProcessRow> rows = model_.Rows();
    // The ticks and selections set below raise LVN_ITEMCHANGED, which OnNotify ignores while this
    // is set; otherwise drawing would count as the user's clicks.
    refreshing_ = true;
    while (ListView_GetItemCount(list) > static_cast<int>(rows.size())) ListView_DeleteItem(list, ListView_GetItemCount(list) - 1);
    while (ListView_GetItemCount(list) < static_cast<int>(rows.size())) {
      LVITEMA item{};
      item.mask = LVIF_TEXT;
      item.iItem = ListView_GetItemCount(list);
      item.pszText = const_cast<char*>("");
      SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    rowIds_.clear();
    bool selectedFound = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      const ProcessRow& row = rows[i];
      const int index = static_cast<int>(i);
      rowIds_.push_back(row.processId);
      SetCell(list, index, 0, std::to_string(row.processId));
      // The model's names are UTF-8, while this window's controls take ANSI text.
      SetCell(list, index, 1, Printable(controller::Utf8ToAnsi(row.name)));
      SetCell(list, index, 2, Rate(row.sentPerSecond));
      SetCell(list, index, 3, Rate(row.receivedPerSecond));
      // A dash tells a provider that sends no counts from one that has lost nothing.
      SetCell(list, index, 4, row.hasCounts ? std::to_string(row.lost) : "-");
      SetCell(list, index, 5, row.hasInbound ? std::to_string(row.inLost) : "-");
      SetCell(list, index, 6, row.hasCounts ? std::to_string(row.duplicated) : "-");
      SetCell(list, index, 7, std::to_string(row.heldDatagrams));
      SetCell(list, index, 8, std::to_string(row.heldBytes));
      SetCell(list, index, kStateColumn, row.state);
      if ((ListView_GetCheckState(list, index) != FALSE) != row.ticked) ListView_SetCheckState(list, index, row.ticked);
      const bool selected = row.processId == selected_;
      selectedFound |= selected;
      if ((ListView_GetItemState(list, index, LVIS_SELECTED) != 0) != selected) {
        ListView_SetItemState(list, index, selected ? LVIS_SELECTED : 0, LVIS_SELECTED);
      }
    }
    // When the selected process is gone, or none was selected yet, the first row takes its place.
    // With an empty list selected_ keeps its old id.
    if (!selectedFound && !rows.empty()) {
      selected_ = rows.front().processId;  // something to plot
      ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
    refreshing_ = false;
    const std::string hint = model_.ListHint(where_);
    if (WindowText(Item(ids::kListHint)) != hint) SetWindowTextA(Item(ids::kListHint), hint.c_str());
    RefreshPlot();
  }

  void RefreshPlot() {
    // Both stay empty when the selected process is not among the rows, which clears the caption
    // and the counts.
    std::string caption, counts;
    for (const ProcessRow& row : model_.Rows()) {
      if (row.processId != selected_) continue;
      caption = Printable(controller::Utf8ToAnsi(row.name)) + " (" + std::to_string(row.processId) + ")";
      counts = caption + "\n" + CountsText(row);
    }
    SetPlotData(Item(ids::kPlot), model_.History().Plot(selected_, Now()), caption);
    if (WindowText(Item(ids::kCounts)) != counts) SetWindowTextA(Item(ids::kCounts), counts.c_str());
  }

  // At the end every known provider goes back to no emulation at once, not only at its next
  // tick, and what the window showed is remembered.
  void Finish() {
    // Can be reached by WM_ENDSESSION and again by WM_CLOSE; the second time does nothing. With
    // the flag set at the start, OnSettingEdit and SwitchEmulation ignore what arrives during the
    // rest.
    if (finished_) return;
    finished_ = true;
    pipe_.Stop();  // no request comes after this
    KillTimer(window_, kRefreshTimer);
    SavedState state;
    state.values = model_.Values();
    state.place = PlaceOf(window_);
    state.rules = model_.Rules().Saved();
    state.hotkey = hotkey_;
    // Saved before the zeros and the log's tail, which take time that an ending session may not
    // leave.
    SaveState(state);
    // Reports still waiting are taken in first, so that a provider which has just made itself
    // known gets the zeros too.
    HandleReports();
    model_.SetMaster(false, Now());
    // Sent directly: the service message that usually follows a change would come after the window
    // is gone.
    controller::SendAll(model_.Table(), window_, model_.Table().ZeroSendsToAll());
    TakeLogTail();
  }

  SavedState saved_;
  GuiModel model_;
  controller::ControlPipeServer pipe_;
  const std::string where_ = WhereProcessesRun();
  controller::MessageInbox inbox_;
  // The same number goes to the collector and to the provider table when a log starts.
  static constexpr uint32_t kGuiLogBytes = 128;
  std::unique_ptr<controller::LogCollector> log_;  // while a log is on
  // Owned here and not null from the start of a log until CloseLog, also while logClosing_ is set.
  FILE* logFile_ = nullptr;
  bool logClosing_ = false;  // off, taking its last batches
  std::string logPath_;
  bool reportsQueued_ = false;
  HWND window_ = nullptr;
  HWND tooltip_ = nullptr;
  HFONT font_ = nullptr;
  UINT dpi_ = 96;
  // The process id of each row of the list, in the list's order; rebuilt by Refresh.
  std::vector<uint32_t> rowIds_;
  uint32_t selected_ = 0;
  // Set while the window itself writes to its controls, so that their notifications are not taken
  // as edits.
  bool updating_ = false;
  bool refreshing_ = false;
  bool servicing_ = false;
  bool serviceQueued_ = false;
  bool finished_ = false;
  bool refreshingRules_ = false;
  // The largest size_t stands for no selected rule, since no row can have that index.
  size_t selectedRule_ = static_cast<size_t>(-1);
  TrayIcon tray_;
  bool trayTried_ = false;
  // The switch as the icons last showed it, which Changed compares with the model.
  bool trayOn_ = false;
  const UINT taskbarCreated_ = RegisterWindowMessageA("TaskbarCreated");
  std::string hotkey_{kDefaultHotkey};
  // 0 while the switch key is registered, else the reason why it is not.
  DWORD hotkeyError_ = 0;
};

}  // namespace

// Registers the plot's class as well. Both must exist before CreateMainWindow, because the plot is
// one of the children made during WM_CREATE.
bool RegisterMainWindowClass(HINSTANCE instance) {
  WNDCLASSA mainClass = {};
  mainClass.lpfnWndProc = MainWindow::Proc;
  mainClass.hInstance = instance;
  mainClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // A system colour is given to a window class as its number plus 1, so that colour 0 differs from
  // no brush at all.
  mainClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  // The icon for off, because emulation is off until the switch is ticked.
  mainClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_TARVELO_OFF));
  mainClass.lpszClassName = kMainWindowClass;
  return RegisterClassA(&mainClass) != 0 && RegisterPlotClass(instance);
}

HWND CreateMainWindow(HINSTANCE instance, const SavedState& saved) {
  auto* state = new MainWindow(saved);  // owned by the window from WM_NCCREATE on
  // WM_NCCREATE and WM_CREATE run inside this call, so when it returns the controls and the model
  // are filled. WS_EX_CONTROLPARENT lets Tab move among the children.
  HWND window = CreateWindowExA(WS_EX_CONTROLPARENT, kMainWindowClass, kControllerWindowTitle,
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, kDefaultWidth,
                                kDefaultHeight,
                                nullptr, nullptr, instance, state);
  if (window == nullptr) return nullptr;
  // The default size is for 96 DPI; grow it for the window's own.
  const UINT dpi = DpiOf(window);
  // At 144 DPI the 1190 by 860 become 1785 by 1290. The DPI can only be asked once the window
  // exists, since it depends on the monitor it came up on.
  if (dpi != 96) {
    SetWindowPos(window, nullptr, 0, 0, MulDiv(kDefaultWidth, dpi, 96), MulDiv(kDefaultHeight, dpi, 96),
                 SWP_NOMOVE | SWP_NOZORDER);
  }
  return window;
}

void ShowMainWindow(HWND window, const SavedState& saved, int showCommand) {
  ShowAtPlace(window, saved.place, showCommand);
}

bool ServeControlPipe(HWND window, const std::string& name, std::string& error) {
  // The user data holds the object from WM_NCCREATE to WM_NCDESTROY and is null after that, so a
  // window already closed gives an error here and no pipe.
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self == nullptr) {
    error = "the window is gone";
    return false;
  }
  return self->ServePipe(name, error);
}

}  // namespace tarvelo::gui
