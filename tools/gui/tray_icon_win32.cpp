#include "tools/gui/tray_icon_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <iterator>

#include "tools/gui/gui_resources.h"

namespace tarvelo::gui {
namespace {

constexpr UINT kIconId = 1;

NOTIFYICONDATAW Data(HWND window, UINT callbackMessage, bool on, const std::string& tip) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  data.uCallbackMessage = callbackMessage;
  data.hIcon = LoadStateIcon(on, true);
  // The tip is ASCII: widened as it is, cut to the field.
  const size_t length = std::min(tip.size(), std::size(data.szTip) - 1);
  for (size_t i = 0; i < length; ++i) data.szTip[i] = static_cast<wchar_t>(static_cast<unsigned char>(tip[i]));
  return data;
}

}  // namespace

HICON LoadStateIcon(bool on, bool small) {
  const int size = GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
  // Shared: the system keeps one copy and frees it, so nothing leaks however often it is asked.
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(on ? IDI_TARVELO_ON : IDI_TARVELO_OFF),
                                       IMAGE_ICON, size, size, LR_SHARED));
}

bool TrayIcon::Show(HWND window, UINT callbackMessage, bool on, const std::string& tip) {
  window_ = window;
  callbackMessage_ = callbackMessage;
  NOTIFYICONDATAW data = Data(window_, callbackMessage_, on, tip);
  if (shown_) Shell_NotifyIconW(NIM_DELETE, &data);
  shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return shown_;
}

void TrayIcon::Update(bool on, const std::string& tip) {
  if (window_ == nullptr) return;
  NOTIFYICONDATAW data = Data(window_, callbackMessage_, on, tip);
  // Not there (no shell when it was made): try once more to put it there.
  if (!shown_ || Shell_NotifyIconW(NIM_MODIFY, &data) == FALSE) shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void TrayIcon::Remove() {
  if (!shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  shown_ = false;
}

}  // namespace tarvelo::gui
