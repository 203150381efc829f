// tarvelo-ctl.exe driven while it runs: `set`, `status` and `stop` through its control pipe,
// requests a script would write, the pipe's security, and scenarios played against stand-in
// providers with a recording turned into a report.

#include <aclapi.h>

#include "tests/controller/controller_process_fixture.h"
#include "tools/controller/pcapng_writer.h"

namespace tarvelo {
namespace {

// A suite of its own: gtest wants one fixture class per suite name.
class LiveControllerTest : public ControllerProcessTest {};

// One controller run is taken through its whole life, so the steps depend on their order: the run
// starts with latency alone, `set` changes it, and the later checks expect latency 50 ms and loss
// 5 % until `stop`.
TEST_F(LiveControllerTest, SetStatusAndStopReachARunningController) {
  const std::string pipe = TestPipe("live");
  StandInProvider game(905555, "game");
  ASSERT_TRUE(game.ok());
  ControllerProcess controller("--latency 10 --json --pipe " + pipe);
  ASSERT_TRUE(controller.started());
  // The wait comes first because front() on an empty list is undefined behaviour.
  ASSERT_TRUE(WaitFor([&] { return !game.Settings().empty(); }));
  EXPECT_EQ(game.Settings().front().latencyMs, 10u);

  RunResult set = RunController("set --pipe " + pipe + " --latency 50 --loss 5");
  EXPECT_EQ(set.exitCode, 0u) << set.err;
  // A zero exit status from `set` is not taken as delivery: the provider's newest settings are
  // polled until the change shows. The percentage arrives as a chance, 5 / 100 = 0.05.
  ASSERT_TRUE(WaitFor([&] { return game.Settings().back().latencyMs == 50; })) << "the change reached the provider";
  EXPECT_FLOAT_EQ(game.Settings().back().lossChance, 0.05f);

  RunResult status = RunController("status --pipe " + pipe);
  EXPECT_EQ(status.exitCode, 0u) << status.err;
  EXPECT_NE(status.out.find("\"settings\":\"latency 50 ms, loss 5 %\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"pid\":905555"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"state\":\"emulated\""), std::string::npos) << status.out;

  // Refused by the client itself, with the run's message, before the pipe.
  RunResult bad = RunController("set --pipe " + pipe + " --loss 200");
  // Exit status 2 marks refused arguments here; the `status` at the end of this test, which finds
  // no controller, gives 1 instead.
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_EQ(Lines(bad.err), std::vector<std::string>{"tarvelo-ctl: --loss: expected a percentage from 0 to 100, got '200'"});

  {
    // The block keeps this connection open while a second client asks for the status, and ends it
    // before `stop` is sent.
    RawClient script(pipe);
    ASSERT_TRUE(script.ok());
    // Bad requests get an error answer and change nothing; the connection stays usable.
    EXPECT_EQ(script.Ask("{\"request\":\"set\",\"settings\":{\"loss\":200}}\n"),
              "{\"error\":\"--loss: expected a percentage from 0 to 100, got '200'\",\"ok\":false}");
    EXPECT_EQ(script.Ask("hello\n"),
              "{\"error\":\"the request is not JSON: expected one JSON object per line\",\"ok\":false}");
    // The 70000 spaces push the line past the limit of 65536 bytes, with a valid stop request at
    // its end. The whole line has to be discarded up to its newline: if the tail were read as a
    // request of its own, the run would end and the status below would fail.
    EXPECT_EQ(script.Ask(std::string(70000, ' ') + "{\"request\":\"stop\"}\n"),
              "{\"error\":\"the request is longer than 65536 bytes: it was not read (one JSON object per line)\","
              "\"ok\":false}");
    EXPECT_NE(script.Ask("{\"request\":\"status\"}\n").find("\"settings\":\"latency 50 ms, loss 5 %\""),
              std::string::npos)
        << "nothing changed, nothing stopped";

    // The pipe's DACL: the current user alone. (Wine runs every process as one user, so a
    // second user's refusal cannot be tried here; the entry list is what decides it.)
    PACL dacl = nullptr;
    // GetSecurityInfo allocates this descriptor and points `dacl` into it. `dacl`, `ace` and
    // `allowed` therefore hold only until the LocalFree below, which has to stay after the last of
    // the checks.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The function returns its error code directly, not through GetLastError, hence the comparison
    // with ERROR_SUCCESS.
    ASSERT_EQ(GetSecurityInfo(script.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
    // One entry that allows the current user means that the list grants access to nobody else. The
    // count and the entry's type and SID are needed together to show this.
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    // The header is common to all kinds of entry, so the type can be read through this cast.
    // SidStart is just the first DWORD of a SID of variable length, which is why its address is
    // passed to EqualSid.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // GetTokenInformation puts a TOKEN_USER here with the SID it points to behind it in the same
    // buffer. A SID takes at most 68 bytes, so 256 hold both.
    unsigned char user[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
    CloseHandle(token);
    EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    LocalFree(descriptor);

    // A second client meanwhile is served as well.
    RunResult second = RunController("status --pipe " + pipe);
    EXPECT_EQ(second.exitCode, 0u) << second.err;
  }

  RunResult stop = RunController("stop --pipe " + pipe);
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  // Waiting for the exit makes the run's output complete and its last settings final before they
  // are checked. The provider belongs to the test and outlives the controller.
  const RunResult run = controller.Wait();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(Same(game.Settings().back(), EmulationSettings{})) << "zeros at the stop";
  EXPECT_NE(run.out.find("\"event\":\"settings\",\"cause\":\"set\""), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("tarvelo-ctl: pid 905555 game: sent about"), std::string::npos) << "summary: " << run.err;

  RunResult none = RunController("status --pipe " + pipe);
  EXPECT_EQ(none.exitCode, 1u);
  // rfind with position 0 matches only at the start of the text, so this is a prefix check that
  // leaves the rest of the message open.
  EXPECT_EQ(none.err.rfind("tarvelo-ctl: no controller is running", 0), 0u) << none.err;
}

// The name is occupied before the controller starts. Nobody needs to connect to the other pipe:
// that it exists is enough for the refusal.
TEST_F(LiveControllerTest, RefusesAControlPipeSomeoneElseMade) {
  const std::string pipe = TestPipe("taken");
  HANDLE squatter = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  // The duration bounds the run should it start after all. The handle is closed only after the run
  // returns, since closing it earlier would free the name.
  const RunResult run = RunController("--duration 5 --pipe " + pipe);
  CloseHandle(squatter);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2u);
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{"tarvelo-ctl: the control pipe " + pipe +
                                                     " exists already: another controller is running"});
}

TEST_F(LiveControllerTest, PlaysAScenarioAndRecordsItForAReport) {
  // A condition, an outage, a recovery, then the end of the run.
  const std::string scenario = WriteTempFile(
      "tarvelo-scenario.txt", "0s conditions --latency 40\n1s outage 1s\n2s conditions\n3s stop\n");
  // The format of a recording is chosen from its path, so the ending goes after whatever name the
  // temporary file got.
  const std::string recording = WriteTempFile("tarvelo-recording.csv", "") + ".csv";
  const std::string report = recording + ".html";
  StandInProvider game(906666, "game");
  ASSERT_TRUE(game.ok());
  // The run is given no duration, so only the scenario's stop at 3 s ends it. The 15 s limit
  // leaves room for a slow start.
  const uint64_t start = GetTickCount64();
  const RunResult run = RunController("--scenario \"" + scenario + "\" --record \"" + recording + "\" --pipe " +
                                      TestPipe("scenario"));
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_LT(GetTickCount64() - start, 15000u) << "the stop step ended the run";
  EXPECT_NE(run.err.find("tarvelo-ctl: scenario at 1.0 s: outage 1 s: everything lost"), std::string::npos) << run.err;

  // Each change reached the provider in order, about when it was due.
  const std::vector<EmulationSettings> settings = game.Settings();
  // times[i] belongs to settings[i]. Both are copied after the run has ended.
  const std::vector<uint64_t> times = game.Times();
  // Gives the milliseconds from the first settings to the first ones that match, or -1 when none
  // do. A -1 also fails the lower bounds below, so a change that never came is not mistaken for an
  // early one.
  auto firstAt = [&](auto matches) -> int64_t {
    for (size_t i = 0; i < settings.size(); ++i) {
      if (matches(settings[i])) return static_cast<int64_t>(times[i] - times.front());
    }
    return -1;
  };
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.front().latencyMs, 40u);
  // An outage raises the loss to 1.0 over the conditions in force, so the 40 ms stay.
  const int64_t outage = firstAt([](const EmulationSettings& s) { return s.lossChance == 1.0f && s.latencyMs == 40; });
  // `conditions` without options means all zeros. The zeros sent at the end of the run look the
  // same, and taking the first match gives the earlier of the two.
  const int64_t recovery = firstAt([](const EmulationSettings& s) { return Same(s, EmulationSettings{}); });
  // The outage is due 1000 ms after the first settings and the recovery 1000 ms after the outage.
  // Each may be up to 500 ms early or 1500 ms late, for scheduling.
  EXPECT_GE(outage, 500) << "about 1 s after the first settings";
  EXPECT_LE(outage, 2500);
  EXPECT_GE(recovery - outage, 500) << "the outage lasted about 1 s";
  EXPECT_LE(recovery - outage, 2500);

  const RunResult made = RunController("report \"" + recording + "\" -o \"" + report + "\"");
  EXPECT_EQ(made.exitCode, 0u) << made.err;
  std::ifstream page(report);
  const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("game (pid 906666)"), std::string::npos);
  EXPECT_NE(html.find("latency 40 ms, loss 100 %"), std::string::npos) << "the outage is one of the marked changes";
  // Windows does not delete a file that this stream still holds open.
  page.close();
  for (const std::string& file : {scenario, recording, report}) DeleteFileA(file.c_str());
}

// The report from a datagram log: alone, beside a recording whose start line (as a real run
// writes it) puts both on one time axis, and refused with exit status 2 when broken.
TEST_F(LiveControllerTest, ReportsADatagramLogAloneOrBesideARecording) {
  const std::string recording = WriteTempFile("tarvelo-log-recording", "") + ".jsonl";
  // A real run writes the start line, so the log below is timed against what the controller itself
  // recorded.
  const RunResult run = RunController("--duration 1 --record \"" + recording + "\" --pipe " + TestPipe("logreport"));
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  std::string text;
  {
    std::ifstream file(recording, std::ios::binary);
    std::getline(file, text);
  }
  const size_t at = text.find("\"startUtcMs\":");
  ASSERT_NE(at, std::string::npos) << text;
  // 13 is the length of the key with its quotes and colon; stoull then stops at the first
  // character that is not a digit.
  const uint64_t startUtcMs = std::stoull(text.substr(at + 13));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // A FILETIME counts steps of 100 ns from 1601. Taking off the distance to 1970 and dividing by
  // 10000 gives Unix milliseconds, the unit of startUtcMs.
  const uint64_t nowUtcMs =
      (((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 116444736000000000ull) / 10000;
  EXPECT_LE(startUtcMs, nowUtcMs);
  // Two minutes of slack allow for a slow machine, yet a wrong unit or epoch would miss by far
  // more.
  EXPECT_GE(startUtcMs + 120000, nowUtcMs) << "the controller's start, on the clock";
  // A process's datagrams 0.5 s after the controller's start, one lost.
  std::ofstream(recording, std::ios::app) << "{\"timeMs\":500,\"pid\":4242,\"name\":\"game.exe\"}\n";
  std::string log = controller::PcapngFileHeader("tarvelo-ctl", 176);
  for (int i = 0; i < 4; ++i) {
    controller::LoggedPacket packet;
    // The first packet falls at 500 ms on the controller's axis, the same moment as the line
    // appended to the recording; the others follow 1 ms apart, up to 503 ms.
    packet.timeUs = startUtcMs * 1000 + 500000 + static_cast<uint64_t>(i) * 1000;
    packet.length = 20;
    // The report takes each packet's fate and process from this text. Packets 0 to 2 are delivered
    // and packet 3 is lost, which gives the single loss looked for in the page.
    packet.comment = std::string(i == 3 ? "lost" : "delivered") + ", no rule, delay added 100.250 ms, outbound, pid 4242";
    log += controller::PcapngPacketBlock(packet);
  }
  const std::string logFile = WriteTempFile("tarvelo-log.pcapng", log);
  // A pcapng block ends with its length repeated in 4 bytes, so dropping 6 cuts into the last
  // block and leaves the three before it whole.
  const std::string cut = WriteTempFile("tarvelo-cut.pcapng", log.substr(0, log.size() - 6));
  const std::string page = recording + ".html";
  // Reads the page afresh at each call, because every successful report below writes over the same
  // file.
  auto html = [&] {
    std::ifstream file(page, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };

  RunResult made = RunController("report \"" + logFile + "\" -o \"" + page + "\"");
  EXPECT_EQ(made.exitCode, 0u) << made.err;
  // The log knows the process by its id alone, so a general word stands in for the name. Beside
  // the recording, the same id gets the name game.exe.
  EXPECT_NE(html().find("process (pid 4242)"), std::string::npos);
  EXPECT_NE(html().find("<td style=\"text-align:left\">lost</td><td>1</td><td>0</td>"), std::string::npos);
  made = RunController("report \"" + recording + "\" --log \"" + logFile + "\" -o \"" + page + "\"");
  EXPECT_EQ(made.exitCode, 0u) << made.err;
  EXPECT_NE(html().find("game.exe (pid 4242)"), std::string::npos);
  EXPECT_EQ(html().find("do not line up"), std::string::npos) << "one time axis";
  // A log cut inside its last block (its controller stopped while writing) is read up to it.
  made = RunController("report \"" + cut + "\" -o \"" + page + "\"");
  EXPECT_EQ(made.exitCode, 0u) << made.err;
  EXPECT_NE(made.err.find("the log ends inside a block at byte"), std::string::npos) << made.err;
  EXPECT_NE(html().find("The file ends inside a block at byte"), std::string::npos);

  // The two files in each other's place: a recording given as the log is refused by its content,
  // at its first byte, and a log given as the recording is recognised as one.
  const struct {
    std::string args, error;
  } bad[] = {
      {"report \"" + recording + "\" --log \"" + recording + "\" -o \"" + page + "\"",
       "tarvelo-ctl: " + recording + ": at byte 0: not a pcapng file"},
      {"report \"" + logFile + "\" --log \"" + logFile + "\" -o \"" + page + "\"",
       "' is a datagram log: give a recording first"},
  };
  for (const auto& c : bad) {
    const RunResult refused = RunController(c.args);
    EXPECT_EQ(refused.exitCode, 2u) << c.args;
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }
  for (const std::string& file : {recording, logFile, cut, page}) DeleteFileA(file.c_str());
}

// The TCP options through the built program: on its command line, in `set` and `status`, a
// scenario's reset and stall, and a bad value refused with exit status 2.
TEST_F(LiveControllerTest, TcpConditionsReachTheProviderFromTheRunSetAndScenario) {
  const std::string pipe = TestPipe("tcp");
  const std::string scenario = WriteTempFile("tarvelo-tcp-scenario.txt", "1s reset\n2s stall 1s\n");
  StandInProvider game(907777, "game");
  ASSERT_TRUE(game.ok());
  // Polls the newest extension only, so a passing state must be caught while it lasts. One copy
  // per poll serves both the empty check and back().
  auto holds = [&](auto matches) {
    return WaitFor([&] {
      const auto extensions = game.Extensions();
      return !extensions.empty() && matches(extensions.back().second);
    });
  };
  ControllerProcess controller("--tcp-latency 30 --tcp-reset-after 2m --scenario \"" + scenario + "\" --pipe " +
                               pipe);
  ASSERT_TRUE(controller.started());
  // 2m is 2 * 60 * 1000 = 120000 ms.
  EXPECT_TRUE(holds([](const SettingsExtension& e) { return e.streamLatencyMs == 30 && e.streamResetAfterMs == 120000; }));
  EXPECT_TRUE(holds([](const SettingsExtension& e) { return e.streamResetGeneration == 1; })) << "the reset step";
  // The stall lasts 1 s and leaves the other conditions in place. This check must come before the
  // next one, whose condition already held between the reset and the stall.
  EXPECT_TRUE(holds([](const SettingsExtension& e) { return e.streamStalled == 1 && e.streamLatencyMs == 30; }));
  EXPECT_TRUE(holds([](const SettingsExtension& e) { return e.streamStalled == 0 && e.streamResetGeneration == 1; }))
      << "the stall ends, the generation stays";

  RunResult set = RunController("set --pipe " + pipe + " --tcp-up 64 --tcp-stall-for 1.5s");
  EXPECT_EQ(set.exitCode, 0u) << set.err;
  // `set` replaces the TCP conditions as a whole: the latency it does not name falls from 30 to 0.
  // The reset generation is not one of them and keeps its value.
  EXPECT_TRUE(holds([](const SettingsExtension& e) {
    return e.streamUpKbps == 64 && e.streamStallForMs == 1500 && e.streamLatencyMs == 0 && e.streamResetGeneration == 1;
  }));
  RunResult status = RunController("status --pipe " + pipe);
  EXPECT_NE(status.out.find("\"settings\":\"tcp-up 64 kbps, tcp-stall-for 1.5 s from the connect\""),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\"tcpResets\":1"), std::string::npos) << status.out;

  // A bare 5 has no unit and is refused; only 0 may go without one.
  RunResult bad = RunController("set --pipe " + pipe + " --tcp-reset-after 5");
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_EQ(Lines(bad.err), std::vector<std::string>{"tarvelo-ctl: --tcp-reset-after: expected a duration such as "
                                                     "500ms, 1.5s or 2m (or 0) from 0 to 86400s, got '5'"});
  EXPECT_EQ(RunController("stop --pipe " + pipe).exitCode, 0u);
  const RunResult run = controller.Wait();
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  // At the end the conditions are switched off but the generation stays at 1 and does not fall
  // back to 0.
  EXPECT_TRUE(holds([](const SettingsExtension& e) { return !StreamIsOn(e) && e.streamResetGeneration == 1; }))
      << "the run's zeros reset nothing";
  DeleteFileA(scenario.c_str());
}

TEST_F(LiveControllerTest, AMalformedScenarioIsRefusedBeforeAnythingStarts) {
  const std::string scenario = WriteTempFile("tarvelo-bad-scenario.txt", "0s conditions --latency 40\n5s outage\n");
  const RunResult run = RunController("--scenario \"" + scenario + "\"");
  // Deleted before the assertions, so that a fatal one does not leave the file behind.
  DeleteFileA(scenario.c_str());
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2u);
  // Comparing all the lines of the error output also shows that nothing else was printed.
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{"tarvelo-ctl: " + scenario +
                                                     ":2: expected 'outage DURATION' with a duration such as 5s, got "
                                                     "'5s outage'"});
  const RunResult missing = RunController("--scenario nowhere.txt");
  EXPECT_EQ(missing.exitCode, 2u);
  EXPECT_EQ(Lines(missing.err), std::vector<std::string>{"tarvelo-ctl: --scenario: cannot read 'nowhere.txt'"});
}

}  // namespace
}  // namespace tarvelo
