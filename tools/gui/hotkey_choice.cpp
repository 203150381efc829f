#include "tools/gui/hotkey_choice.h"

#include <string>

namespace tarvelo::gui {
namespace {

// RegisterHotKey's modifier bits and the virtual key codes, without windows.h.
constexpr uint32_t kModControl = 0x0002, kModShift = 0x0004;
constexpr uint32_t kVkF1 = 0x70, kVkPause = 0x13, kVkScroll = 0x91;

std::vector<HotkeyChoice> MakeChoices() {
  // The names must outlive the views: kept in a list that is built once.
  static std::vector<std::string> names;
  const struct {
    const char* prefix;
    uint32_t modifiers;
  } groups[] = {{"", 0}, {"Ctrl+", kModControl}, {"Shift+", kModShift}};
  for (const auto& group : groups) {
    for (uint32_t f = 1; f <= 12; ++f) names.push_back(group.prefix + std::string("F") + std::to_string(f));
  }
  std::vector<HotkeyChoice> choices;
  size_t at = 0;
  for (const auto& group : groups) {
    for (uint32_t f = 1; f <= 12; ++f) choices.push_back({names[at++], group.modifiers, kVkF1 + f - 1});
  }
  choices.push_back({"Pause", 0, kVkPause});
  choices.push_back({"Scroll Lock", 0, kVkScroll});
  return choices;
}

}  // namespace

const std::vector<HotkeyChoice>& HotkeyChoices() {
  static const std::vector<HotkeyChoice> choices = MakeChoices();
  return choices;
}

const HotkeyChoice& FindHotkey(std::string_view name) {
  const HotkeyChoice* fallback = nullptr;
  for (const HotkeyChoice& choice : HotkeyChoices()) {
    if (choice.name == name) return choice;
    if (choice.name == kDefaultHotkey) fallback = &choice;
  }
  return *fallback;
}

}  // namespace tarvelo::gui
