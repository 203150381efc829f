#pragma once
// Reads a recording back (JSON lines or CSV, by the file name) for `tarvelo-ctl report`.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::controller {

struct RecordedSample {
  double timeMs = 0;
  double sentBytesPerSecond = 0, receivedBytesPerSecond = 0;
  double intakeBytes = 0, holdBytes = 0, releaseBytes = 0;
  double lost = -1, duplicated = -1;  // counts since start; -1 where the provider sent none
  // Counts since start that recordings carry from the extended report on (-1: none). The bytes
  // give rates over each report's own interval; the datagrams, losses over time.
  double deliveredBytes = -1, refused = -1, droppedAtIntake = -1;
  double inDeliveredBytes = -1, inLost = -1, inDroppedAtFullQueue = -1;
  // What the process had in force (-1: not recorded, as in older recordings): the added delay
  // is the latency plus the intake's wait at the outbound cap.
  double latencyMs = -1, jitterMs = -1, outboundKbps = -1, inLatencyMs = -1, inJitterMs = -1;
};

struct RecordedProcess {
  std::string name;
  std::vector<RecordedSample> samples;
  double goneMs = -1;  // -1: still reporting at the end
};

struct RecordedChange {
  double timeMs = 0;
  std::string cause;     // start, scenario, set
  std::string settings;  // what came into force
  std::string step;      // the scenario step or the request
};

struct Recording {
  std::map<uint32_t, RecordedProcess> processes;
  std::vector<RecordedChange> changes;
  bool truncatedLastLine = false;  // a run killed mid-write: its last line was left out
  // The clock time (ms since 1970 UTC) of time 0, from the start line; -1 where the recording
  // carries none (CSV, or an older tarvelo-ctl).
  double startUtcMs = -1;
};

// What `tarvelo-ctl report` takes, so that a page is made in bounded memory (a 32-bit
// controller included) and stays one a browser opens: larger recordings are refused.
constexpr uint64_t kMaxRecordingBytes = 64ull * 1024 * 1024;
constexpr size_t kMaxRecordedProcesses = 100;
constexpr size_t kMaxRecordedRows = 500000;  // lines: reports, changes and departures
constexpr size_t kMaxRecordedChanges = 10000;
// Each change is marked on every process's four plots (some 200 bytes of page a mark).
constexpr size_t kMaxRecordedMarks = 100000;  // processes x changes
// Times are milliseconds from the controller's start: finite, from 0 to about 30 years.
constexpr double kMaxRecordedTimeMs = 1e12;

// False on a bad line, with `error` = "<source>:<line>: expected ..., got ...", and on a
// recording beyond the limits above. An unfinished last line (no newline) that does not
// parse is left out and noted instead.
bool ParseRecording(std::string_view text, std::string_view source, bool csv, Recording& recording,
                    std::string& error);

// Reads a recording file of at most kMaxRecordingBytes; false with `error` otherwise.
bool ReadRecordingFile(const std::string& path, std::string& text, std::string& error);

}  // namespace tarvelo::controller
