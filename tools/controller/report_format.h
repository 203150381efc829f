#pragma once
// What tarvelo-ctl prints: the live table and one JSON object per report.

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

// The settings in force, then one row per process: id, name, sent and received bytes per
// second, intake, hold and release bytes, hold count, and what it gets; under it, once the
// provider sends the extended report, its counts since start (or a note that it was built
// before extended settings), and from a provider that sends them its inbound counts: taken
// in, delivered to the program, lost, dropped at a full queue. Lines end in '\n'.
std::string FormatTable(const TableHeader& header, const ProviderTable& table);

// One line, no newline. `name` is the entry's name in UTF-8 (the window layer converts it).
// With an extended report: "extension" (what became of our extension) and "counts" (each
// count and its bytes since start), and "inbound" (the inbound counts) from a provider that
// sends them; "extension":"unsupported" for a provider built before it.
std::string FormatJsonReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs);

// The JSON record of a provider whose reports stopped.
std::string FormatJsonGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs);

// The closing line for one process: datagrams and bytes sent, delivered, lost, refused and
// duplicated during the run (from the extended reports, where there are any), the inbound
// counts during the run where the provider sends them, and bytes received (from the
// per-second rates, so "about").
std::string FormatSummary(const ProviderEntry& entry, std::string_view name);

// A JSON string literal, quotes included; control characters become \u escapes.
std::string JsonString(std::string_view text);

}  // namespace tarvelo::controller
