#pragma once
// tarvelo-gui's main window, titled "Tarvelo": it is the controller window the providers
// report to, and holds the controls (ids in gui_ids.h). The decisions are GuiModel's.

#include <windows.h>

#include <optional>
#include <string>

#include "tools/gui/saved_state.h"

namespace tarvelo::gui {

constexpr char kMainWindowClass[] = "Tarvelo GUI";

bool RegisterMainWindowClass(HINSTANCE instance);

// Creates the window, hidden, with `saved` values (emulation off). Null on failure.
HWND CreateMainWindow(HINSTANCE instance, const SavedState& saved);
// Shows it at its saved place.
void ShowMainWindow(HWND window, const SavedState& saved, int showCommand);

// Serves the control pipe `name` to the window (as tarvelo-ctl does), until it closes.
bool ServeControlPipe(HWND window, const std::string& name, std::string& error);

}  // namespace tarvelo::gui
