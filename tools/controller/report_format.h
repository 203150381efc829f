#pragma once
// What tarvelo-ctl prints: the live table and one JSON line per process per report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/provider_table.h"

namespace tarvelo::controller {

struct TableHeader {
  std::string settings;  // DescribeSettings of what is configured
  std::string only;      // the --only values, empty when every process is emulated
  uint64_t runningMs = 0;
  std::string scenario;  // the last scenario step applied, empty without a scenario
  std::vector<std::string> rules;  // "1: voice.exe latency 40", in order
};

// The live table fits a console of 80 columns: longer lines wrap.
constexpr size_t kTableWidth = 79;

// Every output gives a process's counts from the same place: the last extended report, whose
// counts run from the provider's start (outbound: captured, delivered, lost by the provider,
// duplicated, refused, intake-dropped, failed, corrupted; inbound: taken in, delivered, lost,
// dropped at a full queue, discarded), and names it by its shown name.

// The settings in force (and the rules), then one row per process: id, name, sent and
// received bytes per second, intake, hold and release bytes, hold count, and its state; under
// it, once the provider sends the extended report, its counts (or a note that it was built
// before extended settings), and the rules it got with what each counted. Lines end in '\n'.
std::string FormatTable(const TableHeader& header, const ProviderTable& table);

// One line, no newline. `name` is the entry's name in UTF-8; `state` as ProviderTable::StateOf
// gives it. With an extended report: "extension" (what became of our extension) and "counts"
// (each count and its bytes), and "inbound" (the inbound counts) from a provider that sends
// them; "extension":"unsupported" for a provider built before it.
// With rules: "rules" (the ids of those the process got) and, from a provider that counts
// them, "rule_counts" (each rule's sent, delivered, lost and dropped datagrams, and its
// inbound counts).
std::string FormatJsonReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                             std::string_view state, const std::vector<uint32_t>& ruleIds = {});

// The JSON record of a provider whose reports stopped; both times from the run's start.
std::string FormatJsonGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                           uint64_t lastReportElapsedMs);

// The closing line for one process: the counts of its last extended report as the table
// gives them, with their bytes (or, from a provider without counts, the bytes sent from the
// per-second rates, so "about"), and bytes received from the rates.
std::string FormatSummary(const ProviderEntry& entry, std::string_view name);

// What one rule counted in a process, as the outputs give it: sent (taken on the captured
// road), delivered, lost, and dropped (refused at the hold limit or the intake); and inbound.
struct RuleTotals {
  uint64_t sent = 0, delivered = 0, lost = 0, dropped = 0;
  uint64_t inTakenIn = 0, inDelivered = 0, inLost = 0, inDropped = 0;
  void Add(const RuleTotals& other);
};
// False when the entry's last extended report holds no counts for that rule.
bool RuleTotalsOf(const ProviderEntry& entry, uint32_t ruleId, RuleTotals& totals);
// "sent 10, delivered 9, lost 1, dropped 0; inbound: taken-in 4, delivered 4, lost 0, dropped 0"
std::string DescribeRuleTotals(const RuleTotals& totals);

// A JSON string literal, quotes included; control characters become \u escapes.
std::string JsonString(std::string_view text);

}  // namespace tarvelo::controller
