#pragma once
// Scenario files: a timeline of condition changes that tarvelo-ctl plays. One step a line:
//
//   TIME conditions [OPTIONS]          the conditions become exactly these (as a run's options:
//                                      condition options, --profile, --only); none: pass-through
//   TIME outage DURATION               everything is lost (TCP connections stall) for DURATION,
//                                      then the conditions return
//   TIME stall DURATION                every TCP connection stalls for DURATION (nothing moves
//                                      either way; the connections stay up)
//   TIME reset                         every TCP connection open at that moment is reset
//   TIME ramp KEY FROM TO over DURATION [every STEP]
//                                      KEY moves from FROM to TO in steps (every 500ms unless given)
//   TIME stop                          the run ends
//   repeat PERIOD                      (last line) the timeline starts again every PERIOD
//
// TIME, DURATION and PERIOD are a number with a unit: 500ms, 1.5s, 2m. '#' starts a comment.
// Steps are written in time order, and a file has at least one.
// Parsing expands the steps into timed actions, so the player only has to walk a list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/controller_options.h"
#include "tools/controller/profiles.h"
#include "tools/controller/rule_text.h"
#include "tools/controller/setting_values.h"

namespace tarvelo::controller {

// What a step leaves in force: the settings, and which processes get them.
struct Condition {
  SettingValues values;
  std::vector<OnlyFilter> only;  // empty: every process
  // Checked in order before `values`: the first that matches a datagram or connection of a
  // process it names gives its conditions; `values` (for the processes of `only`) take what
  // no rule matches. At most kMaxRules.
  std::vector<RuleText> rules;
};

struct ScenarioAction {
  enum class Kind { kConditions, kSetValue, kOutageStart, kOutageEnd, kStallStart, kStallEnd, kReset, kStop };
  uint64_t atMs = 0;  // from the start of the timeline (of its cycle, under repeat)
  Kind kind = Kind::kConditions;
  Condition conditions;      // kConditions
  std::string key;           // kSetValue
  double value = 0;          // kSetValue
  std::string description;   // as printed when it applies: "outage 5 s", "ramp latency 300"
  size_t line = 0;
};

struct Scenario {
  std::vector<ScenarioAction> actions;  // in time order; ties in file order
  std::optional<uint64_t> repeatMs;
};

// Steps in a file beyond this many actions (a ramp's steps count each) are refused.
constexpr size_t kMaxScenarioActions = 100000;
// Steps at distinct times closer than this are refused: the controller's clock
// (GetTickCount64) moves in steps of 10 to 16 ms, so closer ones would apply as one change,
// and each change is a settings message to every process.
constexpr uint64_t kMinStepSpacingMs = 10;
// Steps at one time apply as one change; more than this many at one time are refused.
constexpr size_t kMaxStepsAtOneTime = 10;

// False on the first bad line, with `error` = "<source>:<line>: expected ..., got '...'".
// Profile files named in steps are read through `read`.
bool ParseScenario(std::string_view text, std::string_view source, const FileReader& read, Scenario& scenario,
                   std::string& error);

}  // namespace tarvelo::controller
