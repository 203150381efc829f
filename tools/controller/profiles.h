#pragma once
// Named sets of conditions: the built-in presets and profile files of `key = value` lines.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/excerpt.h"
#include "tools/controller/setting_values.h"

namespace tarvelo::controller {

struct Preset {
  std::string_view name;
  std::string_view description;
  SettingValues values;
};

const std::vector<Preset>& BuiltInPresets();

// Case-insensitive; null when there is no such preset.
const Preset* FindPreset(std::string_view name);

// A profile file: one `key = value` per line with the keys of SettingKeys(); blank lines and
// text after '#' are ignored; a key is given once. False on the first bad line (a key given
// again included), with `error` = "<source>:<line>: <what is wrong>". `rule = TEXT` lines
// (several, in order) go to `rules` as written; without it they are refused, so that no
// rule is dropped unseen.
bool ParseProfileText(std::string_view text, std::string_view source, SettingValues& values,
                      std::string& error, std::vector<std::string>* rules = nullptr);

// Reads a whole file; false when it cannot be read.
using FileReader = std::function<bool(const std::string& path, std::string& text)>;
bool ReadWholeFile(const std::string& path, std::string& text);

// `--profile NAME|FILE`: a built-in preset by that name, else the file of that path.
// A built-in preset has no rules.
bool LoadProfile(const std::string& nameOrPath, const FileReader& read, SettingValues& values,
                 std::string& error, std::vector<std::string>* rules = nullptr);

}  // namespace tarvelo::controller
