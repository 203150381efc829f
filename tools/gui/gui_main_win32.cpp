// tarvelo-gui: the controller as a window. Starts with emulation off whatever was saved, and is
// the only controller while it runs.

#include <windows.h>

#include <commctrl.h>

#include <string>

#include "emulation/statistics_report.h"
#include "tools/controller/control_pipe_win32.h"
#include "tools/controller/controller_window_win32.h"
#include "tools/gui/gui_window_win32.h"
#include "tools/gui/state_file_win32.h"

namespace tarvelo::gui {
namespace {

// To the error stream when there is one (a script or a test started it), else in a box.
int Fail(const std::string& message, int status) {
  const std::string line = "tarvelo-gui: " + message + "\n";
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE ||
      !WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    MessageBoxA(nullptr, message.c_str(), "tarvelo-gui", MB_OK | MB_ICONERROR);
  }
  return status;
}

constexpr char kAlreadyRunning[] = "a window titled \"Tarvelo\" already exists: another controller is running";

int Run(HINSTANCE instance, int showCommand) {
  if (FindWindowA(nullptr, kControllerWindowTitle) != nullptr) return Fail(kAlreadyRunning, 2);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  if (!RegisterMainWindowClass(instance)) return Fail("cannot register the window classes", 1);
  const SavedState saved = LoadState();
  HWND window = CreateMainWindow(instance, saved);
  if (window == nullptr) return Fail("cannot create the window (error " + std::to_string(GetLastError()) + ")", 1);
  // Two controllers started at the same moment both passed the first look; neither stays.
  if (controller::OtherControllerExists(window)) {
    DestroyWindow(window);
    return Fail(kAlreadyRunning, 2);
  }
  // Scripts reach the window as they reach tarvelo-ctl: `tarvelo-ctl set|status|stop`.
  std::string error;
  if (!ServeControlPipe(window, controller::DefaultPipeName(), error)) {
    DestroyWindow(window);
    return Fail(error, 2);
  }
  ShowMainWindow(window, saved, showCommand);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    // Tab, the arrow keys and the access keys move between the controls, as in a dialog.
    if (IsDialogMessageA(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return 0;
}

}  // namespace
}  // namespace tarvelo::gui

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  return tarvelo::gui::Run(instance, showCommand);
}
