#pragma once
// What tarvelo-gui remembers between runs: the settings, as profile-file lines, and the
// window's place. The file is the user's, and may be anything: what cannot be read is left at
// its default, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/controller/setting_values.h"

namespace tarvelo::gui {

struct WindowPlace {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // the restored (normal) rectangle
  bool maximized = false;
};

struct SavedState {
  controller::SettingValues values;
  std::optional<WindowPlace> place;
  std::vector<std::pair<bool, std::string>> rules;  // tick and text, in list order
  std::string hotkey;                               // a HotkeyChoice name; empty: the default
};

// Coordinates beyond this are no screen's.
constexpr int32_t kMaxCoordinate = 100000;

// One `key = value` line per set value (readable as a profile file), then
// `window = LEFT TOP RIGHT BOTTOM normal|maximized`, `hotkey = NAME` and a
// `rule = on|off TEXT` line per rule. A rule text of more than one line is not kept.
std::string FormatSavedState(const SavedState& state);

// The settings lines go through the profile-file parser: any fault there leaves every value
// unset. A `window` line that is not four coordinates within kMaxCoordinate making a
// non-empty rectangle, and a state word, leaves no place. Rule lines are kept as written
// (the rule list parses them); one without on or off is left out.
SavedState ParseSavedState(std::string_view text);

}  // namespace tarvelo::gui
