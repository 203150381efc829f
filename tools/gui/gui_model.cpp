/*
 * Keeps the state behind the controller window: the setting values in force, texts typed but not
 * yet accepted, refusals, the master switch, unticked processes and rules, along with a table of
 * reporting processes. Edits go from Draft through Commit to SetValue, while profiles and pipe
 * requests replace the whole set through SetValues. Changes to values, ticks or the master switch
 * end in Apply, which hands the table its new configuration and marks the plots of processes it
 * affects. Messages from processes travel the other way, into the table and the rate history, from
 * which Rows and Status build what is shown. The caller passes the time in.
 */
#include "tools/gui/gui_model.h"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/controller/controller_session.h"
#include "tools/controller/status_figures.h"

namespace tarvelo::gui {
namespace {

using controller::ProviderEntry;
using nlohmann::json;

// Names reported by processes may hold bytes that are not valid UTF-8. The replace handler
// substitutes those, where the default one would throw in the middle of an answer.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Apply calls this after reconfiguring the table, with the settings and extension it copied
// beforehand. The comparison is bytewise, so a field added to either struct is covered without a
// change here.
bool SameDesired(const controller::ProviderTable& table, const ProviderEntry& entry, const EmulationSettings& settings,
                 const SettingsExtension& extension) {
  const EmulationSettings nowSettings = table.DesiredFor(entry);
  const SettingsExtension nowExtension = table.DesiredExtensionFor(entry);
  return std::memcmp(&nowSettings, &settings, sizeof settings) == 0 &&
         std::memcmp(&nowExtension, &extension, sizeof extension) == 0;
}

}  // namespace

// The sent and received counts arrive separately, so each has its own flag and can read "none
// reported yet" while the other shows figures. The queue figures have no flag and are always
// printed.
std::string CountsText(const ProcessRow& row) {
  std::string text = "Sent (datagrams)\n";
  if (row.hasCounts) {
    text += "  captured " + std::to_string(row.captured) + "\n  delivered " + std::to_string(row.delivered) +
            "\n  lost " + std::to_string(row.lost) + "\n  duplicated " + std::to_string(row.duplicated) + "\n";
  } else {
    text += "  none reported yet\n";
  }
  text += "Received (datagrams)\n";
  if (row.hasInbound) {
    text += "  taken in " + std::to_string(row.inTakenIn) + "\n  delivered " + std::to_string(row.inDelivered) +
            "\n  lost " + std::to_string(row.inLost) + "\n";
  } else {
    text += "  none reported yet\n";
  }
  text += "Queued now\n  held " + std::to_string(row.heldDatagrams) + " datagrams, " + std::to_string(row.heldBytes) +
          " bytes\n  intake " + std::to_string(row.intakeBytes) + " bytes, release " +
          std::to_string(row.releaseBytes) + " bytes";
  return text;
}

// Sorts a setting by its key alone: "seed" belongs to both directions, "tcp-" leads to the stream
// group, "down" and "in-" to inbound. Everything else, an unknown key included, counts as
// outbound, so a new inbound setting needs the prefix or a case here. A key shorter than a prefix
// is fine, since substr cuts the length to fit.
Direction DirectionOf(std::string_view key) {
  if (key == "seed") return Direction::kBoth;
  if (key.substr(0, 4) == "tcp-") return Direction::kStream;
  if (key == "down" || key.substr(0, 3) == "in-") return Direction::kInbound;
  return Direction::kOutbound;
}

// The table starts with empty settings; the Apply call gives it the targeting function and rules
// before the first message can arrive.
GuiModel::GuiModel(uint64_t startMs, controller::ImageNameLookup imageNameOf)
    : startMs_(startMs), table_({}, EmulationSettings{}, SettingsExtension{}, std::move(imageNameOf)) {
  Apply(startMs);
}

// Works on a copy of the values, so a refused text leaves the settings, the drafts and the earlier
// refusals as they were. An empty text unsets the setting instead of being parsed as a value.
bool GuiModel::SetValue(std::string_view key, std::string_view text, std::string& error, uint64_t nowMs) {
  SettingValues next = values_;
  if (text.empty()) {
    // Clearing reports no result here, so an unknown key has to be caught first.
    if (controller::FindSettingInfo(key) == nullptr) {
      error = std::string(key) + ": unknown setting";
      return false;
    }
    controller::ClearSettingValue(next, key);
  } else {
    std::string why;
    switch (controller::SetSettingValue(next, key, text, why)) {
      case controller::SetResult::kOk:
        break;
      case controller::SetResult::kUnknownKey:
        error = std::string(key) + ": unknown setting";
        return false;
      case controller::SetResult::kBadValue:
        error = std::string(key) + ": " + why;
        return false;
    }
  }
  values_ = next;
  // This field now shows what is in force; the others keep what is typed in them.
  if (const auto draft = drafts_.find(key); draft != drafts_.end()) drafts_.erase(draft);
  if (const auto refused = fieldErrors_.find(key); refused != fieldErrors_.end()) fieldErrors_.erase(refused);
  Apply(nowMs);
  return true;
}

// Reads into a separate set, so a profile that fails to load changes nothing. One that loads
// replaces all values rather than being merged with those in force.
bool GuiModel::LoadProfile(const std::string& nameOrPath, const controller::FileReader& read, std::string& error,
                           uint64_t nowMs) {
  SettingValues loaded;
  if (!controller::LoadProfile(nameOrPath, read, loaded, error)) return false;
  SetValues(loaded, nowMs);
  return true;
}

void GuiModel::SetValues(const SettingValues& values, uint64_t nowMs) {
  values_ = values;
  // The fields show the new values: nothing typed before is still waiting, or refused.
  drafts_.clear();
  fieldErrors_.clear();
  Apply(nowMs);
}

// Remembers typed text without checking it; that waits for Commit. Typing the value in force again
// removes the draft: with 50 in force, 60 makes a draft and a return to 50 drops it. An earlier
// refusal stays until the next Commit.
void GuiModel::Draft(std::string_view key, std::string_view text) {
  if (controller::FindSettingInfo(key) == nullptr) return;
  if (text == controller::SettingValueText(values_, key)) {
    const auto draft = drafts_.find(key);
    if (draft != drafts_.end()) drafts_.erase(draft);
  } else {
    drafts_[std::string(key)] = std::string(text);
  }
}

// Puts one field's draft into force. After a refusal the draft is kept beside its error, so the
// user's text survives and a later Commit tries it again.
bool GuiModel::Commit(std::string_view key, std::string& error, uint64_t nowMs) {
  const auto draft = drafts_.find(key);
  if (draft == drafts_.end()) {
    // The field shows the value in force again: whatever it said was refused is past.
    const auto refused = fieldErrors_.find(key);
    if (refused != fieldErrors_.end()) fieldErrors_.erase(refused);
    return true;
  }
  // The text is copied because SetValue erases the draft that owns it.
  const std::string name(key), text = draft->second;
  std::string why;
  if (!SetValue(key, text, why, nowMs)) {
    const std::string old = controller::SettingValueText(values_, key);
    // The old value tells the user what still applies: with 50 in force the message ends in "; 50
    // stays in force".
    error = why + (old.empty() ? "; it stays unset" : "; " + old + " stays in force");
    fieldErrors_[name] = error;
    return false;
  }
  return true;
}

bool GuiModel::CommitAll(std::string& error, uint64_t nowMs) {
  // Typed fields, and refused ones that show the value in force again.
  std::vector<std::string> keys;
  // The keys are collected first because Commit erases from both maps, which would invalidate an
  // iterator or a key reference into them.
  for (const auto& [key, text] : drafts_) keys.push_back(key);
  for (const auto& [key, why] : fieldErrors_) {
    // A refused field that still has a draft is already in the list; skipping it here avoids
    // committing it twice.
    if (drafts_.find(key) == drafts_.end()) keys.push_back(key);
  }
  bool ok = true;
  for (const std::string& key : keys) {
    std::string why;
    // Commit stands before the test of ok so that the remaining fields are still tried after a
    // refusal. Only the first refusal is reported; the others stay in fieldErrors_.
    if (!Commit(key, why, nowMs) && ok) {
      error = why;
      ok = false;
    }
  }
  return ok;
}

FieldState GuiModel::Field(std::string_view key) const {
  FieldState state;
  const auto refused = fieldErrors_.find(key);
  const auto draft = drafts_.find(key);
  state.error = refused != fieldErrors_.end() ? refused->second : std::string();
  // A refused field keeps its draft too, so the error takes precedence and a field is never both
  // pending and refused.
  state.pending = draft != drafts_.end() && state.error.empty();
  return state;
}

// Values, ticks and rules are left alone, so switching on again brings back the same condition.
void GuiModel::SetMaster(bool on, uint64_t nowMs) {
  master_ = on;
  Apply(nowMs);
}

std::string GuiModel::TrayTip() const {
  return master_ ? "Tarvelo: emulation on" : "Tarvelo: emulation off";
}

controller::Condition GuiModel::InForce() const {
  controller::Condition condition;
  // With the master switch off the condition is empty, although the values and rules are still
  // stored.
  if (!master_) return condition;
  condition.values = values_;
  condition.only = only_;
  condition.rules = rules_.Ticked();
  return condition;
}

void GuiModel::SetTicked(uint32_t processId, bool ticked, uint64_t nowMs) {
  if (ticked) {
    unticked_.erase(processId);
  } else {
    const auto& entries = table_.Entries();
    const auto it = entries.find(processId);
    if (it == entries.end()) return;  // only processes that are there can be unticked
    // The name is kept with the id because Windows reuses process ids: another program that later
    // gets this id must not inherit the missing tick.
    unticked_[processId] = it->second.name;
  }
  Apply(nowMs);
}

// Processes are ticked unless recorded otherwise. A recorded id counts as ticked again when the
// table now has another name for it; if the table has no such process, it stays unticked.
bool GuiModel::Ticked(uint32_t processId) const {
  const auto it = unticked_.find(processId);
  if (it == unticked_.end()) return true;
  const auto& entries = table_.Entries();
  const auto entry = entries.find(processId);
  return entry != entries.end() && entry->second.name != it->second;
}

const ProviderEntry* GuiModel::OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                         uint64_t nowMs) {
  const ProviderEntry* entry = table_.OnMessage(dwData, data, size, window, nowMs);
  // Messages other than statistics reports end here: they carry no new rates for the history.
  if (entry == nullptr || dwData != kStatisticsReportTag) return entry;
  everReported_ = true;
  const auto unticked = unticked_.find(entry->processId);
  if (unticked != unticked_.end() && unticked->second != entry->name) {
    // No Apply is needed, since the targeting function compares names as well and already ignores
    // this stale record.
    unticked_.erase(unticked);  // another program under a reused id
    history_.Forget(entry->processId);
  }
  // Added after the Forget above, so that the new program's first sample is kept.
  history_.Add(entry->processId, nowMs, entry->report.sentBytesLastSecond, entry->report.receivedBytesLastSecond);
  return entry;
}

// The table drops its entries first; ticks and history are then cut down to the ids that remain.
// An unticked process that is dropped and later reports again therefore comes back ticked.
void GuiModel::DropSilent(uint64_t nowMs) {
  table_.DropSilent(nowMs);
  const auto& entries = table_.Entries();
  for (auto it = unticked_.begin(); it != unticked_.end();) {
    it = entries.count(it->first) == 0 ? unticked_.erase(it) : std::next(it);
  }
  history_.Retain([&entries](uint32_t processId) { return entries.count(processId) != 0; });
}

void GuiModel::ResetConnections(uint64_t nowMs) {
  table_.ResetStreams();
  for (const auto& [processId, entry] : table_.Entries()) {
    // Only processes under emulation and still present get a mark.
    if (entry.emulated && !entry.gone) history_.Mark(processId, nowMs);
  }
}

// The one place where the model's state reaches the table. Callers must change their members
// first, as it reads values_, only_, unticked_, rules_ and master_ afresh.
void GuiModel::Apply(uint64_t nowMs) {
  struct Before {
    EmulationSettings settings;
    SettingsExtension extension;
  };
  // What each process should hold is copied before the table changes; afterwards the table can
  // only answer for the new configuration.
  std::map<uint32_t, Before> before;
  for (const auto& [processId, entry] : table_.Entries()) {
    before[processId] = {table_.DesiredFor(entry), table_.DesiredExtensionFor(entry)};
  }
  table_.SetConfigured(controller::ToEmulationSettings(values_), controller::ToSettingsExtension(values_));
  // The function captures this and reads the members when called, not when set, so the model must
  // stay at its address as long as the table may call it.
  table_.SetTargeting([this](uint32_t processId, std::string_view name) {
    if (!master_ || !controller::MatchesOnly(only_, processId, name)) return false;
    const auto it = unticked_.find(processId);
    // Must agree with Ticked: an unticked record counts only while both id and name match.
    return it == unticked_.end() || it->second != name;
  });
  // Rules go with the master switch only: unticking a process leaves the rules that name it.
  table_.SetRules(master_ ? rules_.Ticked() : std::vector<controller::RuleText>{});
  for (const auto& [processId, entry] : table_.Entries()) {
    const Before& was = before[processId];
    if (!SameDesired(table_, entry, was.settings, was.extension)) history_.Mark(processId, nowMs);
  }
}

std::vector<ProcessRow> GuiModel::Rows() const {
  std::vector<ProcessRow> rows;
  for (const auto& [processId, entry] : table_.Entries()) {
    ProcessRow row;
    row.processId = processId;
    row.name = entry.shownName.empty() ? entry.name : entry.shownName;
    row.sentPerSecond = entry.report.sentBytesLastSecond;
    row.receivedPerSecond = entry.report.receivedBytesLastSecond;
    row.heldDatagrams = entry.report.holdCount;
    row.heldBytes = entry.report.holdBytes;
    row.intakeBytes = entry.report.intakeBytes;
    row.releaseBytes = entry.report.releaseBytes;
    if (entry.hasExtendedReport) {
      const ExtendedReport& x = entry.extendedReport;
      row.hasCounts = true;
      row.captured = x.captured.datagrams;
      row.delivered = x.delivered.datagrams;
      row.lost = x.lost.datagrams;
      row.duplicated = x.duplicated.datagrams;
    }
    if (entry.hasInboundCounts) {
      row.hasInbound = true;
      row.inTakenIn = entry.inboundCounts.takenIn.datagrams;
      row.inDelivered = entry.inboundCounts.delivered.datagrams;
      row.inLost = entry.inboundCounts.lost.datagrams;
    }
    row.ticked = Ticked(processId);
    // "pending" is tested first, so a process that does not yet hold what is wanted shows it
    // whether emulation is being turned on or off for it.
    row.state = !table_.HoldsDesired(entry) ? "pending" : entry.emulated ? "emulated" : "zero";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string GuiModel::InForceText() const {
  if (!master_) return "emulation off: every process passes through";
  const std::string settings = controller::DescribeSettings(values_);
  // Counts only ticked rules: two of them add "; 2 rules checked first", and none adds nothing.
  const size_t rules = rules_.Ticked().size();
  const std::string ruleText =
      rules == 0 ? "" : "; " + std::to_string(rules) + (rules == 1 ? " rule" : " rules") + " checked first";
  return (only_.empty() ? settings : settings + " (only " + controller::OnlyText(only_) + ")") + ruleText;
}

std::string GuiModel::ListHint(std::string_view where) const {
  if (!table_.Entries().empty()) return {};
  const std::string from = "Processes that use sockets with Tarvelo installed report here if they run " +
                           std::string(where) + ".";
  return (everReported_ ? "No process is reporting now. " : "No process has reported yet. ") + from;
}

std::string GuiModel::HandleRequest(std::string_view line, uint64_t nowMs) {
  // tarvelo-ctl's own session reads the request, so that every check and message is the
  // same; it keeps no providers: the window's own table answers for those.
  controller::ControllerSession reader(controller::SessionConfig{}, startMs_);
  const std::string answer = reader.HandleRequest(line, nowMs);
  const json parsed = json::parse(answer, nullptr, false);
  // A refused request goes back with the reader's own message and leaves the window's state
  // untouched.
  if (!parsed.is_object() || parsed.value("ok", false) != true) return answer;
  if (reader.StopRequested()) {
    // Only raises a flag; the answer is still returned to the caller.
    stopRequested_ = true;
    return answer;
  }
  const json request = json::parse(line.begin(), line.end(), nullptr, false);
  // The reader's status answer is dropped, because its session knows no processes.
  if (request.value("request", "") == "status") return Status(nowMs);
  // A set: the fields show it, and it is in force for the ticked processes at once.
  only_ = reader.InForce().only;
  // A set switches emulation on even if it was off. This and only_ are assigned before SetValues
  // because its Apply uses them, so one Apply carries the whole change.
  master_ = true;
  SetValues(reader.InForce().values, nowMs);
  return answer;
}

std::string GuiModel::Status(uint64_t nowMs) const {
  json processes = json::array();
  for (const ProcessRow& row : Rows()) {
    // The lookup cannot miss, as Rows was built from this same table.
    const ProviderEntry& entry = table_.Entries().at(row.processId);
    json process{{"pid", row.processId},
                 {"name", row.name},
                 {"imageName", entry.imageName},
                 {"state", row.state},
                 {"ticked", row.ticked},
                 {"settings", entry.emulated ? InForceText() : "none"}};
    controller::AddStatusFigures(entry, process);
    processes.push_back(process);
  }
  json values = json::object();
  for (const auto& [key, text] : controller::SettingTexts(values_)) {
    double number = 0;
    // Numeric texts become JSON numbers and others stay strings, so 20 is sent without quotes but
    // a choice's name with them.
    values[std::string(key)] = controller::ParseDecimal(text, number) ? json::parse(text) : json(text);
  }
  json only = json::array();
  for (const controller::OnlyFilter& filter : only_) {
    if (filter.isProcessId) {
      only.push_back(filter.processId);
    } else {
      only.push_back(filter.name);
    }
  }
  json rules = json::array();
  // Taken through InForce, so the list is empty while the master switch is off; "values" and
  // "only" are reported either way.
  for (const controller::RuleText& rule : InForce().rules) rules.push_back(rule.text);
  return Dump(json{{"ok", true},
                   {"controller", "tarvelo-gui"},
                   {"runningMs", nowMs - startMs_},
                   {"emulate", master_},
                   {"settings", InForceText()},
                   {"values", values},
                   {"only", only},
                   {"rules", rules},
                   {"outage", false},
                   {"processes", processes}});
}

}  // namespace tarvelo::gui
