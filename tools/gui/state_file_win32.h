#pragma once
// Where tarvelo-gui keeps what it remembers: %APPDATA%\Tarvelo\tarvelo-gui.txt.

#include <windows.h>

#include <string>

#include "tools/gui/saved_state.h"

namespace tarvelo::gui {

std::string StateFilePath();
// Defaults when there is no file, it is unreadable, too large or malformed.
SavedState LoadState();
// Written whole to a new file that then replaces the old, so a crash never leaves half a file.
bool SaveState(const SavedState& state);

// The window's restored rectangle and whether it is maximized.
WindowPlace PlaceOf(HWND window);
// Puts the window there and shows it, unless no monitor shows any part of it: then it is shown
// where the system puts a new window.
void ShowAtPlace(HWND window, const std::optional<WindowPlace>& place, int showCommand);

}  // namespace tarvelo::gui
