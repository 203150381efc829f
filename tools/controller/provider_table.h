#pragma once
// The controller's view of the providers: one entry per reporting process, keyed by the
// process id of its reports, with the hidden window that its settings go to and what was
// last delivered there. Decides which settings messages are due; the window layer sends them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/extended_report.h"
#include "emulation/rules_block.h"
#include "emulation/settings_extension.h"
#include "emulation/statistics_report.h"
#include "tools/controller/controller_options.h"
#include "tools/controller/rule_text.h"

namespace tarvelo::controller {

struct ProviderEntry {
  uint32_t processId = 0;
  uintptr_t window = 0;  // the provider's hidden window, from the report's wParam
  std::string name;      // as reported, in the provider's ANSI code page
  std::string imageName; // UTF-8: the image's file name as the system gives it; empty if it would not
  std::string shownName; // UTF-8: what every output calls it, the image name else the reported name
  StatisticsReport report{};
  uint64_t lastReportMs = 0;
  // Where its silence is counted from: the last report, moved on by any stall of the
  // controller's own since (time it did not look is not time the provider kept quiet).
  uint64_t heardMs = 0;
  uint64_t reportCount = 0;
  bool emulated = false;         // takes the configured settings (else zeros: --only, or unticked)
  bool delivered = false;        // deliveredSettings reached `window`
  EmulationSettings deliveredSettings{};
  bool mayRetry = true;          // after a failed send, wait for the next report
  SettingsExtension deliveredExtension{};
  // The stream reset generation this provider is sent, in every message whatever it gets: a
  // change resets its connections, so it moves only on a reset while it is emulated, and a
  // new window of the same process (or the process back after its silence) carries it on.
  uint32_t streamResetGeneration = 0;

  // The extended report, which a provider sends once it has our extended settings.
  bool hasExtendedReport = false;
  ExtendedReport extendedReport{};
  // The inbound counts that follow in the extended report of a provider that has inbound
  // queues; an older provider's report stops before them.
  bool hasInboundCounts = false;
  InboundReportCounts inboundCounts{};
  // The rules' counts that follow the inbound counts from a provider that knows rules.
  bool hasRulesCounts = false;
  RulesReportCounts rulesCounts{};
  // The rules block last delivered, as encoded (empty: none): what it holds is compared in
  // its wire form, so that any change of a rule is a change of settings.
  std::vector<unsigned char> deliveredRules;
  uint64_t reportsSinceDelivery = 0;  // 544-byte reports since settings were last delivered
  bool gone = false;                  // its reports stopped: the process has most likely exited

  // Estimates over the run for a provider that sends no counts: the rates of each report times
  // the report interval (a provider reports every 250 ms a figure over the last second).
  double sentBytesTotal = 0;
  double receivedBytesTotal = 0;

  // No extended report although settings were delivered several reports ago: the provider
  // was built before the settings extension (it applies the first 28 bytes only).
  bool PredatesExtension() const;
};

// Reports after a delivery before a provider that sent no extended report counts as one built
// before the extension (it would send one with the next report, 250 ms after).
constexpr uint64_t kReportsBeforePredating = 4;

struct SettingsSend {
  uint32_t processId;
  uintptr_t window;
  EmulationSettings settings;
  SettingsExtension extension{};
  RuleSet rules{};  // the process's rules, numbered by their place in the user's list
};

// The bytes of one settings message. The full form only while an inbound or stream field (or
// a reset generation) is set: without one, providers get the 84-byte form they always had.
// With rules: the full form and the rules block after it.
struct SettingsMessage {
  unsigned char bytes[kMaxSettingsMessageSize] = {};
  size_t size = 0;
};
SettingsMessage EncodeSettingsMessage(const EmulationSettings& settings, const SettingsExtension& extension,
                                      const RuleSet* rules = nullptr);

// The image's file name of a process id as the system gives it ("game.exe", UTF-8), or empty.
using ImageNameLookup = std::function<std::string(uint32_t processId)>;
// A reported name (the provider's ANSI code page) in UTF-8.
using ReportedNameConverter = std::function<std::string(const std::string& reported)>;
// Which processes take the configured settings; the others get zeros.
using Targeting = std::function<bool(uint32_t processId, std::string_view reportedName)>;

class ProviderTable {
 public:
  // An entry that has not reported for this long is marked gone (a provider reports four
  // times a second), and dropped after kSilenceMs.
  static constexpr uint64_t kGoneMs = 1500;
  static constexpr uint64_t kSilenceMs = 5000;
  static constexpr double kReportIntervalSeconds = 0.25;
  // The longest a controller's loop goes between two looks at the table while it runs
  // (tarvelo-ctl waits up to a second); a longer gap is a stall of the controller's own
  // (its process stopped, a long blocking step), which is not counted as any provider's
  // silence.
  static constexpr uint64_t kLongestLookGapMs = 1250;

  ProviderTable(std::vector<OnlyFilter> only, const EmulationSettings& configured,
                const SettingsExtension& configuredExtension = SettingsExtension{},
                ImageNameLookup imageNameOf = nullptr)
      : targeting_(OnlyTargeting(std::move(only))),
        configured_(configured),
        configuredExtension_(configuredExtension),
        imageNameOf_(std::move(imageNameOf)) {}

  static Targeting OnlyTargeting(std::vector<OnlyFilter> only);

  // New conditions for the run: every entry is judged against `only` again, and those that
  // no longer hold what they should become due.
  void Reconfigure(std::vector<OnlyFilter> only, const EmulationSettings& configured,
                   const SettingsExtension& configuredExtension);
  // A controller that changes its mind while it runs: what is due follows at once, and
  // every known entry is judged again.
  void SetConfigured(const EmulationSettings& settings, const SettingsExtension& extension);
  // `targeting` is given the shown name: the image name when the system gave one, else the
  // reported name.
  void SetTargeting(Targeting targeting);
  // The rules of the run, in the user's order: each process gets those whose process list
  // matches it as --only does (all of them with no list), whatever --only says of the
  // process's own conditions. Entries that hold other rules become due.
  void SetRules(const std::vector<RuleText>& rules);
  // How reported names become UTF-8 for the shown name; as they are without one.
  void SetReportedNameConverter(ReportedNameConverter convert) { convertReported_ = std::move(convert); }
  // The datagram log's request (0: off), sent to every process, emulated or not.
  // A change is due to every entry at once.
  void SetLogSnapBytes(uint32_t bytes);

  // A WM_COPYDATA that reached the controller window. A report is exactly 544 bytes with
  // dwData 1025 and a window to answer to; an extended report is dwData 1026 with the magic,
  // version and at least the fields known here, from a provider already in the table (its
  // 544-byte report comes first in each tick). Anything else is ignored and counted. Returns
  // the updated entry, or null when the message was ignored.
  const ProviderEntry* OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                 uint64_t nowMs);

  // Marks entries silent for kGoneMs as gone and returns them (each once); drops those silent
  // for kSilenceMs, keeping them for Departed(). Silence is counted over the time the
  // controller was looking: after a stall of its own, a provider that reports again within
  // kGoneMs is still live.
  std::vector<ProviderEntry> MarkGone(uint64_t nowMs);
  void DropSilent(uint64_t nowMs);

  // The settings a provider should hold now, and their extension.
  EmulationSettings DesiredFor(const ProviderEntry& entry) const;
  SettingsExtension DesiredExtensionFor(const ProviderEntry& entry) const;
  RuleSet DesiredRulesFor(const ProviderEntry& entry) const;
  // The ids (1..N) of the rules the entry gets, in order.
  std::vector<uint32_t> RuleIdsFor(const ProviderEntry& entry) const;
  bool HoldsDesired(const ProviderEntry& entry) const;
  // What the entry gets, as every output names it: "gone", "pending" (it does not hold what
  // it should yet), "emulated" (the configured settings) or "zero".
  const char* StateOf(const ProviderEntry& entry) const;
  // Every TCP connection open now in an emulated process is reset: the generation of each
  // emulated, live entry moves on by one, which makes its settings due.
  void ResetStreams();
  // Providers whose window does not hold what it should, and may be tried now.
  std::vector<SettingsSend> DueSends() const;
  // All-zero settings for every known provider, whatever it holds (its reset generation kept,
  // which leaves its connections as they are).
  std::vector<SettingsSend> ZeroSendsToAll() const;
  // Records how a send went; ignored when the provider or its window changed meanwhile.
  void OnSendResult(const SettingsSend& send, bool delivered);

  const std::map<uint32_t, ProviderEntry>& Entries() const { return entries_; }
  // Entries dropped after their silence, in the order they went.
  const std::vector<ProviderEntry>& Departed() const { return departed_; }
  uint64_t IgnoredMessages() const { return ignored_; }
  const EmulationSettings& Configured() const { return configured_; }
  const SettingsExtension& ConfiguredExtension() const { return configuredExtension_; }

 private:
  // Every message and every look passes here: a gap since the last one longer than
  // kLongestLookGapMs moves every entry's heardMs on by the gap.
  void Look(uint64_t nowMs);

  bool RuleReaches(size_t index, const ProviderEntry& entry) const;

  Targeting targeting_;
  std::vector<RuleConditions> rules_;                // ruleId = place in the list + 1
  std::vector<std::vector<OnlyFilter>> ruleProcesses_;  // each rule's process list
  EmulationSettings configured_;
  SettingsExtension configuredExtension_;
  uint32_t logSnapBytes_ = 0;
  ImageNameLookup imageNameOf_;
  ReportedNameConverter convertReported_;
  std::map<uint32_t, ProviderEntry> entries_;
  std::vector<ProviderEntry> departed_;
  uint64_t ignored_ = 0;
  bool looked_ = false;
  uint64_t lastLookMs_ = 0;
};

}  // namespace tarvelo::controller
