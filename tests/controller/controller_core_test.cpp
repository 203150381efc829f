// tarvelo-ctl's portable logic: options, presets, profile files, --only, the provider table
// and its output.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tools/controller/controller_options.h"
#include "tools/controller/message_inbox.h"
#include "tools/controller/profiles.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/report_format.h"
#include "emulation/inbound_counters.h"
#include "tools/controller/setting_values.h"

namespace tarvelo::controller {
namespace {

// Compares bit patterns, not values, so an expected float has to be rounded exactly like the
// converted one, and 0.0f does not equal -0.0f. Initialiser lists for the record run in this
// order: inbound kbps, outbound kbps, loss chance, reorder chance, hold limit, latency, burst
// interval. The inbound rate, which --down sets, therefore comes before the outbound one.
bool Same(const EmulationSettings& a, const EmulationSettings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Feeds one bad command line per case to the parser and compares the whole message, so changing
// the wording, the range or the quoting of the rejected text means changing the table too.
TEST(ControllerOptions, BadInputNamesTheOptionAndTheAcceptedRange) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // These three fragments are shared by the options of one kind. 3600000 ms is one hour, and
  // 2147483647 is the largest value the record's signed 32-bit rate fields can hold.
  const std::string ms = "expected a whole number of milliseconds from 0 to 3600000";
  const std::string percent = "expected a percentage from 0 to 100";
  const std::string kbps = "expected a rate in kilobits per second, a whole number from 0 to 2147483647";
  // Several cases sit just past a limit: 3600001 ms, 2147483648 kbps and seed 4294967296. Others
  // are text a general number parser might take but this one must not: '1e1' would be 10, '-0'
  // would be 0, and 'nan' would slip through a plain range comparison. An option given twice is
  // refused even when both values are the same.
  const Case cases[] = {
      {{"--latency", "fast"}, "--latency: " + ms + ", got 'fast'"},
      {{"--latency", "3600001"}, "--latency: " + ms + ", got '3600001'"},
      {{"--burst=-1"}, "--burst: " + ms + ", got '-1'"},
      {{"--up", "-5"}, "--up: " + kbps + ", got '-5'"},
      {{"--down", "2147483648"}, "--down: " + kbps + ", got '2147483648'"},
      {{"--down", "64k"}, "--down: " + kbps + ", got '64k'"},
      {{"--loss", "120"}, "--loss: " + percent + ", got '120'"},
      {{"--loss", "100.5"}, "--loss: " + percent + ", got '100.5'"},
      {{"--reorder", "-1"}, "--reorder: " + percent + ", got '-1'"},
      {{"--reorder", "nan"}, "--reorder: " + percent + ", got 'nan'"},
      {{"--loss", "1e1"}, "--loss: " + percent + ", got '1e1'"},
      {{"--loss", "."}, "--loss: " + percent + ", got '.'"},
      {{"--queue", "1.5"}, "--queue: expected a whole number of datagrams from 0 to 2147483647, got '1.5'"},
      {{"--duration", "0"}, "--duration: expected a whole number of seconds from 1 to 2147483647, got '0'"},
      {{"--duration", "soon"}, "--duration: expected a whole number of seconds from 1 to 2147483647, got 'soon'"},
      {{"--only", ""}, "--only: expected a process name or id"},
      {{"--only", "99999999999"}, "--only: a process id is a whole number from 0 to 4294967295, got '99999999999'"},
      {{"--profile="}, "--profile: expected a built-in profile name or a file"},
      {{"--latency"}, "--latency: missing value"},
      {{"--wobble", "5"}, "unknown option '--wobble' (see --help)"},
      {{"--jitter", "3600001"}, "--jitter: " + ms + ", got '3600001'"},
      {{"--jitter-distribution", "gauss"}, "--jitter-distribution: expected normal, uniform or pareto, got 'gauss'"},
      {{"--jitter-correlation", "101"}, "--jitter-correlation: " + percent + ", got '101'"},
      {{"--allow-reorder=yes"}, "--allow-reorder takes no value"},
      {{"--duplicate", "-1"}, "--duplicate: " + percent + ", got '-1'"},
      {{"--corrupt", "200"}, "--corrupt: " + percent + ", got '200'"},
      {{"--bad-enter", "x"}, "--bad-enter: " + percent + ", got 'x'"},
      {{"--bad-leave", "100.01"}, "--bad-leave: " + percent + ", got '100.01'"},
      {{"--bad-loss", "-0"}, "--bad-loss: " + percent + ", got '-0'"},
      {{"--good-loss", "nan"}, "--good-loss: " + percent + ", got 'nan'"},
      {{"--seed", "4294967296"}, "--seed: expected a whole number from 0 to 4294967295, got '4294967296'"},
      {{"--seed", "-1"}, "--seed: expected a whole number from 0 to 4294967295, got '-1'"},
      {{"--in-latency", "3600001"}, "--in-latency: " + ms + ", got '3600001'"},
      {{"--in-latency", "-5"}, "--in-latency: " + ms + ", got '-5'"},
      {{"--in-jitter", "1.5"}, "--in-jitter: " + ms + ", got '1.5'"},
      {{"--in-jitter-distribution", "Normal"},
       "--in-jitter-distribution: expected normal, uniform or pareto, got 'Normal'"},
      {{"--in-loss", "100.5"}, "--in-loss: " + percent + ", got '100.5'"},
      {{"--in-loss", "1e1"}, "--in-loss: " + percent + ", got '1e1'"},
      {{"--in-bad-enter", "-1"}, "--in-bad-enter: " + percent + ", got '-1'"},
      {{"--in-bad-leave", "nan"}, "--in-bad-leave: " + percent + ", got 'nan'"},
      {{"--in-bad-loss", "101"}, "--in-bad-loss: " + percent + ", got '101'"},
      {{"--in-good-loss="}, "--in-good-loss: " + percent + ", got ''"},
      {{"--in-loss", "5", "--in-loss", "5"}, "--in-loss given twice: give it once"},
      {{"--json=yes"}, "--json takes no value"},
      {{"gprs"}, "unexpected argument 'gprs' (see --help)"},
      {{"-l", "5"}, "unexpected argument '-l' (see --help)"},
      {{"--latency", "10", "--latency", "20"}, "--latency given twice: give it once"},
      {{"--profile", "a.txt", "--profile=3g"}, "--profile given twice: give it once"},
      {{"--duration", "5", "--duration", "5"}, "--duration given twice: give it once"},
      {{"--record="}, "--record: expected a file"},
  };
  // Options and error are new for each case, so nothing an earlier case left behind can make a
  // later one pass. The first argument is just a label and occurs more than once (--in-loss, for
  // example); the message comparison is what tells such cases apart.
  for (const Case& c : cases) {
    ControllerOptions options;
    std::string error;
    EXPECT_FALSE(ParseControllerOptions(c.args, options, error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

// Mixes '--name=value' with '--name value' on one command line and reads the parsed flags
// directly, before any profile or conversion is involved.
TEST(ControllerOptions, TakesEveryOptionInBothForms) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--latency=100", "--loss", "1.5", "--reorder", ".5", "--up", "64", "--down=128",
                                      "--queue", "20", "--burst", "250", "--profile", "dsl", "--only", "game.exe",
                                      "--only=4242", "--duration", "30", "--json"},
                                     options, error))
      << error;
  EXPECT_EQ(options.flags.latencyMs, 100u);
  // The flags keep percentages as typed; dividing by 100 happens later, in ToEmulationSettings and
  // ToSettingsExtension. Exact comparison of doubles works here because 1.5 and 0.5 have exact
  // binary forms.
  EXPECT_EQ(options.flags.lossPercent, 1.5);
  EXPECT_EQ(options.flags.reorderPercent, 0.5);
  EXPECT_EQ(options.flags.upKbps, 64u);
  EXPECT_EQ(options.flags.downKbps, 128u);
  EXPECT_EQ(options.flags.queue, 20u);
  EXPECT_EQ(options.flags.burstMs, 250u);
  EXPECT_EQ(options.profile, "dsl");
  // The two --only values are kept in the order given. '4242' is all digits and becomes a process
  // id, while 'game.exe' stays a name.
  ASSERT_EQ(options.only.size(), 2u);
  EXPECT_FALSE(options.only[0].isProcessId);
  EXPECT_EQ(options.only[0].name, "game.exe");
  EXPECT_TRUE(options.only[1].isProcessId);
  EXPECT_EQ(options.only[1].processId, 4242u);
  EXPECT_EQ(options.durationSeconds, 30u);
  EXPECT_TRUE(options.json);

  ASSERT_TRUE(ParseControllerOptions({"--help"}, options, error));
  EXPECT_TRUE(options.help);
  ASSERT_TRUE(ParseControllerOptions({"--list-profiles"}, options, error));
  EXPECT_TRUE(options.listProfiles);
  // The same options object held a latency of 100 after the first parse. Finding it unset here
  // shows that flags from an earlier command line do not leak into a later parse.
  ASSERT_TRUE(ParseControllerOptions({}, options, error));
  EXPECT_FALSE(options.flags.latencyMs.has_value());
}

// Checks each built-in preset through both conversions, the settings record and its extension, so
// a preset value that reaches one but not the other is caught.
TEST(Presets, CarryTheDocumentedValues) {
  struct Expected {
    uint32_t latencyMs;
    uint32_t kbps;
    double lossPercent;
    uint32_t jitterMs;
    uint32_t inLatencyMs;
    double inLossPercent;
  };
  // One rate stands for both directions. For gprs, 50 must turn up in five places: the record's
  // inbound and outbound rates, the inbound cap, and the stream rates up and down.
  const std::map<std::string, Expected> expected = {
      {"gprs", {500, 50, 2, 100, 400, 2}},         {"edge", {300, 250, 1.5, 60, 250, 1.5}},
      {"3g", {250, 750, 1.5, 40, 200, 1.5}},       {"dialup", {185, 40, 2, 15, 185, 2}},
      {"dsl-poor", {70, 2000, 2, 15, 70, 2}},      {"dsl", {40, 8000, 0.5, 5, 40, 0.5}},
      {"wifi", {40, 30000, 0.2, 15, 40, 0.2}},     {"very-bad", {500, 1000, 10, 150, 500, 10}},
  };
  // Equal sizes, together with finding each expected name below, mean that a preset added to the
  // program fails here until its values are entered in this table.
  ASSERT_EQ(BuiltInPresets().size(), expected.size());
  for (const auto& [name, e] : expected) {
    const Preset* preset = FindPreset(name);
    ASSERT_NE(preset, nullptr) << name;
    const EmulationSettings s = ToEmulationSettings(preset->values);
    // The percentage is divided as a double and narrowed to float last, because the result is
    // compared bit for bit; rounding at another step could give a neighbouring float.
    const EmulationSettings want{static_cast<int32_t>(e.kbps), static_cast<int32_t>(e.kbps),
                                 static_cast<float>(e.lossPercent / 100.0), 0.0f, 0, e.latencyMs, 0};
    EXPECT_TRUE(Same(s, want)) << name;
    // Starts from zeros and sets just the fields a preset should fill. The byte comparison below
    // then also fails when a preset switches on something not listed here, such as duplication or
    // a two-state loss.
    SettingsExtension x{};
    x.jitterMs = e.jitterMs;  // normal, order kept
    x.inboundLatencyMs = e.inLatencyMs;
    x.inboundLossChance = static_cast<float>(e.inLossPercent / 100.0);
    x.inboundCapKbps = e.kbps;
    x.streamLatencyMs = e.latencyMs;  // the same link carries the streams, loss repaired
    x.streamInboundLatencyMs = e.inLatencyMs;
    x.streamJitterMs = e.jitterMs;
    x.streamUpKbps = e.kbps;
    x.streamDownKbps = e.kbps;
    const SettingsExtension got = ToSettingsExtension(preset->values);
    EXPECT_EQ(std::memcmp(&got, &x, sizeof got), 0) << name;
    EXPECT_LT(e.jitterMs, e.latencyMs) << name << ": jitter well inside the latency, so it is seldom cut";
  }
  // Compares pointers, not contents: a name in another letter case must lead to the same preset
  // entry. The next line shows that a name which merely begins like a preset's is not matched.
  EXPECT_EQ(FindPreset("GPRS"), FindPreset("gprs"));
  EXPECT_EQ(FindPreset("gprs2"), nullptr);
}

// Gives each of the seven original settings a value of its own, so two swapped fields show up. Up
// and down are the easy ones to cross: up 64 belongs in outboundKbps and down 128 in inboundKbps.
TEST(SettingValues, ConvertToTheSettingsRecord) {
  SettingValues v;
  v.latencyMs = 100;
  v.lossPercent = 100;
  v.reorderPercent = 0.2;
  v.upKbps = 64;
  v.downKbps = 128;
  v.queue = 7;
  v.burstMs = 30;
  const EmulationSettings s = ToEmulationSettings(v);
  EXPECT_EQ(s.inboundKbps, 128);
  EXPECT_EQ(s.outboundKbps, 64);
  // 100 % must become exactly 1.0f and 0.2 % exactly 0.002f; these are chances from 0 to 1, not
  // percentages.
  EXPECT_EQ(s.lossChance, 1.0f);
  EXPECT_EQ(s.reorderChance, 0.002f);
  EXPECT_EQ(s.holdLimit, 7);
  EXPECT_EQ(s.latencyMs, 100u);
  EXPECT_EQ(s.burstIntervalMs, 30u);
  // With nothing set, the record is all zero bytes, and the description says pass-through instead
  // of coming out empty.
  EXPECT_TRUE(Same(ToEmulationSettings(SettingValues{}), EmulationSettings{}));
  EXPECT_EQ(DescribeSettings(SettingValues{}), "none (pass-through)");
  EXPECT_EQ(DescribeSettings(v), "latency 100 ms, loss 100 %, reorder 0.2 %, up 64 kbps, down 128 kbps, queue 7, burst 30 ms");
}

std::map<std::string, std::string> files;
// Has the shape of the reader that ResolveSettings and LoadProfile take. An unknown path returns
// false and leaves the text untouched, which is how a file that cannot be read looks to them.
bool ReadFake(const std::string& path, std::string& text) {
  auto it = files.find(path);
  if (it == files.end()) return false;
  text = it->second;
  return true;
}

// A program that builds its controls from the keys shows each value as text and takes it back.
TEST(SettingValues, EveryKeyDescribesItsInputAndItsValueTextReadsBack) {
  // Values whose text is easily changed on the way back, or that lie at a limit: 0.000001 must not
  // return in exponent form, and 250ms and 86400s must keep the unit they were given in. The keys
  // may be string_views because they point at literals.
  const std::map<std::string_view, std::string> samples = {
      {"latency", "3600000"}, {"loss", "0.000001"}, {"reorder", "100"}, {"jitter-distribution", "pareto"},
      {"allow-reorder", "yes"}, {"seed", "4294967295"}, {"bad-loss", "12.5"}, {"tcp-slow-close", "250ms"},
      {"tcp-reset-after", "86400s"}, {"tcp-close-after-bytes", "4294967295"}};
  for (std::string_view key : SettingKeys()) {
    const SettingInfo* info = FindSettingInfo(key);
    ASSERT_NE(info, nullptr) << key;
    // A new set of values for each key, so the first check really sees this key unset.
    SettingValues values;
    EXPECT_EQ(SettingValueText(values, key), "") << "unset: " << key;
    const auto sample = samples.find(key);
    // A key without a sample gets a value that suits its input type: the last choice, 'no' for a
    // switch, '7s' for a duration, and otherwise '7', which has to lie in the range of the
    // remaining number keys. A new key whose range leaves out 7 needs a line in the samples.
    const std::string text = sample != samples.end()                   ? sample->second
                             : info->input == SettingInput::kChoice   ? std::string(info->choices.back())
                             : info->input == SettingInput::kSwitch   ? "no"
                             : info->input == SettingInput::kDuration ? "7s"
                                                                      : "7";
    std::string error;
    // A failed assertion ends the whole test, not just this key, so the first key that breaks
    // hides the ones after it; the key in the message says which it was.
    ASSERT_EQ(SetSettingValue(values, key, text, error), SetResult::kOk) << key << ": " << error;
    EXPECT_EQ(SettingValueText(values, key), text) << key;
    // What bad input is told is the range the info gives.
    ASSERT_EQ(SetSettingValue(values, key, "-1", error), SetResult::kBadValue) << key;
    // '-1' suits no input type: it is below the number ranges, is not a choice, and is neither yes
    // nor no. The error carries no key name at this level; the option parser puts '--latency: '
    // before such a text and the profile parser 'p:1: latency: '.
    EXPECT_EQ(error, info->expected + ", got '-1'") << key;
    ClearSettingValue(values, key);
    EXPECT_EQ(SettingValueText(values, key), "") << key;
  }
  EXPECT_EQ(FindSettingInfo("speed"), nullptr);
  EXPECT_EQ(FindSettingInfo("loss")->unit, "%");
  EXPECT_EQ(FindSettingInfo("jitter-distribution")->choices,
            (std::vector<std::string_view>{"normal", "uniform", "pareto"}));
}

// A flag of 0 has to count as given. gprs brings 500 ms latency, 2 % loss and 50 kbps each way;
// '--latency 0' turns the 500 into 0, '--loss 5' gives 0.05, the queue of 3 is added, and the
// untouched rates stay at 50. Treating 0 as unset would bring the 500 ms back.
TEST(ResolveSettings, FlagsOverrideTheProfileEvenWithZero) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--loss", "5", "--profile", "gprs", "--latency", "0", "--queue", "3"}, options, error));
  SettingValues settings;
  ASSERT_TRUE(ResolveSettings(options, ReadFake, settings, error)) << error;
  EXPECT_TRUE(Same(ToEmulationSettings(settings), EmulationSettings{50, 50, 0.05f, 0, 3, 0, 0}));
}

// One file with the variations a hand-edited profile can have: a UTF-8 byte order mark before the
// first comment, CRLF and LF line ends mixed, leading blanks, a capital in a key, and a comment
// after a value.
TEST(ProfileFiles, ReadKeyValueLinesWithCommentsAndBlankLines) {
  files["lab.profile"] =
      "\xEF\xBB\xBF# lab network\r\n"
      "latency = 150\r\n"
      "\r\n"
      "  Loss=2.5   # percent\n"
      "up = 512\n"
      "down = 256\n"
      "reorder = 1\n"
      "queue = 40\n"
      "burst = 60\n";
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--profile", "lab.profile", "--up", "1024"}, options, error));
  SettingValues settings;
  ASSERT_TRUE(ResolveSettings(options, ReadFake, settings, error)) << error;
  // The outbound rate is 1024 from the flag, not the file's 512; the other six values come from
  // the file. 'down = 256' lands in the first field, which is the inbound rate.
  EXPECT_TRUE(Same(ToEmulationSettings(settings), EmulationSettings{256, 1024, 0.025f, 0.01f, 40, 150, 60}));
}

// Follows the outbound conditions beyond the original seven from option or profile key to the
// extension fields and the description. Jitter distribution, reordering and the bad state's loss
// are covered with given values and with defaults.
TEST(SettingValues, TheNewConditionsFillTheExtension) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--jitter", "30", "--jitter-distribution=pareto", "--jitter-correlation", "25",
                                      "--allow-reorder", "--duplicate", "1.5", "--corrupt=0.5", "--bad-enter", "2",
                                      "--bad-leave", "40", "--good-loss", "0.1", "--seed", "4294967295"},
                                     options, error))
      << error;
  // Converts the flags directly, without ResolveSettings, so no profile value can hide a mistake
  // in the option itself.
  const SettingsExtension e = ToSettingsExtension(options.flags);
  EXPECT_EQ(e.jitterMs, 30u);
  EXPECT_EQ(e.jitterDistribution, static_cast<uint32_t>(JitterDistribution::kPareto));
  EXPECT_EQ(e.jitterCorrelation, 0.25f);
  EXPECT_EQ(e.jitterReorders, 1u);
  EXPECT_EQ(e.duplicateChance, 0.015f);
  EXPECT_EQ(e.corruptChance, 0.005f);
  EXPECT_EQ(e.badStateEnterChance, 0.02f);
  EXPECT_EQ(e.badStateLeaveChance, 0.4f);
  EXPECT_EQ(e.goodStateLossChance, 0.001f);
  EXPECT_EQ(e.badStateLossChance, 1.0f) << "a bad state loses everything unless told otherwise";
  EXPECT_EQ(e.seed, 4294967295u);
  EXPECT_TRUE(SettingsExtensionInRange(e)) << "whatever the options accept, a provider accepts";
  EXPECT_EQ(DescribeSettings(options.flags),
            "jitter 30 ms pareto correlated 25 % (may reorder), duplicate 1.5 %, corrupt 0.5 %, two-state loss "
            "(enter 2 %, leave 40 %, loss 0.1 % good / 100 % bad), seed 4294967295");

  SettingValues profile;
  ASSERT_TRUE(ParseProfileText("jitter = 10\njitter-distribution = uniform\nallow-reorder = no\nbad-enter = 5\n"
                               "bad-loss = 50\n",
                               "p", profile, error))
      << error;
  // The profile gives bad-loss as 50, so the default of 1.0 seen above must give way to 0.5;
  // 'allow-reorder = no' must store 0 just as leaving it out would.
  const SettingsExtension p = ToSettingsExtension(profile);
  EXPECT_EQ(p.jitterDistribution, static_cast<uint32_t>(JitterDistribution::kUniform));
  EXPECT_EQ(p.jitterReorders, 0u);
  EXPECT_EQ(p.badStateLossChance, 0.5f);
  // The bad state's default loss of 1.0 must not appear when no two-state value is given. If it
  // did, empty settings would no longer count as zero.
  const SettingsExtension none = ToSettingsExtension(SettingValues{});
  EXPECT_TRUE(ExtensionIsZero(none));

  // A flag over a profile replaces its value, as for the first seven.
  ASSERT_TRUE(ParseControllerOptions({"--profile", "3g", "--jitter", "0"}, options, error));
  // Passes the real file reader, yet needs no file on disk: '3g' is a built-in name and is
  // resolved as one. Its jitter of 40 ms is replaced by the flag's 0, while its 250 ms latency
  // stays.
  SettingValues resolved;
  ASSERT_TRUE(ResolveSettings(options, ReadWholeFile, resolved, error)) << error;
  EXPECT_EQ(ToSettingsExtension(resolved).jitterMs, 0u);
  EXPECT_EQ(resolved.latencyMs, 250u);
}

// The way in has its own set of options. Giving both directions at once, with different numbers,
// shows that neither is filled from the other: bad-enter is 3 % out and 1 % in.
TEST(SettingValues, TheInboundConditionsFillTheInboundFields) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--in-latency", "80", "--in-jitter=20", "--in-jitter-distribution", "uniform",
                                      "--in-loss", "2.5", "--in-bad-enter", "1", "--in-bad-leave", "30",
                                      "--in-good-loss", "0.5", "--latency", "10", "--bad-enter", "3"},
                                     options, error))
      << error;
  const SettingsExtension e = ToSettingsExtension(options.flags);
  EXPECT_EQ(e.inboundLatencyMs, 80u);
  EXPECT_EQ(e.inboundJitterMs, 20u);
  EXPECT_EQ(e.inboundJitterDistribution, static_cast<uint32_t>(JitterDistribution::kUniform));
  EXPECT_EQ(e.inboundLossChance, 0.025f);
  EXPECT_EQ(e.inboundBadStateEnterChance, 0.01f);
  EXPECT_EQ(e.inboundBadStateLeaveChance, 0.3f);
  EXPECT_EQ(e.inboundGoodStateLossChance, 0.005f);
  EXPECT_EQ(e.inboundBadStateLossChance, 1.0f) << "a bad state loses everything unless told otherwise";
  EXPECT_EQ(e.inboundCapKbps, 0u);
  EXPECT_TRUE(SettingsExtensionInRange(e)) << "whatever the options accept, a provider accepts";
  EXPECT_TRUE(InboundIsOn(e));
  // Each direction keeps its own values: the outbound ones are not read for the way in.
  EXPECT_EQ(ToEmulationSettings(options.flags).latencyMs, 10u);
  EXPECT_EQ(e.badStateEnterChance, 0.03f);
  EXPECT_EQ(e.goodStateLossChance, 0.0f);
  // Once a two-state loss is described, its unset parts are written out as well. With only
  // --bad-enter given, the outbound text shows leave 0 %, loss 0 % good and the default 100 % bad.
  EXPECT_EQ(DescribeSettings(options.flags),
            "latency 10 ms, two-state loss (enter 3 %, leave 0 %, loss 0 % good / 100 % bad), in-latency 80 ms, "
            "in-jitter 20 ms uniform, in-loss 2.5 %, inbound two-state loss (enter 1 %, leave 30 %, loss 0.5 % good "
            "/ 100 % bad)");

  // The largest values the options take are the largest a provider takes.
  ASSERT_TRUE(ParseControllerOptions({"--in-latency", "3600000", "--in-jitter", "3600000", "--in-loss", "100",
                                      "--down", "2147483647", "--in-bad-loss", "0", "--in-bad-enter", "100"},
                                     options, error))
      << error;
  // 3600000 ms, 100 % and 2147483647 kbps are the upper ends of the option ranges. If the range
  // check of the extension were made narrower than the parser, settings the controller accepts
  // would be turned down by a provider, and this is where it would show.
  const SettingsExtension most = ToSettingsExtension(options.flags);
  EXPECT_TRUE(SettingsExtensionInRange(most));
  EXPECT_EQ(most.inboundBadStateLossChance, 0.0f) << "a given in-bad-loss, even 0, wins over the default";

  SettingValues profile;
  ASSERT_TRUE(ParseProfileText("in-latency = 120\nin-loss = 1\nin-jitter-distribution = pareto\nin-bad-loss = 50\n",
                               "p", profile, error))
      << error;
  const SettingsExtension p = ToSettingsExtension(profile);
  EXPECT_EQ(p.inboundLatencyMs, 120u);
  EXPECT_EQ(p.inboundLossChance, 0.01f);
  EXPECT_EQ(p.inboundJitterDistribution, static_cast<uint32_t>(JitterDistribution::kPareto));
  EXPECT_EQ(p.inboundBadStateLossChance, 0.5f);
  // The profile has just inbound keys, so a jitter found here would mean an 'in-' key had been
  // taken for its outbound namesake.
  EXPECT_EQ(p.jitterMs, 0u);

  // A flag over a profile replaces its inbound value too.
  ASSERT_TRUE(ParseControllerOptions({"--profile", "gprs", "--in-latency", "0"}, options, error));
  SettingValues resolved;
  ASSERT_TRUE(ResolveSettings(options, ReadFake, resolved, error)) << error;
  // The flag replaces one value and leaves its neighbours: gprs's inbound latency of 400 ms
  // becomes 0, but its 2 % inbound loss is still there as 0.02.
  EXPECT_EQ(ToSettingsExtension(resolved).inboundLatencyMs, 0u);
  EXPECT_EQ(ToSettingsExtension(resolved).inboundLossChance, 0.02f);
}

// --down reaches a provider of either kind: the record's inboundKbps for the recv gate of one
// that knows only the record, and the extension's inbound cap for one that knows that.
TEST(SettingValues, DownFillsTheRecordsCapAndTheExtensionsInboundCap) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--down", "256"}, options, error)) << error;
  EXPECT_EQ(ToEmulationSettings(options.flags).inboundKbps, 256);
  const SettingsExtension e = ToSettingsExtension(options.flags);
  EXPECT_EQ(e.inboundCapKbps, 256u);
  // An otherwise zero extension with the cap alone, compared byte for byte, so the stream rates
  // too must stay 0: --down does not limit streams, unlike a preset, which sets them itself.
  SettingsExtension onlyTheCap{};
  onlyTheCap.inboundCapKbps = 256;
  EXPECT_EQ(std::memcmp(&e, &onlyTheCap, sizeof e), 0) << "nothing else is switched on by --down";
  EXPECT_EQ(DescribeSettings(options.flags), "down 256 kbps");

  // dsl sets 8000 kbps, so the zeros expected below can come only from the flag. Were one of the
  // two caps left at 8000, some providers would still be limited after --down 0.
  ASSERT_TRUE(ParseControllerOptions({"--profile", "dsl", "--down", "0"}, options, error));
  SettingValues resolved;
  ASSERT_TRUE(ResolveSettings(options, ReadFake, resolved, error)) << error;
  EXPECT_EQ(ToEmulationSettings(resolved).inboundKbps, 0);
  EXPECT_EQ(ToSettingsExtension(resolved).inboundCapKbps, 0u) << "--down 0 turns off both";
}

// The message size depends on the content: the extended form while the inbound fields are zero,
// the full form as soon as one is not. The test checks both forms, the round trip through the
// parser, and the choice made for real options.
TEST(SettingsMessages, TheFullFormOnlyWhileAnInboundFieldIsSet) {
  const EmulationSettings record{0, 64, 0.1f, 0, 0, 100, 0};
  SettingsExtension outbound{};
  outbound.jitterMs = 30;
  outbound.badStateEnterChance = 0.02f;
  outbound.badStateLossChance = 1.0f;
  outbound.seed = 7;

  // Without inbound fields, exactly the bytes a provider got before they existed.
  const SettingsMessage plain = EncodeSettingsMessage(record, outbound);
  ASSERT_EQ(plain.size, kExtendedSettingsMessageSize);
  unsigned char before[kExtendedSettingsMessageSize];
  EncodeExtendedSettings(record, outbound, before);
  EXPECT_EQ(std::memcmp(plain.bytes, before, sizeof before), 0);
  // Settings that are zero throughout still go out with an extension, not as a bare record, so a
  // provider is told to switch its extended conditions off as well.
  EXPECT_EQ(EncodeSettingsMessage(EmulationSettings{}, SettingsExtension{}).size, kExtendedSettingsMessageSize);

  // Any one inbound field, even one that alone draws nothing, takes the full form, and reads
  // back whole beside the outbound fields.
  struct Case {
    const char* field;
    void (*set)(SettingsExtension&);
  };
  // Lists the inbound fields one by one, each with its own setter; the lambdas capture nothing and
  // so convert to plain function pointers. A new inbound field needs a case here, or a message
  // could leave it out unnoticed.
  const Case cases[] = {
      {"latency", [](SettingsExtension& e) { e.inboundLatencyMs = 50; }},
      {"jitter", [](SettingsExtension& e) { e.inboundJitterMs = 5; }},
      {"distribution", [](SettingsExtension& e) { e.inboundJitterDistribution = 2; }},
      {"loss", [](SettingsExtension& e) { e.inboundLossChance = 0.5f; }},
      {"bad enter", [](SettingsExtension& e) { e.inboundBadStateEnterChance = 0.1f; }},
      {"bad leave", [](SettingsExtension& e) { e.inboundBadStateLeaveChance = 0.1f; }},
      {"good loss", [](SettingsExtension& e) { e.inboundGoodStateLossChance = 0.1f; }},
      {"bad loss", [](SettingsExtension& e) { e.inboundBadStateLossChance = 0.1f; }},
      {"cap", [](SettingsExtension& e) { e.inboundCapKbps = 128; }},
  };
  for (const Case& c : cases) {
    // Each case starts again from the outbound settings, so exactly one inbound field is set and
    // the larger size can be due to that field alone.
    SettingsExtension e = outbound;
    c.set(e);
    const SettingsMessage full = EncodeSettingsMessage(record, e);
    ASSERT_EQ(full.size, kFullSettingsMessageSize) << c.field;
    // The message begins with the record's own bytes, and the extension follows directly after it.
    // The parser below is therefore given the bytes past the record and the length that remains.
    EXPECT_EQ(std::memcmp(full.bytes, &record, sizeof record), 0) << c.field;
    SettingsExtension read;
    ASSERT_EQ(ParseSettingsExtension(full.bytes + sizeof record, full.size - sizeof record, read),
              ExtensionOutcome::kInForce)
        << c.field;
    EXPECT_EQ(std::memcmp(&read, &e, sizeof read), 0) << c.field;
  }

  // What the options give goes out in the form its fields need.
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--down", "64"}, options, error));
  // --down fills the inbound cap and so needs the full form. Up, latency and jitter below concern
  // the way out alone and fit in the shorter one.
  EXPECT_EQ(EncodeSettingsMessage(ToEmulationSettings(options.flags), ToSettingsExtension(options.flags)).size,
            kFullSettingsMessageSize);
  ASSERT_TRUE(ParseControllerOptions({"--up", "64", "--latency", "100", "--jitter", "10"}, options, error));
  EXPECT_EQ(EncodeSettingsMessage(ToEmulationSettings(options.flags), ToSettingsExtension(options.flags)).size,
            kExtendedSettingsMessageSize);
}

TEST(ProfileFiles, ReportTheFileAndLineOfTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Quoted text is kept short and printable: a line of 100 characters is cut to 60 and marked with
  // '...', and bytes that are not printable appear as \x and two hex digits. The string with the
  // zero byte is built with an explicit length of 6, since a plain literal would end at that byte.
  const Case cases[] = {
      {"latency = 100\nloss 5\n", "p:2: expected 'key = value', got 'loss 5'"},
      {"# fine\n\n = 5\n", "p:3: expected 'key = value', got '= 5'"},
      {"wobble = 5\n",
       "p:1: unknown key 'wobble' (keys: latency, loss, reorder, up, down, queue, burst, jitter, jitter-distribution, "
       "jitter-correlation, allow-reorder, duplicate, corrupt, bad-enter, bad-leave, bad-loss, good-loss, seed, "
       "in-latency, in-jitter, in-jitter-distribution, in-loss, in-bad-enter, in-bad-leave, in-bad-loss, in-good-loss, "
       "tcp-latency, tcp-in-latency, tcp-jitter, tcp-in-jitter, tcp-up, tcp-down, tcp-reset-after, "
       "tcp-reset-after-bytes, tcp-close-after-bytes, tcp-slow-close, tcp-stall-after, tcp-stall-for)"},
      {"in-jitter-distribution = gauss\n", "p:1: in-jitter-distribution: expected normal, uniform or pareto, got 'gauss'"},
      {"allow-reorder = maybe\n", "p:1: allow-reorder: expected yes or no (1 or 0), got 'maybe'"},
      {"latency = 100\r\nloss = 150\r\n", "p:2: loss: expected a percentage from 0 to 100, got '150'"},
      {"up =\n", "p:1: up: expected a rate in kilobits per second, a whole number from 0 to 2147483647, got ''"},
      {"down = -64\n", "p:1: down: expected a rate in kilobits per second, a whole number from 0 to 2147483647, got '-64'"},
      {std::string(100, 'x') + "\n", "p:1: expected 'key = value', got '" + std::string(60, 'x') + "...'"},
      {std::string("MZ\x90\0\x03\n", 6), "p:1: expected 'key = value', got 'MZ\\x90\\x00\\x03'"},
      // As on the command line, a key is given once: a second one is a slip, not an override.
      {"latency = 100\nloss = 1\n\nLatency = 200\n", "p:4: latency given twice (first on line 1): give it once"},
      {"allow-reorder = yes\nallow-reorder = no\n", "p:2: allow-reorder given twice (first on line 1): give it once"},
  };
  for (const Case& c : cases) {
    SettingValues values;
    // A marker value. Some cases have a good 'latency = 100' before the faulty line, so finding 9
    // afterwards shows that a file is taken as a whole or not at all.
    values.latencyMs = 9;
    std::string error;
    EXPECT_FALSE(ParseProfileText(c.text, "p", values, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(values.latencyMs, 9u) << "nothing taken from a bad file";
  }
  SettingValues empty;
  std::string error;
  // An empty file is valid and sets nothing, and so is a last line without a line end.
  EXPECT_TRUE(ParseProfileText("", "p", empty, error));
  EXPECT_TRUE(ParseProfileText("# only a comment", "p", empty, error));
}

// Every line of --help and --list-profiles fits an 80-column console (one of exactly 80 would
// leave a blank line after it there), and every exit status the program gives is listed.
TEST(ControllerOptions, HelpFitsEightyColumnsAndListsEveryExitStatus) {
  const std::string help = UsageText();
  const std::string profiles = ProfileListText();
  for (const std::string* text : {&help, &profiles}) {
    size_t number = 0;
    // Walks the text line by line. When no newline is left, find returns npos, substr takes the
    // rest, and begin is set to the size to end the loop, so a last line without a newline is
    // measured too.
    for (size_t begin = 0; begin < text->size(); ++number) {
      const size_t end = text->find('\n', begin);
      const std::string line = text->substr(begin, end - begin);
      EXPECT_LE(line.size(), 79u) << "line " << number + 1 << ": " << line;
      // A tab counts as one character in size() but takes up several columns on a console, so it
      // would make the width check above meaningless.
      EXPECT_EQ(line.find('\t'), std::string::npos) << "line " << number + 1;
      begin = end == std::string::npos ? text->size() : end + 1;
    }
  }
  // Wrapped, nothing of a profile is lost.
  EXPECT_NE(profiles.find("very-bad   a network barely working\n"
                          "           latency 500 ms, loss 10 %, up 1000 kbps, down 1000 kbps,\n"
                          "           jitter 150 ms normal, in-latency 500 ms, in-loss 10 %,\n"
                          "           tcp-latency 500 ms, tcp-in-latency 500 ms, tcp-jitter 150 ms,\n"
                          "           tcp-up 1000 kbps, tcp-down 1000 kbps\n"),
            std::string::npos)
      << profiles;
  // The searches below start at this heading, so a similar line elsewhere in the help cannot stand
  // in for a missing exit status.
  const size_t codes = help.find("\nExit status:\n");
  ASSERT_NE(codes, std::string::npos);
  for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  "}) EXPECT_NE(help.find(code, codes), std::string::npos) << code;
  EXPECT_NE(help.find("window", codes), std::string::npos) << "a window the system refuses exits 1";
}

TEST(ControllerOptions, HelpTheWindowsWayAndAWarningForReorderWithoutBurst) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"/?"}, options, error)) << error;
  EXPECT_TRUE(options.help);
  ASSERT_TRUE(ParseControllerOptions({"--only", "a", "--only", "b"}, options, error)) << "--only is repeatable";
  SettingValues values;
  values.reorderPercent = 30;
  // The warning depends on the combination: reorder 30 % alone gives one, and adding a burst of
  // 100 ms removes it. It is advice and not an error, so the values remain usable.
  ASSERT_EQ(SettingWarnings(values).size(), 1u);
  EXPECT_EQ(SettingWarnings(values)[0].rfind("--reorder without --burst rarely reorders anything", 0), 0u);
  values.burstMs = 100;
  EXPECT_TRUE(SettingWarnings(values).empty());
}

TEST(ProfileFiles, UnknownNamesAndUnreadableFilesAreOneError) {
  files["dsl"] = "latency = 1\n";  // a preset's name wins over a file of that name
  SettingValues values;
  std::string error;
  // The fake file says 1 ms and the preset 40 ms; 40 shows that the file was not consulted.
  ASSERT_TRUE(LoadProfile("dsl", ReadFake, values, error));
  EXPECT_EQ(values.latencyMs, 40u);
  EXPECT_FALSE(LoadProfile("no-such-thing", ReadFake, values, error));
  EXPECT_EQ(error, "--profile: 'no-such-thing' is neither a built-in profile (see --list-profiles) nor a readable file");
}

// Two filters, one by name and one by id; a process is in if either matches. Letter case and a
// trailing '.exe' make no difference to the name, so 'Game.EXE' also covers 'game' and 'GAME'.
TEST(MatchesOnly, ByProcessIdOrReportedName) {
  std::vector<OnlyFilter> only(2);
  only[0].name = "Game.EXE";
  only[1].isProcessId = true;
  only[1].processId = 77;
  struct Case {
    uint32_t pid;
    const char* reported;
    bool matches;
  };
  // What may follow the name decides: a blank or '.exe' ends it, so 'game -windowed' matches,
  // while 'gamer' and 'game.helper' are other programs. An empty reported name matches no name
  // filter, and id 77 matches whatever the name is.
  const Case cases[] = {
      {1, "game", true},               // quoted path: the name is the bare file name
      {1, "GAME", true},
      {1, "game.exe -ip 10.0.0", true}, // a name that ran into the arguments
      {1, "game -windowed", true},
      {1, "game.exe", true},
      {1, "gamer", false},
      {1, "game.helper", false},
      {1, "", false},
      {77, "anything", true},
      {78, "other", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesOnly(only, c.pid, c.reported), c.matches) << c.reported;
  EXPECT_TRUE(MatchesOnly({}, 5, "x")) << "no --only: everyone";
}

// A valid report with known figures: the 1234 bytes per second, one held datagram and 150 held
// bytes are looked for in the table and JSON tests below. Copying at most one byte less than the
// field into a zeroed record keeps the name terminated; the test that wants no terminator
// overwrites the field afterwards.
StatisticsReport Report(uint32_t pid, const char* name) {
  StatisticsReport r{};
  r.processId = pid;
  std::strncpy(r.executableName, name, sizeof r.executableName - 1);
  r.holdCount = 1;
  r.holdBytes = 150;
  r.sentBytesLastSecond = 1234.0f;
  return r;
}

// A table that emulates processes named 'app' and gives others zeros. The tests drive it as the
// controller does: a message comes in through OnMessage, DueSends says what to send, and
// OnSendResult reports how each send went.
class ProviderTableTest : public ::testing::Test {
 protected:
  static std::vector<OnlyFilter> OnlyApp() {
    std::vector<OnlyFilter> only(1);
    only[0].name = "app";
    return only;
  }
  // Delivers a report as a window message would bring it, at a time the test picks; no clock is
  // read, so silence and stalls can be played out exactly. The result is null when the table
  // ignores the message.
  const ProviderEntry* Deliver(const StatisticsReport& r, uintptr_t window, uint64_t now = 1000) {
    return table.OnMessage(kStatisticsReportTag, &r, sizeof r, window, now);
  }

  // Has to be declared before the table: members are initialised in the order of their
  // declaration, and the table's initialiser reads this one.
  const EmulationSettings configured{0, 64, 0.1f, 0, 0, 100, 0};
  ProviderTable table{OnlyApp(), configured};
};

// Process 20 does not match the filter but is still sent a message, one with zeros, so a provider
// left with settings from before is cleared. The sends come in order of process id.
TEST_F(ProviderTableTest, FirstReportMakesTheSettingsDueOnceAndOthersGetZeros) {
  ASSERT_NE(Deliver(Report(10, "app"), 0x100), nullptr);
  ASSERT_NE(Deliver(Report(20, "other"), 0x200), nullptr);
  std::vector<SettingsSend> due = table.DueSends();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].processId, 10u);
  EXPECT_EQ(due[0].window, 0x100u);
  EXPECT_TRUE(Same(due[0].settings, configured));
  EXPECT_EQ(due[1].window, 0x200u);
  EXPECT_TRUE(Same(due[1].settings, EmulationSettings{}));

  for (const SettingsSend& send : due) table.OnSendResult(send, true);
  Deliver(Report(10, "app"), 0x100, 1250);
  EXPECT_TRUE(table.DueSends().empty()) << "a later report of a provider that holds its settings";

  // A new hidden window for the same process (its window thread restarted) holds nothing.
  Deliver(Report(10, "app"), 0x300, 1500);
  // The process is the same, but what it holds goes by window: the success noted for 0x100 says
  // nothing about 0x300, so the settings are due once more.
  due = table.DueSends();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].window, 0x300u);
}

// A failed send is not repeated at once, which would keep the controller busy with a provider that
// does not answer. The next report shows that it is responsive again and makes the send due.
TEST_F(ProviderTableTest, AFailedSendWaitsForTheNextReport) {
  Deliver(Report(10, "app"), 0x100);
  const SettingsSend send = table.DueSends().at(0);
  table.OnSendResult(send, false);
  EXPECT_TRUE(table.DueSends().empty());
  Deliver(Report(10, "app"), 0x100, 1250);
  EXPECT_EQ(table.DueSends().size(), 1u);

  // A result for a window that is no longer the provider's changes nothing.
  Deliver(Report(10, "app"), 0x400, 1300);
  // This result belongs to window 0x100, while the provider now answers at 0x400. Accepting it
  // would mark the new window as served, and its settings would never be sent.
  table.OnSendResult(send, true);
  EXPECT_EQ(table.DueSends().at(0).window, 0x400u);
}

// Each call breaks one condition and leaves the rest valid: tag, length too short, length too
// long, data, and two unusable windows. All six are counted and none creates an entry.
TEST_F(ProviderTableTest, IgnoresAndCountsMessagesThatAreNotReports) {
  const StatisticsReport r = Report(10, "app");
  // Begins with a complete, valid report, so only the extra length can be the reason for turning
  // it down; the size must match exactly.
  unsigned char bigger[600] = {};
  std::memcpy(bigger, &r, sizeof r);
  EXPECT_EQ(table.OnMessage(1024, &r, sizeof r, 0x100, 0), nullptr);
  EXPECT_EQ(table.OnMessage(kStatisticsReportTag, &r, sizeof r - 1, 0x100, 0), nullptr);
  EXPECT_EQ(table.OnMessage(kStatisticsReportTag, bigger, sizeof bigger, 0x100, 0), nullptr);
  EXPECT_EQ(table.OnMessage(kStatisticsReportTag, nullptr, sizeof r, 0x100, 0), nullptr);
  EXPECT_EQ(table.OnMessage(kStatisticsReportTag, &r, sizeof r, 0, 0), nullptr) << "no window to answer";
  EXPECT_EQ(table.OnMessage(kStatisticsReportTag, &r, sizeof r, 0xFFFF, 0), nullptr) << "HWND_BROADCAST";
  EXPECT_EQ(table.IgnoredMessages(), 6u);
  EXPECT_TRUE(table.Entries().empty());
}

// The name comes from another process, so a terminator cannot be relied on. With the field filled
// to the end, reading has to stop at its 512 bytes and not run on into the members that follow.
TEST_F(ProviderTableTest, ANameWithoutTerminatorIsCutAtTheField) {
  StatisticsReport r = Report(10, "");
  std::memset(r.executableName, 'a', sizeof r.executableName);
  const ProviderEntry* entry = Deliver(r, 0x100);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, std::string(512, 'a'));
}

// Silence is counted from the last report and the limit itself still passes: process 10 reported
// at 1000, is kept at 1000 + kSilenceMs and dropped one millisecond later. The looks in between
// matter, because a long gap between looks is taken for the controller's own stall and not for
// silence.
TEST_F(ProviderTableTest, SilentProvidersAreDroppedAndEveryKnownOneGetsZerosAtExit) {
  Deliver(Report(10, "app"), 0x100, 1000);
  table.DropSilent(2000);  // the loop looks at least once a second
  table.DropSilent(3000);
  Deliver(Report(20, "other"), 0x200, 4000);
  table.DropSilent(5000);
  table.DropSilent(1000 + ProviderTable::kSilenceMs);
  EXPECT_EQ(table.Entries().size(), 2u);
  table.DropSilent(1001 + ProviderTable::kSilenceMs);
  ASSERT_EQ(table.Entries().size(), 1u);

  for (const SettingsSend& send : table.DueSends()) table.OnSendResult(send, true);
  // Process 20 was never emulated and already holds zeros, yet it is included. At exit zeros go to
  // each provider still in the table; process 10, already dropped, gets none.
  const std::vector<SettingsSend> zeros = table.ZeroSendsToAll();
  ASSERT_EQ(zeros.size(), 1u);
  EXPECT_EQ(zeros[0].window, 0x200u);
  EXPECT_TRUE(Same(zeros[0].settings, EmulationSettings{}));
}

// Covers the two changes that can come while providers are connected, new settings and new
// targeting. Neither waits for a report: the sends are due as soon as the change is made.
TEST_F(ProviderTableTest, ChangedSettingsAndTargetingAreDueAtOnceEvenAfterAFailedSend) {
  Deliver(Report(10, "app"), 0x100);
  Deliver(Report(20, "other"), 0x200);
  std::vector<SettingsSend> due = table.DueSends();
  table.OnSendResult(due[0], true);
  table.OnSendResult(due[1], false);  // waits for its next report, unless something changes

  const EmulationSettings later{0, 0, 0, 0, 0, 250, 0};
  SettingsExtension jitter{};
  jitter.jitterMs = 20;
  table.SetConfigured(later, jitter);
  due = table.DueSends();
  ASSERT_EQ(due.size(), 2u) << "the emulated one for the change, the other for its retry";
  EXPECT_TRUE(Same(due[0].settings, later));
  EXPECT_EQ(due[0].extension.jitterMs, 20u);
  EXPECT_TRUE(Same(due[1].settings, EmulationSettings{}));
  for (const SettingsSend& send : due) table.OnSendResult(send, true);

  // Targeting by id: 10 out, 20 in; judged again now and at every later report.
  table.SetTargeting([](uint32_t pid, std::string_view) { return pid == 20; });
  due = table.DueSends();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_TRUE(Same(due[0].settings, EmulationSettings{}));
  EXPECT_EQ(due[0].extension.jitterMs, 0u);
  EXPECT_TRUE(Same(due[1].settings, later));
  for (const SettingsSend& send : due) table.OnSendResult(send, true);
  // Its name 'app' would have matched the original filter. Staying out after another report shows
  // that reports are judged by the new rule.
  Deliver(Report(10, "app"), 0x100, 1250);
  EXPECT_FALSE(table.Entries().at(10).emulated);
  EXPECT_TRUE(table.DueSends().empty());
}

// Process 10 has been served before process 20 first reports, so the table shows one row as
// emulated and the other as pending. The message with tag 1 is there to make the ignored count 1.
TEST_F(ProviderTableTest, TableShowsEachProcessAndWhatItGets) {
  Deliver(Report(10, "app"), 0x100);
  for (const SettingsSend& send : table.DueSends()) table.OnSendResult(send, true);
  Deliver(Report(20, "other\tname"), 0x200);
  table.OnMessage(1, nullptr, 0, 0, 0);
  // The third value is the running time in milliseconds; 12345 is shown as 12 s, cut down to whole
  // seconds.
  const std::string text = FormatTable({"latency 100 ms", "app", 12345, "", {}}, table);
  EXPECT_NE(text.find("settings: latency 100 ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find("only: app"), std::string::npos) << text;
  EXPECT_NE(text.find("    10 app                  1234        0       0     150       0    1 emulated\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("other?name"), std::string::npos) << "control characters are not printed: " << text;
  EXPECT_NE(text.find("pending\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 processes, 1 message ignored, running 12 s; sizes in bytes, rates in bytes/s,\n"
                      "    counts in datagrams since each process started\n"),
            std::string::npos)
      << text;
}

// What the window procedure copies reaches the table later exactly as it would have at once:
// in order, at the time it came, its bytes its own (the sender's buffer is gone by then); a
// message too big to keep, or one past the bound, is refused and counted, never half-kept.
TEST_F(ProviderTableTest, TheInboxHandsOnCopiesInOrderWithTheirTimes) {
  MessageInbox inbox;
  StatisticsReport first = Report(10, "app");
  StatisticsReport second = Report(20, "other");
  inbox.Take(kStatisticsReportTag, &first, sizeof first, 0x100, 1000);
  inbox.Take(kStatisticsReportTag, &second, sizeof second, 0x200, 1010);
  // One byte over the limit, so this is the smallest message the inbox does not copy.
  std::vector<unsigned char> huge(MessageInbox::kMaxMessageBytes + 1, 0);
  inbox.Take(kStatisticsReportTag, huge.data(), huge.size(), 0x300, 1020);
  inbox.Take(0, nullptr, 0, 0, 1030);  // a WM_COPYDATA without data
  std::memset(&first, 0, sizeof first);  // the sender's buffer after its call returned
  const std::vector<InboxMessage> taken = inbox.TakeAll();
  EXPECT_TRUE(inbox.Empty());
  ASSERT_EQ(taken.size(), 4u);
  // Replays the copies with the time each was taken, not the present one; otherwise a backlog
  // would make the providers' last reports look newer than they are.
  for (const InboxMessage& m : taken) table.OnMessage(m.dwData, m.Data(), m.size, m.window, m.atMs);
  ASSERT_EQ(table.Entries().size(), 2u);
  EXPECT_EQ(table.Entries().at(10).name, "app");
  EXPECT_EQ(table.Entries().at(10).lastReportMs, 1000u);
  EXPECT_EQ(table.Entries().at(20).lastReportMs, 1010u);
  // The oversized message stays in the queue without its data but with its true size, so the table
  // still sees and counts it as ignored.
  EXPECT_FALSE(taken[2].hasData);
  EXPECT_EQ(taken[2].size, huge.size());
  EXPECT_EQ(table.IgnoredMessages(), 2u) << "the oversized one and the empty one, as before";

  // The inbox was emptied above, so the full kMaxMessages fit and the last three are refused. The
  // oversized message from before is not among the three: it took a place in the queue and was not
  // refused.
  for (size_t i = 0; i < MessageInbox::kMaxMessages + 3; ++i) inbox.Take(kStatisticsReportTag, &second, sizeof second, 0x200, 2000);
  EXPECT_EQ(inbox.Refused(), 3u);
  EXPECT_EQ(inbox.TakeAll().size(), MessageInbox::kMaxMessages);
}

// The controller's own stall (its process stopped, a long blocking step on its window thread)
// is not its providers' silence: one that reports again once it looks is still live, one that
// stays quiet is gone kGoneMs of looking later, and the silence before the stall still counts.
TEST_F(ProviderTableTest, AfterTheControllersOwnStallProvidersThatReportAgainStayLive) {
  struct Case {
    const char* name;
    uint64_t stallMs;      // no look from 2000 to 2000 + stallMs
    bool reportsAfter;     // its next report comes 100 ms after the stall
    bool goneAtResume;     // marked gone at the first look after the stall
    bool goneLater;        // marked gone by the looks in the 2 s after it
  };
  const Case cases[] = {
      {"10 s stop, reports again", 10000, true, false, false},
      {"10 s stop, quiet since", 10000, false, false, true},
      {"20 s blocking step, reports again", 20000, true, false, false},
      {"1 s gap (an idle loop's wait), reports again", 1000, true, false, false},
  };
  for (const Case& c : cases) {
    ProviderTable t{{}, configured};
    StatisticsReport r = Report(10, "app");
    // Reports and looks every 250 ms from 0 to 2000 give nine reports, the 9 in the count checked
    // at the end, and no gap long enough to be taken for a stall.
    for (uint64_t now = 0; now <= 2000; now += 250) {
      t.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100, now);
      EXPECT_TRUE(t.MarkGone(now).empty()) << c.name;
      t.DropSilent(now);
    }
    const uint64_t resume = 2000 + c.stallMs;
    EXPECT_EQ(t.MarkGone(resume).size(), c.goneAtResume ? 1u : 0u) << c.name;
    t.DropSilent(resume);
    ASSERT_EQ(t.Entries().size(), 1u) << c.name << ": not dropped for the controller's own silence";
    // Gathered over the loop with |=, because MarkGone returns a process just once, at the look
    // that marks it; the last call alone would say nothing.
    bool gone = false;
    for (uint64_t now = resume + 100; now <= resume + 2000; now += 100) {
      if (c.reportsAfter) t.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100, now);
      gone |= !t.MarkGone(now).empty();
      t.DropSilent(now);
    }
    EXPECT_EQ(gone, c.goneLater) << c.name;
    EXPECT_EQ(t.Entries().at(10).gone, c.goneLater) << c.name;
    // Reports every 100 ms over 2 s add 20 to the first nine. A count that had started again at 1
    // would mean the entry was dropped and created anew, and its settings would be sent again.
    EXPECT_EQ(t.Entries().at(10).reportCount, c.reportsAfter ? 9u + 20u : 9u) << c.name << ": the same entry";
  }

  // Dropped after kSilenceMs of looking, stall or not; the silence before a stall counts.
  ProviderTable t{{}, configured};
  StatisticsReport r = Report(10, "app");
  t.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100, 1000);
  t.DropSilent(2000);
  t.DropSilent(30000);  // a stall
  ASSERT_EQ(t.Entries().size(), 1u);
  // The 28 s between the looks at 2000 and 30000 are left out, but the first second, from 1000 to
  // 2000, counts. At 29000 + kSilenceMs the silence is therefore 1000 + (kSilenceMs - 1000),
  // exactly the limit, and the entry is kept; the next millisecond drops it.
  for (uint64_t now = 30250; now <= 29000 + ProviderTable::kSilenceMs; now += 250) t.DropSilent(now);
  EXPECT_EQ(t.Entries().size(), 1u);
  t.DropSilent(29001 + ProviderTable::kSilenceMs);
  EXPECT_TRUE(t.Entries().empty());
  ASSERT_EQ(t.Departed().size(), 1u);
  EXPECT_EQ(t.Departed()[0].lastReportMs, 1000u) << "the last report's own time is kept";
}

// Uses the longest possible process id, ten digits, with a long name and long settings, so the
// columns are at their tightest when the width is checked.
TEST_F(ProviderTableTest, TableFitsEightyColumnsAndMarksGoneProcesses) {
  Deliver(Report(4294967295u, "a-very-long-executable-name-indeed"), 0x100, 1000);
  Deliver(Report(20, "quiet"), 0x200, 1000);
  for (const SettingsSend& send : table.DueSends()) table.OnSendResult(send, true);
  // At 1800 process 20 has been quiet for 800 ms, which is not yet enough; at 2600 it has been
  // quiet for 1600 ms and is marked. The other process reports at 2600 and stays live.
  EXPECT_TRUE(table.MarkGone(1800).empty());
  Deliver(Report(4294967295u, "a-very-long-executable-name-indeed"), 0x100, 2600);
  const std::vector<ProviderEntry> gone = table.MarkGone(2600);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].processId, 20u);
  EXPECT_TRUE(table.MarkGone(2700).empty()) << "marked once";
  EXPECT_TRUE(table.DueSends().empty()) << "nothing is sent to a process that has gone";
  TableHeader header{"latency 100 ms, loss 10 %, up 64 kbps, down 64 kbps, jitter 40 ms uniform correlated 25 % "
                     "(may reorder), duplicate 1 %, corrupt 1 %", "game, pid 4242", 2000, "", {}};
  const std::string text = FormatTable(header, table);
  // Measures line by line and relies on the table ending in a newline, so that each line has an
  // end to be found.
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    EXPECT_LE(end - begin, kTableWidth) << text.substr(begin, end - begin);
    begin = end + 1;
  }
  EXPECT_NE(text.find("\n    corrupt 1 %\n"), std::string::npos) << "wrapped, not cut: " << text;
  EXPECT_NE(text.find(" gone\n"), std::string::npos) << text;
  EXPECT_NE(text.find("       PID NAME           SENT/s"), std::string::npos) << "a longer id narrows the name: " << text;
  // The ten-digit id leaves twelve characters for the name. The first four and the last five are
  // kept around '...', so names that differ just at the end can still be told apart.
  EXPECT_NE(text.find("\n4294967295 a-ve...ndeed     1234"), std::string::npos) << "cut in the middle: " << text;
}

TEST(JsonReport, IsOneObjectWithEscapedNameAndFiniteNumbers) {
  ProviderEntry entry;
  entry.processId = 42;
  entry.emulated = true;
  entry.report = Report(42, "x");
  entry.report.receivedBytesLastSecond = std::numeric_limits<float>::quiet_NaN();
  entry.report.intakeBytes = 4294967295u;
  EXPECT_EQ(FormatJsonReport(entry, "a\"b\\c\n", 250, "pending"),
            "{\"timeMs\":250,\"pid\":42,\"name\":\"a\\\"b\\\\c\\u000a\",\"sentBytesPerSecond\":1234,"
            "\"receivedBytesPerSecond\":null,\"intakeBytes\":4294967295,\"holdCount\":1,\"holdBytes\":150,"
            "\"releaseBytes\":0,\"emulated\":true,\"state\":\"pending\"}");
}

// Builds a report through the real counters: each delivered datagram counts 100 bytes as captured
// and as delivered, so 3 give 300 bytes, and a single duplicate of 7 bytes is added whatever the
// number.
ExtendedReport Extended(uint32_t pid, uint64_t delivered) {
  DatagramCounters counters;
  for (uint64_t i = 0; i < delivered; ++i) {
    counters.Add(DatagramCount::kCaptured, 100);
    counters.Add(DatagramCount::kDelivered, 100);
  }
  counters.Add(DatagramCount::kDuplicated, 7);
  ExtendedReport r;
  BuildExtendedReport(counters, pid, static_cast<uint32_t>(ExtensionOutcome::kInForce), r);
  return r;
}

// Sends go out with the extension to both processes, but only process 10 answers with extended
// reports. That answer, or its absence, is how the table tells the two kinds of provider apart.
TEST(ExtendedProviderTable, SendsTheExtensionAndTellsAProviderThatPredatesIt) {
  SettingsExtension jitter{};
  jitter.jitterMs = 40;
  ProviderTable table({}, EmulationSettings{0, 0, 0, 0, 0, 100, 0}, jitter);
  auto report = [&](uint32_t pid, uintptr_t window, uint64_t now) {
    const StatisticsReport r = Report(pid, "app");
    return table.OnMessage(kStatisticsReportTag, &r, sizeof r, window, now);
  };
  // The size can be passed separately so that a shortened message can be tried with the same data.
  auto extended = [&](const ExtendedReport& r, uintptr_t window, size_t size = sizeof(ExtendedReport)) {
    return table.OnMessage(kExtendedReportTag, &r, size, window, 0);
  };
  // An extended report does not create an entry; an ordinary report has to come first to make the
  // process and its window known. This one is the first of the three ignored messages counted
  // below.
  const ExtendedReport early = Extended(10, 1);
  EXPECT_EQ(extended(early, 0x100), nullptr) << "from a provider not yet in the table";
  report(10, 0x100, 1000);
  report(20, 0x200, 1000);
  std::vector<SettingsSend> due = table.DueSends();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].extension.jitterMs, 40u);
  for (const SettingsSend& send : due) table.OnSendResult(send, true);
  EXPECT_TRUE(table.DueSends().empty());

  const ExtendedReport counts = Extended(10, 3);
  EXPECT_EQ(extended(counts, 0x999), nullptr) << "not from the provider's window";
  EXPECT_EQ(extended(counts, 0x100, sizeof counts - 1), nullptr);
  const ProviderEntry* entry = extended(counts, 0x100);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->extendedReport.delivered.datagrams, 3u);
  EXPECT_EQ(table.IgnoredMessages(), 3u);

  // Process 20 must be judged on exactly the report numbered kReportsBeforePredating after its
  // settings were sent: any sooner, and a provider that is merely slow to answer would be called
  // old. Process 10 has already sent an extended report and is never judged so.
  for (uint64_t i = 1; i <= kReportsBeforePredating; ++i) {
    report(10, 0x100, 1000 + 250 * i);
    const ProviderEntry* quiet = report(20, 0x200, 1000 + 250 * i);
    EXPECT_EQ(quiet->PredatesExtension(), i == kReportsBeforePredating) << i;
  }
  EXPECT_FALSE(table.Entries().at(10).PredatesExtension());

  const std::string text = FormatTable({"jitter 40 ms normal", "", 2000, "", {}}, table);
  EXPECT_NE(text.find("\n        outbound: captured 3 delivered 3 lost 0 duplicated 1 refused 0\n"
                      "                intake-dropped 0 failed 0 corrupted 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("counts: none, this provider was built before extended settings"), std::string::npos) << text;

  const std::string json = FormatJsonReport(table.Entries().at(10), "app", 2000, "emulated");
  EXPECT_NE(json.find(",\"emulated\":true,\"state\":\"emulated\",\"extension\":\"in-force\",\"counts\":{\"captured\":3,\"capturedBytes\":300,"
                      "\"delivered\":3,\"deliveredBytes\":300,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"duplicated\":1,\"duplicatedBytes\":7,\"corrupted\":0,\"corruptedBytes\":0}}"),
            std::string::npos)
      << json;
  // The closing brace straight after 'unsupported' shows that no counts object follows; zeros
  // there would look like measured values.
  EXPECT_NE(FormatJsonReport(table.Entries().at(20), "app", 2000, "emulated").find("\"extension\":\"unsupported\"}"),
            std::string::npos);
}

// One discarded datagram of 3 bytes goes through the real counter. The other figures are written
// straight into the report, with ten bytes to a datagram, since counts of more than a hundred
// million would otherwise take as many Add calls.
FullExtendedReport WithInbound(uint32_t pid, uint64_t takenIn, uint64_t delivered, uint64_t lost, uint64_t full) {
  DatagramCounters outbound;
  InboundCounters inbound;
  inbound.Add(InboundCount::kDiscarded, 3);
  FullExtendedReport r;
  BuildFullExtendedReport(outbound, inbound, pid, static_cast<uint32_t>(ExtensionOutcome::kInForce), r);
  r.inbound.takenIn = {takenIn, takenIn * 10};
  r.inbound.delivered = {delivered, delivered * 10};
  r.inbound.lost = {lost, lost * 10};
  r.inbound.droppedAtFullQueue = {full, full * 10};
  return r;
}

// The inbound counts follow a provider's extended report where it sends them; an older
// provider's shorter report shows the outbound counts alone, as before.
TEST(ExtendedProviderTable, ShowsTheInboundCountsOfProvidersThatSendThem) {
  ProviderTable table({}, EmulationSettings{});
  const StatisticsReport newer = Report(4294967295u, "a-very-long-executable-name-indeed");
  const StatisticsReport older = Report(20, "older");
  table.OnMessage(kStatisticsReportTag, &newer, sizeof newer, 0x100, 1000);
  table.OnMessage(kStatisticsReportTag, &older, sizeof older, 0x200, 1000);

  // Two reports in a row: the counts are totals, so the second replaces the first and is not added
  // to it. Its figures agree with each other, as 123450000 delivered, 6000 lost and 789 dropped
  // make 123456789 taken in.
  const FullExtendedReport start = WithInbound(4294967295u, 5, 4, 1, 0);
  const FullExtendedReport later = WithInbound(4294967295u, 123456789, 123450000, 6000, 789);
  table.OnMessage(kExtendedReportTag, &start, sizeof start, 0x100, 1000);
  const ProviderEntry* entry = table.OnMessage(kExtendedReportTag, &later, sizeof later, 0x100, 1250);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->hasInboundCounts);
  const ExtendedReport shorter = Extended(20, 2);
  entry = table.OnMessage(kExtendedReportTag, &shorter, sizeof shorter, 0x200, 1250);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->hasInboundCounts);
  // A report whose size field stops before the inbound counts has none, whatever its length.
  FullExtendedReport cut = later;
  // The buffer is still full length and the report is accepted; its own size field decides whether
  // inbound counts are read. A separate table is used so that no earlier report can have set the
  // flag.
  cut.base.size = sizeof(ExtendedReport);
  ProviderTable other({}, EmulationSettings{});
  other.OnMessage(kStatisticsReportTag, &newer, sizeof newer, 0x100, 1000);
  ASSERT_NE(other.OnMessage(kExtendedReportTag, &cut, sizeof cut, 0x100, 1000), nullptr);
  EXPECT_FALSE(other.Entries().at(4294967295u).hasInboundCounts);

  const std::string text = FormatTable({"in-latency 80 ms, in-loss 5 %, down 64 kbps", "", 2000, "", {}}, table);
  EXPECT_NE(text.find("\n        inbound: taken-in 123456789 delivered 123450000 lost 6000\n"
                      "                full-dropped 789 discarded 1\n2 processes"),
            std::string::npos)
      << "under the process's row, wrapped, not cut: " << text;
  // The first and the last occurrence are the same, so the line appears once, for the newer
  // provider. For the older one, a row of zeros would claim that nothing had arrived.
  EXPECT_EQ(text.find("inbound:"), text.rfind("inbound:")) << "none from the older provider: " << text;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    EXPECT_LE(end - begin, kTableWidth) << text.substr(begin, end - begin);
    begin = end + 1;
  }

  const std::string json = FormatJsonReport(table.Entries().at(4294967295u), "x", 2000, "zero");
  EXPECT_NE(json.find(",\"inbound\":{\"takenIn\":123456789,\"takenInBytes\":1234567890,\"delivered\":123450000,"
                      "\"deliveredBytes\":1234500000,\"lost\":6000,\"lostBytes\":60000,\"droppedAtFullQueue\":789,"
                      "\"droppedAtFullQueueBytes\":7890,\"discarded\":1,\"discardedBytes\":3}}"),
            std::string::npos)
      << json;
  // In JSON the inbound object is left out altogether for the older provider, so a reader can tell
  // 'not reported' from zero.
  EXPECT_EQ(FormatJsonReport(table.Entries().at(20), "older", 2000, "zero").find("inbound"), std::string::npos);

  // The summary gives the counts the table gives, with their bytes.
  EXPECT_NE(FormatSummary(table.Entries().at(4294967295u), "x")
                .find("; inbound: taken-in 123456789 (1234567890 B), delivered 123450000 (1234500000 B), lost 6000 "
                      "(60000 B), full-dropped 789 (7890 B), discarded 1 (3 B); received about"),
            std::string::npos)
      << FormatSummary(table.Entries().at(4294967295u), "x");
}

}  // namespace
}  // namespace tarvelo::controller
