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
};

// The settings in force, then one row per process: id, name, sent and received bytes per
// second, intake, hold and release bytes, hold count, and what it gets; under it, once the
// provider sends the extended report, its counts since start (or a note that it was built
// before extended settings). Lines end in '\n'.
std::string FormatTable(const TableHeader& header, const ProviderTable& table);

// One line, no newline. `name` is the entry's name in UTF-8 (the window layer converts it).
// With an extended report: "extension" (what became of our extension) and "counts" (each
// count and its bytes since start); "extension":"unsupported" for a provider built before it.
std::string FormatJsonReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs);

// A JSON string literal, quotes included; control characters become \u escapes.
std::string JsonString(std::string_view text);

}  // namespace tarvelo::controller
