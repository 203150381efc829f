/*
 * Turns argument lists into a ControllerOptions, lays its flags over a profile, decides which
 * processes an --only list covers, and builds the help and profile texts. ParseControllerOptions
 * reads every option and checks how they combine; ParseConditionOptions runs it for `set` and then
 * refuses what is not a condition. Paths are stored unread: ResolveSettings loads the profile
 * later through the caller's FileReader, and the caller sees to the other files. Nothing is
 * printed or remembered between calls: a failure returns false with a message in `error`, which
 * the caller shows. Names stay in the code page they came in until the caller converts them to
 * UTF-8, which it must do before MatchesOnly compares them.
 */
#include "tools/controller/controller_options.h"

#include <cstdio>
#include <set>

namespace tarvelo::controller {
namespace {

// Folds only A to Z, whatever the locale. The bytes of a multi-byte UTF-8 character all lie above
// 0x7F, so they pass unchanged and a name stays valid UTF-8.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string lowered;
  for (char c : text) lowered += Lower(c);
  return lowered;
}

// Asks the table of setting keys rather than a list of its own, so a key added there is accepted
// on the command line too. Switch keys are taken out earlier in the parsing loop and need not be
// told apart here.
bool IsConditionOption(std::string_view name) {
  for (std::string_view key : SettingKeys()) {
    if (name == key) return true;
  }
  return false;
}

}  // namespace

// Reads left to right in one pass, then checks the rules that span several options. `options` is
// reset first, so nothing from an earlier call survives; after a false return it holds whatever
// was read before the error and must not be used. `error` is written only on failure.
bool ParseControllerOptions(const std::vector<std::string>& args, ControllerOptions& options,
                            std::string& error) {
  options = ControllerOptions{};
  std::set<std::string> given;  // options that take one value, to refuse a second one
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Does not end the parse: the arguments after it are still checked, so a bad option beside
    // --help gives its error and not the help text.
    if (arg == "-h" || arg == "--help" || arg == "/?") {
      options.help = true;
      continue;
    }
    // Each option has two dashes and at least one character more, so a bare "--", a single-dash
    // word and a plain word all end here.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      error = "unexpected argument '" + Excerpt(arg) + "' (see --help)";
      return false;
    }
    // The first '=' splits name from value. For "--latency=40" it is at 9, so the name is the 7
    // characters from 2, "latency". It cannot lie before 2, as the first two characters are
    // dashes, so the subtraction does not wrap.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const std::string option = "--" + name;

    // Options without a value must be handled before the value is fetched below, or --json would
    // swallow the argument after it. The chain of conditions picks the field to set, and its last
    // arm takes whatever name is left: a name added to this test needs an arm of its own.
    if (name == "json" || name == "list-profiles" || name == "help" || name == "no-rules") {
      if (equals != std::string::npos) {
        error = option + " takes no value";
        return false;
      }
      (name == "json"       ? options.json
       : name == "help"     ? options.help
       : name == "no-rules" ? options.noRules
                            : options.listProfiles) = true;
      continue;
    }
    if (IsSwitchKey(name)) {  // --allow-reorder: on by being given
      if (equals != std::string::npos) {
        error = option + " takes no value";
        return false;
      }
      // This one field is set for whatever name IsSwitchKey accepts, so a second switch key would
      // need its own case here.
      options.flags.allowReorder = 1;
      continue;
    }
    // Unknown names are refused before a value is looked for, so a misspelt last option is called
    // unknown and not short of a value. Keep this list in step with the branches below: the last
    // one takes every remaining name as the duration, so a name added only here would be read as a
    // number of seconds.
    if (!IsConditionOption(name) && name != "profile" && name != "only" && name != "duration" &&
        name != "scenario" && name != "record" && name != "pipe" && name != "rule" && name != "rules" &&
        name != "log" && name != "log-bytes") {
      error = "unknown option '" + Excerpt(option) + "' (see --help)";
      return false;
    }
    // The insert both tests and records the name. The three exempt options add to a list instead
    // of replacing a value, so repeating them loses nothing.
    if (name != "only" && name != "rule" && name != "rules" && !given.insert(name).second) {
      error = option + " given twice: give it once";
      return false;
    }

    std::string value;
    // Everything after the first '=' belongs to the value, further '=' signs included, and it may
    // be empty; the branches below decide whether empty is allowed.
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even if it begins with dashes, and the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      error = option + ": missing value";
      return false;
    }

    if (IsConditionOption(name)) {
      std::string valueError;
      // The setting's own parser judges form and range; its message does not carry the option's
      // dashes, so the option is put in front.
      if (SetSettingValue(options.flags, name, value, valueError) != SetResult::kOk) {
        error = option + ": " + valueError;
        return false;
      }
    } else if (name == "profile") {
      if (value.empty()) {
        error = "--profile: expected a built-in profile name or a file";
        return false;
      }
      options.profile = value;
    } else if (name == "only") {
      OnlyFilter filter;
      uint64_t id = 0;
      // The order of these tests matters. "1234" is a process id; "4294967296" is all digits but
      // over the limit, and the next test refuses it so that it does not become a process name
      // that would quietly match nothing. That test must exclude an empty value itself, because a
      // search for a non-digit finds none in empty text either.
      if (ParseWhole(value, UINT32_MAX, id)) {
        filter.isProcessId = true;
        filter.processId = static_cast<uint32_t>(id);
      } else if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
        error = "--only: a process id is a whole number from 0 to 4294967295, got '" + Excerpt(value) + "'";
        return false;
      } else if (value.empty()) {
        error = "--only: expected a process name or id";
        return false;
      } else {
        filter.name = value;
      }
      options.only.push_back(filter);
    } else if (name == "rule" || name == "rules") {
      if (value.empty()) {
        error = option + (name == "rule" ? ": expected a rule (see --help)" : ": expected a file");
        return false;
      }
      // Texts and files share one list, so the order on the command line is kept across both
      // kinds; it matters because the first matching rule wins. The flag tells the caller which
      // values are paths and which are rule text to convert to UTF-8.
      options.rules.push_back({name == "rules", value});
    } else if (name == "log") {
      if (value.empty()) {
        error = "--log: expected a file";
        return false;
      }
      options.log = value;
    } else if (name == "log-bytes") {
      uint64_t bytes = 0;
      // Zero is allowed and means that no bytes of a datagram are kept. The limit also makes the
      // narrowing to 32 bits below lossless.
      if (!ParseWhole(value, kMaxLogBytes, bytes)) {
        error = "--log-bytes: expected a whole number of bytes from 0 to " + std::to_string(kMaxLogBytes) +
                ", got '" + Excerpt(value) + "'";
        return false;
      }
      options.logBytes = static_cast<uint32_t>(bytes);
    } else if (name == "scenario" || name == "record" || name == "pipe") {
      if (value.empty()) {
        error = option + (name == "pipe" ? ": expected a pipe name" : ": expected a file");
        return false;
      }
      (name == "scenario" ? options.scenario : name == "record" ? options.record : options.pipe) = value;
    } else {  // duration
      uint64_t seconds = 0;
      // Zero is refused: a run of no seconds would reach its deadline on the first pass of the
      // controller's loop. Leaving the option out is the way to run without a limit.
      if (!ParseWhole(value, kMaxDurationSeconds, seconds) || seconds == 0) {
        error = "--duration: expected a whole number of seconds from 1 to " +
                std::to_string(kMaxDurationSeconds) + ", got '" + Excerpt(value) + "'";
        return false;
      }
      options.durationSeconds = static_cast<uint32_t>(seconds);
    }
  }
  // Checked after the loop because options may come in any order. The message names the form of
  // the first rule given, and the list is known not to be empty when front() is called.
  if (options.noRules && !options.rules.empty()) {
    error = std::string("--no-rules with ") + (options.rules.front().isFile ? "--rules" : "--rule") +
            ": give one or the other";
    return false;
  }
  // This too has to wait for the end, since --log may follow --log-bytes.
  if (options.logBytes.has_value() && !options.log.has_value()) {
    error = "--log-bytes: only with --log FILE";
    return false;
  }
  return true;
}

// Parses for `set`, which may change conditions only. The full parser runs first, so a bad value
// gives the same message as when starting a controller, and any option that concerns the
// controller itself is refused afterwards. The caller takes --pipe out of the list beforehand.
bool ParseConditionOptions(const std::vector<std::string>& args, ControllerOptions& options,
                           std::string& error) {
  if (!ParseControllerOptions(args, options, error)) return false;
  // Names one stray option, the first in this order and not in the order typed. A new option that
  // is no condition must be added here, or `set` would accept it and do nothing with it.
  const char* stray = options.help                      ? "--help"
                      : options.json                    ? "--json"
                      : options.listProfiles            ? "--list-profiles"
                      : options.durationSeconds         ? "--duration"
                      : options.scenario.has_value()    ? "--scenario"
                      : options.record.has_value()      ? "--record"
                      : options.pipe.has_value()        ? "--pipe"
                      : options.log.has_value()         ? "--log"
                      : options.logBytes.has_value()    ? "--log-bytes"
                                                        : nullptr;
  if (stray != nullptr) {
    error = std::string(stray) + " is not a condition (conditions: the condition options, --profile, --only, --rule, --rules, --no-rules)";
    return false;
  }
  return true;
}

// Combinations that are valid but have little or no effect. They are returned and not treated as
// errors; the controller prints them and starts all the same. Pass the resolved settings, not the
// flags alone, or a burst interval that comes from the profile would be missed.
std::vector<std::string> SettingWarnings(const SettingValues& values) {
  std::vector<std::string> warnings;
  // An unset value counts as 0, so a missing --burst and --burst 0 warn alike.
  if (values.reorderPercent.value_or(0) > 0 && values.burstMs.value_or(0) == 0) {
    warnings.push_back(
        "--reorder without --burst rarely reorders anything: datagrams are reordered among those held "
        "together, and without a burst interval each leaves on its own");
  }
  if (values.tcpStallAfterMs.value_or(0) != 0 && values.tcpStallForMs.value_or(0) == 0) {
    warnings.push_back("--tcp-stall-after without --tcp-stall-for stalls nothing: give the stall's length");
  }
  return warnings;
}

// The filters as one line for display, such as "pid 1234, voice.exe", in the order given. An empty
// list, which means every process, gives empty text.
std::string OnlyText(const std::vector<OnlyFilter>& only) {
  std::string text;
  for (const OnlyFilter& filter : only) {
    if (!text.empty()) text += ", ";
    text += filter.isProcessId ? "pid " + std::to_string(filter.processId) : filter.name;
  }
  return text;
}

// The profile is laid down first and the flags over it, wherever --profile stood on the command
// line: with a latency of 100 in the profile and --latency 40, the result is 40. `profileRules` is
// handed to the profile's loader and is not touched when there is no profile.
bool ResolveSettings(const ControllerOptions& options, const FileReader& read, SettingValues& settings,
                     std::string& error, std::vector<std::string>* profileRules) {
  // Built in a local copy, so that a profile that fails to load leaves the caller's settings as
  // they were.
  SettingValues resolved;
  if (options.profile.has_value() && !LoadProfile(*options.profile, read, resolved, error, profileRules)) return false;
  resolved.OverrideWith(options.flags);
  settings = resolved;
  return true;
}

// One matching filter is enough, and an empty list matches every process. Both names must be in
// UTF-8. The case of the letters A to Z does not matter; other characters must agree byte for
// byte.
bool MatchesOnly(const std::vector<OnlyFilter>& only, uint32_t processId, std::string_view reportedName) {
  if (only.empty()) return true;
  const std::string reported = Lowered(reportedName);
  for (const OnlyFilter& filter : only) {
    if (filter.isProcessId) {
      if (filter.processId == processId) return true;
      // Goes on without trying the name: an id filter has an empty one, which would match a
      // process that reported an empty name.
      continue;
    }
    std::string stem = Lowered(filter.name);
    // The extension is optional on the filter's side, so it is cut off here and both forms are
    // tried. The length test keeps a name that is just ".exe" from becoming empty.
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".exe") == 0) stem.resize(stem.size() - 4);
    for (const std::string& form : {stem, stem + ".exe"}) {
      if (reported == form) return true;
      // The name may also be followed by a space and more text. The filter "Voice.EXE" becomes
      // "voice" and "voice.exe", which match "voice.exe" and "voice.exe 2" but not
      // "voicechat.exe", where a 'c' and not a space follows "voice". The size test comes first so
      // that a character is there to look at.
      if (reported.size() > form.size() && reported.compare(0, form.size(), form) == 0 &&
          reported[form.size()] == ' ') {
        return true;
      }
    }
  }
  return false;
}

// One literal, joined by the compiler from the pieces, so each line must carry its own newline.
// The limits and defaults in it are typed by hand, unlike those in the error messages that print a
// constant: when a limit changes, change it here as well.
std::string UsageText() {
  return
      "usage: tarvelo-ctl [options]          run the controller\n"
      "       tarvelo-ctl set [conditions]   change a running controller's conditions\n"
      "       tarvelo-ctl status             its settings and processes, as JSON\n"
      "       tarvelo-ctl stop               stop it\n"
      "       tarvelo-ctl report FILE -o REPORT.html   a recording as a page of plots\n"
      "       tarvelo-ctl report FILE --log LOG.pcapng -o REPORT.html\n"
      "                                      with the datagram log's plots beside it\n"
      "       tarvelo-ctl report LOG.pcapng -o REPORT.html   a datagram log alone\n"
      "\n"
      "set, status and stop take --pipe NAME to reach a controller run with it.\n"
      "Without it they reach the user's controller on this desktop, or else the one\n"
      "the user runs in another session (a remote shell runs in a session of its\n"
      "own); with several there, --pipe names one.\n"
      "report takes recordings of up to 64 MiB, 100 processes, 10000 condition\n"
      "changes, 100000 processes x changes and 500000 lines; a larger one is refused\n"
      "with exit status 2. It takes logs of up to 2000000 datagrams of 100\n"
      "processes; a larger, truncated or malformed log is refused the same way.\n"
      "\n"
      "Drives the Tarvelo provider in every process that loads it, until Ctrl-C,\n"
      "--duration or the console closes; then every provider gets zero settings (no\n"
      "emulation).\n"
      "\n"
      "Conditions (0 = off; a flag overrides the profile's value):\n"
      "  --latency MS        delay added to every outgoing datagram (0 to 3600000)\n"
      "  --loss PERCENT      chance that an outgoing datagram is dropped (0 to 100)\n"
      "  --reorder PERCENT   chance that an outgoing datagram overtakes others\n"
      "                      waiting with it\n"
      "  --up KBPS           outbound cap in kilobits per second\n"
      "  --down KBPS         inbound cap in kilobits per second: providers that\n"
      "                      understand the inbound fields pace arriving datagrams\n"
      "                      to it; older ones hold back the recv calls for as long\n"
      "                      as the bytes take\n"
      "  --queue N           at most N datagrams wait for a burst; more are dropped\n"
      "  --burst MS          outgoing datagrams are held for MS, then released\n"
      "                      together\n"
      "  --jitter MS         random variation of each datagram's latency (0 to\n"
      "                      3600000): the standard deviation (normal, pareto) or\n"
      "                      the half-width (uniform)\n"
      "  --jitter-distribution normal|uniform|pareto\n"
      "                      its shape (normal)\n"
      "  --jitter-correlation PERCENT\n"
      "                      how much each datagram's jitter follows the last one's\n"
      "  --allow-reorder     let jitter reorder a socket's datagrams (kept in order\n"
      "                      otherwise)\n"
      "  --duplicate PERCENT chance that an outgoing datagram is sent twice\n"
      "  --corrupt PERCENT   chance that one bit of an outgoing datagram is flipped\n"
      "  --bad-enter PERCENT two-state loss: chance per datagram that the path turns\n"
      "                      bad\n"
      "  --bad-leave PERCENT two-state loss: chance per datagram that a bad path\n"
      "                      turns good\n"
      "  --bad-loss PERCENT  loss while bad (100 when --bad-enter is given without\n"
      "                      it)\n"
      "  --good-loss PERCENT loss while good (0)\n"
      "  --seed N            seed of each process's random decisions, to repeat a\n"
      "                      run (0 to 4294967295; 0 keeps the fixed default)\n"
      "  --profile NAME|FILE a built-in profile (--list-profiles) or a file of\n"
      "                      'key = value' lines with the option names as keys\n"
      "                      (latency, loss, jitter, ...; allow-reorder = yes|no),\n"
      "                      each key once; 'rule = TEXT' lines (several, in\n"
      "                      order) add rules after those of the command line\n"
      "\n"
      "Inbound conditions, on every receive of a datagram socket (by providers that\n"
      "understand the inbound fields; others ignore them):\n"
      "  --in-latency MS     delay added to every arriving datagram (0 to 3600000)\n"
      "  --in-jitter MS      random variation of that delay, as --jitter\n"
      "  --in-jitter-distribution normal|uniform|pareto\n"
      "                      its shape (normal)\n"
      "  --in-loss PERCENT   chance that an arriving datagram is dropped unseen\n"
      "  --in-bad-enter, --in-bad-leave, --in-bad-loss, --in-good-loss PERCENT\n"
      "                      two-state loss of arriving datagrams, as the outbound\n"
      "                      one\n"
      "\n"
      "TCP conditions, on every connection of a process (by providers that\n"
      "understand the stream fields; others ignore them). Loss, duplication,\n"
      "corruption and reordering do not apply to TCP: the transport repairs them.\n"
      "TIME is a duration such as 500ms, 1.5s or 2m (0 to 86400s; 0 alone is off).\n"
      "  --tcp-latency MS    delay of the bytes the program sends (0 to 3600000)\n"
      "  --tcp-in-latency MS delay of the bytes it receives (0 to 3600000)\n"
      "  --tcp-jitter MS     normal variation of that delay; bytes keep their order\n"
      "  --tcp-in-jitter MS  the same for the bytes received\n"
      "  --tcp-up KBPS       outbound cap, shared by the process's connections\n"
      "  --tcp-down KBPS     inbound cap, shared by the process's connections\n"
      "  --tcp-reset-after TIME\n"
      "                      each connection is reset this long after it was made\n"
      "  --tcp-reset-after-bytes N\n"
      "                      ... or once N bytes moved, both ways together\n"
      "  --tcp-close-after-bytes N\n"
      "                      each connection is closed once N bytes moved\n"
      "  --tcp-slow-close TIME\n"
      "                      each end of stream (FIN), either way, is held back\n"
      "  --tcp-stall-after TIME, --tcp-stall-for TIME\n"
      "                      each connection stalls (nothing moves, it stays up)\n"
      "                      this long after it was made, for this long\n"
      "\n"
      "Rules: conditions for part of the traffic. Each datagram (each connection\n"
      "for TCP) takes the first rule that matches it; one no rule matches takes\n"
      "the conditions above (none given: it passes straight through). At most 16.\n"
      "  --rule TEXT         one rule (repeatable, checked in the order given):\n"
      "                      [PROCESS[,PROCESS...]] [udp|tcp] [in|out]\n"
      "                      [to ADDRESS[/PREFIX][:PORT[-PORT]]] [port N[-M]]\n"
      "                      [KEY VALUE ...]\n"
      "                      PROCESS as for --only (none: every process); ADDRESS\n"
      "                      the remote end, IPv4 or IPv6 ([ADDR]:PORT); KEY a\n"
      "                      condition option without its dashes, e.g.\n"
      "                      --rule 'voice.exe udp to 10.0.0.0/8 latency 40 loss 2'\n"
      "  --rules FILE        rules from a file, one a line ('#' comments)\n"
      "  --no-rules          (set) clear the rules in force; set without --rule\n"
      "                      or --no-rules keeps them\n"
      "\n"
      "Control:\n"
      "  --only NAME|PID     only matching processes are emulated, the others get\n"
      "                      zeros (repeatable; all digits is a process id)\n"
      "  --duration SECONDS  stop after this many seconds\n"
      "  --scenario FILE     play a timeline of condition changes (see the README)\n"
      "  --record FILE       write every report and settings change, as JSON lines\n"
      "                      or CSV (a name ending in .csv)\n"
      "  --pipe NAME         the control pipe's name instead of the default\n"
      "  --log FILE.pcapng   log every datagram the providers handle: when it was\n"
      "                      handed over, its fate, the rule it went by and the\n"
      "                      delay added, as a packet capture an analyser opens\n"
      "  --log-bytes N       first bytes of each datagram the log keeps (0 to\n"
      "                      65535, default 128)\n"
      "  --json              one JSON line per process per report on stdout\n"
      "                      instead of the live table\n"
      "  --list-profiles     list the built-in profiles and exit\n"
      "  --help, /?          show this text and exit\n"
      "\n"
      "An option is given once (--only, --rule and --rules may be repeated).\n"
      "\n"
      "Exit status:\n"
      "  0  the controller stopped normally; set, status, stop: the request was done;\n"
      "     report: the page was written\n"
      "  1  the system refused the controller its window, an event or the control\n"
      "     pipe; set, status, stop: no controller answered; report: the page could\n"
      "     not be written\n"
      "  2  bad input (an option, a profile, a scenario, a recording or a log), or\n"
      "     another controller runs; set, status, stop: the request was refused\n";
}

// One profile a few lines: its name and description, then its settings wrapped after commas,
// indented under the name, so that an 80-column console shows each line whole.
std::string ProfileListText() {
  // One less than the console's 80 columns, as text that fills the last column can make the cursor
  // wrap before the newline is written.
  constexpr size_t kWidth = 79;
  // Eleven spaces are the name's column of 10 and the space after it in the format below, so
  // settings line up under the description.
  const std::string indent(11, ' ');
  std::string text;
  for (const Preset& preset : BuiltInPresets()) {
    // Text that does not fit is cut by snprintf, and the newline at the end goes with it. With a
    // name of up to 10 bytes there is room for a description of 147: 10 + 1 + 147, the newline and
    // the terminator make 160.
    char head[160];
    // The std::string copies give %s the terminated text it needs, and they live until the call
    // returns.
    std::snprintf(head, sizeof head, "%-10s %s\n", std::string(preset.name).c_str(),
                  std::string(preset.description).c_str());
    text += head;
    const std::string settings = DescribeSettings(preset.values);
    std::string line = indent;
    for (size_t begin = 0; begin < settings.size();) {
      // A piece is one setting with its comma but without the space after it. In "a=1, b=2" the
      // comma is at 3, so the first piece is the 4 characters "a=1," and the next begins at 5. The
      // last piece has no comma and runs to the end.
      const size_t comma = settings.find(", ", begin);
      const std::string piece =
          settings.substr(begin, comma == std::string::npos ? std::string::npos : comma + 1 - begin);
      // The added 1 is the space that would join the piece: a line of 60 takes a piece of 18,
      // making 79, but not one of 19. A line that holds only the indent is not broken, so a piece
      // too wide for any line gets a line to itself with no blank one before it.
      if (line.size() > indent.size() && line.size() + 1 + piece.size() > kWidth) {
        text += line + "\n";
        line = indent;
      }
      line += (line.size() > indent.size() ? " " : "") + piece;
      begin = comma == std::string::npos ? settings.size() : comma + 2;
    }
    // The loop writes a line only when the next piece does not fit, so the last one is still
    // waiting here.
    text += line + "\n";
  }
  return text;
}

}  // namespace tarvelo::controller
