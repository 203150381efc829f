#pragma once
// The command line of tarvelo-ctl, and the settings it comes to once a profile is applied.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/profiles.h"
#include "tools/controller/setting_values.h"

namespace tarvelo::controller {

// One `--only` value: all digits is a process id, anything else a name.
struct OnlyFilter {
  bool isProcessId = false;
  uint32_t processId = 0;
  std::string name;
};

// One `--rule TEXT` or `--rules FILE`, in the order given.
struct RuleSource {
  bool isFile = false;
  std::string value;
};

struct ControllerOptions {
  SettingValues flags;  // the condition options given, each overriding the profile's value
  std::optional<std::string> profile;
  std::vector<OnlyFilter> only;  // empty: every process is emulated
  std::vector<RuleSource> rules;  // checked in this order, before the profile's rule lines
  bool noRules = false;           // `set --no-rules`: the rules in force are cleared
  std::optional<uint32_t> durationSeconds;
  std::optional<std::string> scenario;  // a scenario file to play
  std::optional<std::string> record;    // a recording to write (.csv, else JSON lines)
  std::optional<std::string> pipe;      // the control pipe's name, instead of the default
  std::optional<std::string> log;       // a datagram log to write, as pcapng
  std::optional<uint32_t> logBytes;     // first bytes of each datagram the log keeps
  bool json = false;
  bool help = false;
  bool listProfiles = false;
};

constexpr uint32_t kMaxDurationSeconds = 2147483647;
constexpr uint32_t kDefaultLogBytes = 128;
constexpr uint32_t kMaxLogBytes = 65535;

// False with a one-line `error` naming the option (without the program name) on bad input.
bool ParseControllerOptions(const std::vector<std::string>& args, ControllerOptions& options,
                            std::string& error);

// The conditions of a scenario step or a live `set`: the condition options, --profile,
// --only, --rule, --rules and --no-rules, and nothing else (the error names the option that does not belong).
bool ParseConditionOptions(const std::vector<std::string>& args, ControllerOptions& options,
                           std::string& error);

// What deserves a warning in settings that are otherwise valid: reordering without a burst
// interval, which rarely has anything to reorder.
std::vector<std::string> SettingWarnings(const SettingValues& values);

// The profile (if any) with the flags over it; unset values are 0. The profile's `rule` lines
// go to `profileRules` when given; without it a profile that has some is refused.
bool ResolveSettings(const ControllerOptions& options, const FileReader& read, SettingValues& settings,
                     std::string& error, std::vector<std::string>* profileRules = nullptr);

// Whether a process takes part under `--only`: by id, or by the name it reports. A name
// matches, ignoring case, the reported name itself, that name with ".exe", or either followed
// by a space and more (a name that ran into its command line's arguments).
// `name` is the process's image name as the system gives it where it does, else the reported
// name.
bool MatchesOnly(const std::vector<OnlyFilter>& only, uint32_t processId, std::string_view name);

// The --only values as the table shows them: "game, pid 4242".
std::string OnlyText(const std::vector<OnlyFilter>& only);

std::string UsageText();
std::string ProfileListText();

}  // namespace tarvelo::controller
