/*
 * Turns scenario text into a flat list of timed actions. ParseScenario reads the text once, line
 * by line, expands an outage or stall into a start and an end and a ramp into one value per step,
 * and keeps the latest end for the check on `repeat`. Because ends can land after steps written
 * further down, the list is sorted once the lines are read, and CheckPace then judges the spacing
 * of the sorted list. The work goes into a local Scenario, so a caller whose text is refused keeps
 * the one it had.
 */
#include "tools/controller/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/controller/rule_list.h"

namespace tarvelo::controller {
namespace {

// A ramp of 10s without `every` gives 20 steps, so 21 actions with the starting value.
constexpr uint64_t kDefaultRampStepMs = 500;

// Words separated by blanks; "a b" is one word (a profile path with spaces).
bool Split(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string word;
    // A quote counts only where a word begins: a"b stays one word with its quote in it, while ""
    // gives an empty word. Whatever follows the closing quote starts a new word, even without a
    // blank between.
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      word = std::string(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
    }
    words.push_back(word);
  }
  return true;
}

std::string At(std::string_view source, size_t line) { return std::string(source) + ":" + std::to_string(line) + ": "; }

// Steps that fall due closer together than the controller can apply settings are refused, not
// played as something else: steps at one time apply together (a few, in file order), distinct
// times are at least kMinStepSpacingMs apart, and so is the start of the next cycle from the
// last step of a repeating timeline.
bool CheckPace(const Scenario& scenario, std::string_view source, size_t repeatLine, std::string& error) {
  const std::vector<ScenarioAction>& actions = scenario.actions;
  size_t sameTime = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    // Length of the run of actions sharing one time, so the eleventh fails. Actions count, not
    // lines: the end of an earlier outage falling on this moment takes a place too.
    sameTime = i > 0 && actions[i].atMs == actions[i - 1].atMs ? sameTime + 1 : 1;
    if (sameTime > kMaxStepsAtOneTime) {
      error = At(source, actions[i].line) + "expected at most " + std::to_string(kMaxStepsAtOneTime) +
              " steps at one time (they apply as one change), got more at " + FormatDuration(actions[i].atMs);
      return false;
    }
    // The unsigned subtraction needs the list sorted by time; ParseScenario sorts before it calls.
    if (i > 0 && actions[i].atMs != actions[i - 1].atMs && actions[i].atMs - actions[i - 1].atMs < kMinStepSpacingMs) {
      error = At(source, actions[i].line) + "expected steps at least " + std::to_string(kMinStepSpacingMs) +
              " ms apart (settings are not applied faster), got one at " + FormatDuration(actions[i].atMs) +
              " after one at " + FormatDuration(actions[i - 1].atMs) + " (line " + std::to_string(actions[i - 1].line) +
              ")";
      return false;
    }
  }
  if (scenario.repeatMs.has_value() && !actions.empty()) {
    // From the last action to the first one of the next cycle: first at 0s, last at 29.995s and a
    // period of 30s give 30000 + 0 - 29995 = 5 ms, which is refused. A gap of 0 passes, as the two
    // then fall at one time. The result cannot go below zero, since `repeat` was accepted only
    // with a period no shorter than the latest end.
    const uint64_t gap = *scenario.repeatMs + actions.front().atMs - actions.back().atMs;
    if (gap != 0 && gap < kMinStepSpacingMs) {
      error = At(source, repeatLine) + "expected the next cycle's first step at least " +
              std::to_string(kMinStepSpacingMs) + " ms after the last step (line " + std::to_string(actions.back().line) +
              "), got " + FormatDuration(gap) + " (make the period longer)";
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseScenario(std::string_view text, std::string_view source, const FileReader& read, Scenario& scenario,
                   std::string& error) {
  // A UTF-8 byte order mark would otherwise stick to the first word and spoil its time.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Scenario parsed;
  std::vector<std::string> words;
  size_t repeatLine = 0;
  uint64_t latestEndMs = 0;  // when the last step's effect ends, for the repeat check
  size_t latestEndLine = 0;
  uint64_t lastStartMs = 0;  // the last step's time: a file reads in time order
  size_t lastStepLine = 0;
  size_t lineNumber = 1;
  for (; !text.empty(); ++lineNumber) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The comment is cut before the words are split, so a '#' inside quotes starts one as well.
    line = line.substr(0, line.find('#'));
    const std::string where = std::string(source) + ":" + std::to_string(lineNumber) + ": ";
    auto fail = [&](const std::string& what) {
      error = where + what;
      return false;
    };
    if (!Split(line, words)) return fail("expected a closing '\"', got '" + Excerpt(line) + "'");
    if (words.empty()) continue;
    if (repeatLine != 0) return fail("expected nothing after 'repeat' (it is the last line), got '" + Excerpt(line) + "'");

    if (words[0] == "repeat") {
      uint64_t period = 0;
      if (words.size() != 2 || !ParseDuration(words[1], period) || period == 0) {
        return fail("expected 'repeat PERIOD' with a period such as 30s, got '" + Excerpt(line) + "'");
      }
      // An outage at 25s lasting 10s ends at 35s, so a period of 30s is refused: the next cycle
      // would begin while that end was still due. A period equal to the latest end is accepted.
      if (latestEndMs > period) {
        return fail("expected a period of at least " + FormatDuration(latestEndMs) + " (line " +
                    std::to_string(latestEndLine) + " lasts until then), got '" + Excerpt(words[1]) + "'");
      }
      parsed.repeatMs = period;
      repeatLine = lineNumber;
      continue;
    }

    uint64_t at = 0;
    if (!ParseDuration(words[0], at)) {
      return fail("expected a time such as 0s, 1.5s or 250ms, or 'repeat', got '" + Excerpt(words[0]) + "'");
    }
    if (words.size() < 2) return fail("expected a step after the time: conditions, outage, stall, reset, ramp or stop");
    // A step written before an earlier one is most likely a typing slip (2s for 20s); playing
    // the file in another order than it reads would hide it.
    if (lastStepLine != 0 && at < lastStartMs) {
      return fail("expected steps in time order: a time of at least " + FormatDuration(lastStartMs) + " (line " +
                  std::to_string(lastStepLine) + "), got '" + Excerpt(words[0]) + "'");
    }
    lastStartMs = at;
    lastStepLine = lineNumber;
    const std::string& step = words[1];
    ScenarioAction action;
    action.atMs = at;
    action.line = lineNumber;
    uint64_t endsMs = at;

    if (step == "conditions") {
      // Options start fresh on each line, so nothing carries over from an earlier `conditions`
      // step.
      ControllerOptions options;
      std::string optionError;
      const std::vector<std::string> args(words.begin() + 2, words.end());
      if (!ParseConditionOptions(args, options, optionError)) return fail(optionError);
      if (!ResolveCondition(options, read, action.conditions, optionError)) return fail(optionError);
      action.kind = ScenarioAction::Kind::kConditions;
      action.description = "conditions: " + DescribeSettings(action.conditions.values);
      if (!options.only.empty()) action.description += " (only " + OnlyText(options.only) + ")";
      if (!action.conditions.rules.empty()) {
        action.description += ", rules " + std::to_string(action.conditions.rules.size());
      }
      parsed.actions.push_back(action);
    } else if (step == "outage") {
      uint64_t duration = 0;
      if (words.size() != 3 || !ParseDuration(words[2], duration) || duration == 0) {
        return fail("expected 'outage DURATION' with a duration such as 5s, got '" + Excerpt(line) + "'");
      }
      action.kind = ScenarioAction::Kind::kOutageStart;
      action.description = "outage " + FormatDuration(duration) + ": everything lost";
      parsed.actions.push_back(action);
      // The list took a copy, so the same object is changed into the end: `10s outage 5s` gives a
      // start at 10000 and an end at 15000. Steps written next may fall between the two.
      action.kind = ScenarioAction::Kind::kOutageEnd;
      action.atMs = at + duration;
      action.description = "outage over";
      parsed.actions.push_back(action);
      endsMs = at + duration;
    } else if (step == "stall") {
      uint64_t duration = 0;
      if (words.size() != 3 || !ParseDuration(words[2], duration) || duration == 0) {
        return fail("expected 'stall DURATION' with a duration such as 5s, got '" + Excerpt(line) + "'");
      }
      action.kind = ScenarioAction::Kind::kStallStart;
      action.description = "stall " + FormatDuration(duration) + ": TCP connections stalled";
      parsed.actions.push_back(action);
      action.kind = ScenarioAction::Kind::kStallEnd;
      action.atMs = at + duration;
      action.description = "stall over";
      parsed.actions.push_back(action);
      endsMs = at + duration;
    } else if (step == "reset") {
      if (words.size() != 2) return fail("expected nothing after 'reset', got '" + Excerpt(line) + "'");
      action.kind = ScenarioAction::Kind::kReset;
      action.description = "reset: every TCP connection open now";
      parsed.actions.push_back(action);
    } else if (step == "ramp") {
      uint64_t duration = 0, every = kDefaultRampStepMs;
      // Word 0 is the time and word 1 `ramp`, so `0s ramp latency 20 300 over 10s` has 7 words
      // with `over` at index 5; `every STEP` makes it 9. The size is tested first, which keeps the
      // indexes in range.
      const bool shape = (words.size() == 7 || (words.size() == 9 && words[7] == "every")) && words[5] == "over";
      if (!shape) {
        return fail("expected 'ramp KEY FROM TO over DURATION [every STEP]', got '" + Excerpt(line) + "'");
      }
      const std::string& key = words[2];
      if (!IsRampableKey(key)) {
        return fail("expected a key that takes a number (latency, loss, up, down, jitter, ...), got '" + Excerpt(key) +
                    "'");
      }
      // Scratch values, set only to check both ends against the key's range and to get its error
      // text. The steps lie between the two ends, and SetSettingNumber does no range check of its
      // own.
      SettingValues from, to;
      std::string valueError;
      if (SetSettingValue(from, key, words[3], valueError) != SetResult::kOk ||
          SetSettingValue(to, key, words[4], valueError) != SetResult::kOk) {
        return fail(key + ": " + valueError);
      }
      if (!ParseDuration(words[6], duration) || duration == 0) {
        return fail("expected a ramp duration such as 10s, got '" + Excerpt(words[6]) + "'");
      }
      if (words.size() == 9 && (!ParseDuration(words[8], every) || every == 0)) {
        return fail("expected a step interval such as 500ms, got '" + Excerpt(words[8]) + "'");
      }
      double fromValue = 0, toValue = 0;
      ParseDecimal(words[3], fromValue);
      ParseDecimal(words[4], toValue);
      // Rounded up, so a ramp that `every` does not divide still reaches its end: 10s every 3s
      // gives 12999 / 3000 = 4 steps, at 3, 6, 9 and 10 s.
      const uint64_t steps = (duration + every - 1) / every;
      // Tested before the loop, so that a long ramp with a tiny `every` does not first fill
      // memory. The loop can add one action more than `steps`, for the starting value; the check
      // after the step catches that one.
      if (steps > kMaxScenarioActions || parsed.actions.size() + steps > kMaxScenarioActions) {
        return fail("expected at most " + std::to_string(kMaxScenarioActions) + " steps in a scenario, a ramp of " +
                    std::to_string(steps) + " steps is too many (make 'every' longer)");
      }
      action.kind = ScenarioAction::Kind::kSetValue;
      action.key = key;
      for (uint64_t i = 0; i <= steps; ++i) {
        // 1005 ms every 500 gives points at 0, 500, 1000 and 1005; the one at 1000 is dropped,
        // being 5 ms from the end. With `every` itself below the minimum the points stay, and are
        // left for CheckPace to refuse.
        const uint64_t offset = std::min(i * every, duration);
        // A step just short of the ramp's end would fall due too close to the last one.
        if (i > 0 && offset < duration && duration - offset < kMinStepSpacingMs && every >= kMinStepSpacingMs) continue;
        action.atMs = at + offset;
        // Taken from the offset and not from i, as the last step can be shorter: latency 0 to 300
        // over 10s is 300 * 2500 / 10000 = 75 at 2.5 s.
        action.value = fromValue + (toValue - fromValue) * static_cast<double>(offset) / static_cast<double>(duration);
        SettingValues shown;
        SetSettingNumber(shown, key, action.value);
        action.description = "ramp " + key + " " + std::to_string(i) + "/" + std::to_string(steps) + ": " +
                             DescribeSettings(shown);
        parsed.actions.push_back(action);
      }
      endsMs = at + duration;
    } else if (step == "stop") {
      if (words.size() != 2) return fail("expected nothing after 'stop', got '" + Excerpt(line) + "'");
      action.kind = ScenarioAction::Kind::kStop;
      action.description = "stop";
      parsed.actions.push_back(action);
    } else {
      return fail("expected conditions, outage, stall, reset, ramp or stop, got '" + Excerpt(step) + "'");
    }
    if (parsed.actions.size() > kMaxScenarioActions) {
      return fail("expected at most " + std::to_string(kMaxScenarioActions) + " steps in a scenario");
    }
    if (endsMs >= latestEndMs) {
      latestEndMs = endsMs;
      latestEndLine = lineNumber;
    }
  }
  if (parsed.actions.empty()) {
    // Nothing to play is a wrong file more often than a wish for the command line's conditions.
    const size_t at = repeatLine != 0 ? repeatLine : std::max<size_t>(lineNumber - 1, 1);
    error = At(source, at) + "expected at least one step (conditions, outage, stall, reset, ramp or stop), got none";
    return false;
  }
  if (parsed.repeatMs.has_value()) {
    // The player ends at a stop, so no second cycle would ever begin.
    for (const ScenarioAction& action : parsed.actions) {
      if (action.kind == ScenarioAction::Kind::kStop) {
        error = std::string(source) + ":" + std::to_string(action.line) +
                ": expected no 'stop' in a scenario that repeats (end the run with --duration or tarvelo-ctl stop)";
        return false;
      }
    }
  }
  // Stable, so ties keep file order: with `0s outage 5s` and `5s outage 5s` the first ends before
  // the second starts, and of two `conditions` at one time the later line wins.
  std::stable_sort(parsed.actions.begin(), parsed.actions.end(),
                   [](const ScenarioAction& a, const ScenarioAction& b) { return a.atMs < b.atMs; });
  if (!CheckPace(parsed, source, repeatLine, error)) return false;
  scenario = std::move(parsed);
  return true;
}

}  // namespace tarvelo::controller
