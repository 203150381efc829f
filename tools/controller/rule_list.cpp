/*
 * Turns the rule texts of a set of options into parsed, numbered rules, and the whole set into one
 * Condition. ResolveCondition runs the chain: the settings come first because they also yield the
 * profile's rule lines, then the lines are collected, then parsed. The first failure ends it with
 * a message in `error`.
 */
#include "tools/controller/rule_list.h"

#include "emulation/rules_block.h"
#include "tools/controller/excerpt.h"

namespace tarvelo::controller {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<RuleLine> RulesFileLines(std::string_view text, std::string_view source) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<RuleLine> lines;
  // Blank and comment-only lines still count, so a rule on the fourth line of rules.txt is
  // reported as rules.txt:4 even when it is the first rule there.
  for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end).substr(0, text.substr(0, end).find('#')));
    // The last line may lack a newline: npos + 1 would wrap to 0, remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty()) lines.push_back({std::string(line), std::string(source) + ":" + std::to_string(lineNumber)});
  }
  return lines;
}

bool CollectRuleLines(const ControllerOptions& options, const std::vector<std::string>& profileRules,
                      const FileReader& read, std::vector<RuleLine>& lines, std::string& error) {
  lines.clear();
  for (const RuleSource& source : options.rules) {
    if (!source.isFile) {
      lines.push_back({source.value, ""});
      continue;
    }
    std::string text;
    if (!read(source.value, text)) {
      error = "--rules: cannot read '" + Excerpt(source.value) + "'";
      return false;
    }
    for (RuleLine& line : RulesFileLines(text, source.value)) lines.push_back(std::move(line));
  }
  for (const std::string& text : profileRules) lines.push_back({text, ""});
  return true;
}

bool ParseRuleLines(const std::vector<RuleLine>& lines, std::vector<RuleText>& rules, std::string& error) {
  std::vector<RuleText> parsed;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string number = "rule " + std::to_string(i + 1);
    // Tested before the line is parsed, so one line too many is reported by its number whatever it
    // says; with exactly kMaxRules lines this branch is not reached.
    if (i == kMaxRules) {
      error = number + ": at most " + std::to_string(kMaxRules) + " rules";
      return false;
    }
    RuleText rule;
    std::string why;
    if (!ParseRuleText(lines[i].text, rule, why)) {
      error = number + " ('" + Excerpt(lines[i].text) + "'" + (lines[i].where.empty() ? "" : ", " + lines[i].where) +
              "): " + why;
      return false;
    }
    parsed.push_back(std::move(rule));
  }
  // Replaced only once every line has parsed; on failure the caller keeps its old list.
  rules = std::move(parsed);
  return true;
}

bool ResolveCondition(const ControllerOptions& options, const FileReader& read, Condition& condition,
                      std::string& error) {
  // Filled as a local, so that `condition` is unchanged when any of the steps fails.
  Condition resolved;
  std::vector<std::string> profileRules;
  if (!ResolveSettings(options, read, resolved.values, error, &profileRules)) return false;
  std::vector<RuleLine> lines;
  if (!CollectRuleLines(options, profileRules, read, lines, error)) return false;
  if (!ParseRuleLines(lines, resolved.rules, error)) return false;
  resolved.only = options.only;
  condition = std::move(resolved);
  return true;
}

std::vector<std::string> RuleDescriptions(const std::vector<RuleText>& rules) {
  std::vector<std::string> described;
  for (size_t i = 0; i < rules.size(); ++i) described.push_back(std::to_string(i + 1) + ": " + rules[i].text);
  return described;
}

}  // namespace tarvelo::controller
