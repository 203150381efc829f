#pragma once
// What tarvelo-ctl prints: the live table and one JSON line per process per report.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/controller/provider_table.h"

namespace tarvelo::controller {

struct TableHeader {
  std::string settings;  // DescribeSettings of what is configured
  std::string only;      // the --only values, empty when every process is emulated
  uint64_t runningMs = 0;
  std::string scenario;  // the last scenario step applied, empty without a scenario
};

// The live table fits a console of 80 columns: longer lines wrap.
constexpr size_t kTableWidth = 79;

// Every output gives a process's counts from the same place: the last extended report, whose
// counts run from the provider's start (outbound: captured, delivered, lost by the provider,
// duplicated, refused, intake-dropped, failed, corrupted; inbound: taken in, delivered, lost,
// dropped at a full queue, discarded), and names it by its shown name.

// The settings in force, then one row per process: id, name, sent and received bytes per
// second, intake, hold and release bytes, hold count, and its state; under it, once the
// provider sends the extended report, its counts (or a note that it was built before extended
// settings). Lines end in '\n'.
std::string FormatTable(const TableHeader& header, const ProviderTable& table);

// One line, no newline. `name` is the entry's name in UTF-8; `state` as ProviderTable::StateOf
// gives it. With an extended report: "extension" (what became of our extension) and "counts"
// (each count and its bytes), and "inbound" (the inbound counts) from a provider that sends
// them; "extension":"unsupported" for a provider built before it.
std::string FormatJsonReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                             std::string_view state);

// The JSON record of a provider whose reports stopped; both times from the run's start.
std::string FormatJsonGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                           uint64_t lastReportElapsedMs);

// The closing line for one process: the counts of its last extended report as the table
// gives them, with their bytes (or, from a provider without counts, the bytes sent from the
// per-second rates, so "about"), and bytes received from the rates.
std::string FormatSummary(const ProviderEntry& entry, std::string_view name);

// A JSON string literal, quotes included; control characters become \u escapes.
std::string JsonString(std::string_view text);

}  // namespace tarvelo::controller
