#pragma once
// The window's icon in the notification area: its picture and tip say whether emulation is
// on; clicks on it come to the window as `callbackMessage` (lParam: the mouse message).

#include <windows.h>

#include <string>

namespace tarvelo::gui {

class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() { Remove(); }

  // Shows the icon; again after the shell restarted (its "TaskbarCreated" message). False
  // where there is no notification area: the window works without one.
  bool Show(HWND window, UINT callbackMessage, bool on, const std::string& tip);
  void Update(bool on, const std::string& tip);
  void Remove();

 private:
  HWND window_ = nullptr;
  UINT callbackMessage_ = 0;
  bool shown_ = false;
};

// The icon for emulation on or off, at the small size (the tray's) or the large one.
HICON LoadStateIcon(bool on, bool small);

}  // namespace tarvelo::gui
