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
};

// False on a bad line, with `error` = "<source>:<line>: expected ..., got ...". An unfinished
// last line (no newline) that does not parse is left out and noted instead.
bool ParseRecording(std::string_view text, std::string_view source, bool csv, Recording& recording,
                    std::string& error);

}  // namespace tarvelo::controller
