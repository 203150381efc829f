/*
 * Turns provider messages, client requests and the passing of time into settings for the provider
 * table and into report lines, notices and recorder entries. After construction, each change of
 * conditions, from a scenario step or a `set` request, goes through Apply, which keeps inForce_,
 * the table and the outputs in step. A `set` request is rewritten as command-line arguments, so
 * one parser judges both. A report line may wait in linesDue_ for the extended report of its tick;
 * OnMessage, Tick and FlushLines release it. DescribeAnswer and SetRequest are the client's half
 * of the same exchange.
 */
#include "tools/controller/controller_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/controller/profiles.h"
#include "tools/controller/rule_list.h"
#include "tools/controller/status_figures.h"

namespace tarvelo::controller {
namespace {

using nlohmann::json;

// One line of JSON, as the pipe carries one object per line. Process names and request texts can
// hold bytes that are not valid UTF-8; the replace handler substitutes them, where the default
// handler would throw.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string Error(const std::string& message) { return Dump(json{{"ok", false}, {"error", message}}); }

// One decimal is enough for notices: 1500 becomes "1.5 s". Even the largest uint64_t takes 17
// digits before the point, so 32 bytes hold it.
std::string Seconds(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// A number exactly as a person would write it, without an exponent ("100.0000001",
// "0.0000001", "100"), so that the command line's checks see the value sent and not a rounded
// one. Numbers too large or too small to write that way keep their exponent, which the checks
// refuse.
std::string PlainNumber(double number) {
  const std::string shortest = json(number).dump();  // the shortest text that reads back the same
  const size_t e = shortest.find_first_of("eE");
  std::string digits = shortest.substr(0, e);
  // atoi reads the sign as well, so "1e-07" gives digits "1" and exponent -7, and "1e+20" gives
  // 20.
  int exponent = e == std::string::npos ? 0 : std::atoi(shortest.c_str() + e + 1);
  // Beyond this bound the text is returned with its exponent, which also keeps the zero padding
  // below short.
  if (exponent > 30 || exponent < -30) return shortest;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.erase(0, 1);
  size_t point = digits.find('.');
  if (point == std::string::npos) point = digits.size();
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  long long at = static_cast<long long>(point) + exponent;  // where the point goes in `digits`
  // The value is now whole digits plus a point position. For "1e-07" the digits are "1" and `at`
  // is 1 - 7 = -6, so seven zeros go in front: "00000001" with the point after the first digit,
  // which reads "0.0000001".
  if (at <= 0) {
    digits.insert(0, static_cast<size_t>(-at) + 1, '0');
    at = 1;
  }
  // The opposite case: "1e+20" has `at` = 21 but one digit, so 20 zeros are appended. Without them
  // the substr calls below would drop the missing places and the number would shrink to 1.
  if (static_cast<size_t>(at) > digits.size()) digits.append(static_cast<size_t>(at) - digits.size(), '0');
  std::string out = digits.substr(0, static_cast<size_t>(at));
  std::string fraction = digits.substr(static_cast<size_t>(at));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  while (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  if (!fraction.empty()) out += "." + fraction;
  // A negative zero loses its sign, so -0.0 is spelled "0" while -0.5 stays "-0.5".
  return negative && out != "0" ? "-" + out : out;
}

// A request's value as the command line would spell it, or nothing for a value of a type
// that has no spelling there.
std::optional<std::string> Spelled(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned is tested first because the library's integer test is true for unsigned values too,
  // and a value above the int64_t range would then come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The library writes infinity and NaN as null, which PlainNumber could not take apart as
    // digits.
    if (!std::isfinite(number)) return std::nullopt;
    return PlainNumber(number);
  }
  if (value.is_boolean()) return std::string(value.get<bool>() ? "yes" : "no");
  return std::nullopt;
}

bool IsSettingKey(std::string_view key) {
  for (std::string_view known : SettingKeys()) {
    if (known == key) return true;
  }
  return false;
}

// The settings for programs to read: text made of digits and points alone becomes a JSON number,
// so "12.5" is sent as 12.5, and text with any other character, such as a sign or a word, stays a
// string.
json ValuesObject(const SettingValues& values) {
  json object = json::object();
  for (const auto& [key, text] : SettingTexts(values)) {
    const bool numeric = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    object[std::string(key)] = numeric ? json::parse(text) : json(text);
  }
  return object;
}

// Ids become numbers and names become strings. SetArguments reads the same form back, so
// SetRequest can use this for a request and Status for an answer.
json OnlyArray(const std::vector<OnlyFilter>& only) {
  json array = json::array();
  for (const OnlyFilter& filter : only) {
    if (filter.isProcessId) {
      array.push_back(filter.processId);
    } else {
      array.push_back(filter.name);
    }
  }
  return array;
}

// The rules in force as `status` names them: [{"rule":1,"text":"voice.exe latency 40"}].
json RulesArray(const std::vector<RuleText>& rules) {
  json array = json::array();
  for (size_t i = 0; i < rules.size(); ++i) array.push_back(json{{"rule", i + 1}, {"text", rules[i].text}});
  return array;
}

// A `set` request as command-line arguments, so that it is checked with the same ranges and
// messages as a run's options; false with the error answer's message.
bool SetArguments(const json& request, std::vector<std::string>& args, std::string& error) {
  // An unknown field refuses the whole request, so a misspelt one is reported instead of being
  // silently left out. "request" is let through because it sits in the same object.
  for (const auto& [name, value] : request.items()) {
    if (name != "request" && name != "settings" && name != "profile" && name != "only" && name != "rules") {
      error = "unknown field '" + Excerpt(name) + "' in a set request (fields: settings, profile, only, rules)";
      return false;
    }
  }
  if (request.contains("settings")) {
    const json& settings = request["settings"];
    if (!settings.is_object()) {
      error = "\"settings\" must be an object of option names and values, such as {\"latency\":100}";
      return false;
    }
    for (const auto& [key, value] : settings.items()) {
      // Without this check these two would become valid --only or --profile arguments below and
      // slip past the checks that their own fields get.
      if ((key == "only" || key == "profile") && !IsSettingKey(key)) {
        error = "\"" + key + "\" is a field of the request, beside \"settings\", not a setting";
        return false;
      }
      const std::optional<std::string> text = Spelled(value);
      if (!text.has_value()) {
        error = "--" + Excerpt(key) + ": expected a number or a string";
        return false;
      }
      // A switch is given on the command line by its presence, without a value. The value is
      // therefore tried on a throwaway SettingValues, which catches a bad one, and the bare option
      // is added only when it comes out as on. For false nothing is added, which leaves the switch
      // unset.
      if (IsSwitchKey(key)) {
        SettingValues probe;
        std::string valueError;
        if (SetSettingValue(probe, key, *text, valueError) != SetResult::kOk) {
          error = "--" + key + ": " + valueError;
          return false;
        }
        if (probe.allowReorder.value_or(0) != 0) args.push_back("--" + key);
        continue;
      }
      // The key is not checked here: ParseConditionOptions refuses one that is not a condition
      // option. {"latency":100} becomes "--latency=100".
      args.push_back("--" + key + "=" + *text);
    }
  }
  if (request.contains("profile")) {
    // The controller opens no file for a pipe client: the client reads its profile file and
    // sends the settings in it (as `tarvelo-ctl set --profile FILE` does), so a path naming a
    // pipe or a slow share cannot hold the controller.
    const json& profile = request["profile"];
    // The type is tested first because get<std::string>() throws on any other type.
    if (!profile.is_string() || FindPreset(profile.get<std::string>()) == nullptr) {
      error = "\"profile\": expected the name of a built-in profile (see --list-profiles), got " +
              (profile.is_string() ? "'" + Excerpt(profile.get<std::string>()) + "'" : std::string("a ") + profile.type_name()) +
              "; the controller opens no file for a request: send a profile file's settings in \"settings\"";
      return false;
    }
    args.push_back("--profile=" + profile.get<std::string>());
  }
  if (request.contains("only")) {
    const json& only = request["only"];
    if (!only.is_array()) {
      error = "\"only\" must be an array of process names and ids";
      return false;
    }
    for (const json& item : only) {
      // A number is a process id: whole and within a process id's range, never taken for a name.
      if (item.is_number() && (!item.is_number_unsigned() || item.get<uint64_t>() > UINT32_MAX)) {
        error = "--only: a process id is a whole number from 0 to 4294967295, got " + Excerpt(Dump(item));
        return false;
      }
      // Spelled would turn true into "yes", which would then pass for a process name, so only
      // strings and numbers reach it. A string of digits such as "4242" still ends up as a process
      // id, as on the command line.
      const std::optional<std::string> text = item.is_string() || item.is_number() ? Spelled(item) : std::nullopt;
      if (!text.has_value() || text->empty()) {
        error = "--only: expected a process name or id";
        return false;
      }
      args.push_back("--only=" + *text);
    }
  }
  if (request.contains("rules")) {
    // The texts of the rules, in order; an empty array clears those in force. Files are the
    // client's to read, as profiles are.
    const json& rules = request["rules"];
    if (!rules.is_array()) {
      error = "\"rules\" must be an array of rule texts, such as [\"voice.exe latency 40\"]";
      return false;
    }
    // An empty array and an absent field differ: the first clears the rules, while the second adds
    // no argument, and HandleRequest then keeps those in force.
    if (rules.empty()) args.push_back("--no-rules");
    for (const json& rule : rules) {
      if (!rule.is_string() || rule.get<std::string>().empty()) {
        error = "\"rules\": expected rule texts, got " + Excerpt(Dump(rule));
        return false;
      }
      args.push_back("--rule=" + rule.get<std::string>());
    }
  }
  return true;
}

}  // namespace

// The table and inForce_ are built from config_, not from the moved-from parameter, so config_
// must stay declared before them in the class. With a scenario the session still starts on the
// initial condition; steps take effect from the first Tick that finds them due.
ControllerSession::ControllerSession(SessionConfig config, uint64_t startMs, Recorder* recorder)
    : config_(std::move(config)),
      startMs_(startMs),
      recorder_(recorder),
      table_(config_.initial.only, ToEmulationSettings(config_.initial.values),
             ToSettingsExtension(config_.initial.values), config_.imageNameOf),
      inForce_(config_.initial) {
  table_.SetReportedNameConverter(config_.outputName);
  table_.SetRules(config_.initial.rules);
  table_.SetLogSnapBytes(config_.logSnapBytes);
  if (config_.scenario.has_value()) player_.emplace(*config_.scenario, config_.initial);
  if (recorder_ != nullptr) recorder_->Settings(0, "start", "", inForce_);
  if (config_.json) output_.push_back(JsonSettingsEvent(0, "start", "", inForce_));
}

// Makes a condition the one in force and tells the table, the recorder and the JSON output about
// it. With a scenario, callers pass the player's InForce() and not its base, or the current step
// would be lost. `nowMs` must not lie before startMs_, since the difference is unsigned.
void ControllerSession::Apply(const Condition& condition, std::string_view cause, std::string_view step,
                              uint64_t nowMs) {
  inForce_ = condition;
  table_.Reconfigure(condition.only, ToEmulationSettings(condition.values), ToSettingsExtension(condition.values));
  table_.SetRules(condition.rules);
  const uint64_t elapsed = nowMs - startMs_;
  if (recorder_ != nullptr) recorder_->Settings(elapsed, cause, step, condition);
  if (config_.json) output_.push_back(JsonSettingsEvent(elapsed, cause, step, condition));
}

// For a provider that sends extended reports, the first tick's line is written at once, because
// its entry does not show one yet, and the extended report that follows finds nothing waiting.
// From the second tick the report only marks the line as due and the extended report writes it, so
// the line carries both.
void ControllerSession::OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                  uint64_t nowMs) {
  const bool report = dwData == kStatisticsReportTag && size == sizeof(StatisticsReport) && data != nullptr;
  if (report) {
    // A new tick's report while the last one's line still waits for its extended report,
    // which never came: that line goes out first, with what the entry holds.
    uint32_t processId = 0;
    // The process id must remain the first member of StatisticsReport for this to read it. Tag,
    // exact size and pointer were checked above, and memcpy makes no demand on the alignment of
    // `data`.
    std::memcpy(&processId, data, sizeof processId);
    FlushLine(processId);
  }
  // The table gets the message only after the flush, so the held line is written from the entry as
  // it stood before this report. A null result means there is no entry to write about.
  const ProviderEntry* entry = table_.OnMessage(dwData, data, size, window, nowMs);
  if (entry == nullptr) return;
  if (!report) {
    // An extended report completes its tick's line; one with no line waiting (the first from
    // this provider, whose tick's line went out without counts) waits for the next tick.
    FlushLine(entry->processId);
  } else if (entry->hasExtendedReport) {
    linesDue_.insert(entry->processId);  // its counts follow in the extended report
  } else {
    WriteLine(*entry);
  }
}

// The time is that of the entry's last report, not of the writing, so a line that waited is still
// dated to its tick.
void ControllerSession::WriteLine(const ProviderEntry& entry) {
  const uint64_t elapsed = Elapsed(entry.lastReportMs);
  const char* state = table_.StateOf(entry);
  const std::vector<uint32_t> ruleIds = table_.RuleIdsFor(entry);
  if (config_.json) output_.push_back(FormatJsonReport(entry, entry.shownName, elapsed, state, ruleIds));
  if (recorder_ != nullptr) recorder_->Report(entry, entry.shownName, elapsed, SettingsFor(entry), state, ruleIds);
}

// Does nothing when no line is waiting, so it can be called for any process. The id is erased
// before the lookup, so a process that has left the table is forgotten too, and the loop in
// FlushLines ends.
void ControllerSession::FlushLine(uint32_t processId) {
  if (linesDue_.erase(processId) == 0) return;
  const auto it = table_.Entries().find(processId);
  if (it != table_.Entries().end()) WriteLine(it->second);
}

void ControllerSession::FlushLines() {
  while (!linesDue_.empty()) FlushLine(*linesDue_.begin());
}

// A time before the start counts as 0 instead of wrapping: with a start of 1000, 900 gives 0 and
// 2500 gives 1500.
uint64_t ControllerSession::Elapsed(uint64_t atMs) const { return atMs > startMs_ ? atMs - startMs_ : 0; }

void ControllerSession::Tick(uint64_t nowMs) {
  if (player_.has_value()) {
    // One tick may find several steps due. Each gets its own notice, but Apply runs once with the
    // player's resulting condition, and the recorder sees their descriptions joined by "; ".
    const std::vector<ScenarioEvent> events = player_->Advance(nowMs - startMs_);
    for (const ScenarioEvent& event : events) {
      notices_.push_back("scenario at " + Seconds(event.atMs) + ": " + event.description);
      lastStep_ = event.description;
    }
    if (!events.empty()) {
      // Catches up with the player's running count: if it went from 1 to 3 since the last tick,
      // the streams are reset twice. This comes before Apply, so the resets reach the table ahead
      // of the new conditions.
      for (; resetsApplied_ != player_->Resets(); ++resetsApplied_) table_.ResetStreams();
      std::string steps;
      for (const ScenarioEvent& event : events) steps += (steps.empty() ? "" : "; ") + event.description;
      Apply(player_->InForce(), "scenario", steps, nowMs);
    }
  }
  // A line whose extended report is this late is not waiting for one: the provider sends the
  // two back to back.
  std::vector<uint32_t> late;
  // The ids are gathered first because FlushLine erases from linesDue_, which would invalidate
  // this loop's iterator. An id without an entry counts as late, so that it does not stay in the
  // set.
  for (uint32_t processId : linesDue_) {
    const auto it = table_.Entries().find(processId);
    if (it == table_.Entries().end() || nowMs >= it->second.lastReportMs + kExtendedReportWaitMs) late.push_back(processId);
  }
  for (uint32_t processId : late) FlushLine(processId);
  // Late lines were flushed above, so such a line stands before the line saying that its process
  // is gone.
  for (const ProviderEntry& gone : table_.MarkGone(nowMs)) {
    const uint64_t elapsed = Elapsed(nowMs), lastReport = Elapsed(gone.lastReportMs);
    if (config_.json) output_.push_back(FormatJsonGone(gone, gone.shownName, elapsed, lastReport));
    if (recorder_ != nullptr) recorder_->Gone(gone, gone.shownName, elapsed, lastReport);
  }
  // Comes last because the steps above still look up entries in the table.
  table_.DropSilent(nowMs);
}

// The player counts from the start of the run; adding startMs_ puts the time on the same clock as
// `nowMs`. Nothing is returned without a scenario or when the player has no further step due.
std::optional<uint64_t> ControllerSession::NextScenarioDueMs() const {
  if (!player_.has_value()) return std::nullopt;
  const std::optional<uint64_t> due = player_->NextDueMs();
  if (!due.has_value()) return std::nullopt;
  return startMs_ + *due;
}

std::string ControllerSession::SettingsFor(const ProviderEntry& entry) const {
  return entry.emulated ? DescribeSettings(inForce_.values) : "none (not under --only)";
}

// Answers one request line with one JSON line. Every refusal of a `set` returns before the player,
// the table or inForce_ is touched, so a refused request changes nothing.
std::string ControllerSession::HandleRequest(std::string_view line, uint64_t nowMs) {
  const json request = json::parse(line.begin(), line.end(), nullptr, false);
  if (request.is_discarded()) return Error("the request is not JSON: expected one JSON object per line");
  // The order matters: reading a missing key of a const object is undefined in the library, so
  // contains() must come before the lookup.
  if (!request.is_object() || !request.contains("request") || !request["request"].is_string()) {
    return Error("expected an object with \"request\": \"set\", \"status\" or \"stop\"");
  }
  const std::string kind = request["request"].get<std::string>();
  if (kind == "status" || kind == "stop") {
    if (request.size() != 1) return Error("a " + kind + " request takes no other field");
    if (kind == "status") return Status(nowMs);
    // The stop is only noted here, so the client still gets its answer.
    stopRequested_ = true;
    notices_.push_back("stop requested through the control pipe");
    return Dump(json{{"ok", true}, {"stopping", true}});
  }
  if (kind != "set") return Error("unknown request '" + Excerpt(kind) + "' (requests: set, status, stop)");

  std::vector<std::string> args;
  std::string error;
  if (!SetArguments(request, args, error)) return Error(error);
  ControllerOptions options;
  if (!ParseConditionOptions(args, options, error)) return Error(error);
  // Built from the request alone, with no view of inForce_: values and --only filters that the
  // request leaves out are not carried over. Rules are the exception, handled below.
  Condition condition;
  if (!ResolveCondition(options, config_.readFile, condition, error)) return Error(error);
  // A change that names no rule keeps those in force; --no-rules clears them.
  if (options.rules.empty() && !options.noRules && condition.rules.empty()) {
    // With a scenario the rules come from its base, which this request is about to replace.
    // inForce_ may hold the rules of the current step, and copying those would make them part of
    // the base.
    condition.rules = player_.has_value() ? player_->Base().rules : inForce_.rules;
  }

  std::string description = DescribeSettings(condition.values);
  if (!condition.only.empty()) description += " (only " + OnlyText(condition.only) + ")";
  if (!condition.rules.empty()) description += ", rules " + std::to_string(condition.rules.size());
  notices_.push_back("set at " + Seconds(nowMs - startMs_) + ": " + description);
  if (player_.has_value()) {
    // The scenario goes on over the new base, so what applies now is asked of the player
    // afterwards and may differ from what was requested. The notice describes the request, while
    // the answer's "settings" describe what is in force.
    player_->ReplaceBase(condition);
    Apply(player_->InForce(), "set", description, nowMs);
  } else {
    Apply(condition, "set", description, nowMs);
  }
  json answer{{"ok", true}, {"settings", DescribeSettings(inForce_.values)}};
  // The rules are told whenever some are in force or the request changed them, so that a
  // change of conditions that kept them says so.
  if (!inForce_.rules.empty() || !options.rules.empty() || options.noRules) {
    answer["rules"] = RuleDescriptions(inForce_.rules);
  }
  const std::vector<std::string> warnings = SettingWarnings(condition.values);
  if (!warnings.empty()) answer["warnings"] = warnings;
  return Dump(answer);
}

std::string ControllerSession::Status(uint64_t nowMs) const {
  json processes = json::array();
  for (const auto& [processId, entry] : table_.Entries()) {
    json process{{"pid", processId},
                 {"name", entry.shownName},
                 {"imageName", entry.imageName},
                 {"reportedName", config_.outputName(entry.name)},
                 {"state", table_.StateOf(entry)},
                 {"settings", SettingsFor(entry)},
                 {"rules", table_.RuleIdsFor(entry)}};
    AddStatusFigures(entry, process);
    processes.push_back(process);
  }
  json status{{"ok", true},
              {"runningMs", nowMs - startMs_},
              {"settings", DescribeSettings(inForce_.values)},
              {"values", ValuesObject(inForce_.values)},
              {"only", OnlyArray(inForce_.only)},
              {"rules", RulesArray(inForce_.rules)},
              {"outage", player_.has_value() && player_->InOutage()},
              {"tcpStalled", inForce_.values.tcpStalled},
              {"tcpResets", resetsApplied_},
              {"processes", processes}};
  // Present only when a scenario is played; the text is empty until its first step has run.
  if (player_.has_value()) status["scenario"] = lastStep_;
  return Dump(status);
}

// The exchange leaves the member empty, so each line is handed out once. Lines gather here only in
// JSON mode.
std::vector<std::string> ControllerSession::TakeOutput() { return std::exchange(output_, {}); }
std::vector<std::string> ControllerSession::TakeNotices() { return std::exchange(notices_, {}); }

TableHeader ControllerSession::Header(uint64_t nowMs) const {
  TableHeader header;
  header.settings = DescribeSettings(inForce_.values);
  header.only = OnlyText(inForce_.only);
  header.runningMs = nowMs - startMs_;
  header.scenario = lastStep_;
  header.rules = RuleDescriptions(inForce_.rules);
  return header;
}

// Processes that have departed come first, then those still in the table. Rule lines follow for
// the rules in force at this moment, numbered from 1 by position, the same numbering as in
// `status`.
std::vector<std::string> ControllerSession::Summary() const {
  std::vector<std::string> lines;
  for (const ProviderEntry& entry : table_.Departed()) lines.push_back(FormatSummary(entry, entry.shownName));
  for (const auto& [processId, entry] : table_.Entries()) lines.push_back(FormatSummary(entry, entry.shownName));
  // Each rule's totals over every process that counted it: the last counts each sent.
  for (size_t i = 0; i < inForce_.rules.size(); ++i) {
    const uint32_t id = static_cast<uint32_t>(i + 1);
    RuleTotals sum;
    // Tells a rule that matched nothing from one that nobody counted: totals of zero from two
    // processes still read "in 2 processes", while no process at all reads "no counts".
    size_t counted = 0;
    auto add = [&](const ProviderEntry& entry) {
      RuleTotals one;
      if (RuleTotalsOf(entry, id, one)) {
        sum.Add(one);
        ++counted;
      }
    };
    for (const ProviderEntry& entry : table_.Departed()) add(entry);
    for (const auto& [processId, entry] : table_.Entries()) add(entry);
    lines.push_back("rule " + std::to_string(id) + " (" + inForce_.rules[i].text + "): " +
                    (counted == 0 ? std::string("no counts (no provider that counts rules got it)")
                                  : DescribeRuleTotals(sum) + " in " + std::to_string(counted) +
                                        (counted == 1 ? " process" : " processes")));
  }
  return lines;
}

// Turns the controller's JSON answer into lines for a person. Text that is not an object with a
// boolean "ok" leads to a single line quoting it, so an unexpected answer does not throw.
AnswerText DescribeAnswer(std::string_view text) {
  AnswerText described;
  const json answer = json::parse(text.begin(), text.end(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean()) {
    described.lines.push_back("the controller's answer is not understood: " + Excerpt(text));
    return described;
  }
  described.ok = answer["ok"].get<bool>();
  // A missing field or one of another type reads as empty text, where get<std::string>() would
  // throw.
  auto text_of = [&](const char* name) {
    return answer.contains(name) && answer[name].is_string() ? answer[name].get<std::string>() : std::string();
  };
  if (!described.ok) {
    described.lines.push_back("the controller refused the request: " + text_of("error"));
    return described;
  }
  if (answer.contains("stopping")) described.lines.push_back("the controller is stopping");
  if (answer.contains("settings")) described.lines.push_back("settings now: " + text_of("settings"));
  if (answer.contains("rules") && answer["rules"].is_array()) {
    std::string rules;
    for (const json& rule : answer["rules"]) {
      if (rule.is_string()) rules += (rules.empty() ? "" : "; ") + rule.get<std::string>();
    }
    // An empty array means that the rules were cleared and prints "none"; without the field no
    // line about rules is printed.
    described.lines.push_back("rules now: " + (rules.empty() ? std::string("none") : rules));
  }
  if (answer.contains("warnings") && answer["warnings"].is_array()) {
    for (const json& warning : answer["warnings"]) {
      if (warning.is_string()) described.lines.push_back("warning: " + warning.get<std::string>());
    }
  }
  return described;
}

// Writes the request that SetArguments takes apart. A built-in profile travels by name with only
// the flags as settings, and the controller puts the flags over it; a profile file travels as its
// merged values.
std::string SetRequest(const ControllerOptions& options, const FileReader& read) {
  // A profile file is read here and its settings sent with the flags over them: the
  // controller opens no file for a request.
  SettingValues values = options.flags;
  bool sendProfileName = options.profile.has_value();
  std::vector<std::string> profileRules;
  if (options.profile.has_value() && FindPreset(*options.profile) == nullptr) {
    SettingValues fromFile;
    std::string text, error;
    // If the file cannot be read or parsed, the name is sent as it was given, and the controller
    // refuses it because it is not a built-in profile.
    if (read(*options.profile, text) && ParseProfileText(text, *options.profile, fromFile, error, &profileRules)) {
      // The flags go over the file's values: a file with latency 40 and a flag of 100 sends 100,
      // and whatever the flags leave unset stays as in the file.
      fromFile.OverrideWith(options.flags);
      values = fromFile;
      sendProfileName = false;
    }
  }
  std::vector<RuleLine> ruleLines;
  std::string ruleError;
  CollectRuleLines(options, profileRules, read, ruleLines, ruleError);  // a file it cannot read was told already
  json settings = json::object();
  // Values are sent as strings, which Spelled passes on unchanged, so the parser sees exactly this
  // text with no conversion to a floating-point number in between.
  for (const auto& [key, text] : SettingTexts(values)) settings[std::string(key)] = text;
  json request{{"request", "set"}, {"settings", settings}};
  if (sendProfileName) request["profile"] = *options.profile;
  if (!options.only.empty()) request["only"] = OnlyArray(options.only);
  // With --no-rules and no rule lines this sends an empty array, which clears the rules. With
  // neither, the field is left out and the rules in force stay.
  if (!ruleLines.empty() || options.noRules) {
    json rules = json::array();
    for (const RuleLine& line : ruleLines) rules.push_back(line.text);
    request["rules"] = rules;
  }
  return Dump(request);
}

}  // namespace tarvelo::controller
