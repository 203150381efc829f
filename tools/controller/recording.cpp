/*
 * Turns provider reports, settings changes and departures into one-line records, CSV or JSON, and
 * writes them to a file. Recorder::Open comes first: it picks the format from the path, and Write
 * drops lines while no file is open. After that Report, Settings and Gone each build one line and
 * hand it to Write, which flushes it. The CSV builders work by position, so report, settings and
 * gone lines all fill the 31 columns of CsvHeader and leave empty those that do not apply.
 * InForceFor supplies the delivered delays to both report formats.
 */
#include "tools/controller/recording.h"

#include <cmath>

#include "tools/controller/report_format.h"

namespace tarvelo::controller {
namespace {

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// say "hi" becomes "say ""hi""".
std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Nine significant digits are enough for a float to read back as the same value. NaN and infinity
// become an empty field.
std::string Number(float value) {
  if (!std::isfinite(value)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string OnlyJson(const std::vector<OnlyFilter>& only) {
  std::string out = "[";
  for (const OnlyFilter& filter : only) {
    if (out.size() > 1) out += ",";
    // Process ids go out as bare numbers and names as strings, so id 42 and a process named 42
    // stay apart: [42,"42"].
    out += filter.isProcessId ? std::to_string(filter.processId) : JsonString(filter.name);
  }
  return out + "]";
}

std::string ValuesJson(const SettingValues& values) {
  std::string out = "{";
  for (const auto& [key, text] : SettingTexts(values)) {
    if (out.size() > 1) out += ",";
    // Decided by characters alone: 100 or 2.5 goes out bare, while "-5" or "5 ms" is quoted. An
    // empty text must be quoted, or nothing would follow the colon.
    const bool numeric = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    out += JsonString(key) + ":" + (numeric ? text : JsonString(text));
  }
  return out + "}";
}

// The result starts with a comma because JsonSettingsEvent splices it in right after the "only"
// list. Without rules it is empty, so the key is left out altogether.
std::string RulesJson(const std::vector<RuleText>& rules) {
  if (rules.empty()) return {};
  std::string out = ",\"rules\":[";
  for (size_t i = 0; i < rules.size(); ++i) out += (i == 0 ? "" : ",") + JsonString(rules[i].text);
  return out + "]";
}

// What reached the process: the delays it adds and the cap its hold queue drains at, from which
// a report page draws the added delay. Empty until settings were delivered.
struct InForce {
  bool known = false;
  uint32_t latencyMs = 0, jitterMs = 0, outboundKbps = 0, inLatencyMs = 0, inJitterMs = 0;
};

InForce InForceFor(const ProviderEntry& entry) {
  InForce in;
  if (!entry.delivered) return in;
  in.known = true;
  in.latencyMs = entry.deliveredSettings.latencyMs;
  // Zero and below both become 0, which keeps the cast from turning a negative value into a huge
  // cap.
  in.outboundKbps = entry.deliveredSettings.outboundKbps > 0 ? static_cast<uint32_t>(entry.deliveredSettings.outboundKbps) : 0;
  in.jitterMs = entry.deliveredExtension.jitterMs;
  in.inLatencyMs = entry.deliveredExtension.inboundLatencyMs;
  in.inJitterMs = entry.deliveredExtension.inboundJitterMs;
  return in;
}

}  // namespace

RecordingFormat RecordingFormatFor(std::string_view path) {
  if (path.size() >= 4) {
    std::string tail(path.substr(path.size() - 4));
    // Lowers ASCII letters only, so RUN.CSV counts as CSV whatever the locale. Paths under four
    // characters fall through to JSON lines.
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail == ".csv") return RecordingFormat::kCsv;
  }
  return RecordingFormat::kJsonLines;
}

// The order is a contract with the three line builders below, which count commas, and with readers
// that pick fields by index. New columns belong at the end.
std::string CsvHeader() {
  return "timeMs,event,pid,name,sentBytesPerSecond,receivedBytesPerSecond,intakeBytes,holdCount,holdBytes,"
         "releaseBytes,state,captured,delivered,lost,refused,duplicated,settings,cause,step,inTakenIn,inDelivered,"
         "inLost,inDroppedAtFullQueue,deliveredBytes,droppedAtIntake,inDeliveredBytes,latencyMs,jitterMs,outboundKbps,"
         "inLatencyMs,inJitterMs";
}

std::string CsvReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                      const std::string& settings, std::string_view state) {
  const StatisticsReport& r = entry.report;
  std::string line = std::to_string(elapsedMs) + ",report," + std::to_string(entry.processId) + "," +
                     CsvField(name) + "," + Number(r.sentBytesLastSecond) + "," + Number(r.receivedBytesLastSecond) +
                     "," + std::to_string(r.intakeBytes) + "," + std::to_string(r.holdCount) + "," +
                     std::to_string(r.holdBytes) + "," + std::to_string(r.releaseBytes) + "," + CsvField(state) + ",";
  if (entry.hasExtendedReport) {
    const ExtendedReport& x = entry.extendedReport;
    line += std::to_string(x.captured.datagrams) + "," + std::to_string(x.delivered.datagrams) + "," +
            std::to_string(x.lost.datagrams) + "," + std::to_string(x.refused.datagrams) + "," +
            std::to_string(x.duplicated.datagrams) + ",";
  } else {
    // Five commas stand for the five missing counts, so that settings stays at index 16 (counting
    // from 0) with or without an extended report.
    line += ",,,,,";
  }
  // Cause and step belong to settings lines, so both stay empty here.
  line += CsvField(settings) + ",,,";
  // Appended after the older columns, so that a reader of those finds them where they were.
  if (entry.hasInboundCounts) {
    const InboundReportCounts& in = entry.inboundCounts;
    line += std::to_string(in.takenIn.datagrams) + "," + std::to_string(in.delivered.datagrams) + "," +
            std::to_string(in.lost.datagrams) + "," + std::to_string(in.droppedAtFullQueue.datagrams);
  } else {
    line += ",,,";
  }
  line += ",";
  line += entry.hasExtendedReport ? std::to_string(entry.extendedReport.delivered.bytes) + "," +
                                        std::to_string(entry.extendedReport.droppedAtIntake.datagrams) + ","
                                  : ",,";
  line += entry.hasInboundCounts ? std::to_string(entry.inboundCounts.delivered.bytes) + "," : ",";
  const InForce in = InForceFor(entry);
  // Nothing delivered leaves the last five fields empty rather than 0, so a reader can tell
  // "unknown" from "no delay".
  if (in.known) {
    line += std::to_string(in.latencyMs) + "," + std::to_string(in.jitterMs) + "," + std::to_string(in.outboundKbps) +
            "," + std::to_string(in.inLatencyMs) + "," + std::to_string(in.inJitterMs);
  } else {
    line += ",,,,";
  }
  return line;
}

std::string CsvSettingsEvent(uint64_t elapsedMs, std::string_view cause, std::string_view step,
                             const Condition& condition) {
  // The filters and rules have no columns of their own, so they join the settings text. Two rules
  // A and B add "; rules: 1: A, 2: B", numbered from 1.
  std::string settings = DescribeSettings(condition.values);
  if (!condition.only.empty()) settings += " (only " + OnlyText(condition.only) + ")";
  for (size_t i = 0; i < condition.rules.size(); ++i) {
    settings += (i == 0 ? "; rules: " : ", ") + std::to_string(i + 1) + ": " + condition.rules[i].text;
  }
  // The first run of commas skips from event (index 1) to settings (index 16); the last twelve
  // fill indexes 19 to 30. Adding a column means lengthening the last run, here and in CsvGone.
  return std::to_string(elapsedMs) + ",settings,,,,,,,,,,,,,,," + CsvField(settings) + "," + CsvField(cause) + "," +
         CsvField(step) + ",,,,,,,,,,,,";
}

std::string CsvGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs) {
  return std::to_string(elapsedMs) + ",gone," + std::to_string(entry.processId) + "," + CsvField(name) +
         ",,,,,,,gone,,,,,,,,,,,,,,,,,,,,";
}

// Unlike the CSV line, "settings" describes the values alone; filters and rules get keys of their
// own.
std::string JsonSettingsEvent(uint64_t elapsedMs, std::string_view cause, std::string_view step,
                              const Condition& condition) {
  return "{\"timeMs\":" + std::to_string(elapsedMs) + ",\"event\":\"settings\",\"cause\":" + JsonString(cause) +
         ",\"step\":" + JsonString(step) + ",\"settings\":" + JsonString(DescribeSettings(condition.values)) +
         ",\"values\":" + ValuesJson(condition.values) + ",\"only\":" + OnlyJson(condition.only) +
         RulesJson(condition.rules) + "}";
}

Recorder::~Recorder() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Recorder::Open(const std::string& path, std::string& error) {
  // Set before the file is opened, since the header below and each later record depend on it.
  format_ = RecordingFormatFor(path);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = "--record: cannot write '" + path + "'";
    return false;
  }
  if (format_ == RecordingFormat::kCsv) Write(CsvHeader());
  return true;
}

// A failed write or flush clears healthy_, and nothing here sets it again. Later lines are still
// attempted, so callers learn of the failure from Healthy().
void Recorder::Write(const std::string& line) {
  if (file_ == nullptr) return;
  if (std::fputs((line + "\n").c_str(), file_) < 0 || std::fflush(file_) != 0) healthy_ = false;
}

void Recorder::Report(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                      const std::string& settings, std::string_view state, const std::vector<uint32_t>& ruleIds) {
  if (format_ == RecordingFormat::kCsv) {
    Write(CsvReport(entry, name, elapsedMs, settings, state));
    return;
  }
  // Only the JSON form carries ruleIds. The splice below relies on FormatJsonReport returning an
  // object whose last character is its closing brace.
  std::string json = FormatJsonReport(entry, name, elapsedMs, state, ruleIds);
  json.pop_back();  // the closing brace: the settings in force join the record
  json += ",\"settings\":" + JsonString(settings);
  const InForce in = InForceFor(entry);
  if (in.known) {
    json += ",\"inForce\":{\"latencyMs\":" + std::to_string(in.latencyMs) + ",\"jitterMs\":" +
            std::to_string(in.jitterMs) + ",\"outboundKbps\":" + std::to_string(in.outboundKbps) +
            ",\"inLatencyMs\":" + std::to_string(in.inLatencyMs) + ",\"inJitterMs\":" + std::to_string(in.inJitterMs) +
            "}";
  }
  Write(json + "}");
}

void Recorder::Settings(uint64_t elapsedMs, std::string_view cause, std::string_view step, const Condition& condition) {
  if (format_ == RecordingFormat::kCsv) {
    Write(CsvSettingsEvent(elapsedMs, cause, step, condition));
    return;
  }
  std::string line = JsonSettingsEvent(elapsedMs, cause, step, condition);
  // Inserts before the closing brace. SetStartUtcMs therefore has to be called before the "start"
  // event is recorded; a start time of 0 leaves the key out.
  if (cause == "start" && startUtcMs_ != 0) line.insert(line.size() - 1, ",\"startUtcMs\":" + std::to_string(startUtcMs_));
  Write(line);
}

void Recorder::Gone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                    uint64_t lastReportElapsedMs) {
  // lastReportElapsedMs reaches the JSON form only; the CSV line has no column for it.
  Write(format_ == RecordingFormat::kCsv ? CsvGone(entry, name, elapsedMs)
                                         : FormatJsonGone(entry, name, elapsedMs, lastReportElapsedMs));
}

}  // namespace tarvelo::controller
