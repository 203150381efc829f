// tarvelo-ctl.exe as a separate process against stand-in providers: options, profiles, the
// live table, JSON, stopping, and refusing to start.

#include "tests/controller/controller_process_fixture.h"

#include "emulation/rules_block.h"

namespace tarvelo {
namespace {

TEST_F(ControllerProcessTest, DrivesMatchingProvidersThenLeavesEveryoneAtZero) {
  StandInProvider app(901111, "app");
  StandInProvider other(902222, "other");
  ASSERT_TRUE(app.ok() && other.ok());

  const RunResult run = RunController("--profile gprs --loss 5 --only app --duration 2 --json");
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;

  // --loss 5 is laid over the profile and arrives as the fraction 0.05. The other values are the
  // profile's, among them 50 up in second place and 500 ms latency in sixth.
  const EmulationSettings gprsWithLoss5{50, 50, 0.05f, 0, 0, 500, 0};
  const std::vector<EmulationSettings> toApp = app.Settings();
  // One send of the settings and one of the zeros is the least a full run gives. Stopping here
  // also keeps front() and back() below off an empty vector.
  ASSERT_GE(toApp.size(), 2u);
  // Sent at the first report (again only if a send timed out), then zeros at the stop.
  for (size_t i = 0; i + 1 < toApp.size(); ++i) EXPECT_TRUE(Same(toApp[i], gprsWithLoss5)) << i;
  // Three leaves room for a single repeat after a timeout. Resending with each report would give
  // around twenty in two seconds.
  EXPECT_LE(toApp.size(), 3u) << "not resent with every report";
  EXPECT_TRUE(Same(toApp.back(), EmulationSettings{})) << "zeros at the stop";

  // The record's 28 bytes served the provider above, which reads no further; the rest is the
  // extension, with the profile's jitter.
  for (const auto& [outcome, extension] : app.Extensions()) EXPECT_EQ(outcome, ExtensionOutcome::kInForce);
  EXPECT_EQ(app.Extensions().front().second.jitterMs, 100u);
  EXPECT_EQ(app.Extensions().back().second.jitterMs, 0u) << "zeros at the stop, the extension too";
  // The profile's way in travels in the full message; the zeros at the stop in the shorter one
  // every provider has read since the extension.
  EXPECT_EQ(app.Extensions().front().second.inboundLatencyMs, 400u);
  EXPECT_EQ(app.Extensions().front().second.inboundCapKbps, 50u) << "--down for the inbound road too";
  EXPECT_EQ(app.Sizes().front(), kFullSettingsMessageSize);
  EXPECT_EQ(app.Sizes().back(), kExtendedSettingsMessageSize);
  EXPECT_EQ(other.Sizes().front(), kExtendedSettingsMessageSize) << "zeros under --only";

  const std::vector<EmulationSettings> toOther = other.Settings();
  ASSERT_GE(toOther.size(), 1u);
  // The provider left out by --only is still sent a message, but no message to it may carry a
  // condition, not even briefly at the start.
  for (const EmulationSettings& s : toOther) EXPECT_TRUE(Same(s, EmulationSettings{})) << "--only: zeros";

  int appLines = 0, otherLines = 0;
  for (const std::string& line : Lines(run.out)) {
    // The size test comes first, so front() and back() are not called on an empty line. It also
    // turns down a bare {}.
    ASSERT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << "not one object: " << line;
    if (line.find("\"pid\":901111,\"name\":\"app\"") != std::string::npos) {
      ++appLines;
      EXPECT_NE(line.find("\"holdCount\":2,\"holdBytes\":300"), std::string::npos) << line;
      EXPECT_NE(line.find("\"emulated\":true"), std::string::npos) << line;
    }
    if (line.find("\"pid\":902222,\"name\":\"other\"") != std::string::npos) {
      ++otherLines;
      EXPECT_NE(line.find("\"emulated\":false"), std::string::npos) << line;
    }
  }
  // Two seconds at ten reports a second give about twenty lines; five is a floor low enough for a
  // slow machine.
  EXPECT_GE(appLines, 5) << "one object per report, about ten a second\n" << run.out;
  EXPECT_GE(otherLines, 5) << run.out;
  // Both processes count here, including the one that had zeros all along.
  EXPECT_NE(run.err.find("zero settings sent to 2 of 2 processes"), std::string::npos) << run.err;
}

TEST_F(ControllerProcessTest, TheLogTakesTheLastBatchesProvidersSendAfterTheStop) {
  // What ends while the zeros at the stop take effect (a held burst let go, the last
  // latency's datagrams) reaches the controller at the provider's next report, after the stop.
  testing::StandInProvider app(903333, "app", {.steady = true, .logs = true});
  ASSERT_TRUE(app.ok());
  // The file is created empty to get a path of this process's own, which the controller is then
  // told to log to.
  const std::string file = WriteTempFile("tarvelo-stop-log.pcapng", "");
  const RunResult run = RunController("--latency 10 --log " + file + " --duration 1 --json");
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  // The second message is the zeros at the stop, so from here on the provider's next report is one
  // made after the stop.
  ASSERT_TRUE(WaitFor([&] { return app.Settings().size() >= 2; }));
  Sleep(300);  // its report after the zeros, had the controller still been there
  EXPECT_TRUE(app.LastBatchTakenAfterOff()) << "the batch after the stop found no controller";
  // Read after the sleep, when the last batch has been counted. The controller's own figure must
  // match it exactly, so a datagram that was taken but not written would show up below.
  const int taken = app.LoggedRecordsTaken();
  EXPECT_GE(taken, 3);
  EXPECT_NE(run.err.find("log " + file + ": " + std::to_string(taken) + " datagrams written, 0 lost"), std::string::npos)
      << run.err;
  DeleteFileA(file.c_str());
}

TEST_F(ControllerProcessTest, SendsEachProcessTheRulesNamingIt) {
  StandInProvider app(903331, "app");
  StandInProvider other(904442, "other");
  ASSERT_TRUE(app.ok() && other.ok());
  // Rule 1 names app, rule 2 names both processes and rule 3 names neither. So app must get a
  // block of two rules and other a block of one, which the message sizes below tell apart.
  const RunResult run = RunController("--rule \"app latency 40\" --rule \"other,app udp port 53 loss 5\" "
                                      "--rule \"game.exe loss 1\" --duration 2 --json");
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  ASSERT_FALSE(app.Sizes().empty());
  ASSERT_FALSE(other.Sizes().empty());
  EXPECT_EQ(app.Sizes().front(), kFullSettingsMessageSize + RulesBlockSize(2));
  EXPECT_EQ(other.Sizes().front(), kFullSettingsMessageSize + RulesBlockSize(1));
  EXPECT_EQ(app.Sizes().back(), kExtendedSettingsMessageSize) << "zeros and no rules at the stop";
  bool appShown = false, otherShown = false;
  for (const std::string& line : Lines(run.out)) {
    if (line.find("\"pid\":903331,") != std::string::npos) appShown |= line.find("\"rules\":[1,2]") != std::string::npos;
    // Rules are numbered by their place on the command line, not within one process's share: other
    // has a single rule, and it shows as 2.
    if (line.find("\"pid\":904442,") != std::string::npos) otherShown |= line.find("\"rules\":[2]") != std::string::npos;
  }
  EXPECT_TRUE(appShown && otherShown) << run.out;
}

TEST_F(ControllerProcessTest, ShowsTheLiveTableAndTakesAProfileFile) {
  const std::string profile = WriteTempFile("tarvelo-ctl-test.profile", "# test\nlatency = 80\nreorder = 25\nburst = 40\n");
  // The malformed message must be counted as ignored and must not stop the valid reports after it
  // from being shown.
  StandInProvider game(903333, "game", /*sendMalformedFirst=*/true);
  ASSERT_TRUE(game.ok());

  const RunResult run = RunController("--profile \"" + profile + "\" --up 256 --duration 2");
  // Deleted before the first assertion, since a failing ASSERT returns from the test and would
  // leave the file behind.
  DeleteFileA(profile.c_str());
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  const std::vector<EmulationSettings> toGame = game.Settings();
  ASSERT_GE(toGame.size(), 2u);
  // The file's reorder = 25 becomes the fraction 0.25, and --up 256 joins the file's values
  // without displacing them.
  EXPECT_TRUE(Same(toGame.front(), EmulationSettings{0, 256, 0, 0.25f, 0, 80, 40}));
  EXPECT_TRUE(Same(toGame.back(), EmulationSettings{}));

  // 80 columns: the settings line wraps.
  EXPECT_NE(run.out.find("settings: latency 80 ms, reorder 25 %, up 256 kbps, burst\r\n    40 ms\r\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("903333 game "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 process, 1 message ignored"), std::string::npos) << run.out;
}

TEST_F(ControllerProcessTest, WindowCloseStopsItLikeCtrlC) {
  StandInProvider app(904444, "app");
  ASSERT_TRUE(app.ok());
  // There is no --duration, so the close message below is what ends the run.
  ControllerProcess controller("--latency 30 --json");
  ASSERT_TRUE(controller.started());
  // Settings reaching the provider show that the controller is up and has found it. Posting any
  // sooner could find no window, and PostMessage with a null handle posts to the calling thread
  // instead.
  const DWORD deadline = GetTickCount() + 10000;
  while (app.Settings().empty() && GetTickCount() < deadline) Sleep(20);
  ASSERT_EQ(app.Settings().size(), 1u);
  PostMessageA(FindWindowA(nullptr, kControllerWindowTitle), WM_CLOSE, 0, 0);
  const RunResult run = controller.Wait();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  // Exactly one more message than before the close: the zeros.
  ASSERT_EQ(app.Settings().size(), 2u);
  EXPECT_TRUE(Same(app.Settings().back(), EmulationSettings{}));
}

TEST_F(ControllerProcessTest, RefusesToStartBesideAnotherController) {
  StandInController other;
  ASSERT_TRUE(other.ok());
  const RunResult run = RunController("--latency 10 --duration 5");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2u);
  // The whole list is compared, so a second line of error output would fail too.
  EXPECT_EQ(Lines(run.err), std::vector<std::string>{
                               "tarvelo-ctl: a window titled \"Tarvelo\" already exists: another controller is running"});
}

TEST_F(ControllerProcessTest, BadInputIsOneLineAndExitStatus2) {
  const std::string badProfile = WriteTempFile("tarvelo-ctl-bad.profile", "latency = 10\nloss = lots\n");
  const std::string twice = WriteTempFile("tarvelo-ctl-twice.profile", "latency = 10\nlatency = 20\n");
  // The steps run backwards, 10 s and then 1 s, so the second line is the one to be named.
  const std::string backwards = WriteTempFile("tarvelo-ctl-backwards.txt", "10s conditions\n1s stop\n");
  const std::string empty = WriteTempFile("tarvelo-ctl-empty.txt", "# to do\n");
  struct Case {
    std::string args;
    std::string errorStart;
  };
  // Errors from a file name the path and line, errors from an option name the option, and errors
  // in a rule give its place and the word's. The last rule case has a valid rule first, to show
  // that the count includes it.
  const Case cases[] = {
      {"--loss 120", "tarvelo-ctl: --loss: expected a percentage from 0 to 100, got '120'"},
      {"--down -8", "tarvelo-ctl: --down: expected a rate in kilobits per second"},
      {"--latency soon", "tarvelo-ctl: --latency: expected a whole number of milliseconds"},
      {"--profile nowhere", "tarvelo-ctl: --profile: 'nowhere' is neither a built-in profile"},
      {"--profile \"" + badProfile + "\"", "tarvelo-ctl: " + badProfile + ":2: loss: expected a percentage"},
      {"--speed 5", "tarvelo-ctl: unknown option '--speed'"},
      {"--profile \"" + twice + "\"", "tarvelo-ctl: " + twice + ":2: latency given twice (first on line 1)"},
      {"--scenario \"" + backwards + "\"", "tarvelo-ctl: " + backwards + ":2: expected steps in time order"},
      {"--scenario \"" + empty + "\"", "tarvelo-ctl: " + empty + ":1: expected at least one step"},
      {"--rule \"app latency 5\" --rule \"voice.exe latenc 40\"",
       "tarvelo-ctl: rule 2 ('voice.exe latenc 40'): word 2 'latenc': unknown key"},
      {"--rules nowhere.txt", "tarvelo-ctl: --rules: cannot read 'nowhere.txt'"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunController(c.args);
    ASSERT_TRUE(run.finished) << c.args;
    EXPECT_EQ(run.exitCode, 2u) << c.args;
    // rfind from position 0 can match only at the very start, so this is a prefix test; the rest
    // of the message is free to change.
    EXPECT_EQ(run.err.rfind(c.errorStart, 0), 0u) << c.args << " gave: " << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  for (const std::string& file : {badProfile, twice, backwards, empty}) DeleteFileA(file.c_str());
  EXPECT_EQ(FindWindowA(nullptr, kControllerWindowTitle), nullptr) << "no window left behind";
}

}  // namespace
}  // namespace tarvelo
