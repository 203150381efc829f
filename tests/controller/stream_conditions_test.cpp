// The TCP conditions in tarvelo-ctl: their options and profile keys, the fields they fill in the
// message a provider reads, the scenario steps that reset and stall connections, and the reset
// generation each provider is sent.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulation/stream_faults.h"
#include "tools/controller/controller_options.h"
#include "tools/controller/controller_session.h"
#include "tools/controller/profiles.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/recording.h"
#include "tools/controller/recording_reader.h"
#include "tools/controller/report_page.h"
#include "tools/controller/setting_values.h"

namespace tarvelo::controller {
namespace {

// What a provider makes of the message the controller sends for these options.
SettingsExtension AsTheProviderReadsIt(const SettingValues& values) {
  // The encoder takes the base record and the extension separately but puts both in one buffer,
  // the record first. The parser is therefore given the bytes after sizeof(EmulationSettings) and
  // the size less that same amount; both have to move together if the layout changes.
  const SettingsMessage message = EncodeSettingsMessage(ToEmulationSettings(values), ToSettingsExtension(values));
  SettingsExtension read{};
  // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has to
  // return one. After a failure the caller still gets whatever the parser left in the struct.
  EXPECT_EQ(ParseSettingsExtension(message.bytes + sizeof(EmulationSettings), message.size - sizeof(EmulationSettings),
                                   read),
            ExtensionOutcome::kInForce);
  return read;
}

// Each row goes through the option parser, the encoder and the provider's parser before its field
// is compared. `--tcp-reset-after 1.5s`, for instance, has to come out as 1500 in
// streamResetAfterMs, so a fault at any stage on the way shows here.
TEST(StreamOptions, EachValueReachesItsFieldAsTheProviderReadsIt) {
  // The pointer to member lets one loop check a different field in each row. The arguments are a
  // list, so that a row can use the `--name=value` form or give two options.
  struct Case {
    std::vector<std::string> args;
    uint32_t SettingsExtension::*field;
    uint32_t want;
  };
  // Several rows sit on the upper edge of their range: 3600000 ms, 2147483647 kbps, 4294967295
  // bytes (the largest uint32_t) and 86400s, which is 86400 * 1000 = 86400000 ms and still fits
  // the field. The stall-after row also gives a length, since a stall without one has no effect;
  // the length alone is enough in the last row.
  const Case cases[] = {
      {{"--tcp-latency", "100"}, &SettingsExtension::streamLatencyMs, 100},
      {{"--tcp-latency=3600000"}, &SettingsExtension::streamLatencyMs, 3600000},
      {{"--tcp-in-latency", "80"}, &SettingsExtension::streamInboundLatencyMs, 80},
      {{"--tcp-jitter", "15"}, &SettingsExtension::streamJitterMs, 15},
      {{"--tcp-in-jitter", "3600000"}, &SettingsExtension::streamInboundJitterMs, 3600000},
      {{"--tcp-up", "256"}, &SettingsExtension::streamUpKbps, 256},
      {{"--tcp-down", "2147483647"}, &SettingsExtension::streamDownKbps, 2147483647},
      {{"--tcp-reset-after", "30s"}, &SettingsExtension::streamResetAfterMs, 30000},
      {{"--tcp-reset-after", "1.5s"}, &SettingsExtension::streamResetAfterMs, 1500},
      {{"--tcp-reset-after", "2m"}, &SettingsExtension::streamResetAfterMs, 120000},
      {{"--tcp-reset-after", "86400s"}, &SettingsExtension::streamResetAfterMs, 86400000},
      {{"--tcp-reset-after-bytes", "4294967295"}, &SettingsExtension::streamResetAfterBytes, 4294967295u},
      {{"--tcp-close-after-bytes", "1000"}, &SettingsExtension::streamCloseAfterBytes, 1000},
      {{"--tcp-slow-close", "250ms"}, &SettingsExtension::streamSlowCloseMs, 250},
      {{"--tcp-stall-after", "10s", "--tcp-stall-for", "5s"}, &SettingsExtension::streamStallAfterMs, 10000},
      {{"--tcp-stall-for", "500ms"}, &SettingsExtension::streamStallForMs, 500},
  };
  for (const Case& c : cases) {
    ControllerOptions options;
    std::string error;
    ASSERT_TRUE(ParseControllerOptions(c.args, options, error)) << c.args[0] << ": " << error;
    const SettingsExtension e = AsTheProviderReadsIt(options.flags);
    EXPECT_EQ(e.*c.field, c.want) << c.args[0];
    EXPECT_TRUE(StreamIsOn(e)) << c.args[0];
    // Nothing of the datagram road comes with it: loss and the rest never apply to streams.
    EXPECT_TRUE(!ExtensionNeedsCapture(e) && !InboundIsOn(e)) << c.args[0];
    // The TCP options must not spill into the base record, which has latency and rate fields of
    // its own: after `--tcp-latency 100` its latencyMs is still 0, and after `--tcp-up 256` its
    // outboundKbps is too.
    const EmulationSettings record = ToEmulationSettings(options.flags);
    EXPECT_EQ(record.latencyMs, 0u) << c.args[0];
    EXPECT_EQ(record.outboundKbps, 0) << c.args[0];
  }
  // Zero is off, in every form a duration takes.
  for (const char* zero : {"0", "0s", "0ms"}) {
    ControllerOptions options;
    std::string error;
    // Zero is taken without a unit, unlike other bare numbers: "30" for a duration is refused in
    // the next test.
    ASSERT_TRUE(ParseControllerOptions({"--tcp-slow-close", zero}, options, error)) << zero;
    EXPECT_FALSE(StreamIsOn(ToSettingsExtension(options.flags))) << zero;
  }
}

TEST(StreamOptions, BadValuesNameTheOptionAndTheAcceptedRange) {
  // These four phrases are compared word for word, so a change to a bound or to the wording in the
  // parser has to be made here too. The duration phrase is also spelled out in the profile test
  // and in the `set` test below.
  const std::string ms = "expected a whole number of milliseconds from 0 to 3600000";
  const std::string kbps = "expected a rate in kilobits per second, a whole number from 0 to 2147483647";
  const std::string time = "expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to 86400s";
  const std::string bytes = "expected a whole number of bytes from 0 to 4294967295";
  // The map is keyed by the argument list, so two rows with the same arguments would silently
  // become one. Many rows lie one step past an accepted edge, such as 3600001 after 3600000 and
  // 86401s after 86400s. Giving an option twice is refused even when both values agree.
  const std::map<std::vector<std::string>, std::string> cases = {
      {{"--tcp-latency", "3600001"}, "--tcp-latency: " + ms + ", got '3600001'"},
      {{"--tcp-in-latency", "-1"}, "--tcp-in-latency: " + ms + ", got '-1'"},
      {{"--tcp-jitter", "1.5"}, "--tcp-jitter: " + ms + ", got '1.5'"},
      {{"--tcp-in-jitter="}, "--tcp-in-jitter: " + ms + ", got ''"},
      {{"--tcp-up", "2147483648"}, "--tcp-up: " + kbps + ", got '2147483648'"},
      {{"--tcp-down", "64k"}, "--tcp-down: " + kbps + ", got '64k'"},
      {{"--tcp-reset-after", "30"}, "--tcp-reset-after: " + time + ", got '30'"},  // a unit is needed
      {{"--tcp-reset-after", "86401s"}, "--tcp-reset-after: " + time + ", got '86401s'"},
      {{"--tcp-slow-close", "-1s"}, "--tcp-slow-close: " + time + ", got '-1s'"},
      {{"--tcp-stall-after", "5h"}, "--tcp-stall-after: " + time + ", got '5h'"},
      {{"--tcp-stall-for", "1e3ms"}, "--tcp-stall-for: " + time + ", got '1e3ms'"},
      {{"--tcp-reset-after-bytes", "4294967296"}, "--tcp-reset-after-bytes: " + bytes + ", got '4294967296'"},
      {{"--tcp-close-after-bytes", "1.5"}, "--tcp-close-after-bytes: " + bytes + ", got '1.5'"},
      {{"--tcp-latency", "5", "--tcp-latency", "5"}, "--tcp-latency given twice: give it once"},
      {{"--tcp-loss", "5"}, "unknown option '--tcp-loss' (see --help)"},
      {{"--tcp-up"}, "--tcp-up: missing value"},
  };
  for (const auto& [args, want] : cases) {
    ControllerOptions options;
    std::string error;
    EXPECT_FALSE(ParseControllerOptions(args, options, error)) << args[0];
    EXPECT_EQ(error, want);
  }
}

TEST(StreamOptions, HelpSaysLossDoesNotApplyAndAStallNeedsItsLength) {
  const std::string help = UsageText();
  // The newline inside the searched text pins the place where the help wraps, so rewrapping that
  // paragraph fails this check even if its words stay the same.
  EXPECT_NE(help.find("Loss, duplication,\ncorruption and reordering do not apply to TCP"), std::string::npos);
  for (const char* option : {"--tcp-latency", "--tcp-in-latency", "--tcp-jitter", "--tcp-in-jitter", "--tcp-up",
                             "--tcp-down", "--tcp-reset-after", "--tcp-reset-after-bytes", "--tcp-close-after-bytes",
                             "--tcp-slow-close", "--tcp-stall-after", "--tcp-stall-for"}) {
    // The space after the name keeps a longer option from standing in for a shorter one: without
    // it, `--tcp-reset-after` would be found inside `--tcp-reset-after-bytes`.
    EXPECT_NE(help.find(std::string(option) + " "), std::string::npos) << option;
  }
  SettingValues values;
  // The field is set directly, without the parser. A start with no length is a legal state that
  // earns one warning; adding the length clears the warning and makes the stall appear in the
  // description.
  values.tcpStallAfterMs = 1000;
  EXPECT_EQ(SettingWarnings(values).size(), 1u);
  EXPECT_EQ(DescribeSettings(values), "none (pass-through)") << "a stall of no length stalls nothing";
  values.tcpStallForMs = 2500;
  EXPECT_TRUE(SettingWarnings(values).empty());
  EXPECT_EQ(DescribeSettings(values), "tcp-stall-for 2.5 s after 1 s");
}

TEST(StreamProfiles, TakeTheKeysAndRefuseABadValueWithItsLine) {
  SettingValues values;
  std::string error;
  // The text also covers a key in mixed case, which has to fill the same field as the lowercase
  // one, and a zero for the stall, which is accepted but then missing from the description below.
  ASSERT_TRUE(ParseProfileText("tcp-latency = 120\ntcp-down = 512\nTCP-Reset-After = 1.5s\n"
                               "tcp-close-after-bytes = 65536\ntcp-stall-for = 0\n",
                               "lab", values, error))
      << error;
  const SettingsExtension e = ToSettingsExtension(values);
  EXPECT_EQ(e.streamLatencyMs, 120u);
  EXPECT_EQ(e.streamDownKbps, 512u);
  EXPECT_EQ(e.streamResetAfterMs, 1500u);
  EXPECT_EQ(e.streamCloseAfterBytes, 65536u);
  EXPECT_EQ(DescribeSettings(values),
            "tcp-latency 120 ms, tcp-down 512 kbps, tcp-reset-after 1.5 s, tcp-close-after-bytes 65536");
  // What a recording or a `set` request carries reads back as the same values.
  SettingValues again;
  // Each key and its text are fed back through the setter into fresh values. Comparing the texts
  // of both sides then shows that nothing was lost or rounded on the way, for example 1.5 s kept
  // as 1500 ms.
  for (const auto& [key, text] : SettingTexts(values)) {
    ASSERT_EQ(SetSettingValue(again, key, text, error), SetResult::kOk) << key << " = " << text;
  }
  EXPECT_EQ(SettingTexts(again), SettingTexts(values));

  EXPECT_FALSE(ParseProfileText("latency = 5\ntcp-slow-close = 2\n", "lab", values, error));
  EXPECT_EQ(error, "lab:2: tcp-slow-close: expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to 86400s, "
                   "got '2'");
  // Both values are valid by themselves; the repeated key is what is refused, and the message
  // gives the line of each.
  EXPECT_FALSE(ParseProfileText("tcp-up = 1\ntcp-up = 2\n", "lab", values, error));
  EXPECT_EQ(error, "lab:2: tcp-up given twice (first on line 1): give it once");
}

// A provider's side of the settings messages, as its window thread takes them: the extension
// in force and the reset epoch that the generations heard make.
struct StandInProvider {
  // The window is just a number handed to the session as the sender. No real window exists, so a
  // test can give the provider a new one by assigning the field.
  StandInProvider(uint32_t id, uintptr_t hiddenWindow) : processId(id), window(hiddenWindow) {}
  uint32_t processId;
  uintptr_t window;
  SettingsExtension inForce{};
  // Belongs to the process and not to its window, so it outlives a change of `window`. Tests
  // compare its epoch, which says how many resets the provider would have acted on.
  StreamResetGenerations generations;
  size_t messages = 0;
  size_t lastSize = 0;

  // Goes through the encoded bytes instead of copying send.extension, so the provider holds only
  // what the message can carry. The ASSERT leaves just this function: when parsing fails, the
  // generation is not heard, but the test goes on.
  void Take(const SettingsSend& send) {
    const SettingsMessage message = EncodeSettingsMessage(send.settings, send.extension);
    lastSize = message.size;
    ASSERT_EQ(ParseSettingsExtension(message.bytes + sizeof(EmulationSettings),
                                     message.size - sizeof(EmulationSettings), inForce),
              ExtensionOutcome::kInForce);
    // Heard with each message, also when the generation is the same as before. Only a new
    // generation may move the epoch: hearing 1, then 1 again with other settings, leaves it at 1.
    generations.Hear(inForce.streamResetGeneration);
    ++messages;
  }
  // Hands the report straight to the session with a time chosen by the test, so seconds of
  // scenario pass without waiting. The name is built from the id, "p1" for process 1, and that is
  // what `--only p1` selects.
  void Report(ControllerSession& session, uint64_t nowMs) const {
    StatisticsReport r{};
    r.processId = processId;
    std::snprintf(r.executableName, sizeof r.executableName, "p%u", processId);
    session.OnMessage(kStatisticsReportTag, &r, sizeof r, window, nowMs);
  }
};

// Every due send reaches its provider.
void Serve(ControllerSession& session, std::vector<StandInProvider*> providers) {
  // Takes what the session has due now, gives each send to the provider with the same process id,
  // and then tells the session that it arrived. The providers are passed as pointers because Take
  // changes the state that the tests look at afterwards.
  for (const SettingsSend& send : session.DueSends()) {
    for (StandInProvider* provider : providers) {
      if (provider->processId == send.processId) provider->Take(send);
    }
    session.OnSendResult(send, true);
  }
}

// Builds a session that starts at time 0 without a recorder. The arguments become its starting
// conditions and the text its scenario. The file reader refuses every file, so neither can depend
// on what is on the disk.
ControllerSession ScenarioSession(const std::string& text, const std::vector<std::string>& args) {
  SessionConfig config;
  config.readFile = [](const std::string&, std::string&) { return false; };
  Scenario scenario;
  std::string error;
  EXPECT_TRUE(ParseScenario(text, "s.txt", config.readFile, scenario, error)) << error;
  config.scenario = scenario;
  ControllerOptions options;
  EXPECT_TRUE(ParseControllerOptions(args, options, error)) << error;
  // The parser keeps the process filter apart from the setting values, so both have to be copied;
  // with the values alone, `--only` would be lost.
  config.initial.values = options.flags;
  config.initial.only = options.only;
  // The config is moved from here, so this has to stay after the last use of config.readFile and
  // the last assignment to it.
  return ControllerSession(std::move(config), 0, nullptr);
}

// Each reset step resets the connections of the emulated processes once: their epoch moves
// once per step and never otherwise (not at the first message, not on later changes, not
// when the run ends with zeros, not for a process outside --only).
TEST(StreamResets, EachResetStepMovesTheEpochOfEmulatedProvidersOnce) {
  // The step at 2 s swaps the TCP latency for a plain one, so a change of conditions falls between
  // the two resets. At 3 s a reset and a stall come together, and the stall runs out at 4 s.
  ControllerSession session = ScenarioSession(
      "0s conditions --tcp-latency 40 --only p1\n1s reset\n2s conditions --latency 5 --only p1\n3s reset\n"
      "3s stall 1s\n",
      {"--tcp-latency", "40", "--only", "p1"});
  StandInProvider emulated{1, 0x100}, other{2, 0x200};
  struct Look {
    uint64_t atMs;
    uint32_t emulatedEpoch;
    uint32_t stalled;
  };
  // The looks fall on the steps and between them. At 3000 the epoch goes to 2 and the stall begins
  // in the same look; at 4000 the stall is over while the epoch stays at 2.
  const Look looks[] = {{0, 0, 0}, {500, 0, 0}, {1000, 1, 0}, {1500, 1, 0}, {2000, 1, 0},
                        {3000, 2, 1}, {3500, 2, 1}, {4000, 2, 0}, {6000, 2, 0}};
  for (const Look& look : looks) {
    // The order within a look matters: the reports make both providers known to the session, Tick
    // brings the scenario to this time, and Serve delivers what became due from it.
    emulated.Report(session, look.atMs);
    other.Report(session, look.atMs);
    session.Tick(look.atMs);
    Serve(session, {&emulated, &other});
    EXPECT_EQ(emulated.generations.epoch, look.emulatedEpoch) << look.atMs;
    EXPECT_EQ(emulated.inForce.streamStalled, look.stalled) << look.atMs;
    EXPECT_EQ(other.generations.epoch, 0u) << "outside --only: never reset, " << look.atMs;
    EXPECT_EQ(other.inForce.streamStalled, 0u) << look.atMs;
  }
  EXPECT_EQ(emulated.inForce.streamResetGeneration, 2u);
  EXPECT_EQ(emulated.inForce.streamLatencyMs, 0u) << "the last conditions step set none";
  // By now no TCP condition is left in force, so the generation alone is what calls for the full
  // size.
  EXPECT_EQ(emulated.lastSize, kFullSettingsMessageSize) << "the generation needs the full form";
  EXPECT_NE(session.HandleRequest("{\"request\":\"status\"}", 6000).find("\"tcpResets\":2"), std::string::npos);

  // The run's end: zeros that keep the generation leave the connections as they are.
  for (const SettingsSend& send : session.ZeroSendsToAll()) (send.processId == 1 ? emulated : other).Take(send);
  EXPECT_EQ(emulated.generations.epoch, 2u);
  EXPECT_FALSE(StreamIsOn(emulated.inForce));
  EXPECT_EQ(other.generations.epoch, 0u);
}

// A process's provider keeps what it heard across a new window of its own and across a silence
// long enough to drop its entry: coming back, it is sent the generation it holds.
TEST(StreamResets, AProviderBackFromANewWindowOrASilenceIsNotResetAgain) {
  ControllerSession session = ScenarioSession("1s reset\n", {"--tcp-up", "64"});
  StandInProvider provider{7, 0x700};
  // The provider is served once before the reset step, so the step at 1000 reaches it as a change
  // to what it already holds and not as its first message.
  provider.Report(session, 0);
  Serve(session, {&provider});
  provider.Report(session, 1000);
  session.Tick(1000);
  Serve(session, {&provider});
  // An ASSERT, because the checks below show something only if the one reset has really arrived.
  ASSERT_EQ(provider.generations.epoch, 1u);

  provider.window = 0x701;  // its window thread was started again
  provider.Report(session, 1250);
  Serve(session, {&provider});
  EXPECT_EQ(provider.inForce.streamResetGeneration, 1u);

  // Only the clock moves here; the provider does not report between 1250 and 20250.
  for (uint64_t now = 1250; now <= 20000; now += 250) session.Tick(now);  // silent long enough to be dropped
  // Without this check the next report could come from a provider still in the table, and the
  // return after a drop would go untested.
  ASSERT_TRUE(session.Table().Entries().empty());
  provider.Report(session, 20250);
  Serve(session, {&provider});
  // The same generations object has heard all the messages, so an epoch of 1 covers both the new
  // window and the return after the silence.
  EXPECT_EQ(provider.generations.epoch, 1u);
  EXPECT_EQ(provider.inForce.streamUpKbps, 64u);
}

// `set` over the pipe takes the TCP options (as a script sends them and as tarvelo-ctl set
// does) and status tells the stream settings in force.
TEST(StreamSet, SetTakesTheOptionsAndStatusShowsThem) {
  SessionConfig config;
  config.readFile = [](const std::string&, std::string&) { return false; };
  ControllerSession session(std::move(config), 0, nullptr);
  StandInProvider provider{3, 0x300};
  // The provider is known and served before any request, so the later sends have someone to go to
  // and carry a change.
  provider.Report(session, 0);
  Serve(session, {&provider});

  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseControllerOptions({"--tcp-in-latency", "70", "--tcp-slow-close", "1.5s", "--tcp-close-after-bytes",
                                      "4096"},
                                     options, error));
  const std::string request = SetRequest(options);
  const std::string answer = session.HandleRequest(request, 100);
  // The description follows an order of its own and not that of the options: tcp-close-after-bytes
  // was given last but stands before tcp-slow-close.
  EXPECT_EQ(answer,
            "{\"ok\":true,\"settings\":\"tcp-in-latency 70 ms, tcp-close-after-bytes 4096, tcp-slow-close 1.5 s\"}")
      << request;
  Serve(session, {&provider});
  EXPECT_EQ(provider.inForce.streamInboundLatencyMs, 70u);
  EXPECT_EQ(provider.inForce.streamSlowCloseMs, 1500u);
  EXPECT_EQ(provider.inForce.streamCloseAfterBytes, 4096u);
  const std::string status = session.HandleRequest("{\"request\":\"status\"}", 200);
  // Status writes byte counts and latencies as bare numbers but a duration as text in
  // milliseconds, so 1.5s comes back as "1500ms".
  for (const char* part : {"\"tcp-close-after-bytes\":4096", "\"tcp-in-latency\":70", "\"tcp-slow-close\":\"1500ms\"",
                           "\"tcpStalled\":false"}) {
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  }

  // A script's numbers for the thresholds are taken; a duration needs its unit.
  EXPECT_EQ(session.HandleRequest("{\"request\":\"set\",\"settings\":{\"tcp-reset-after-bytes\":100,"
                                  "\"tcp-stall-for\":\"2s\"}}",
                                  300),
            "{\"ok\":true,\"settings\":\"tcp-reset-after-bytes 100, tcp-stall-for 2 s from the connect\"}");
  // The number 30 is refused just as the text "30" is on the command line. The error has to leave
  // the earlier conditions alone, which the checks after the next Serve confirm: 100 bytes and
  // 2000 ms are still in force.
  EXPECT_EQ(session.HandleRequest("{\"request\":\"set\",\"settings\":{\"tcp-reset-after\":30}}", 400),
            "{\"error\":\"--tcp-reset-after: expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to "
            "86400s, got '30'\",\"ok\":false}");
  Serve(session, {&provider});
  EXPECT_EQ(provider.inForce.streamResetAfterBytes, 100u);
  EXPECT_EQ(provider.inForce.streamStallForMs, 2000u);
  EXPECT_EQ(provider.inForce.streamInboundLatencyMs, 0u) << "a set replaces the conditions";
}

// A recording keeps the stream settings of each change, in either format, and the report page
// names a reset and a stall on their marks.
TEST(StreamRecordings, KeepTheStreamSettingsAndTheReportMarksResetsAndStalls) {
  // The ending of the name decides the format, and both formats have to give the same changes when
  // read back.
  for (const char* name : {"stream_recording.jsonl", "stream_recording.csv"}) {
    const std::string path = testing::TempDir() + name;
    std::string error;
    {
      // Declared before the session, which holds a pointer to it, so it is destroyed after the
      // session. The inner scope ends both before the file is read.
      Recorder recorder;
      ASSERT_TRUE(recorder.Open(path, error)) << error;
      SessionConfig config;
      config.readFile = [](const std::string&, std::string&) { return false; };
      Scenario scenario;
      ASSERT_TRUE(ParseScenario("0s conditions --tcp-latency 40 --tcp-down 512\n10s reset\n20s stall 5s\n", "s",
                                config.readFile, scenario, error));
      config.scenario = scenario;
      ControllerSession session(std::move(config), 0, &recorder);
      StandInProvider provider{5, 0x500};
      // Runs to 40 s, well past the end of the stall at 20 + 5 = 25 s, so that the return to
      // normal is recorded as a change too.
      for (uint64_t now = 0; now <= 40000; now += 250) {
        provider.Report(session, now);
        session.Tick(now);
        Serve(session, {&provider});
      }
    }
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, text));
    Recording recording;
    ASSERT_TRUE(ParseRecording(text, path, RecordingFormatFor(path) == RecordingFormat::kCsv, recording, error))
        << error;
    // The five are one entry ahead of the conditions step, then that step, the reset at 10 s, the
    // stall at 20 s and its end at 25 s. An ASSERT, since the lines below index up to 4.
    ASSERT_EQ(recording.changes.size(), 5u) << name;
    EXPECT_EQ(recording.changes[1].settings, "tcp-latency 40 ms, tcp-down 512 kbps") << name;
    // A reset is recognised by its step text, because it changes none of the settings described.
    EXPECT_EQ(recording.changes[2].step, "reset: every TCP connection open now") << name;
    EXPECT_EQ(recording.changes[3].settings, "tcp-latency 40 ms, tcp-down 512 kbps, tcp stalled") << name;
    EXPECT_EQ(recording.changes[4].settings, recording.changes[1].settings) << name;
    const std::string page = RecordingReportHtml(recording, path);
    // Marks are numbered from 1, so changes[1] is mark 2. Long settings are cut after 25
    // characters and given three dots, and the angle brackets in the searched text make sure that
    // the label is complete.
    for (const char* label : {">2: tcp-latency 40 ms, tcp-do...<", ">3: TCP reset<", ">4: TCP stalled<",
                              ">5: tcp-latency 40 ms, tcp-do...<"}) {
      EXPECT_NE(page.find(label), std::string::npos) << name << ": " << label;
    }
  }
}

}  // namespace
}  // namespace tarvelo::controller
