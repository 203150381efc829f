/*
 * Keeps the window's rules in order and guards two rules: a row's text has parsed, and at most
 * kMaxRules rows are ticked. Add, Edit and Restore all take their text through ParseLine, while
 * Add, SetTicked and Restore check the limit through TickedCount. Saved and Restore are the two
 * halves of the round trip through the saved state.
 */
#include "tools/gui/rule_list.h"

#include <utility>

#include "emulation/rules_block.h"

namespace tarvelo::gui {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A rule is one line: the saved state keeps one a line.
bool ParseLine(std::string_view text, controller::RuleText& rule, std::string& error) {
  // Tested before trimming, so even a line break at the very end is refused.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    error = "a rule is one line";
    return false;
  }
  return controller::ParseRuleText(Trim(text), rule, error);
}

}  // namespace

size_t RuleList::TickedCount() const {
  size_t count = 0;
  for (const RuleRow& row : rows_) count += row.ticked ? 1 : 0;
  return count;
}

bool RuleList::Add(std::string_view text, std::string& error, std::string& note) {
  RuleRow row;
  if (!ParseLine(text, row.rule, error)) return false;
  // Counted before the row is appended, so the new row is not in the count: with kMaxRules - 1
  // ticked it still gets its tick.
  row.ticked = TickedCount() < kMaxRules;
  if (!row.ticked) note = "added unticked: at most " + std::to_string(kMaxRules) + " rules can be ticked";
  rows_.push_back(std::move(row));
  return true;
}

bool RuleList::Edit(size_t index, std::string_view text, std::string& error) {
  if (index >= rows_.size()) {
    error = "choose a rule to edit";
    return false;
  }
  // Parsed into a local first, so a failed parse leaves the row as it was.
  controller::RuleText rule;
  if (!ParseLine(text, rule, error)) return false;
  rows_[index].rule = std::move(rule);
  return true;
}

bool RuleList::Remove(size_t index) {
  if (index >= rows_.size()) return false;
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

// Order matters beyond display: Ticked hands the rules out in row order.
bool RuleList::MoveUp(size_t index) {
  if (index == 0 || index >= rows_.size()) return false;
  std::swap(rows_[index - 1], rows_[index]);
  return true;
}

bool RuleList::MoveDown(size_t index) {
  if (index + 1 >= rows_.size()) return false;
  std::swap(rows_[index], rows_[index + 1]);
  return true;
}

bool RuleList::SetTicked(size_t index, bool ticked, std::string& error) {
  if (index >= rows_.size()) return false;
  // Setting the tick of a row that already has one passes even at the limit, as the count does not
  // grow.
  if (ticked && !rows_[index].ticked && TickedCount() >= kMaxRules) {
    // Named by the id it would have among the ticked ones, as the controller names the 17th.
    error = "rule " + std::to_string(kMaxRules + 1) + ": at most " + std::to_string(kMaxRules) + " rules";
    return false;
  }
  rows_[index].ticked = ticked;
  return true;
}

std::vector<controller::RuleText> RuleList::Ticked() const {
  std::vector<controller::RuleText> rules;
  for (const RuleRow& row : rows_) {
    if (row.ticked) rules.push_back(row.rule);
  }
  return rules;
}

void RuleList::Restore(const std::vector<std::pair<bool, std::string>>& saved) {
  rows_.clear();
  for (const auto& [ticked, text] : saved) {
    RuleRow row;
    std::string error;
    if (!ParseLine(text, row.rule, error)) continue;
    // Earlier rows get the ticks first: of kMaxRules + 2 saved as ticked, the last two are kept
    // but unticked. A text that fails to parse uses up no tick.
    row.ticked = ticked && TickedCount() < kMaxRules;
    rows_.push_back(std::move(row));
  }
}

std::vector<std::pair<bool, std::string>> RuleList::Saved() const {
  std::vector<std::pair<bool, std::string>> saved;
  for (const RuleRow& row : rows_) saved.emplace_back(row.ticked, row.rule.text);
  return saved;
}

}  // namespace tarvelo::gui
