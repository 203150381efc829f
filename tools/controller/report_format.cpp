#include "tools/controller/report_format.h"

#include <cmath>
#include <cstdio>

namespace tarvelo::controller {
namespace {

// Meter figures arrive from another process as raw floats: a broken one must not break the
// output, so non-finite values show as null (JSON) or "-" (table).
std::string JsonNumber(float value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string TableNumber(float value) {
  if (!std::isfinite(value)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(value));
  return text;
}

std::string Shown(std::string_view name, size_t width) {
  std::string shown;
  for (char c : name) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (shown.size() > width) shown = shown.substr(0, width - 3) + "...";
  return shown;
}

const char* OutcomeName(uint32_t outcome) {
  switch (static_cast<ExtensionOutcome>(outcome)) {
    case ExtensionOutcome::kNone:
      return "none";
    case ExtensionOutcome::kInForce:
      return "in-force";
    case ExtensionOutcome::kShort:
      return "refused-short";
    case ExtensionOutcome::kUnknownVersion:
      return "refused-version";
    case ExtensionOutcome::kOutOfRange:
      return "refused-out-of-range";
  }
  return "unknown";
}

struct NamedCount {
  const char* name;
  CountPair ExtendedReport::*pair;
};
constexpr NamedCount kCounts[] = {
    {"captured", &ExtendedReport::captured},   {"delivered", &ExtendedReport::delivered},
    {"lost", &ExtendedReport::lost},           {"refused", &ExtendedReport::refused},
    {"droppedAtIntake", &ExtendedReport::droppedAtIntake}, {"failed", &ExtendedReport::failed},
    {"duplicated", &ExtendedReport::duplicated}, {"corrupted", &ExtendedReport::corrupted},
};

// The line under a process's row: its counts since start, or why there are none.
std::string CountsLine(const ProviderEntry& entry) {
  if (entry.PredatesExtension()) {
    return "          counts: none, this provider was built before extended settings (it takes the first 28 bytes)\n";
  }
  if (!entry.hasExtendedReport) return {};
  const ExtendedReport& r = entry.extendedReport;
  std::string line = "          counts:";
  for (const NamedCount& count : kCounts) {
    line += std::string(" ") + (count.pair == &ExtendedReport::droppedAtIntake ? "intake-dropped" : count.name) + " " +
            std::to_string((r.*count.pair).datagrams);
  }
  if (r.extensionOutcome != static_cast<uint32_t>(ExtensionOutcome::kInForce) &&
      r.extensionOutcome != static_cast<uint32_t>(ExtensionOutcome::kNone)) {
    line += std::string("; extension ") + OutcomeName(r.extensionOutcome);
  }
  return line + "\n";
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string FormatJsonReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs) {
  const StatisticsReport& r = entry.report;
  std::string out = "{\"timeMs\":" + std::to_string(elapsedMs);
  out += ",\"pid\":" + std::to_string(entry.processId);
  out += ",\"name\":" + JsonString(name);
  out += ",\"sentBytesPerSecond\":" + JsonNumber(r.sentBytesLastSecond);
  out += ",\"receivedBytesPerSecond\":" + JsonNumber(r.receivedBytesLastSecond);
  out += ",\"intakeBytes\":" + std::to_string(r.intakeBytes);
  out += ",\"holdCount\":" + std::to_string(r.holdCount);
  out += ",\"holdBytes\":" + std::to_string(r.holdBytes);
  out += ",\"releaseBytes\":" + std::to_string(r.releaseBytes);
  out += ",\"emulated\":";
  out += entry.emulated ? "true" : "false";
  if (entry.hasExtendedReport) {
    const ExtendedReport& x = entry.extendedReport;
    out += std::string(",\"extension\":") + JsonString(OutcomeName(x.extensionOutcome)) + ",\"counts\":{";
    bool first = true;
    for (const NamedCount& count : kCounts) {
      if (!first) out += ",";
      first = false;
      out += "\"" + std::string(count.name) + "\":" + std::to_string((x.*count.pair).datagrams) + ",\"" +
             count.name + "Bytes\":" + std::to_string((x.*count.pair).bytes);
    }
    out += "}";
  } else if (entry.PredatesExtension()) {
    out += ",\"extension\":\"unsupported\"";
  }
  return out + "}";
}

std::string FormatTable(const TableHeader& header, const ProviderTable& table) {
  std::string out = "Tarvelo controller, settings: " + header.settings + "\n";
  if (!header.only.empty()) out += "only: " + header.only + " (the others get zero settings)\n";
  char line[256];
  std::snprintf(line, sizeof line, "%8s  %-24s %10s %10s %10s %10s %10s %6s  %s\n", "PID", "NAME", "SENT B/s",
                "RECV B/s", "INTAKE B", "HOLD B", "RELEASE B", "HELD", "SETTINGS");
  out += line;
  for (const auto& [processId, entry] : table.Entries()) {
    const StatisticsReport& r = entry.report;
    const char* gets = !table.HoldsDesired(entry) ? "pending" : entry.emulated ? "emulated" : "zero";
    std::snprintf(line, sizeof line, "%8lu  %-24s %10s %10s %10lu %10lu %10lu %6lu  %s\n",
                  static_cast<unsigned long>(processId), Shown(entry.name, 24).c_str(),
                  TableNumber(r.sentBytesLastSecond).c_str(), TableNumber(r.receivedBytesLastSecond).c_str(),
                  static_cast<unsigned long>(r.intakeBytes), static_cast<unsigned long>(r.holdBytes),
                  static_cast<unsigned long>(r.releaseBytes), static_cast<unsigned long>(r.holdCount), gets);
    out += line;
    out += CountsLine(entry);
  }
  const size_t count = table.Entries().size();
  const uint64_t ignored = table.IgnoredMessages();
  out += std::to_string(count) + (count == 1 ? " process, " : " processes, ") + std::to_string(ignored) +
         (ignored == 1 ? " message" : " messages") + " ignored, running " +
         std::to_string(header.runningMs / 1000) + " s\n";
  return out;
}

}  // namespace tarvelo::controller
