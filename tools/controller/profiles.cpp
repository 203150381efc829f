/*
 * Turns a preset name or the text of a profile file into SettingValues. LoadProfile looks through
 * the built-in table first and calls the reader only when no preset has that name, so a file
 * called "dsl" has to be given as "./dsl". ParseProfileText gathers values and rules in locals and
 * hands them over after the last line, so a failed parse leaves the caller's own as they were.
 */
#include "tools/controller/profiles.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace tarvelo::controller {
namespace {

// Jitter is normal and keeps each socket's order, as on the links these stand for. The way in
// gets its own delay and loss: the same as the way out on a wire or a shared radio channel, a
// little less delay on mobile data, whose downlink is scheduled ahead of the uplink. TCP over
// the same link gets the same delays, jitter and caps; its loss is repaired below, and a link
// is not known for stream faults, so none is set.
SettingValues Values(uint32_t latencyMs, uint32_t kbps, double lossPercent, uint32_t jitterMs, uint32_t inLatencyMs,
                     double inLossPercent) {
  // The gprs row, Values(500, 50, 2, 100, 400, 2), gives 500 ms out, 400 ms in, 100 ms of jitter,
  // 2 percent loss each way and a cap of 50 kbps in each direction.
  SettingValues v;
  v.latencyMs = latencyMs;
  v.jitterMs = jitterMs;
  v.upKbps = kbps;
  v.downKbps = kbps;
  v.lossPercent = lossPercent;
  v.inLatencyMs = inLatencyMs;
  v.inLossPercent = inLossPercent;
  v.tcpLatencyMs = latencyMs;
  v.tcpInLatencyMs = inLatencyMs;
  v.tcpJitterMs = jitterMs;
  v.tcpUpKbps = kbps;
  v.tcpDownKbps = kbps;
  return v;
}

// Changes ASCII letters only and ignores the locale; the bytes of a multi-byte character pass
// through as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A carriage return is dropped at the end only, which is where a file with Windows line ends has
// it. The result is a view into `text` and lives no longer than that does.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string KeyList() {
  std::string list;
  for (std::string_view key : SettingKeys()) {
    if (!list.empty()) list += ", ";
    list += key;
  }
  return list;
}

}  // namespace

const std::vector<Preset>& BuiltInPresets() {
  // Built on the first call and kept until the program ends, so the pointers FindPreset returns
  // stay valid.
  static const std::vector<Preset> presets = {
      {"gprs", "2.5G mobile data", Values(500, 50, 2, 100, 400, 2)},
      {"edge", "2.75G mobile data", Values(300, 250, 1.5, 60, 250, 1.5)},
      {"3g", "3G mobile data", Values(250, 750, 1.5, 40, 200, 1.5)},
      {"dialup", "56k modem", Values(185, 40, 2, 15, 185, 2)},
      {"dsl-poor", "a weak DSL line", Values(70, 2000, 2, 15, 70, 2)},
      {"dsl", "a good DSL line", Values(40, 8000, 0.5, 5, 40, 0.5)},
      {"wifi", "a busy wireless network", Values(40, 30000, 0.2, 15, 40, 0.2)},
      {"very-bad", "a network barely working", Values(500, 1000, 10, 150, 500, 10)},
  };
  return presets;
}

const Preset* FindPreset(std::string_view name) {
  for (const Preset& preset : BuiltInPresets()) {
    if (EqualsIgnoringCase(preset.name, name)) return &preset;
  }
  return nullptr;
}

bool ParseProfileText(std::string_view text, std::string_view source, SettingValues& values,
                      std::string& error, std::vector<std::string>* rules) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark from an editor
  // Starts from the defaults, not from what `values` holds: a key the file leaves out gets its
  // default.
  SettingValues parsed;
  std::vector<std::string> ruleLines;
  std::map<std::string, size_t> keyLines;  // as on the command line, a key is given once
  for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
    // A last line without a newline gives npos: substr then takes all that is left, and the next
    // step empties `text`, which ends the loop.
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The cut at '#' comes before anything else is read, so a rule's text cannot contain one
    // either.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string where = std::string(source) + ":" + std::to_string(lineNumber) + ": ";
    const size_t equals = line.find('=');
    // A line without '=' and a line that starts with '=' both end up with an empty key, and so
    // with the same error.
    const std::string_view key = equals == std::string_view::npos ? std::string_view() : Trim(line.substr(0, equals));
    if (key.empty()) {
      error = where + "expected 'key = value', got '" + Excerpt(line) + "'";
      return false;
    }
    std::string lowerKey;
    for (char c : key) lowerKey += Lower(c);
    if (lowerKey == "rule") {
      if (rules == nullptr) {
        error = where + "a rule is not taken here: give the profile to tarvelo-ctl, or leave its rule lines out";
        return false;
      }
      const std::string_view rule = Trim(line.substr(equals + 1));
      if (rule.empty()) {
        error = where + "rule: expected a rule after '='";
        return false;
      }
      ruleLines.emplace_back(rule);
      continue;
    }
    if (FindSettingInfo(lowerKey) != nullptr) {
      const auto [first, isNew] = keyLines.emplace(lowerKey, lineNumber);
      if (!isNew) {
        error = where + lowerKey + " given twice (first on line " + std::to_string(first->second) + "): give it once";
        return false;
      }
    }
    std::string valueError;
    switch (SetSettingValue(parsed, lowerKey, Trim(line.substr(equals + 1)), valueError)) {
      case SetResult::kOk:
        break;
      case SetResult::kUnknownKey:
        error = where + "unknown key '" + Excerpt(key) + "' (keys: " + KeyList() + ")";
        return false;
      case SetResult::kBadValue:
        error = where + lowerKey + ": " + valueError;
        return false;
    }
  }
  values = parsed;
  if (rules != nullptr) *rules = std::move(ruleLines);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream contents;
  // An empty file sets the fail bit of `contents`, not of `file`, so it counts as read and parses
  // to the defaults.
  contents << file.rdbuf();
  if (file.bad()) return false;
  text = contents.str();
  return true;
}

bool LoadProfile(const std::string& nameOrPath, const FileReader& read, SettingValues& values,
                 std::string& error, std::vector<std::string>* rules) {
  if (const Preset* preset = FindPreset(nameOrPath)) {
    values = preset->values;
    // A vector used for an earlier profile must not carry its rules over to a preset.
    if (rules != nullptr) rules->clear();
    return true;
  }
  std::string text;
  if (!read(nameOrPath, text)) {
    error = "--profile: '" + Excerpt(nameOrPath) +
            "' is neither a built-in profile (see --list-profiles) nor a readable file";
    return false;
  }
  return ParseProfileText(text, nameOrPath, values, error, rules);
}

}  // namespace tarvelo::controller
