#pragma once
// The keys the window offers for switching emulation from any program: function keys alone
// or with Ctrl or Shift, and Pause and Scroll Lock, which programs rarely use themselves.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvelo::gui {

struct HotkeyChoice {
  std::string_view name;  // as the window lists it and the saved state keeps it: "Ctrl+F9"
  uint32_t modifiers;     // RegisterHotKey's MOD_ bits
  uint32_t virtualKey;
};

constexpr std::string_view kDefaultHotkey = "F9";

const std::vector<HotkeyChoice>& HotkeyChoices();
// The choice named `name`, else the default's: a saved state may hold anything.
const HotkeyChoice& FindHotkey(std::string_view name);

}  // namespace tarvelo::gui
