/*
 * Turns provider entries into text: the console table, the JSON lines and the closing summary,
 * each returned as a string with no state kept between calls. The table and the summary both build
 * their counts through Labelled, while the JSON report walks the same two name tables itself, so a
 * count's field and names are set in one place. Around the table's rows, text goes through
 * Wrapped, which must run after the labels are joined because it breaks the lines and then turns
 * the joins back into spaces. Both the table and the JSON report look a rule up with RuleTotalsOf.
 */
#include "tools/controller/report_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "emulation/datagram_counters.h"
#include "emulation/inbound_counters.h"
#include "tools/controller/process_names.h"

namespace tarvelo::controller {
namespace {

// Meter figures arrive from another process as raw floats: a broken one must not break the
// output, so non-finite values show as null (JSON) or "-" (table).
std::string JsonNumber(float value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  // Nine significant digits tell any two floats apart, so a reader that parses the number as a
  // float gets the same value back. The longest results, such as -1.17549435e-38, take 15
  // characters.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string TableNumber(float value) {
  if (!std::isfinite(value)) return "-";
  // The largest finite float, about 3.4e38, prints as 39 digits; with a sign and the terminator
  // that is 41 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(value));
  return text;
}

// The NAME column takes what the row leaves of kTableWidth: 16 with ids of up to 6 digits
// and the longest state, less what longer ids take.
constexpr size_t kPidWidth = 6;
// At these two widths the columns and gaps before STATE take 71 of the 79, which leaves 8 for the
// state. A column widened in FormatTable's format strings has to be paid for here.
constexpr size_t kNameWidth = 16;

// The NAME column: cut in the middle when it must be, padded by characters (not bytes).
std::string NameCell(std::string_view name, size_t width) {
  std::string cell = CutMiddle(name, width);
  size_t characters = 0;
  // In UTF-8 a byte of the form 10xxxxxx continues a character, so only the other bytes are
  // counted: an e with an acute accent is the two bytes C3 A9 and counts once. A printf width
  // would count both and pad the cell one short.
  for (char c : cell) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (characters < width) cell.append(width - characters, ' ');
  return cell;
}

// The outcome comes as a plain number from the report, so a value that matches no enumerator is
// possible; it falls out of the switch and reads "unknown". The strings appear in the JSON as well
// as in the table.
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

// Joins a count's name to its number in Wrapped's input, so that a line never breaks between them.
constexpr char kUnbroken = '\x1F';

// The member pointer lets one loop read every count. kShownOrder holds positions in kCounts, not
// names: its 6 puts "duplicated" right after "lost". Moving an entry in kCounts therefore changes
// the table and the summary too, and an added one needs its position added there.
struct NamedCount {
  const char* name;   // in JSON
  const char* label;  // in the table and the summary
  CountPair ExtendedReport::*pair;
};
// In JSON's order, which scripts have read since it was first written.
constexpr NamedCount kCounts[] = {
    {"captured", "captured", &ExtendedReport::captured},
    {"delivered", "delivered", &ExtendedReport::delivered},
    {"lost", "lost", &ExtendedReport::lost},
    {"refused", "refused", &ExtendedReport::refused},
    {"droppedAtIntake", "intake-dropped", &ExtendedReport::droppedAtIntake},
    {"failed", "failed", &ExtendedReport::failed},
    {"duplicated", "duplicated", &ExtendedReport::duplicated},
    {"corrupted", "corrupted", &ExtendedReport::corrupted},
};
// For a person: what came in, what went out, then the other ends.
constexpr size_t kShownOrder[] = {0, 1, 2, 6, 3, 4, 5, 7};

struct NamedInboundCount {
  const char* name;   // in JSON
  const char* label;  // in the table and the summary
  CountPair InboundReportCounts::*pair;
};
// This order serves the JSON, the table and the summary alike, since InboundCounts passes no order
// of its own.
constexpr NamedInboundCount kInboundCounts[] = {
    {"takenIn", "taken-in", &InboundReportCounts::takenIn},
    {"delivered", "delivered", &InboundReportCounts::delivered},
    {"lost", "lost", &InboundReportCounts::lost},
    {"droppedAtFullQueue", "full-dropped", &InboundReportCounts::droppedAtFullQueue},
    {"discarded", "discarded", &InboundReportCounts::discarded},
};

// The counts of the last extended report, each with its label, as the table and the summary
// give them: "outbound: captured 3 delivered 3 ..." and "inbound: taken-in 9 ...". The table
// joins each label to its number for Wrapped; the summary adds the bytes and commas.
enum class CountsFor { kTable, kSummary };

// N comes from the array of names, while `order` is a bare pointer: when it is not null it must
// hold N positions, each below N. Null means the array's own order.
template <typename Counts, typename Named, size_t N>
std::string Labelled(const char* direction, const Counts& counts, const Named (&named)[N], const size_t* order,
                     CountsFor use) {
  const bool table = use == CountsFor::kTable;
  const std::string join(1, table ? kUnbroken : ' ');
  std::string text = direction;
  for (size_t i = 0; i < N; ++i) {
    const Named& count = named[order == nullptr ? i : order[i]];
    const CountPair& pair = counts.*count.pair;
    // In the table a plain space stands before each label, which is where Wrapped may break. In
    // the summary the first label follows the direction after a space and the later ones after a
    // comma, as in "outbound: captured 3 (120 B), delivered 3 (120 B)".
    text += (i == 0 || table ? " " : ", ") + std::string(count.label) + join + std::to_string(pair.datagrams);
    if (!table) text += " (" + std::to_string(pair.bytes) + " B)";
  }
  return text;
}

std::string OutboundCounts(const ExtendedReport& r, CountsFor use) {
  return Labelled("outbound:", r, kCounts, kShownOrder, use);
}

std::string InboundCounts(const InboundReportCounts& in, CountsFor use) {
  return Labelled("inbound:", in, kInboundCounts, nullptr, use);
}

// Words of `text` on lines of at most kTableWidth columns, the later ones indented; the first
// keeps the indentation `text` starts with.
std::string Wrapped(const std::string& text, size_t indent) {
  std::string out;
  // For empty or all-space text the search finds nothing and min turns that into the text's size,
  // so the loop is skipped and the result is one line holding just those spaces.
  size_t begin = std::min(text.find_first_not_of(' '), text.size());
  std::string line = text.substr(0, begin);
  while (begin < text.size()) {
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(begin, end - begin);
    begin = end + 1;
    // The 1 is the space before the word: a line of 70 takes a word of 8 (70 + 1 + 8 = 79), and a
    // word of 9 starts the next line. Words are never split.
    if (!line.empty() && line.size() + 1 + word.size() > kTableWidth) {
      out += line + "\n";
      line = std::string(indent, ' ');
    } else if (!line.empty() && line.find_first_not_of(' ') != std::string::npos) {
      // A line that holds nothing but indentation takes its first word without this space, so the
      // word starts exactly at the indent.
      line += ' ';
    }
    line += word;
  }
  out += line + "\n";
  // Done after all the breaking, since a join turned into a space earlier would become a place to
  // break. One character replaces one, so the measured widths still hold.
  std::replace(out.begin(), out.end(), kUnbroken, ' ');
  return out;
}

// The lines under a process's row: its counts since start, or why there are none.
std::string CountsLine(const ProviderEntry& entry) {
  // Asked before the test for an extended report, whose empty return would otherwise swallow this
  // note.
  if (entry.PredatesExtension()) {
    return Wrapped("        counts: none, this provider was built before extended settings (it takes the first 28 bytes)",
                   16);
  }
  if (!entry.hasExtendedReport) return {};
  const ExtendedReport& r = entry.extendedReport;
  std::string line = "        " + OutboundCounts(r, CountsFor::kTable);
  // These two outcomes add nothing to the line. Any other is named after the counts, for example
  // "; extension refused-short", and a number outside the enum gives "; extension unknown".
  if (r.extensionOutcome != static_cast<uint32_t>(ExtensionOutcome::kInForce) &&
      r.extensionOutcome != static_cast<uint32_t>(ExtensionOutcome::kNone)) {
    line += std::string("; extension ") + OutcomeName(r.extensionOutcome);
  }
  std::string out = Wrapped(line, 16);
  if (entry.hasInboundCounts) out += Wrapped("        " + InboundCounts(entry.inboundCounts, CountsFor::kTable), 16);
  return out;
}

// The rules line under a process's row: "rules: 1,3" and what each counted.
std::string RulesLines(const ProviderEntry& entry, const std::vector<uint32_t>& ids) {
  if (ids.empty()) return {};
  std::string list;
  // No space follows the comma, so Wrapped sees the whole list as one word.
  for (uint32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  std::string out = Wrapped("        rules: " + list, 16);
  for (uint32_t id : ids) {
    RuleTotals totals;
    if (RuleTotalsOf(entry, id, totals)) out += Wrapped("        rule " + std::to_string(id) + ": " + DescribeRuleTotals(totals), 16);
  }
  return out;
}

}  // namespace

// Each total is added by name, so a field added to RuleTotals needs a line here as well as in
// RuleTotalsOf, DescribeRuleTotals and the JSON report.
void RuleTotals::Add(const RuleTotals& o) {
  sent += o.sent;
  delivered += o.delivered;
  lost += o.lost;
  dropped += o.dropped;
  inTakenIn += o.inTakenIn;
  inDelivered += o.inDelivered;
  inLost += o.inLost;
  inDropped += o.inDropped;
}

bool RuleTotalsOf(const ProviderEntry& entry, uint32_t ruleId, RuleTotals& totals) {
  // Id 0 is turned away before the search, so a slot whose ruleId is 0 is never matched.
  if (!entry.hasRulesCounts || ruleId == 0) return false;
  const RulesReportCounts& counts = entry.rulesCounts;
  // The count comes with the report, so the second bound keeps the index below kMaxRules whatever
  // it says. If an id stands twice, the first slot is used.
  for (uint32_t i = 0; i < counts.count && i < kMaxRules; ++i) {
    const RuleReportCounts& r = counts.rules[i];
    if (r.ruleId != ruleId) continue;
    // The enumerators' values are the positions in the report's arrays, so their numbering is part
    // of the report's layout.
    auto out = [&](DatagramCount kind) { return r.outbound[static_cast<uint32_t>(kind)].datagrams; };
    auto in = [&](InboundCount kind) { return r.inbound[static_cast<uint32_t>(kind)].datagrams; };
    // `totals` is written only once the rule is found; on false the caller's values stay as they
    // were.
    totals = RuleTotals{};
    totals.sent = out(DatagramCount::kCaptured);
    totals.delivered = out(DatagramCount::kDelivered);
    totals.lost = out(DatagramCount::kLost);
    // Two causes go into one figure: 2 refused and 3 dropped at the intake give 5. The inbound
    // figure below takes the full-queue count alone.
    totals.dropped = out(DatagramCount::kRefused) + out(DatagramCount::kDroppedAtIntake);
    totals.inTakenIn = in(InboundCount::kTakenIn);
    totals.inDelivered = in(InboundCount::kDelivered);
    totals.inLost = in(InboundCount::kLost);
    totals.inDropped = in(InboundCount::kDroppedAtFullQueue);
    return true;
  }
  return false;
}

std::string DescribeRuleTotals(const RuleTotals& t) {
  return "sent " + std::to_string(t.sent) + ", delivered " + std::to_string(t.delivered) + ", lost " +
         std::to_string(t.lost) + ", dropped " + std::to_string(t.dropped) + "; inbound: taken-in " +
         std::to_string(t.inTakenIn) + ", delivered " + std::to_string(t.inDelivered) + ", lost " +
         std::to_string(t.inLost) + ", dropped " + std::to_string(t.inDropped);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the test for control
    // characters, so every non-ASCII letter would be escaped byte by byte. As unsigned, such bytes
    // are copied unchanged, and the text must already be UTF-8.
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

std::string FormatJsonReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                             std::string_view state, const std::vector<uint32_t>& ruleIds) {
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
  out += ",\"state\":" + JsonString(state);
  if (entry.hasExtendedReport) {
    const ExtendedReport& x = entry.extendedReport;
    out += std::string(",\"extension\":") + JsonString(OutcomeName(x.extensionOutcome)) + ",\"counts\":{";
    bool first = true;
    for (const NamedCount& count : kCounts) {
      if (!first) out += ",";
      first = false;
      // Each name yields two keys: "lost" with 2 datagrams of 300 bytes gives
      // "lost":2,"lostBytes":300. Renaming an entry in kCounts renames both.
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
    // An entry that has no extended report and does not predate the extension gets no "extension"
    // key at all, so readers have to allow for its absence.
    out += ",\"extension\":\"unsupported\"";
  }
  if (!ruleIds.empty()) {
    std::string ids, counts;
    for (uint32_t id : ruleIds) {
      ids += (ids.empty() ? "" : ",") + std::to_string(id);
      RuleTotals t;
      // A rule without counts keeps its id in "rules" and is left out of "rule_counts", so the two
      // arrays can differ in length and are matched by the "rule" value, not by position.
      if (!RuleTotalsOf(entry, id, t)) continue;
      counts += std::string(counts.empty() ? "" : ",") + "{\"rule\":" + std::to_string(id) + ",\"sent\":" +
                std::to_string(t.sent) + ",\"delivered\":" + std::to_string(t.delivered) + ",\"lost\":" +
                std::to_string(t.lost) + ",\"dropped\":" + std::to_string(t.dropped) + ",\"inbound\":{\"takenIn\":" +
                std::to_string(t.inTakenIn) + ",\"delivered\":" + std::to_string(t.inDelivered) + ",\"lost\":" +
                std::to_string(t.inLost) + ",\"dropped\":" + std::to_string(t.inDropped) + "}}";
    }
    out += ",\"rules\":[" + ids + "]";
    // An empty array here means that the entry holds rule counts but none for these ids; no key
    // means that it holds none at all.
    if (entry.hasRulesCounts) out += ",\"rule_counts\":[" + counts + "]";
  }
  return out + "}";
}

std::string FormatJsonGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                           uint64_t lastReportElapsedMs) {
  // The "event" key tells this record from a report line, which has none; "timeMs", "pid" and
  // "name" are common to both.
  return "{\"timeMs\":" + std::to_string(elapsedMs) + ",\"event\":\"gone\",\"pid\":" +
         std::to_string(entry.processId) + ",\"name\":" + JsonString(name) + ",\"lastReportMs\":" +
         std::to_string(lastReportElapsedMs) + "}";
}

std::string FormatSummary(const ProviderEntry& entry, std::string_view name) {
  char received[64];
  std::snprintf(received, sizeof received, "%.0f", entry.receivedBytesTotal);
  std::string line = "pid " + std::to_string(entry.processId) + " " + std::string(name) + ": ";
  if (entry.hasExtendedReport) {
    // The figures of the table and the JSON lines: the last extended report's, which count
    // from the provider's start. (A share "during this run" made by taking off the first
    // report heard would mix a capture before that report with its delivery after it.)
    line += "since the process started, " + OutboundCounts(entry.extendedReport, CountsFor::kSummary);
    if (entry.hasInboundCounts) line += "; " + InboundCounts(entry.inboundCounts, CountsFor::kSummary);
    // Both branches end in a punctuation mark, because the return below goes straight on with "
    // received about".
    line += ";";
  } else {
    char sent[64];
    std::snprintf(sent, sizeof sent, "%.0f", entry.sentBytesTotal);
    line += std::string("sent about ") + sent + " B (no counts from this provider),";
  }
  return line + " received about " + received + " B" + (entry.gone ? " (gone)" : "");
}

std::string FormatTable(const TableHeader& header, const ProviderTable& table) {
  std::string out = Wrapped("Tarvelo controller, settings: " + header.settings, 4);
  if (!header.only.empty()) out += Wrapped("only: " + header.only + " (the others get zero settings)", 4);
  if (!header.scenario.empty()) out += Wrapped("scenario: " + header.scenario, 4);
  for (const std::string& rule : header.rules) out += Wrapped("rule " + rule, 4);
  size_t pidWidth = kPidWidth;
  // Every id is measured before anything is printed, so that the heading and all rows share one
  // width.
  for (const auto& [processId, entry] : table.Entries()) pidWidth = std::max(pidWidth, std::to_string(processId).size());
  // What the ids gain the names lose, which keeps the row's length: an 8-digit id leaves 14 for
  // the name, and a 10-digit one, the longest in 32 bits, leaves 12.
  const size_t nameWidth = kNameWidth - (pidWidth - kPidWidth);
  char line[256];
  // Bytes, and bytes per second for the rates.
  std::snprintf(line, sizeof line, "%*s %s %8s %8s %7s %7s %7s %4s %s\n", static_cast<int>(pidWidth), "PID", NameCell("NAME", nameWidth).c_str(),
                "SENT/s", "RECV/s", "INTAKE", "HOLD", "RELEASE", "HELD", "STATE");
  out += line;
  for (const auto& [processId, entry] : table.Entries()) {
    const StatisticsReport& r = entry.report;
    // The star takes its width as an int, hence the cast. The name comes already padded by
    // NameCell and needs no width here. The other widths are minimums, so a longer figure pushes
    // the rest of its row to the right and is not cut.
    std::snprintf(line, sizeof line, "%*lu %s %8s %8s %7lu %7lu %7lu %4lu %s\n", static_cast<int>(pidWidth),
                  static_cast<unsigned long>(processId),
                  NameCell(entry.shownName, nameWidth).c_str(), TableNumber(r.sentBytesLastSecond).c_str(),
                  TableNumber(r.receivedBytesLastSecond).c_str(), static_cast<unsigned long>(r.intakeBytes),
                  static_cast<unsigned long>(r.holdBytes), static_cast<unsigned long>(r.releaseBytes),
                  static_cast<unsigned long>(r.holdCount), table.StateOf(entry));
    out += line;
    out += CountsLine(entry);
    out += RulesLines(entry, table.RuleIdsFor(entry));
  }
  const size_t count = table.Entries().size();
  const uint64_t ignored = table.IgnoredMessages();
  // Whole seconds, rounded down: 2999 ms shows as 2 s.
  out += Wrapped(std::to_string(count) + (count == 1 ? " process, " : " processes, ") + std::to_string(ignored) +
                     (ignored == 1 ? " message" : " messages") + " ignored, running " +
                     std::to_string(header.runningMs / 1000) +
                     " s; sizes in bytes, rates in bytes/s, counts in datagrams since each process started",
                 4);
  return out;
}

}  // namespace tarvelo::controller
