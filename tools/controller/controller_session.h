#pragma once
// One run of the controller, everything but the window, the pipe and the console: the
// provider table, the conditions in force (from the command line, a scenario, live changes),
// the scenario's clock, the recording, the JSON output and the control requests. The window
// layer feeds it messages and time and sends what it says is due.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/provider_table.h"
#include "tools/controller/recording.h"
#include "tools/controller/report_format.h"
#include "tools/controller/request_lines.h"
#include "tools/controller/scenario.h"
#include "tools/controller/scenario_player.h"

namespace tarvelo::controller {

struct SessionConfig {
  Condition initial;
  std::optional<Scenario> scenario;
  bool json = false;
  ImageNameLookup imageNameOf;
  // A provider's name in the output's encoding (the window layer converts from ANSI).
  std::function<std::string(const std::string&)> outputName = [](const std::string& name) { return name; };
  FileReader readFile = ReadWholeFile;  // for profiles named in `set` requests
  uint32_t logSnapBytes = 0;  // the datagram log's request to every provider; 0 off
};

class ControllerSession {
 public:
  ControllerSession(SessionConfig config, uint64_t startMs, Recorder* recorder = nullptr);

  // A WM_COPYDATA that reached the controller window.
  void OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window, uint64_t nowMs);
  // Scenario steps now due, providers gone silent. Call at every pass of the loop.
  void Tick(uint64_t nowMs);

  std::vector<SettingsSend> DueSends() const { return table_.DueSends(); }
  std::vector<SettingsSend> ZeroSendsToAll() const { return table_.ZeroSendsToAll(); }
  void OnSendResult(const SettingsSend& send, bool delivered) { table_.OnSendResult(send, delivered); }

  // One request line of the control pipe (without its newline) and its one-line answer.
  std::string HandleRequest(std::string_view line, uint64_t nowMs);
  bool StopRequested() const { return stopRequested_; }
  // When the scenario ends the run with a `stop` step.
  bool ScenarioStopped() const { return player_.has_value() && player_->Stopped(); }
  std::optional<uint64_t> NextScenarioDueMs() const;

  // Lines for stdout under --json (reports and events), and notices for the console (scenario
  // steps, live changes), each taken once. A provider's tick is one line, written once its
  // extended report is in (the 544-byte report comes first): the rates and queues of the
  // report with the counts of the extended report that follows it, at the report's time.
  // The recording gets the same lines.
  std::vector<std::string> TakeOutput();
  // Writes the lines still waiting for an extended report: at the end of the run.
  void FlushLines();
  std::vector<std::string> TakeNotices();

  TableHeader Header(uint64_t nowMs) const;
  const ProviderTable& Table() const { return table_; }
  const Condition& InForce() const { return inForce_; }
  // The closing summary: one line per process seen, those still reporting and those gone.
  std::vector<std::string> Summary() const;

 private:
  void Apply(const Condition& condition, std::string_view cause, std::string_view step, uint64_t nowMs);
  std::string Status(uint64_t nowMs) const;
  std::string SettingsFor(const ProviderEntry& entry) const;
  void WriteLine(const ProviderEntry& entry);
  void FlushLine(uint32_t processId);
  uint64_t Elapsed(uint64_t atMs) const;

  // How long after its report a tick's line waits for the extended report.
  static constexpr uint64_t kExtendedReportWaitMs = 200;

  SessionConfig config_;
  uint64_t startMs_;
  Recorder* recorder_;
  ProviderTable table_;
  std::optional<ScenarioPlayer> player_;
  Condition inForce_;
  std::string lastStep_;
  uint32_t resetsApplied_ = 0;  // the scenario's reset steps passed on to the table
  bool stopRequested_ = false;
  std::set<uint32_t> linesDue_;  // processes whose tick's line waits for its extended report
  std::vector<std::string> output_;
  std::vector<std::string> notices_;
};

// An answer as `tarvelo-ctl set` and `stop` print it: whether it was done, and the lines to
// show ("settings now: ...", a warning, or the controller's error).
struct AnswerText {
  bool ok = false;
  std::vector<std::string> lines;
};
AnswerText DescribeAnswer(std::string_view answer);

// Requests as tarvelo-ctl sends them: `set` from its condition options, `status`, `stop`.
// A built-in profile goes by its name; a profile file is read through `read` and its settings
// sent in "settings" (the flags over them), as the controller opens no file for a request.
// Rules go as their texts in "rules" (--rule, the --rules files' lines, the profile's rule
// lines); --no-rules sends an empty "rules".
std::string SetRequest(const ControllerOptions& options, const FileReader& read = ReadWholeFile);

}  // namespace tarvelo::controller
