#pragma once
// tarvelo-gui's main window, titled "Tarvelo": it is the controller window the providers
// report to, and holds the controls (ids in gui_ids.h). The decisions are GuiModel's.

#include <windows.h>

#include <optional>

#include "tools/gui/saved_state.h"

namespace tarvelo::gui {

constexpr char kMainWindowClass[] = "Tarvelo GUI";

bool RegisterMainWindowClass(HINSTANCE instance);

// Creates the window with `saved` values (emulation off) and shows it at its saved place.
// Null on failure.
HWND CreateMainWindow(HINSTANCE instance, const SavedState& saved, int showCommand);

}  // namespace tarvelo::gui
