/*
 * Keeps an entry for each provider process and compares what it should hold with what was last
 * delivered to it. OnMessage creates and refreshes entries from reports, while the setters change
 * only the desired state and allow another try. DueSends lists the entries that differ; the caller
 * sends those messages and passes each outcome to OnSendResult, without which they stay due. The
 * calls that take a time go through Look first, so that a stall of the controller is not taken for
 * silence of the providers.
 */
#include "tools/controller/provider_table.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "tools/controller/process_names.h"

namespace tarvelo::controller {
namespace {

// HWND_BROADCAST: a settings message to it would go to every top-level window.
constexpr uintptr_t kBroadcastWindow = 0xFFFF;

// Compares bytes, not fields: a field added to a record is covered with no change here, but a
// Record has to be trivially copyable and any padding would count too.
template <typename Record>
bool Same(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The inbound fields run from inboundLatencyMs to the end of the extension (the stream
// fields and the reset generation included).
bool InboundFieldsZero(const SettingsExtension& e) {
  constexpr size_t begin = offsetof(SettingsExtension, inboundLatencyMs);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&e);
  for (size_t i = begin; i < sizeof e; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// No rules give an empty vector, the same as a new entry's deliveredRules, so the two compare
// equal without a block being encoded.
std::vector<unsigned char> EncodedRules(const RuleSet& rules) {
  if (rules.count == 0) return {};
  std::vector<unsigned char> bytes(RulesBlockSize(rules.count));
  bytes.resize(EncodeRulesBlock(rules, bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace

SettingsMessage EncodeSettingsMessage(const EmulationSettings& settings, const SettingsExtension& extension,
                                      const RuleSet* rules) {
  SettingsMessage message;
  if (rules != nullptr && rules->count > 0) {
    // A provider that knows no rules reads the record and extension only, as it always did.
    message.size = EncodeSettingsWithRules(settings, extension, rules, message.bytes, sizeof message.bytes);
  } else if (InboundFieldsZero(extension)) {
    unsigned char shorter[kExtendedSettingsMessageSize];
    EncodeExtendedSettings(settings, extension, shorter);
    std::memcpy(message.bytes, shorter, sizeof shorter);
    message.size = sizeof shorter;
  } else {
    unsigned char full[kFullSettingsMessageSize];
    EncodeFullSettings(settings, extension, full);
    std::memcpy(message.bytes, full, sizeof full);
    message.size = sizeof full;
  }
  return message;
}

// A successful delivery sets the count back to zero, so the answer can return to false until four
// more reports have come.
bool ProviderEntry::PredatesExtension() const {
  return delivered && !hasExtendedReport && reportsSinceDelivery >= kReportsBeforePredating;
}

// The pointer returned leads into entries_ and holds until DropSilent erases that entry.
const ProviderEntry* ProviderTable::OnMessage(uintptr_t dwData, const void* data, size_t size,
                                              uintptr_t window, uint64_t nowMs) {
  // Comes before the message is judged, so even an ignored one credits a stall to every entry.
  Look(nowMs);
  if (dwData == kExtendedReportTag) {
    ExtendedReport extended;
    auto it = entries_.end();
    if (ReadExtendedReport(data, size, extended)) it = entries_.find(extended.processId);
    if (it == entries_.end() || it->second.window != window) {
      ++ignored_;
      return nullptr;
    }
    ProviderEntry& entry = it->second;
    // heardMs is left alone here: only the 544-byte report keeps an entry from being marked gone.
    entry.hasExtendedReport = true;
    entry.extendedReport = extended;
    InboundReportCounts inbound;
    if (ReadInboundReportCounts(data, size, inbound)) {
      entry.hasInboundCounts = true;
      entry.inboundCounts = inbound;
    }
    RulesReportCounts rulesCounts;
    if (ReadRulesReportCounts(data, size, rulesCounts)) {
      entry.hasRulesCounts = true;
      entry.rulesCounts = rulesCounts;
    }
    return &it->second;
  }
  if (dwData != kStatisticsReportTag || size != sizeof(StatisticsReport) || data == nullptr ||
      window == 0 || window == kBroadcastWindow) {
    ++ignored_;
    return nullptr;
  }
  StatisticsReport report;
  // Copied, not cast, because nothing here ensures that `data` is aligned for the record.
  std::memcpy(&report, data, sizeof report);

  // An unknown id gets a default entry here, and its reportCount of 0 is what marks it as new
  // below.
  ProviderEntry& entry = entries_[report.processId];
  if (entry.reportCount == 0 || entry.window != window) {
    // A new provider, or a new hidden window (its window thread was restarted): it holds
    // nothing from us yet.
    const bool sameProcess = entry.reportCount != 0;
    // A copy, not a reference, since the next line overwrites the entry it is taken from.
    const ProviderEntry before = entry;
    entry = ProviderEntry{};
    entry.processId = report.processId;
    entry.window = window;
    if (sameProcess) {  // the same process: its totals and image name carry on
      entry.sentBytesTotal = before.sentBytesTotal;
      entry.receivedBytesTotal = before.receivedBytesTotal;
      entry.imageName = before.imageName;
      entry.streamResetGeneration = before.streamResetGeneration;
    } else {
      if (imageNameOf_) entry.imageName = imageNameOf_(report.processId);
      // A process dropped after a silence may be back: what it heard last leaves its
      // connections alone (one that merely reuses the id hears it first, which resets nothing).
      for (auto it = departed_.rbegin(); it != departed_.rend(); ++it) {
        // An id can be in departed_ more than once; the search runs from the back so that the
        // latest departure decides.
        if (it->processId == report.processId) {
          entry.streamResetGeneration = it->streamResetGeneration;
          break;
        }
      }
    }
  }
  // The name comes from another process: never trust it to be terminated.
  const void* end = std::memchr(report.executableName, 0, sizeof report.executableName);
  entry.name.assign(report.executableName,
                    end == nullptr ? sizeof report.executableName
                                   : static_cast<size_t>(static_cast<const char*>(end) - report.executableName));
  entry.shownName = ShownName(entry.imageName, convertReported_ ? convertReported_(entry.name) : entry.name);
  entry.report = report;
  entry.lastReportMs = nowMs;
  entry.heardMs = nowMs;
  ++entry.reportCount;
  // Needs the shown name set above. It is judged on each report, because without an image name the
  // shown name follows the reported one.
  entry.emulated = targeting_(entry.processId, entry.shownName);
  entry.mayRetry = true;
  entry.gone = false;
  // A rate of 1000 bytes a second adds 250 per report, so four reports make up the full second. A
  // NaN let in once would stay in the total for good.
  if (std::isfinite(report.sentBytesLastSecond) && report.sentBytesLastSecond > 0) {
    entry.sentBytesTotal += report.sentBytesLastSecond * kReportIntervalSeconds;
  }
  if (std::isfinite(report.receivedBytesLastSecond) && report.receivedBytesLastSecond > 0) {
    entry.receivedBytesTotal += report.receivedBytesLastSecond * kReportIntervalSeconds;
  }
  if (entry.delivered) ++entry.reportsSinceDelivery;
  return &entry;
}

void ProviderTable::Reconfigure(std::vector<OnlyFilter> only, const EmulationSettings& configured,
                                const SettingsExtension& configuredExtension) {
  SetConfigured(configured, configuredExtension);
  SetTargeting(OnlyTargeting(std::move(only)));
}

void ProviderTable::Look(uint64_t nowMs) {
  // Nothing could be heard during the stall (reports sent meanwhile timed out, or wait to be
  // handled now): a provider is given its whole kGoneMs after it to report again.
  if (looked_ && nowMs > lastLookMs_ + kLongestLookGapMs) {
    // With the last look at 10000 and this one at 14000, an entry heard at 9900 moves to 13900:
    // its silence is 100 ms, not 4100. The minimum keeps heardMs from passing the present.
    const uint64_t stall = nowMs - lastLookMs_;
    for (auto& [processId, entry] : entries_) entry.heardMs = std::min(nowMs, entry.heardMs + stall);
  }
  // A time earlier than the last look does not move it back, or the next look would see a stall
  // that never was.
  if (!looked_ || nowMs > lastLookMs_) lastLookMs_ = nowMs;
  looked_ = true;
}

std::vector<ProviderEntry> ProviderTable::MarkGone(uint64_t nowMs) {
  Look(nowMs);
  std::vector<ProviderEntry> gone;
  for (auto& [processId, entry] : entries_) {
    // The first comparison with heardMs keeps the unsigned subtraction from wrapping. Exactly 1500
    // ms of silence is still live, 1501 is gone.
    if (!entry.gone && nowMs > entry.heardMs && nowMs - entry.heardMs > kGoneMs) {
      entry.gone = true;
      gone.push_back(entry);
    }
  }
  return gone;
}

Targeting ProviderTable::OnlyTargeting(std::vector<OnlyFilter> only) {
  // The filters move into the function itself, so it does not depend on the caller's list.
  return [only = std::move(only)](uint32_t processId, std::string_view name) {
    return MatchesOnly(only, processId, name);
  };
}

void ProviderTable::SetConfigured(const EmulationSettings& settings, const SettingsExtension& extension) {
  configured_ = settings;
  configuredExtension_ = extension;
  for (auto& [processId, entry] : entries_) entry.mayRetry = true;
}

void ProviderTable::SetRules(const std::vector<RuleText>& rules) {
  // Both lists are emptied and filled together, because RuleReaches uses one index for the two.
  rules_.clear();
  ruleProcesses_.clear();
  // Rules past kMaxRules are not taken. DesiredRulesFor counts on this limit, as it fills its set
  // without a check of its own.
  for (size_t i = 0; i < rules.size() && i < kMaxRules; ++i) {
    RuleConditions conditions;
    conditions.ruleId = static_cast<uint32_t>(i + 1);
    conditions.filter = rules[i].filter;
    // The same conversion as the run's own conditions; the reset generation stays the
    // message's own.
    conditions.settings = ToEmulationSettings(rules[i].conditions);
    conditions.extension = ToSettingsExtension(rules[i].conditions);
    rules_.push_back(conditions);
    ruleProcesses_.push_back(rules[i].processes);
  }
  for (auto& [processId, entry] : entries_) entry.mayRetry = true;
}

bool ProviderTable::RuleReaches(size_t index, const ProviderEntry& entry) const {
  return MatchesOnly(ruleProcesses_[index], entry.processId, entry.shownName);
}

RuleSet ProviderTable::DesiredRulesFor(const ProviderEntry& entry) const {
  RuleSet set;
  for (size_t i = 0; i < rules_.size(); ++i) {
    // Matching rules are packed together but keep their ids: if the second of three does not
    // match, places 0 and 1 hold ids 1 and 3.
    if (RuleReaches(i, entry)) set.rules[set.count++] = rules_[i];
  }
  return set;
}

std::vector<uint32_t> ProviderTable::RuleIdsFor(const ProviderEntry& entry) const {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (RuleReaches(i, entry)) ids.push_back(rules_[i].ruleId);
  }
  return ids;
}

void ProviderTable::SetTargeting(Targeting targeting) {
  targeting_ = std::move(targeting);
  for (auto& [processId, entry] : entries_) {
    entry.emulated = targeting_(processId, entry.shownName);
    entry.mayRetry = true;  // a change is worth one more try at once
  }
}

// Call MarkGone before this: an entry dropped first is no longer there for it to return.
void ProviderTable::DropSilent(uint64_t nowMs) {
  Look(nowMs);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (nowMs > it->second.heardMs && nowMs - it->second.heardMs > kSilenceMs) {
      departed_.push_back(it->second);
      departed_.back().gone = true;
      it = entries_.erase(it);
    } else {
      it = std::next(it);
    }
  }
}

EmulationSettings ProviderTable::DesiredFor(const ProviderEntry& entry) const {
  // Zeros are a desired state like any other, so a process that is not emulated is sent them too.
  return entry.emulated ? configured_ : EmulationSettings{};
}

SettingsExtension ProviderTable::DesiredExtensionFor(const ProviderEntry& entry) const {
  SettingsExtension extension = entry.emulated ? configuredExtension_ : SettingsExtension{};
  // Set after the choice above, so that these two fields also reach a process that otherwise gets
  // zeros.
  extension.streamResetGeneration = entry.streamResetGeneration;
  extension.logSnapBytes = logSnapBytes_;
  return extension;
}

void ProviderTable::SetLogSnapBytes(uint32_t bytes) {
  // Without a change nothing is marked, so an entry whose last send failed keeps waiting for its
  // next report.
  if (bytes == logSnapBytes_) return;
  logSnapBytes_ = bytes;
  for (auto& [processId, entry] : entries_) entry.mayRetry = true;
}

void ProviderTable::ResetStreams() {
  for (auto& [processId, entry] : entries_) {
    if (!entry.emulated || entry.gone) continue;
    ++entry.streamResetGeneration;
    entry.mayRetry = true;
  }
}

bool ProviderTable::HoldsDesired(const ProviderEntry& entry) const {
  // `delivered` has to be tested as well: a new entry's delivered settings are zeros and could
  // match the desired ones although nothing was sent.
  return entry.delivered && Same(entry.deliveredSettings, DesiredFor(entry)) &&
         Same(entry.deliveredExtension, DesiredExtensionFor(entry)) &&
         entry.deliveredRules == EncodedRules(DesiredRulesFor(entry));
}

const char* ProviderTable::StateOf(const ProviderEntry& entry) const {
  if (entry.gone) return "gone";
  if (!HoldsDesired(entry)) return "pending";
  return entry.emulated ? "emulated" : "zero";
}

// Changes nothing, so a second call before OnSendResult lists the same sends again.
std::vector<SettingsSend> ProviderTable::DueSends() const {
  std::vector<SettingsSend> sends;
  for (const auto& [processId, entry] : entries_) {
    if (HoldsDesired(entry) || !entry.mayRetry || entry.gone) continue;
    sends.push_back({processId, entry.window, DesiredFor(entry), DesiredExtensionFor(entry), DesiredRulesFor(entry)});
  }
  return sends;
}

// Entries marked gone are included. The desired state stays as it was, so once the zeros are
// recorded as delivered, an entry meant to hold conditions reads as pending.
std::vector<SettingsSend> ProviderTable::ZeroSendsToAll() const {
  std::vector<SettingsSend> sends;
  for (const auto& [processId, entry] : entries_) {
    SettingsExtension zeros{};
    zeros.streamResetGeneration = entry.streamResetGeneration;
    sends.push_back({processId, entry.window, EmulationSettings{}, zeros});
  }
  return sends;
}

void ProviderTable::OnSendResult(const SettingsSend& send, bool delivered) {
  auto it = entries_.find(send.processId);
  if (it == entries_.end() || it->second.window != send.window) return;
  ProviderEntry& entry = it->second;
  if (delivered) {
    entry.delivered = true;
    // Records what was sent, not what is desired now: if the conditions changed in between, the
    // two differ and the entry stays due.
    entry.deliveredSettings = send.settings;
    entry.deliveredExtension = send.extension;
    entry.deliveredRules = EncodedRules(send.rules);
    entry.reportsSinceDelivery = 0;
  } else {
    // The earlier delivery no longer counts either, so the entry is pending, and DueSends passes
    // over it until a report or a change sets mayRetry again.
    entry.delivered = false;
    entry.mayRetry = false;
  }
}

}  // namespace tarvelo::controller
