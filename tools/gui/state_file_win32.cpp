/*
 * Loads and saves the state file in the user's application data folder, and moves a window's place
 * to and from WindowPlace. LoadState falls back to a default SavedState when the file is missing,
 * too large or unreadable. SaveState writes a temporary file beside the real one and renames it
 * over that, so a failed write leaves the last good state in place.
 */
#include "tools/gui/state_file_win32.h"

#include <shlobj.h>

#include "tools/controller/profiles.h"

namespace tarvelo::gui {
namespace {

constexpr DWORD kMaxStateFileBytes = 64 * 1024;  // the real one is under a kilobyte

std::string Folder() {
  char path[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableA("APPDATA", path, MAX_PATH);
  // A length of 0 means the variable is not set; one of MAX_PATH or more is the size needed, with
  // no usable path in the buffer.
  if (length > 0 && length < MAX_PATH) return std::string(path) + "\\Tarvelo";
  if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, path))) return std::string(path) + "\\Tarvelo";
  return {};
}

}  // namespace

std::string StateFilePath() {
  const std::string folder = Folder();
  return folder.empty() ? std::string() : folder + "\\tarvelo-gui.txt";
}

SavedState LoadState() {
  const std::string path = StateFilePath();
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  // The size is checked before reading, so an oversized file is never pulled into memory.
  if (path.empty() || !GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &attributes) ||
      attributes.nFileSizeHigh != 0 || attributes.nFileSizeLow > kMaxStateFileBytes) {
    return {};
  }
  std::string text;
  if (!controller::ReadWholeFile(path, text)) return {};
  return ParseSavedState(text);
}

bool SaveState(const SavedState& state) {
  const std::string path = StateFilePath();
  if (path.empty()) return false;
  // The result is ignored, as the folder usually exists already; if it is really missing,
  // CreateFileA fails next.
  CreateDirectoryA(Folder().c_str(), nullptr);
  const std::string temporary = path + ".new";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = FormatSavedState(state);
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  // Must come before the move and the delete: the handle was opened without sharing and would
  // block both.
  CloseHandle(file);
  if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

WindowPlace PlaceOf(HWND window) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  GetWindowPlacement(window, &placement);
  // This is the restored rectangle even while the window is maximized or minimized.
  const RECT& r = placement.rcNormalPosition;
  return {r.left, r.top, r.right, r.bottom, placement.showCmd == SW_SHOWMAXIMIZED || IsZoomed(window) != FALSE};
}

void ShowAtPlace(HWND window, const std::optional<WindowPlace>& place, int showCommand) {
  if (place.has_value()) {
    RECT rect{place->left, place->top, place->right, place->bottom};
    // A place on a monitor that is no longer there is passed over, so the window cannot open out
    // of sight.
    if (MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) != nullptr) {
      WINDOWPLACEMENT placement{};
      placement.length = sizeof placement;
      placement.showCmd = place->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
      placement.rcNormalPosition = rect;
      // A request to start hidden or minimized wins over the saved state; the rectangle is still
      // set for a later restore.
      if (showCommand == SW_HIDE || showCommand == SW_SHOWMINNOACTIVE || showCommand == SW_MINIMIZE) {
        placement.showCmd = static_cast<UINT>(showCommand);
      }
      SetWindowPlacement(window, &placement);
      return;
    }
  }
  ShowWindow(window, showCommand);
}

}  // namespace tarvelo::gui
