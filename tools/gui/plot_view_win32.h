#pragma once
// A small owner-drawn control: one process's send and receive rates over the last minute, with
// a vertical mark where its settings changed, the rate of each grid line on the left and the
// time under it (GDI).

#include <windows.h>

#include <string>

#include "tools/gui/rate_history.h"

namespace tarvelo::gui {

constexpr char kPlotClass[] = "Tarvelo Plot";

bool RegisterPlotClass(HINSTANCE instance);

// What the plot shows next; `caption` names the process ("" when none is selected).
void SetPlotData(HWND plot, const PlotData& data, const std::string& caption);

}  // namespace tarvelo::gui
