/*
 * Converts the saved state to text and back. The settings share the profile-file syntax, so both
 * directions leave them to the controller's functions, while the window, hotkey and rule lines are
 * handled here. ParseSavedState takes its own lines out and passes the rest on as one profile
 * text, so a fault in the settings costs only the settings, not the place, hotkey or rules.
 */
#include "tools/gui/saved_state.h"

#include <vector>

#include "tools/controller/profiles.h"

namespace tarvelo::gui {
namespace {

constexpr std::string_view kPlaceKey = "window";
constexpr std::string_view kRuleKey = "rule";
constexpr std::string_view kHotkeyKey = "hotkey";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The sign is taken off and put back around ParseWhole: "-250" is read as 250, then negated.
bool ParseCoordinate(std::string_view text, int32_t& value) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  if (!controller::ParseWhole(text, kMaxCoordinate, magnitude)) return false;
  value = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
  return true;
}

std::optional<WindowPlace> ParsePlace(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = std::min(text.find(' ', begin), text.size());
    // Skips the empty pieces between repeated spaces.
    if (end > begin) words.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  WindowPlace place;
  // "10 20 810 620 normal" passes as an 800 by 600 window; a missing or extra word refuses the
  // whole line.
  if (words.size() != 5 || !ParseCoordinate(words[0], place.left) || !ParseCoordinate(words[1], place.top) ||
      !ParseCoordinate(words[2], place.right) || !ParseCoordinate(words[3], place.bottom)) {
    return std::nullopt;
  }
  if (words[4] != "normal" && words[4] != "maximized") return std::nullopt;
  place.maximized = words[4] == "maximized";
  if (place.right <= place.left || place.bottom <= place.top) return std::nullopt;
  return place;
}

}  // namespace

std::string FormatSavedState(const SavedState& state) {
  std::string text = "# tarvelo-gui: the last settings and window place\n";
  for (std::string_view key : controller::SettingKeys()) {
    const std::string value = controller::SettingValueText(state.values, key);
    // An unset value has no text and gets no line, so it is still unset after loading.
    if (!value.empty()) text += std::string(key) + " = " + value + "\n";
  }
  if (state.place.has_value()) {
    const WindowPlace& p = *state.place;
    text += std::string(kPlaceKey) + " = " + std::to_string(p.left) + " " + std::to_string(p.top) + " " +
            std::to_string(p.right) + " " + std::to_string(p.bottom) + (p.maximized ? " maximized\n" : " normal\n");
  }
  if (!state.hotkey.empty()) text += std::string(kHotkeyKey) + " = " + state.hotkey + "\n";
  for (const auto& [ticked, rule] : state.rules) {
    // Written out, the part after the break would come back as a line of its own.
    if (rule.find_first_of("\r\n") != std::string::npos) continue;
    text += std::string(kRuleKey) + (ticked ? " = on " : " = off ") + rule + "\n";
  }
  return text;
}

SavedState ParseSavedState(std::string_view text) {
  SavedState state;
  std::string settings;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = std::min(text.find('\n', begin), text.size());
    const std::string_view line = text.substr(begin, end - begin);
    // For a last line without a newline this goes one past the end, which also ends the loop.
    begin = end + 1;
    const size_t equals = line.find('=');
    // A line without '=' gets an empty key, matches none of the keys here and so goes to the
    // profile parser.
    const std::string_view key = equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : Trim(line.substr(equals + 1));
    if (key == kPlaceKey || key == kRuleKey || key == kHotkeyKey) {
      // The last window line counts, even when it is unreadable and so clears an earlier place.
      if (key == kPlaceKey) state.place = ParsePlace(value);
      if (key == kHotkeyKey) state.hotkey = std::string(value);
      if (key == kRuleKey) {
        const size_t space = value.find(' ');
        const std::string_view tick = value.substr(0, space);
        // "on" with nothing after it has no space, since the value is already trimmed, and is
        // dropped.
        if ((tick == "on" || tick == "off") && space != std::string_view::npos) {
          state.rules.emplace_back(tick == "on", std::string(Trim(value.substr(space + 1))));
        }
      }
      settings += "\n";  // line numbers stay those of the file
      continue;
    }
    settings.append(line);
    settings += "\n";
  }
  std::string error;
  // Resets the values as a whole, so that no part of a faulty text is kept.
  if (!controller::ParseProfileText(settings, "saved settings", state.values, error)) state.values = {};
  return state;
}

}  // namespace tarvelo::gui
