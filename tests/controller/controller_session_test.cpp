// The controller's session without its window: control requests and their answers, live
// changes reaching the providers, gone processes, recordings and the report made from them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/inbound_counters.h"
#include "tools/controller/controller_session.h"
#include "tools/controller/recording_reader.h"
#include "tools/controller/report_page.h"
#include "tools/plot/svg_plot.h"

namespace tarvelo::controller {
namespace {

// Drives a ControllerSession in-process on an invented clock, then checks the code that reads,
// draws and words what a session produces. The session starts at 1000 and each call passes its own
// time, so a time in an answer or event is that time less 1000. Reports go in through OnMessage
// and requests through HandleRequest; what must be sent comes out of DueSends and stays due until
// OnSendResult confirms it. Output lines and notices are collected by the Take calls. The later
// tests feed recordings, plots, answers and request bytes straight to their functions.
StatisticsReport Report(uint32_t pid, const char* name) {
  StatisticsReport r{};
  r.processId = pid;
  // The report was zeroed above and the last byte is not written, so a name too long for the field
  // is cut but still terminated.
  std::strncpy(r.executableName, name, sizeof r.executableName - 1);
  r.sentBytesLastSecond = 4000;
  r.receivedBytesLastSecond = 1000;
  r.holdBytes = 150;
  return r;
}

struct SessionFixture : testing::Test {
  // Each session writes JSON lines and has a file reader that always fails, so no test depends on
  // what is on disk. The caller owns the recorder and must keep it alive as long as the session.
  ControllerSession Make(SessionConfig config = {}, Recorder* recorder = nullptr) {
    config.json = true;
    config.readFile = [](const std::string&, std::string&) { return false; };
    return ControllerSession(std::move(config), 1000, recorder);
  }
  // The window is just a number here. Later messages from the same process must use the same one,
  // as the inbound counts do with 0x100.
  static void Deliver(ControllerSession& s, uint32_t pid, const char* name, uintptr_t window, uint64_t now) {
    const StatisticsReport r = Report(pid, name);
    s.OnMessage(kStatisticsReportTag, &r, sizeof r, window, now);
  }
  // Confirms each due send as if the provider had taken it. Skipping this leaves the sends due,
  // and they would be mixed up with those of the next change.
  static void DeliverAll(ControllerSession& s) {
    for (const SettingsSend& send : s.DueSends()) s.OnSendResult(send, true);
  }
};

TEST_F(SessionFixture, BadRequestsGetAnErrorAnswerAndChangeNothing) {
  ControllerSession s = Make();
  Deliver(s, 10, "game", 0x100, 1000);
  // Clears the first settings owed to the new process, so that an empty DueSends after the bad
  // requests really means they changed nothing.
  DeliverAll(s);
  struct Case {
    std::string request;
    std::string error;
  };
  // The cases go from the request's shape to its values. A JSON value is checked by the command
  // line's rules, which is why -5 comes back with the wording of --latency.
  const Case cases[] = {
      {"not json", "the request is not JSON: expected one JSON object per line"},
      {"[1,2]", "expected an object with \"request\": \"set\", \"status\" or \"stop\""},
      {"{\"request\":5}", "expected an object with \"request\": \"set\", \"status\" or \"stop\""},
      {"{\"request\":\"reboot\"}", "unknown request 'reboot' (requests: set, status, stop)"},
      {"{\"request\":\"stop\",\"now\":true}", "a stop request takes no other field"},
      {"{\"request\":\"set\",\"settings\":{\"latency\":-5}}",
       "--latency: expected a whole number of milliseconds from 0 to 3600000, got '-5'"},
      {"{\"request\":\"set\",\"settings\":{\"loss\":\"120\"}}", "--loss: expected a percentage from 0 to 100, got '120'"},
      {"{\"request\":\"set\",\"settings\":{\"loss\":null}}", "--loss: expected a number or a string"},
      {"{\"request\":\"set\",\"settings\":{\"wobble\":1}}", "unknown option '--wobble' (see --help)"},
      {"{\"request\":\"set\",\"settings\":{\"duration\":1}}",
       "--duration is not a condition (conditions: the condition options, --profile, --only, --rule, --rules, --no-rules)"},
      {"{\"request\":\"set\",\"settings\":[1]}",
       "\"settings\" must be an object of option names and values, such as {\"latency\":100}"},
      {"{\"request\":\"set\",\"settings\":{\"allow-reorder\":\"maybe\"}}",
       "--allow-reorder: expected yes or no (1 or 0), got 'maybe'"},
      {"{\"request\":\"set\",\"profile\":\"nowhere\"}",
       "\"profile\": expected the name of a built-in profile (see --list-profiles), got 'nowhere'; the controller "
       "opens no file for a request: send a profile file's settings in \"settings\""},
      {"{\"request\":\"set\",\"only\":\"game\"}", "\"only\" must be an array of process names and ids"},
      {"{\"request\":\"set\",\"only\":[true]}", "--only: expected a process name or id"},
      {"{\"request\":\"set\",\"latency\":5}", "unknown field 'latency' in a set request (fields: settings, profile, only, rules)"},
  };
  for (const Case& c : cases) {
    const std::string answer = s.HandleRequest(c.request, 2000);
    // The whole answer is compared, so the order of its keys matters: error comes before ok.
    EXPECT_EQ(answer, "{\"error\":" + JsonString(c.error) + ",\"ok\":false}") << c.request;
  }
  EXPECT_TRUE(s.DueSends().empty()) << "nothing changed";
  // One of the refused requests was a stop with an extra field; it must not have stopped anything.
  // The plain stop next shows that the flag does work.
  EXPECT_FALSE(s.StopRequested());
  EXPECT_EQ(s.HandleRequest("{\"request\":\"stop\"}", 2000), "{\"ok\":true,\"stopping\":true}");
  EXPECT_TRUE(s.StopRequested());
}

TEST_F(SessionFixture, SetReachesTheProvidersItTargetsAndStatusTellsWhatIsInForce) {
  SessionConfig config;
  // Only process 20 has an image name, and it reports itself as "out". So --only peer can match it
  // by the image name alone, with the .exe left off.
  config.imageNameOf = [](uint32_t pid) { return pid == 20 ? std::string("peer.exe") : std::string(); };
  ControllerSession s = Make(config);
  Deliver(s, 10, "game", 0x100, 1000);
  Deliver(s, 20, "out", 0x200, 1000);  // a command line with a path among its arguments
  DeliverAll(s);
  // Drops the lines from the start, so the single line expected after the request is the one the
  // request caused.
  s.TakeOutput();

  // The request text is built from parsed command-line options, so this also checks that what
  // SetRequest writes is what HandleRequest accepts.
  EXPECT_EQ(s.HandleRequest(SetRequest([] {
                              ControllerOptions o;
                              std::string e;
                              ParseConditionOptions({"--latency", "80", "--loss", "2.5", "--only", "peer"}, o, e);
                              return o;
                            }()),
                            1500),
            "{\"ok\":true,\"settings\":\"latency 80 ms, loss 2.5 %\"}");
  // The game was at zeros before the change and stays there under --only, so nothing is due for
  // it.
  const std::vector<SettingsSend> due = s.DueSends();
  ASSERT_EQ(due.size(), 1u) << "only peer, matched by its image name, gets the change";
  EXPECT_EQ(due[0].processId, 20u);
  EXPECT_EQ(due[0].settings.latencyMs, 80u);
  // Percentages turn into fractions on the way to a provider: 2.5 becomes 0.025.
  EXPECT_FLOAT_EQ(due[0].settings.lossChance, 0.025f);
  const std::vector<std::string> out = s.TakeOutput();
  // One request makes one event. Its timeMs is 500: the request came at 1500 and the session began
  // at 1000.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            "{\"timeMs\":500,\"event\":\"settings\",\"cause\":\"set\",\"step\":\"latency 80 ms, loss 2.5 % (only "
            "peer)\",\"settings\":\"latency 80 ms, loss 2.5 %\",\"values\":{\"latency\":80,\"loss\":2.5},\"only\":[\"peer\"]}");
  DeliverAll(s);

  // One process must show as emulated and the other as zero in the same answer. runningMs is 1600
  // less 1000.
  const std::string status = s.HandleRequest("{\"request\":\"status\"}", 1600);
  for (const char* part : {"\"ok\":true", "\"settings\":\"latency 80 ms, loss 2.5 %\"", "\"only\":[\"peer\"]",
                           "\"imageName\":\"peer.exe\",\"intakeBytes\":0", "\"state\":\"emulated\"", "\"state\":\"zero\"",
                           "\"runningMs\":600"}) {
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  }
  // A number from a script and a switch as a boolean are taken as the command line takes them.
  EXPECT_EQ(s.HandleRequest("{\"request\":\"set\",\"settings\":{\"jitter\":10,\"allow-reorder\":true,"
                            "\"duplicate\":0.5},\"profile\":\"dsl\"}",
                            1700),
            "{\"ok\":true,\"settings\":\"latency 40 ms, loss 0.5 %, up 8000 kbps, down 8000 kbps, jitter 10 ms normal "
            "(may reorder), duplicate 0.5 %, in-latency 40 ms, in-loss 0.5 %, tcp-latency 40 ms, tcp-in-latency 40 ms, "
            "tcp-jitter 5 ms, tcp-up 8000 kbps, tcp-down 8000 kbps\"}");
  EXPECT_EQ(s.DueSends().size(), 2u) << "without --only every process gets it";
  DeliverAll(s);

  // The inbound keys as a script writes them, and a provider's inbound counts in the status.
  EXPECT_EQ(s.HandleRequest("{\"request\":\"set\",\"settings\":{\"in-latency\":30,\"in-loss\":\"1.5\","
                            "\"in-jitter-distribution\":\"pareto\"}}",
                            1800),
            "{\"ok\":true,\"settings\":\"in-latency 30 ms, in-loss 1.5 %\"}");
  // Both processes are due again because a set request replaces the condition in force instead of
  // adding to it: the answer above no longer lists anything from the dsl profile.
  const std::vector<SettingsSend> inbound = s.DueSends();
  ASSERT_EQ(inbound.size(), 2u);
  EXPECT_EQ(inbound[0].extension.inboundLatencyMs, 30u);
  EXPECT_EQ(inbound[0].extension.inboundLossChance, 0.015f);
  EXPECT_EQ(inbound[0].extension.inboundJitterDistribution, static_cast<uint32_t>(JitterDistribution::kPareto));
  FullExtendedReport counts;
  BuildFullExtendedReport(DatagramCounters{}, InboundCounters{}, 10, static_cast<uint32_t>(ExtensionOutcome::kInForce),
                          counts);
  // Each pair is a number of datagrams and their bytes, and the status shows the first of the two.
  // The counts add up: 9 taken in, 7 delivered and 2 lost.
  counts.inbound.takenIn = {9, 900};
  counts.inbound.delivered = {7, 700};
  counts.inbound.lost = {2, 200};
  s.OnMessage(kExtendedReportTag, &counts, sizeof counts, 0x100, 1900);
  const std::string withCounts = s.HandleRequest("{\"request\":\"status\"}", 1900);
  EXPECT_NE(withCounts.find("\"inbound\":{\"delivered\":7,\"discarded\":0,\"droppedAtFullQueue\":0,\"lost\":2,"
                            "\"takenIn\":9}"),
            std::string::npos)
      << withCounts;
  // The first and last places found are the same, so the key occurs once; the other process sent
  // no counts and must not be given zeros.
  EXPECT_EQ(withCounts.find("\"inbound\""), withCounts.rfind("\"inbound\"")) << "only the provider that sent them";
}

TEST_F(SessionFixture, ScenarioStepsAndGoneProcessesAreEventsAndRecorded) {
  const std::string path = testing::TempDir() + "session_recording.jsonl";
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(path, error)) << error;
  SessionConfig config;
  std::string parseError;
  Scenario scenario;
  // The outage runs from 1 s to 3 s of the run, which is 2000 to 4000 on the test's clock. The
  // reader that always fails is enough, as the scenario names no file.
  ASSERT_TRUE(ParseScenario("1s outage 2s\n", "s", [](const std::string&, std::string&) { return false; }, scenario,
                            parseError));
  config.scenario = scenario;
  config.initial.values.latencyMs = 30;
  ControllerSession s = Make(config, &recorder);
  // Steps of 250 ms, with reports from 1000 to 3000 and silence after that. The session has no
  // timer of its own here: steps come due and processes go missing only as Tick is called.
  for (uint64_t now = 1000; now <= 6000; now += 250) {
    if (now <= 3000) Deliver(s, 10, "game", 0x100, now);
    s.Tick(now);
    if (now == 2000) {
      // DueSends can be asked again and again without using up the send, so these checks all see
      // the same one; DeliverAll below settles it.
      ASSERT_EQ(s.DueSends().size(), 1u);
      EXPECT_FLOAT_EQ(s.DueSends()[0].settings.lossChance, 1.0f) << "an outage loses everything";
      EXPECT_FLOAT_EQ(s.DueSends()[0].extension.inboundLossChance, 1.0f) << "both ways";
      // The latency set at the start stays under the outage, which adds loss to it.
      EXPECT_EQ(s.DueSends()[0].settings.latencyMs, 30u);
    }
    DeliverAll(s);
  }
  const std::vector<std::string> notices = s.TakeNotices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "scenario at 1.0 s: outage 2 s: everything lost");
  EXPECT_EQ(notices[1], "scenario at 3.0 s: outage over");
  EXPECT_EQ(s.Table().Entries().at(10).gone, true) << "no report since 3 s";
  std::string gone;
  for (const std::string& line : s.TakeOutput()) {
    if (line.find("\"event\":\"gone\"") != std::string::npos) gone = line;
  }
  // The last report came at 3000, 2000 ms into the run. The tick at 4500, after 1500 ms of
  // silence, still kept the process; the one at 4750 gave it up, hence 3750.
  EXPECT_EQ(gone, "{\"timeMs\":3750,\"event\":\"gone\",\"pid\":10,\"name\":\"game\",\"lastReportMs\":2000}")
      << "both times from the run's start";
  EXPECT_NE(s.Summary().at(0).find("pid 10 game: sent about"), std::string::npos) << s.Summary().at(0);

  // The file reads back while the recorder still has it open: every line was flushed.
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, text));
  Recording recording;
  ASSERT_TRUE(ParseRecording(text, path, false, recording, error)) << error;
  // The start, the outage and its end. Index 1 is therefore the outage, at 1000 ms into the run.
  ASSERT_EQ(recording.changes.size(), 3u);
  EXPECT_EQ(recording.changes[1].settings, "latency 30 ms, loss 100 %, in-loss 100 %, tcp stalled");
  EXPECT_EQ(recording.changes[1].timeMs, 1000);
  ASSERT_EQ(recording.processes.count(10), 1u);
  // Reports from 1000 to 3000 in steps of 250 make nine, both ends included.
  EXPECT_EQ(recording.processes.at(10).samples.size(), 9u);
  EXPECT_EQ(recording.processes.at(10).goneMs, 3750);
  std::remove(path.c_str());
}

TEST(Recordings, CsvAndJsonReadBackAndBadLinesAreNamed) {
  ProviderEntry entry;
  entry.processId = 7;
  entry.emulated = true;
  entry.report = Report(7, "x");
  Condition condition;
  condition.values.latencyMs = 100;
  condition.values.lossPercent = 2;
  // The first name holds a comma and quotes, which would shift the fields after it if they were
  // not quoted on writing and unquoted on reading.
  const std::string csv = CsvHeader() + "\n" + CsvSettingsEvent(0, "start", "", condition) + "\n" +
                          CsvReport(entry, "a,\"b\"", 250, "latency 100 ms, loss 2 %", "emulated") + "\n" + CsvGone(entry, "a", 2000) +
                          "\n" + CsvReport(entry, "a", 2250, "", "emulated");  // unfinished: no newline, cut short
  Recording r;
  std::string error;
  // Takes five characters off the last line, as when a recording is read while it is being
  // written. Such a line must be flagged, not refused as a bad one.
  ASSERT_TRUE(ParseRecording(csv.substr(0, csv.size() - 5), "r.csv", true, r, error)) << error;
  EXPECT_TRUE(r.truncatedLastLine);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].settings, "latency 100 ms, loss 2 %");
  // The name on a later line replaces the earlier one: the first report said a,"b" and the gone
  // line says a.
  EXPECT_EQ(r.processes.at(7).name, "a");
  EXPECT_EQ(r.processes.at(7).samples.at(0).sentBytesPerSecond, 4000);
  EXPECT_EQ(r.processes.at(7).goneMs, 2000);

  // The inbound counts close a report's line; a recording made before them still reads.
  entry.hasExtendedReport = true;
  entry.hasInboundCounts = true;
  entry.inboundCounts.takenIn = {40, 4000};
  entry.inboundCounts.delivered = {31, 3100};
  entry.inboundCounts.lost = {8, 800};
  entry.inboundCounts.droppedAtFullQueue = {1, 100};
  // The four counts follow the empty fields in the order taken in, delivered, lost, dropped at a
  // full queue: 40 is 31 + 8 + 1.
  const std::string withInbound = CsvReport(entry, "a", 500, "in-loss 20 %", "emulated");
  EXPECT_NE(withInbound.find(",in-loss 20 %,,,40,31,8,1,"), std::string::npos) << withInbound;
  ASSERT_TRUE(ParseRecording(CsvHeader() + "\n" + withInbound + "\n", "r.csv", true, r, error)) << error;
  // The same Recording is reused and already held a sample for process 7, so a count of one shows
  // that parsing starts afresh.
  EXPECT_EQ(r.processes.at(7).samples.size(), 1u);
  const std::string older =
      "timeMs,event,pid,name\n0,settings,,,,,,,,,,,,,,,latency 5 ms,start,\n250,report,9,old,1,2,3,4,5,6,emulated,1,1,0,0,"
      "0,latency 5 ms,,\n";
  // These lines have 19 fields, one of the lengths the reader accepts, and the header is cut to
  // four names without harm.
  ASSERT_TRUE(ParseRecording(older, "r.csv", true, r, error)) << error;
  EXPECT_EQ(r.processes.at(9).samples.at(0).releaseBytes, 6);
  EXPECT_EQ(r.changes.at(0).settings, "latency 5 ms");

  struct Case {
    std::string text;
    bool csv;
    std::string error;
  };
  const Case bad[] = {
      {"{\"timeMs\":0,\"event\":\"settings\"}\n{\"pid\":1}\n", false,
       "r:2: expected a JSON object with a \"timeMs\" number, got '{\"pid\":1}'"},
      {"{\"timeMs\":0}\n", false, "r:1: expected a \"pid\" in a report or gone record, got '{\"timeMs\":0}'"},
      {"garbage\n", false, "r:1: expected one JSON object per line, got 'garbage'"},
      {"{\"timeMs\":0,\"pid\":1,\"event\":\"boom\"}\n", false,
       "r:1: expected an event of settings or gone, got 'boom', got '{\"timeMs\":0,\"pid\":1,\"event\":\"boom\"}'"},
      {CsvHeader() + "\n1,report,1\n", true, "r:2: expected 31 (or 23 or 19) fields starting with the time in ms, got '1,report,1'"},
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(ParseRecording(c.text, "r", c.csv, r, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ReportPage, PlotsEachProcessWithTheChangesMarkedAndSaysWhatIsMissing) {
  Recording r;
  // The second change lies at 5000 ms, inside the samples' span of 0 to 9750 ms, and must appear
  // on the page under its number, 2.
  r.changes = {{0, "start", "none (pass-through)", ""}, {5000, "scenario", "latency 30 ms, loss 100 %", "outage 5 s"}};
  RecordedProcess& p = r.processes[42];
  // The angle brackets must reach the page as entities, or a process name could act as markup.
  p.name = "game<1>";
  for (int i = 0; i < 40; ++i) p.samples.push_back({i * 250.0, 32000, 1000, 0, 150, 0, 0, 0});
  const std::string html = RecordingReportHtml(r, "run.jsonl");
  for (const char* part : {"game&lt;1&gt; (pid 42)", "rate (kbit/s)", "queued (bytes)", "time since the controller started (s)",
                           "2: latency 30 ms, loss 100 %", ">sent (1 s average)</text>", ">received (1 s average)</text>", ">intake</text>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // A recording without processes still makes a page, one that says so.
  EXPECT_NE(RecordingReportHtml(Recording{}, "empty").find("holds no report"), std::string::npos);
}

TEST(Plots, TicksAreRoundAndAnEmptyPlotSaysWhy) {
  EXPECT_EQ(plot::NiceTicks(0, 10, 5), (std::vector<double>{0, 2, 4, 6, 8, 10}));
  // 850 over 5 is 170, which is rounded up to a step of 200. The ticks stop at 800, the last one
  // within the range.
  EXPECT_EQ(plot::NiceTicks(0, 850, 5), (std::vector<double>{0, 200, 400, 600, 800}));
  EXPECT_FALSE(plot::NiceTicks(5, 5, 5).empty()) << "an empty range still gets an axis";
  // Four bins of width 1. Values outside the range go to the nearest end bin: -3 joins 0.5 in the
  // first and 99 sits alone in the last, while 1.5 and 1.6 share the second.
  const plot::Series h = plot::Histogram({0.5, 1.5, 1.6, 99, -3}, 0, 4, 4, "", "#000");
  ASSERT_EQ(h.points.size(), 4u);
  EXPECT_EQ(h.points[0].second, 2) << "below the range counts in the first bin";
  EXPECT_EQ(h.points[1].second, 2);
  EXPECT_EQ(h.points[3].second, 1);
  // The spec has no series, which is the case in which the note is drawn.
  plot::PlotSpec spec;
  spec.title = "t";
  spec.emptyNote = "tarvelo-ctl exited with status 2";
  const std::string svg = plot::RenderPlot(spec);
  EXPECT_NE(svg.find(">tarvelo-ctl exited with status 2</text>"), std::string::npos);
}

TEST(Answers, AreShownAsAUserReadsThem) {
  AnswerText t = DescribeAnswer("{\"ok\":true,\"settings\":\"latency 5 ms\",\"warnings\":[\"w\"]}");
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.lines, (std::vector<std::string>{"settings now: latency 5 ms", "warning: w"}));
  t = DescribeAnswer("{\"error\":\"--loss: bad\",\"ok\":false}");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.lines, std::vector<std::string>{"the controller refused the request: --loss: bad"});
  // An answer that cannot be parsed is quoted back with its control byte spelled out as text, so
  // it cannot upset the user's terminal. In the literal, the escape ends before the g because g is
  // no hex digit.
  t = DescribeAnswer("\x01garbage");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.lines, std::vector<std::string>{"the controller's answer is not understood: \\x01garbage"});
}

TEST(RequestLines, AreSplitAndAnOversizedOneIsRefusedWhole) {
  RequestLineReader reader;
  // The 13 bytes are one whole line of 9, with its CR and LF, and the first 4 bytes of the next.
  // The reader keeps those 4 until the following Feed completes them, and it drops the CR.
  std::vector<RequestLineReader::Line> lines = reader.Feed("{\"a\":1}\r\n{\"b\"", 13);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "{\"a\":1}");
  lines = reader.Feed(":2}\n", 4);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "{\"b\":2}");

  const std::string big(kMaxRequestBytes + 10, 'x');
  // Nothing is returned while the line is still open, even though it is already past the bound.
  EXPECT_TRUE(reader.Feed(big.data(), big.size()).empty());
  lines = reader.Feed("tail\n{\"c\":3}\n", 13);
  // "tail" belongs to the oversized line, so the two are reported as one refused line. If the
  // reader had started afresh at the bound, "tail" would have been read as a request of its own.
  // The line after it is read normally.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].oversized);
  EXPECT_FALSE(lines[1].oversized);
  EXPECT_EQ(lines[1].text, "{\"c\":3}");
  const std::string exact(kMaxRequestBytes, 'y');
  // The newline does not count towards the bound. The joined string is a temporary that lives
  // until the end of this statement, long enough for Feed to read it.
  lines = reader.Feed((exact + "\n").data(), exact.size() + 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].oversized) << "a line of exactly the bound is read";
}

}  // namespace
}  // namespace tarvelo::controller
