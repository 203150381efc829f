#pragma once
// `--record FILE`: every report and every settings change, one record a line, flushed as it
// goes so that a run that is killed still leaves a file that reads back (all but, at worst,
// an unfinished last line). JSON lines, or CSV when the file name ends in ".csv".

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/provider_table.h"
#include "tools/controller/scenario.h"

namespace tarvelo::controller {

enum class RecordingFormat { kJsonLines, kCsv };

RecordingFormat RecordingFormatFor(std::string_view path);

// The header line of a CSV recording (no newline).
std::string CsvHeader();

// One line each, no newline. `name` is the shown name, `state` as the table names it; the
// counts are those of the table and the JSON lines.
std::string CsvReport(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs,
                      const std::string& settings, std::string_view state);
std::string CsvSettingsEvent(uint64_t elapsedMs, std::string_view cause, std::string_view step,
                             const Condition& condition);
std::string CsvGone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs);

// A settings change as a JSON line: {"timeMs":..,"event":"settings","cause":"start|scenario|set",
// "step":..,"settings":"latency 100 ms","values":{"latency":100},"only":["game"]}, and
// "rules":["voice.exe latency 40",...] (the texts, in order: rule 1 first) while there are rules.
std::string JsonSettingsEvent(uint64_t elapsedMs, std::string_view cause, std::string_view step,
                              const Condition& condition);

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates (or empties) the file; false with `error` when it cannot.
  bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return file_ != nullptr; }
  // The clock time (ms since 1970 UTC) of elapsed time 0: JSON lines carry it on the start
  // line as "startUtcMs", so that a report lines the datagram log's UTC times up with them.
  void SetStartUtcMs(uint64_t utcMs) { startUtcMs_ = utcMs; }
  RecordingFormat Format() const { return format_; }

  // `settings`: a description of what the process gets; `state` as ProviderTable::StateOf.
  // `ruleIds`: the rules the process gets, as the JSON lines carry them.
  void Report(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs, const std::string& settings,
              std::string_view state, const std::vector<uint32_t>& ruleIds = {});
  void Settings(uint64_t elapsedMs, std::string_view cause, std::string_view step, const Condition& condition);
  void Gone(const ProviderEntry& entry, std::string_view name, uint64_t elapsedMs, uint64_t lastReportElapsedMs);
  // False once a write failed (the disk filled, the file went away).
  bool Healthy() const { return healthy_; }

 private:
  void Write(const std::string& line);

  std::FILE* file_ = nullptr;
  RecordingFormat format_ = RecordingFormat::kJsonLines;
  bool healthy_ = true;
  uint64_t startUtcMs_ = 0;  // 0: not known
};

}  // namespace tarvelo::controller
