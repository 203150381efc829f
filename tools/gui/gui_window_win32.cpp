#include "tools/gui/gui_window_win32.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "emulation/statistics_report.h"
#include "tools/controller/controller_window_win32.h"
#include "tools/controller/message_inbox.h"
#include "tools/controller/profiles.h"
#include "tools/controller/setting_values.h"
#include "tools/gui/gui_ids.h"
#include "tools/gui/gui_model.h"
#include "tools/gui/plot_view_win32.h"
#include "tools/gui/state_file_win32.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace tarvelo::gui {
namespace {

using controller::SettingInfo;
using controller::SettingInput;

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 250;  // as often as providers report
constexpr UINT kServiceMessage = WM_APP + 1;
constexpr UINT kReportsMessage = WM_APP + 2;

// The layout in pixels at 96 DPI, scaled to the window's DPI.
constexpr int kMargin = 8;
constexpr int kRow = 26;
constexpr int kControlHeight = 22;
constexpr int kLabelWidth = 136;
constexpr int kFieldWidth = 64;
constexpr int kLeftWidth = 2 * (kLabelWidth + kFieldWidth) + kMargin;

uint64_t Now() { return GetTickCount64(); }

// The conditions fields in two columns.
int ConditionRows() { return static_cast<int>((controller::SettingKeys().size() + 1) / 2); }

// The height of the left column at 96 DPI, as Layout places it: master switch, profile and
// file, the conditions, the settings in force and the error line. The window is never made
// shorter than that.
int LeftColumnHeight() { return kMargin + 3 * kRow + kMargin + kRow * ConditionRows() + kMargin + 4 * kRow + kMargin; }

UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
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

std::string WindowText(HWND window) {
  const int length = GetWindowTextLengthA(window);
  std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  text.resize(static_cast<size_t>(GetWindowTextA(window, text.data(), length + 1)));
  return text;
}

std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

std::string Rate(double bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", bytesPerSecond);
  return text;
}

// Labels get an access key each: the first letter of their text not taken yet.
std::string WithMnemonic(const std::string& text, std::string& taken) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (c >= 'a' && c <= 'z' && taken.find(c) == std::string::npos) {
      taken += c;
      return text.substr(0, i) + "&" + text.substr(i);
    }
  }
  return text;
}

class MainWindow {
 public:
  explicit MainWindow(const SavedState& saved) : saved_(saved) {}

  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcA(window, message, wParam, lParam);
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
        window_ = window;
        dpi_ = DpiOf(window);
        CreateControls();
        model_.SetValues(saved_.values, Now());  // emulation stays off until the switch is ticked
        ShowValues();
        SetTimer(window, kRefreshTimer, kRefreshMs, nullptr);
        return 0;
      case WM_COPYDATA: {
        // Answered once copied: the provider's thread waits on this return. The model takes
        // it from a posted message, after the answer.
        const controller::CopyData data = controller::UnpackCopyData(wParam, lParam);
        inbox_.Take(data.dwData, data.data, data.size, data.window, Now());
        if (!reportsQueued_) reportsQueued_ = PostMessageA(window, kReportsMessage, 0, 0) != FALSE;
        return TRUE;
      }
      case kReportsMessage:
        reportsQueued_ = false;
        HandleReports();
        return 0;
      case kServiceMessage:
        serviceQueued_ = false;
        Service();
        return 0;
      case WM_TIMER:
        if (wParam == kRefreshTimer) {
          HandleReports();  // in case the posted message could not be posted
          Service();
          Refresh();
        }
        return 0;
      case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
      case WM_NOTIFY:
        OnNotify(reinterpret_cast<const NMHDR*>(lParam));
        return 0;
      case WM_SIZE:
        Layout();
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        RECT frame{0, 0, 0, Scale(LeftColumnHeight())};
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE)));
        info->ptMinTrackSize = {Scale(kLeftWidth + 320), frame.bottom - frame.top};
        return 0;
      }
      case WM_DPICHANGED: {
        dpi_ = HIWORD(wParam);
        MakeFont();
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        Layout();
        return 0;
      }
      case WM_ENDSESSION:
        if (wParam != FALSE) Finish();
        return 0;
      case WM_CLOSE:
        Finish();
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        KillTimer(window, kRefreshTimer);
        if (font_ != nullptr) DeleteObject(font_);
        font_ = nullptr;
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  int Scale(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi_), 96); }

  HWND Add(const char* windowClass, const std::string& text, DWORD style, int id, DWORD exStyle = 0) {
    return CreateWindowExA(exStyle, windowClass, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
  }

  HWND Item(int id) const { return GetDlgItem(window_, id); }

  void CreateControls() {
    // Creation order is the tab order: the switch, the profile, the conditions, the processes.
    std::string taken = "epfbl";  // the fixed controls' keys below
    Add(WC_BUTTONA, "&Emulate the ticked processes", BS_AUTOCHECKBOX | WS_TABSTOP, ids::kMaster);
    Add(WC_STATICA, "&Profile:", SS_LEFT, ids::kProfile + 200);
    HWND profile = Add(WC_COMBOBOXA, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, ids::kProfile);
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

    tooltip_ = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, window_, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
    const auto& keys = controller::SettingKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
      const SettingInfo* info = controller::FindSettingInfo(keys[i]);
      if (info == nullptr) continue;
      const int id = ids::kSettingField + static_cast<int>(i);
      std::string label = std::string(keys[i]) + (info->unit.empty() ? "" : " (" + std::string(info->unit) + ")");
      HWND field = nullptr;
      if (info->input == SettingInput::kSwitch) {
        field = Add(WC_BUTTONA, WithMnemonic(label, taken), BS_AUTOCHECKBOX | WS_TABSTOP, id);
      } else {
        Add(WC_STATICA, WithMnemonic(label + ":", taken), SS_LEFT, ids::kSettingLabel + static_cast<int>(i));
        if (info->input == SettingInput::kChoice) {
          field = Add(WC_COMBOBOXA, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, id);
          for (std::string_view choice : info->choices) {
            SendMessageA(field, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::string(choice).c_str()));
          }
        } else {
          field = Add(WC_EDITA, "", ES_AUTOHSCROLL | WS_TABSTOP, id, WS_EX_CLIENTEDGE);
        }
      }
      // The accepted range, where the pointer rests on the field.
      TOOLINFOA tool{};
      tool.cbSize = TTTOOLINFOA_V1_SIZE;
      tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
      tool.hwnd = window_;
      tool.uId = reinterpret_cast<UINT_PTR>(field);
      std::string tip = std::string(keys[i]) + ": " + info->expected;
      tool.lpszText = tip.data();
      SendMessageA(tooltip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    }
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kInForce);
    Add(WC_STATICA, "", SS_LEFT | SS_NOPREFIX, ids::kError);

    HWND list = Add(WC_LISTVIEWA, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_TABSTOP, ids::kProcesses,
                    WS_EX_CLIENTEDGE);
    ListView_SetExtendedListViewStyle(list, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    const char* columns[] = {"Process id", "Name", "Sent B/s", "Received B/s", "Queued", "Queued bytes", "State"};
    for (int c = 0; c < static_cast<int>(std::size(columns)); ++c) {
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_FMT | LVCF_SUBITEM;
      column.fmt = c == 1 || c == 6 ? LVCFMT_LEFT : LVCFMT_RIGHT;
      column.pszText = const_cast<char*>(columns[c]);
      column.iSubItem = c;
      SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
    }
    Add(kPlotClass, "", 0, ids::kPlot);
    MakeFont();
  }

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
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
    HWND list = Item(ids::kProcesses);
    const int widths[] = {70, 100, 64, 84, 54, 84, 64};
    for (int c = 0; c < static_cast<int>(std::size(widths)); ++c) ListView_SetColumnWidth(list, c, Scale(widths[c]));
  }

  void Place(int id, int x, int y, int width, int height) {
    MoveWindow(Item(id), Scale(x), Scale(y), Scale(width), Scale(height), TRUE);
  }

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
    MoveWindow(Item(ids::kProfile), Scale(kMargin + 80), Scale(y), Scale(kLeftWidth - 80), Scale(kControlHeight * 10), TRUE);
    y += kRow;
    Place(ids::kProfileFile + 200, kMargin, y + 3, 80, kControlHeight);
    Place(ids::kProfileFile, kMargin + 80, y, kLeftWidth - 80 - 2 * 70, kControlHeight);
    Place(ids::kProfileLoad, kMargin + kLeftWidth - 2 * 70 + 4, y, 66, kControlHeight);
    Place(ids::kProfileBrowse, kMargin + kLeftWidth - 70 + 4, y, 66, kControlHeight);
    y += kRow + kMargin;

    const auto& keys = controller::SettingKeys();
    const size_t perColumn = static_cast<size_t>(ConditionRows());
    for (size_t i = 0; i < keys.size(); ++i) {
      const SettingInfo* info = controller::FindSettingInfo(keys[i]);
      if (info == nullptr) continue;
      const int x = kMargin + (i < perColumn ? 0 : kLabelWidth + kFieldWidth + kMargin);
      const int rowY = y + kRow * static_cast<int>(i % perColumn);
      const int id = ids::kSettingField + static_cast<int>(i);
      if (info->input == SettingInput::kSwitch) {
        Place(id, x, rowY + offset / 2, kLabelWidth + kFieldWidth, kControlHeight);
        continue;
      }
      Place(ids::kSettingLabel + static_cast<int>(i), x, rowY + 3, kLabelWidth - 4, kControlHeight);
      const int fieldHeight = info->input == SettingInput::kChoice ? kControlHeight * 6 : kControlHeight;
      Place(id, x + kLabelWidth, rowY, kFieldWidth, fieldHeight);
    }
    y += kRow * static_cast<int>(perColumn) + kMargin;
    Place(ids::kInForce, kMargin, y, kLeftWidth, kRow * 2);
    y += kRow * 2;
    Place(ids::kError, kMargin, y, kLeftWidth, kRow * 2);

    const int rightX = kMargin * 2 + kLeftWidth;
    const int rightWidth = std::max(width - rightX - kMargin, 100);
    const int listHeight = std::max((height - 3 * kMargin) * 11 / 20, 60);
    Place(ids::kProcesses, rightX, kMargin, rightWidth, listHeight);
    Place(ids::kPlot, rightX, kMargin * 2 + listHeight, rightWidth, std::max(height - listHeight - 3 * kMargin, 40));
  }

  // Shows the model's values in the fields, without taking them back as edits.
  void ShowValues() {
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
        SendMessageA(field, CB_SETCURSEL, it == info->choices.end() ? 0 : it - info->choices.begin(), 0);
      } else if (WindowText(field) != text) {
        SetWindowTextA(field, text.c_str());
      }
    }
    updating_ = false;
    ShowInForce();
  }

  void ShowInForce() {
    SetWindowTextA(Item(ids::kInForce), ("In force: " + model_.InForceText()).c_str());
  }

  void ShowError(const std::string& error) { SetWindowTextA(Item(ids::kError), error.c_str()); }

  // After any change: the fields, the in-force line and the sends follow at once.
  void Changed(const std::string& error, bool valuesChanged) {
    ShowError(error);
    if (valuesChanged) ShowValues();
    ShowInForce();
    ServiceSoon();
    Refresh();
  }

  void OnSettingEdit(size_t index, int code) {
    const auto& keys = controller::SettingKeys();
    const SettingInfo* info = controller::FindSettingInfo(keys[index]);
    if (info == nullptr || updating_) return;
    HWND field = Item(ids::kSettingField + static_cast<int>(index));
    std::string text;
    if (info->input == SettingInput::kSwitch) {
      if (code != BN_CLICKED) return;
      text = SendMessageA(field, BM_GETCHECK, 0, 0) == BST_CHECKED ? "yes" : "no";
    } else if (info->input == SettingInput::kChoice) {
      if (code != CBN_SELCHANGE) return;
      const LRESULT selected = SendMessageA(field, CB_GETCURSEL, 0, 0);
      if (selected < 0 || static_cast<size_t>(selected) >= info->choices.size()) return;
      text = std::string(info->choices[static_cast<size_t>(selected)]);
    } else {
      if (code != EN_CHANGE) return;
      text = WindowText(field);
    }
    std::string error;
    // A refused value stays in its field beside the reason; the one before stays in force.
    if (model_.SetValue(keys[index], text, error, Now())) {
      updating_ = true;
      SendMessageA(Item(ids::kProfile), CB_SETCURSEL, 0, 0);  // now custom
      updating_ = false;
    }
    Changed(error, false);
  }

  void LoadProfile(const std::string& nameOrPath) {
    std::string error;
    const bool ok = model_.LoadProfile(nameOrPath, controller::ReadWholeFile, error, Now());
    if (!ok) error = "profile " + error;
    Changed(error, ok);
  }

  void OnCommand(int id, int code, HWND control) {
    (void)control;
    if (id >= ids::kSettingField && id < ids::kSettingField + static_cast<int>(controller::SettingKeys().size())) {
      OnSettingEdit(static_cast<size_t>(id - ids::kSettingField), code);
      return;
    }
    switch (id) {
      case ids::kMaster:
        if (code == BN_CLICKED) {
          model_.SetMaster(SendMessageA(Item(ids::kMaster), BM_GETCHECK, 0, 0) == BST_CHECKED, Now());
          Changed("", false);
        }
        return;
      case ids::kProfile:
        if (code == CBN_SELCHANGE && !updating_) {
          const LRESULT selected = SendMessageA(Item(ids::kProfile), CB_GETCURSEL, 0, 0);
          const auto& presets = controller::BuiltInPresets();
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
    }
  }

  void LoadProfileFile() {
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
    LoadProfileFile();
  }

  void OnNotify(const NMHDR* header) {
    if (header == nullptr || header->idFrom != static_cast<UINT_PTR>(ids::kProcesses) ||
        header->code != LVN_ITEMCHANGED || refreshing_) {
      return;
    }
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(header);
    if (change->iItem < 0 || static_cast<size_t>(change->iItem) >= rowIds_.size() ||
        (change->uChanged & LVIF_STATE) == 0) {
      return;
    }
    const uint32_t processId = rowIds_[static_cast<size_t>(change->iItem)];
    if (((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0) {
      const bool ticked = (change->uNewState & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
      model_.SetTicked(processId, ticked, Now());
      Changed("", false);
    }
    if ((change->uNewState & LVIS_SELECTED) != 0) {
      selected_ = processId;
      RefreshPlot();
    }
  }

  void HandleReports() {
    bool changed = false;
    for (const controller::InboxMessage& m : inbox_.TakeAll()) {
      changed |= model_.OnMessage(m.dwData, m.Data(), m.size, m.window, m.atMs) != nullptr;
    }
    if (changed) ServiceSoon();
  }

  // Drops silent providers and sends what is due; never from inside a send, where reports
  // and the test's or user's messages to controls still arrive.
  void Service() {
    if (servicing_) {
      ServiceSoon();
      return;
    }
    servicing_ = true;
    model_.DropSilent(Now());
    controller::SendAll(model_.Table(), window_, model_.Table().DueSends());
    servicing_ = false;
  }

  void ServiceSoon() {
    if (serviceQueued_) return;
    serviceQueued_ = PostMessageA(window_, kServiceMessage, 0, 0) != FALSE;
  }

  void SetCell(HWND list, int row, int column, const std::string& text) {
    char current[600] = {};
    LVITEMA item{};
    item.iSubItem = column;
    item.pszText = current;
    item.cchTextMax = sizeof current;
    SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    if (text == current) return;  // unchanged cells are not redrawn
    item.pszText = const_cast<char*>(text.c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  }

  void Refresh() {
    HWND list = Item(ids::kProcesses);
    const std::vector<ProcessRow> rows = model_.Rows();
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
      SetCell(list, index, 1, Printable(row.name));
      SetCell(list, index, 2, Rate(row.sentPerSecond));
      SetCell(list, index, 3, Rate(row.receivedPerSecond));
      SetCell(list, index, 4, std::to_string(row.queuedDatagrams));
      SetCell(list, index, 5, std::to_string(row.queuedBytes));
      SetCell(list, index, 6, row.state);
      if ((ListView_GetCheckState(list, index) != FALSE) != row.ticked) ListView_SetCheckState(list, index, row.ticked);
      const bool selected = row.processId == selected_;
      selectedFound |= selected;
      if ((ListView_GetItemState(list, index, LVIS_SELECTED) != 0) != selected) {
        ListView_SetItemState(list, index, selected ? LVIS_SELECTED : 0, LVIS_SELECTED);
      }
    }
    if (!selectedFound && !rows.empty()) {
      selected_ = rows.front().processId;  // something to plot
      ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    }
    refreshing_ = false;
    RefreshPlot();
  }

  void RefreshPlot() {
    std::string caption;
    for (const ProcessRow& row : model_.Rows()) {
      if (row.processId == selected_) caption = Printable(row.name) + " (" + std::to_string(row.processId) + ")";
    }
    SetPlotData(Item(ids::kPlot), model_.History().Plot(selected_, Now()), caption);
  }

  // At the end every known provider goes back to no emulation at once, not only at its next
  // tick, and what the window showed is remembered.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    KillTimer(window_, kRefreshTimer);
    SavedState state;
    state.values = model_.Values();
    state.place = PlaceOf(window_);
    SaveState(state);
    HandleReports();
    model_.SetMaster(false, Now());
    controller::SendAll(model_.Table(), window_, model_.Table().ZeroSendsToAll());
  }

  SavedState saved_;
  GuiModel model_;
  controller::MessageInbox inbox_;
  bool reportsQueued_ = false;
  HWND window_ = nullptr;
  HWND tooltip_ = nullptr;
  HFONT font_ = nullptr;
  UINT dpi_ = 96;
  std::vector<uint32_t> rowIds_;
  uint32_t selected_ = 0;
  bool updating_ = false;
  bool refreshing_ = false;
  bool servicing_ = false;
  bool serviceQueued_ = false;
  bool finished_ = false;
};

}  // namespace

bool RegisterMainWindowClass(HINSTANCE instance) {
  WNDCLASSA mainClass = {};
  mainClass.lpfnWndProc = MainWindow::Proc;
  mainClass.hInstance = instance;
  mainClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
  mainClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  mainClass.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  mainClass.lpszClassName = kMainWindowClass;
  return RegisterClassA(&mainClass) != 0 && RegisterPlotClass(instance);
}

HWND CreateMainWindow(HINSTANCE instance, const SavedState& saved, int showCommand) {
  auto* state = new MainWindow(saved);  // owned by the window from WM_NCCREATE on
  HWND window = CreateWindowExA(WS_EX_CONTROLPARENT, kMainWindowClass, kControllerWindowTitle,
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 980, 620,
                                nullptr, nullptr, instance, state);
  if (window == nullptr) return nullptr;
  // The default size is for 96 DPI; grow it for the window's own.
  const UINT dpi = DpiOf(window);
  if (dpi != 96) SetWindowPos(window, nullptr, 0, 0, MulDiv(980, dpi, 96), MulDiv(620, dpi, 96), SWP_NOMOVE | SWP_NOZORDER);
  ShowAtPlace(window, saved.place, showCommand);
  return window;
}

}  // namespace tarvelo::gui
