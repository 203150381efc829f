/*
 * Sorts the listed pipe names into this session's own, a single other one of the user's, or
 * several to choose from. A match with the own name ends the search at once, whatever was gathered
 * before it.
 */
#include "tools/controller/pipe_choice.h"

namespace tarvelo::controller {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

}  // namespace

PipeChoice ChooseControlPipe(std::string_view own, std::string_view userPrefix, const std::vector<std::string>& listed) {
  PipeChoice choice;
  choice.name = std::string(own);
  std::vector<std::string> mine;
  for (const std::string& name : listed) {
    // An empty prefix would match every pipe listed, so it selects none and the answer stays kOwn.
    if (userPrefix.empty() || !StartsWithIgnoringCase(name, userPrefix)) continue;
    if (EqualsIgnoringCase(name, own)) return choice;
    bool seen = false;
    // Two instances of one pipe count once, so they give kOther and not kSeveral.
    for (const std::string& known : mine) seen = seen || EqualsIgnoringCase(known, name);
    if (!seen) mine.push_back(name);
  }
  if (mine.size() == 1) {
    choice.kind = PipeChoice::Kind::kOther;
    choice.name = mine.front();
  } else if (mine.size() > 1) {
    choice.kind = PipeChoice::Kind::kSeveral;
    choice.others = std::move(mine);
  }
  return choice;
}

}  // namespace tarvelo::controller
