#pragma once
// The window's rules: lines in the --rule syntax, each with a tick. The ticked ones, in list
// order, are the rules the window applies; a text is taken only when it parses.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/rule_text.h"

namespace tarvelo::gui {

struct RuleRow {
  bool ticked = true;
  controller::RuleText rule;  // rule.text is the line shown
};

class RuleList {
 public:
  // Appended, ticked unless as many as a process can take are ticked already (then it comes
  // in unticked and `note` says why). False with the parse error when the text is refused.
  bool Add(std::string_view text, std::string& error, std::string& note);
  // The text of rule `index` replaced; its tick stays. A bad text changes nothing.
  bool Edit(size_t index, std::string_view text, std::string& error);
  bool Remove(size_t index);
  // Swaps with the one above (below); false at the end of the list.
  bool MoveUp(size_t index);
  bool MoveDown(size_t index);
  // A tick beyond the most a process can take is refused: "rule N: at most 16 rules".
  bool SetTicked(size_t index, bool ticked, std::string& error);

  const std::vector<RuleRow>& Rows() const { return rows_; }
  // The ticked rules in list order.
  std::vector<controller::RuleText> Ticked() const;
  // From saved lines: texts that no longer parse are left out, ticks beyond the most unticked.
  void Restore(const std::vector<std::pair<bool, std::string>>& saved);
  std::vector<std::pair<bool, std::string>> Saved() const;

 private:
  size_t TickedCount() const;
  std::vector<RuleRow> rows_;
};

}  // namespace tarvelo::gui
