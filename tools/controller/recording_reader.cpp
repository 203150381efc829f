/*
 * Turns the text of a recording back into processes with their samples, plus the list of settings
 * changes. A caller loads the text with ReadRecordingFile, which bounds its size, and passes it to
 * ParseRecording, which splits it into lines and gives each to TakeCsv or TakeJson. Both fill the
 * same Recording and use -1 for optional counts that were not recorded, so a real 0 stays
 * distinct. Parsing works on a local Recording that replaces the caller's only on success. A bad
 * line ends in an error, unless it is the last one and has no newline.
 */
#include "tools/controller/recording_reader.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tools/controller/profiles.h"

namespace tarvelo::controller {
namespace {

using nlohmann::json;

// CSV fields of one line; quotes as the recorder writes them. False on an unclosed quote.
bool CsvFields(std::string_view line, std::vector<std::string>& fields) {
  // The vector is reused from line to line, so it is reset to one empty field. A line with n
  // commas outside quotes gives n + 1 fields.
  fields.assign(1, "");
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote is one literal quote, and the extra increment skips its
      // second half. This test has to come before the one for a closing quote.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return !quoted;
}

// A finite number; `value` is left as it was otherwise ("nan", "inf" and overflows included).
bool Number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so "12x" fails even though strtod reads 12 from it.
  if (end == nullptr || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// Both ends are allowed: 0 and 1e12 pass, -1 does not.
bool GoodTime(double timeMs) { return std::isfinite(timeMs) && timeMs >= 0 && timeMs <= kMaxRecordedTimeMs; }

// Spells out kMaxRecordedTimeMs by hand, so the two have to change together.
const char* const kTimeExpected = "expected a time in ms from 0 to 1e12";

// A missing key, a value that is not a number and a non-finite one all give the fallback, so one
// odd field does not reject its record.
double Field(const json& object, const char* name, double fallback = 0) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<double>() : fallback;
}

std::string Text(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One JSON line into the recording; false with what was expected.
bool TakeJson(const json& record, Recording& recording, std::string& what) {
  // The checks run in this order because indexing a const json object with a missing key is
  // undefined; contains has to come first.
  if (!record.is_object() || !record.contains("timeMs") || !record["timeMs"].is_number()) {
    what = "expected a JSON object with a \"timeMs\" number";
    return false;
  }
  const double time = record["timeMs"].get<double>();
  if (!GoodTime(time)) {
    what = kTimeExpected;
    return false;
  }
  const std::string event = Text(record, "event");
  if (event == "settings") {
    recording.changes.push_back({time, Text(record, "cause"), Text(record, "settings"), Text(record, "step")});
    const double utc = Field(record, "startUtcMs", -1);
    // Only the start line sets the clock time. A missing value arrives as -1 and fails the range
    // test, which leaves startUtcMs at its own -1.
    if (recording.changes.back().cause == "start" && utc >= 0 && utc <= 1e14) recording.startUtcMs = utc;
    return true;
  }
  // The parser stores non-negative integers as unsigned, so -1, 3.5 and "7" are all refused here,
  // and the upper bound keeps the 32-bit key from wrapping.
  if (!record.contains("pid") || !record["pid"].is_number_unsigned() || record["pid"].get<uint64_t>() > UINT32_MAX) {
    what = "expected a \"pid\" in a report or gone record";
    return false;
  }
  // Creates the process on first sight, so a gone record without any earlier report still gets an
  // entry, with no samples. The name is overwritten each time, so the latest one stays.
  RecordedProcess& process = recording.processes[record["pid"].get<uint32_t>()];
  process.name = Text(record, "name");
  if (event == "gone") {
    process.goneMs = time;
    return true;
  }
  // A report is the record without an event; any other text is refused.
  if (!event.empty()) {
    what = "expected an event of settings or gone, got '" + Excerpt(event) + "'";
    return false;
  }
  RecordedSample sample;
  sample.timeMs = time;
  sample.sentBytesPerSecond = Field(record, "sentBytesPerSecond");
  sample.receivedBytesPerSecond = Field(record, "receivedBytesPerSecond");
  sample.intakeBytes = Field(record, "intakeBytes");
  sample.holdBytes = Field(record, "holdBytes");
  sample.releaseBytes = Field(record, "releaseBytes");
  // Without this object the counts keep their default of -1, and a key missing inside it gives -1
  // too. The next two blocks work the same way.
  if (record.contains("counts") && record["counts"].is_object()) {
    const json& counts = record["counts"];
    sample.lost = Field(counts, "lost", -1);
    sample.duplicated = Field(counts, "duplicated", -1);
    sample.deliveredBytes = Field(counts, "deliveredBytes", -1);
    sample.refused = Field(counts, "refused", -1);
    sample.droppedAtIntake = Field(counts, "droppedAtIntake", -1);
  }
  if (record.contains("inbound") && record["inbound"].is_object()) {
    const json& inbound = record["inbound"];
    sample.inDeliveredBytes = Field(inbound, "deliveredBytes", -1);
    sample.inLost = Field(inbound, "lost", -1);
    sample.inDroppedAtFullQueue = Field(inbound, "droppedAtFullQueue", -1);
  }
  if (record.contains("inForce") && record["inForce"].is_object()) {
    const json& inForce = record["inForce"];
    sample.latencyMs = Field(inForce, "latencyMs", -1);
    sample.jitterMs = Field(inForce, "jitterMs", -1);
    sample.outboundKbps = Field(inForce, "outboundKbps", -1);
    sample.inLatencyMs = Field(inForce, "inLatencyMs", -1);
    sample.inJitterMs = Field(inForce, "inJitterMs", -1);
  }
  process.samples.push_back(sample);
  // A report after a gone record means the process is back, so the earlier departure is cleared.
  process.goneMs = -1;
  return true;
}

// Recordings made before the inbound counts were appended have the first 19 fields only, and
// those made before the byte counts and the settings in force, the first 23.
constexpr size_t kOldestCsvFields = 19;
constexpr size_t kOlderCsvFields = 23;
// Must equal the number of columns in CsvHeader, or full-length lines are refused.
constexpr size_t kCsvFields = 31;

// An optional count: -1 where the field is empty.
double Optional(const std::vector<std::string>& f, size_t index) {
  // Number leaves the value alone when it fails, so an empty field keeps -1. An index past the end
  // does too: index 21 in a 19-field line gives -1.
  double value = -1;
  if (index < f.size()) Number(f[index], value);
  return value;
}

bool TakeCsv(const std::vector<std::string>& f, Recording& recording, std::string& what) {
  double time = 0;
  if ((f.size() != kCsvFields && f.size() != kOlderCsvFields && f.size() != kOldestCsvFields) ||
      !Number(f[0], time)) {
    what = "expected " + std::to_string(kCsvFields) + " (or " + std::to_string(kOlderCsvFields) + " or " +
           std::to_string(kOldestCsvFields) + ") fields starting with the time in ms";
    return false;
  }
  if (!GoodTime(time)) {
    what = kTimeExpected;
    return false;
  }
  if (f[1] == "settings") {
    // The columns run settings, cause, step (16, 17, 18) while RecordedChange takes the cause
    // first, hence the swapped indexes.
    recording.changes.push_back({time, f[17], f[16], f[18]});
    return true;
  }
  double pid = 0;
  // A double holds every 32-bit integer exactly, so the id survives the detour, and the bounds
  // keep the cast below in range.
  if ((f[1] != "report" && f[1] != "gone") || !Number(f[2], pid) || pid < 0 || pid > 4294967295.0) {
    what = "expected a report, settings or gone line with a process id";
    return false;
  }
  RecordedProcess& process = recording.processes[static_cast<uint32_t>(pid)];
  process.name = f[3];
  if (f[1] == "gone") {
    process.goneMs = time;
    return true;
  }
  RecordedSample s;
  s.timeMs = time;
  double* targets[] = {&s.sentBytesPerSecond, &s.receivedBytesPerSecond, &s.intakeBytes};
  // Fields 4 to 6 are the two rates and the intake. An empty one leaves the sample's 0. Field 7,
  // the hold count, is skipped because RecordedSample has no place for it.
  for (size_t i = 0; i < 3; ++i) Number(f[4 + i], *targets[i]);
  Number(f[8], s.holdBytes);
  Number(f[9], s.releaseBytes);
  if (!Number(f[13], s.lost)) s.lost = -1;
  if (!Number(f[15], s.duplicated)) s.duplicated = -1;
  s.refused = Optional(f, 14);
  s.inLost = Optional(f, 21);
  s.inDroppedAtFullQueue = Optional(f, 22);
  double* const later[] = {&s.deliveredBytes, &s.droppedAtIntake, &s.inDeliveredBytes, &s.latencyMs,
                           &s.jitterMs,       &s.outboundKbps,    &s.inLatencyMs,      &s.inJitterMs};
  // The targets follow the header from index 23: deliveredBytes is field 23 and inJitterMs, the
  // eighth, is field 30. Reordering either list alone would mix up the values. Lines of 19 or 23
  // fields give -1 for all eight.
  for (size_t i = 0; i < std::size(later); ++i) *later[i] = Optional(f, kOlderCsvFields + i);
  process.samples.push_back(s);
  process.goneMs = -1;
  return true;
}

}  // namespace

bool ParseRecording(std::string_view text, std::string_view source, bool csv, Recording& recording,
                    std::string& error) {
  Recording parsed;
  std::vector<std::string> fields;
  size_t rows = 0;
  // Blank lines and the header are skipped but still counted, so the number in an error matches
  // the one an editor shows.
  for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
    const size_t end = text.find('\n');
    const bool finished = end != std::string_view::npos;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(finished ? end + 1 : text.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (csv && lineNumber == 1 && line.substr(0, 7) == "timeMs,") continue;  // the header
    std::string what;
    bool ok = false;
    if (csv) {
      ok = CsvFields(line, fields) && TakeCsv(fields, parsed, what);
      // TakeCsv explains its own failures, so an empty text here means CsvFields failed first and
      // TakeCsv never ran.
      if (what.empty() && !ok) what = "expected a closing quote";
    } else {
      // The last argument turns exceptions off; a syntax error then comes back as a discarded
      // value.
      const json record = json::parse(line.begin(), line.end(), nullptr, false);
      if (record.is_discarded()) {
        what = "expected one JSON object per line";
      } else {
        ok = TakeJson(record, parsed, what);
      }
    }
    if (ok) {
      // Checked after each accepted line, so memory stops growing one entry past a limit. The
      // product catches what the single limits let through: 100 processes with 1000 changes fit,
      // with 1001 they do not. It cannot overflow, because both factors have passed their own
      // limits by then.
      if (parsed.processes.size() > kMaxRecordedProcesses || parsed.changes.size() > kMaxRecordedChanges ||
          parsed.processes.size() * parsed.changes.size() > kMaxRecordedMarks || ++rows > kMaxRecordedRows) {
        error = std::string(source) + ":" + std::to_string(lineNumber) + ": a report takes recordings of at most " +
                std::to_string(kMaxRecordedProcesses) + " processes, " + std::to_string(kMaxRecordedChanges) +
                " condition changes, " + std::to_string(kMaxRecordedMarks) + " processes x changes and " +
                std::to_string(kMaxRecordedRows) + " lines; this one has more";
        return false;
      }
      continue;
    }
    // Reached only by a line that failed to parse. A complete last record that merely lacks its
    // newline was accepted above, and the lines before this one are kept.
    if (!finished) {  // the run was killed while it wrote this line
      parsed.truncatedLastLine = true;
      break;
    }
    error = std::string(source) + ":" + std::to_string(lineNumber) + ": " + what + ", got '" + Excerpt(line) + "'";
    return false;
  }
  recording = std::move(parsed);
  return true;
}

bool ReadRecordingFile(const std::string& path, std::string& text, std::string& error) {
  // Opening at the end makes tellg return the size, and binary mode keeps that equal to the bytes
  // read.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    error = "report: cannot read '" + Excerpt(path) + "'";
    return false;
  }
  const std::streamoff size = file.tellg();
  // Comes before the resize, so an oversized file is turned away without allocating room for it.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxRecordingBytes) {
    error = "report: '" + Excerpt(path) + "' is larger than " + std::to_string(kMaxRecordingBytes / (1024 * 1024)) +
            " MiB, the most a report takes";
    return false;
  }
  text.resize(static_cast<size_t>(size));
  file.seekg(0);
  // An empty file skips the read and succeeds with empty text. When the read fails, text has
  // already been resized, so its content counts only if the function returns true.
  if (size > 0 && !file.read(text.data(), size)) {
    error = "report: cannot read '" + Excerpt(path) + "'";
    return false;
  }
  return true;
}

}  // namespace tarvelo::controller
