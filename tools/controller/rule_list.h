#pragma once
// The rules of a run, a scenario step or a live change: the --rule texts and the lines of the
// --rules files in the order given, then the profile's rule lines, each parsed and numbered
// 1..N in that order (the number is the rule's id in reports).

#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/controller_options.h"
#include "tools/controller/profiles.h"
#include "tools/controller/rule_text.h"
#include "tools/controller/scenario.h"

namespace tarvelo::controller {

struct RuleLine {
  std::string text;
  std::string where;  // "rules.txt:4" for a line of a file; empty for --rule
};

// A rules file: one rule a line; text after '#' and blank lines are skipped.
std::vector<RuleLine> RulesFileLines(std::string_view text, std::string_view source);

// The texts in order: each --rule, each --rules file's lines (read through `read`), then
// `profileRules`. False when a file cannot be read.
bool CollectRuleLines(const ControllerOptions& options, const std::vector<std::string>& profileRules,
                      const FileReader& read, std::vector<RuleLine>& lines, std::string& error);

// Parses them in order. The error names the rule by its number and text, then the word:
// "rule 2 ('voice.exe latenc 40'): word 2 'latenc': unknown key ..."; more than kMaxRules:
// "rule 17: at most 16 rules".
bool ParseRuleLines(const std::vector<RuleLine>& lines, std::vector<RuleText>& rules, std::string& error);

// The options as a condition: the profile with the flags over it, --only and the rules.
bool ResolveCondition(const ControllerOptions& options, const FileReader& read, Condition& condition,
                      std::string& error);

// The rules as the table, `status` and the recordings name them: "1: voice.exe latency 40".
std::vector<std::string> RuleDescriptions(const std::vector<RuleText>& rules);

}  // namespace tarvelo::controller
