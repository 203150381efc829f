#include "tools/controller/report_format.h"

#include <algorithm>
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

struct NamedInboundCount {
  const char* name;       // in JSON
  const char* tableName;  // in the live table
  CountPair InboundReportCounts::*pair;
};
constexpr NamedInboundCount kInboundCounts[] = {
    {"takenIn", "taken-in", &InboundReportCounts::takenIn},
    {"delivered", "delivered", &InboundReportCounts::delivered},
    {"lost", "lost", &InboundReportCounts::lost},
    {"droppedAtFullQueue", "full-dropped", &InboundReportCounts::droppedAtFullQueue},
    {"discarded", nullptr, &InboundReportCounts::discarded},  // JSON only: what the table has room for
};

// Joins a count's name to its number in Wrapped's input, so that a line never breaks between them.
constexpr char kUnbroken = '\x1F';

// Words of `text` on lines of at most kTableWidth columns, the later ones indented; the first
// keeps the indentation `text` starts with.
std::string Wrapped(const std::string& text, size_t indent) {
  std::string out;
  size_t begin = std::min(text.find_first_not_of(' '), text.size());
  std::string line = text.substr(0, begin);
  while (begin < text.size()) {
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.size() + 1 + word.size() > kTableWidth) {
      out += line + "\n";
      line = std::string(indent, ' ');
    } else if (!line.empty() && line.find_first_not_of(' ') != std::string::npos) {
      line += ' ';
    }
    line += word;
  }
  out += line + "\n";
  std::replace(out.begin(), out.end(), kUnbroken, ' ');
  return out;
}

// The lines under a process's row: its counts since start, or why there are none.
std::string CountsLine(const ProviderEntry& entry) {
  if (entry.PredatesExtension()) {
    return Wrapped("        counts: none, this provider was built before extended settings (it takes the first 28 bytes)",
                   16);
  }
  if (!entry.hasExtendedReport) return {};
  const ExtendedReport& r = entry.extendedReport;
  std::string line = "        counts:";
  for (const NamedCount& count : kCounts) {
    line += std::string(" ") + (count.pair == &ExtendedReport::droppedAtIntake ? "intake-dropped" : count.name) +
            kUnbroken + std::to_string((r.*count.pair).datagrams);
  }
  if (r.extensionOutcome != static_cast<uint32_t>(ExtensionOutcome::kInForce) &&
      r.extensionOutcome != static_cast<uint32_t>(ExtensionOutcome::kNone)) {
    line += std::string("; extension ") + OutcomeName(r.extensionOutcome);
  }
  std::string out = Wrapped(line, 16);
  if (entry.hasInboundCounts) {
    std::string inbound = "        inbound:";
    for (const NamedInboundCount& count : kInboundCounts) {
      if (count.tableName == nullptr) continue;
      inbound += std::string(" ") + count.tableName + kUnbroken +
                 std::to_string((entry.inboundCounts.*count.pair).datagrams);
    }
    out += Wrapped(inbound, 16);
  }
  return out;
}

const char* StateOf(const ProviderTable& table, const ProviderEntry& entry) {
  if (entry.gone) return "gone";
  if (!table.HoldsDesired(entry)) return "pending";
  return entry.emulated ? "emulated" : "zero";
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
    if (entry.hasInboundCounts) {
      out += ",\"inbound\":{";
      first = true;
      for (const NamedInboundCount& count : kInboundCounts) {
        if (!first) out += ",";
        first = false;
        const CountPair& pair = entry.inboundCounts.*count.pair;
        out += "\"" + std::string(count.name) + "\":" + std::to_string(pair.datagrams) + ",\"" + count.name +
               "Bytes\":" + std::to_string(pair.bytes);
      }
      out += "}";
    }
  } else if (entry.PredatesExtension()) {
    out += ",\"extension\":\"unsupported\"";
  }
  return out + "}";
}

std::string FormatJsonGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs) {
  return "{\"timeMs\":" + std::to_string(elapsedMs) + ",\"event\":\"gone\",\"pid\":" +
         std::to_string(entry.processId) + ",\"name\":" + JsonString(name) + ",\"lastReportMs\":" +
         std::to_string(entry.lastReportMs) + "}";
}

std::string FormatSummary(const ProviderEntry& entry, std::string_view name) {
  char received[64];
  std::snprintf(received, sizeof received, "%.0f", entry.receivedBytesTotal);
  std::string line = "pid " + std::to_string(entry.processId) + " " + std::string(name) + ": ";
  if (entry.hasExtendedReport) {
    // Counts run since the provider started: the summary gives what happened during this run.
    const ExtendedReport& r = entry.extendedReport;
    const ExtendedReport& first = entry.firstExtendedReport;
    auto pair = [&](CountPair ExtendedReport::*field) {
      const uint64_t datagrams = (r.*field).datagrams - std::min((r.*field).datagrams, (first.*field).datagrams);
      const uint64_t bytes = (r.*field).bytes - std::min((r.*field).bytes, (first.*field).bytes);
      return std::to_string(datagrams) + " (" + std::to_string(bytes) + " B)";
    };
    line += "sent " + pair(&ExtendedReport::captured) + ", delivered " + pair(&ExtendedReport::delivered) + ", lost " +
            pair(&ExtendedReport::lost) + ", refused " + pair(&ExtendedReport::refused) + ", duplicated " +
            pair(&ExtendedReport::duplicated);
    if (entry.hasInboundCounts) {
      const InboundReportCounts& in = entry.inboundCounts;
      const InboundReportCounts& firstIn = entry.firstInboundCounts;
      auto inbound = [&](CountPair InboundReportCounts::*field) {
        const uint64_t datagrams = (in.*field).datagrams - std::min((in.*field).datagrams, (firstIn.*field).datagrams);
        const uint64_t bytes = (in.*field).bytes - std::min((in.*field).bytes, (firstIn.*field).bytes);
        return std::to_string(datagrams) + " (" + std::to_string(bytes) + " B)";
      };
      line += "; inbound: taken in " + inbound(&InboundReportCounts::takenIn) + ", delivered " +
              inbound(&InboundReportCounts::delivered) + ", lost " + inbound(&InboundReportCounts::lost) +
              ", dropped at a full queue " + inbound(&InboundReportCounts::droppedAtFullQueue);
    }
  } else {
    char sent[64];
    std::snprintf(sent, sizeof sent, "%.0f", entry.sentBytesTotal);
    line += std::string("sent about ") + sent + " B (no counts from this provider)";
  }
  return line + ", received about " + received + " B" + (entry.gone ? " (gone)" : "");
}

std::string FormatTable(const TableHeader& header, const ProviderTable& table) {
  std::string out = Wrapped("Tarvelo controller, settings: " + header.settings, 4);
  if (!header.only.empty()) out += Wrapped("only: " + header.only + " (the others get zero settings)", 4);
  if (!header.scenario.empty()) out += Wrapped("scenario: " + header.scenario, 4);
  char line[256];
  // 76 columns; bytes, and bytes per second for the rates.
  std::snprintf(line, sizeof line, "%6s %-12s %8s %8s %7s %7s %7s %4s %s\n", "PID", "NAME", "SENT/s", "RECV/s",
                "INTAKE", "HOLD", "RELEASE", "HELD", "STATE");
  out += line;
  for (const auto& [processId, entry] : table.Entries()) {
    const StatisticsReport& r = entry.report;
    std::snprintf(line, sizeof line, "%6lu %-12s %8s %8s %7lu %7lu %7lu %4lu %s\n", static_cast<unsigned long>(processId),
                  Shown(entry.name, 12).c_str(), TableNumber(r.sentBytesLastSecond).c_str(),
                  TableNumber(r.receivedBytesLastSecond).c_str(), static_cast<unsigned long>(r.intakeBytes),
                  static_cast<unsigned long>(r.holdBytes), static_cast<unsigned long>(r.releaseBytes),
                  static_cast<unsigned long>(r.holdCount), StateOf(table, entry));
    out += line;
    out += CountsLine(entry);
  }
  const size_t count = table.Entries().size();
  const uint64_t ignored = table.IgnoredMessages();
  out += std::to_string(count) + (count == 1 ? " process, " : " processes, ") + std::to_string(ignored) +
         (ignored == 1 ? " message" : " messages") + " ignored, running " +
         std::to_string(header.runningMs / 1000) + " s; sizes in bytes, rates in bytes/s\n";
  return out;
}

}  // namespace tarvelo::controller
