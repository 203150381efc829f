// The control pipe against clients that misbehave: one that never writes and one that trickles
// a byte at a time hold no one else up and the trickler is let go; a profile path from a
// client is refused rather than opened; the line limit holds to the byte.

#include "tests/controller/controller_process_fixture.h"

#include "emulation/rules_block.h"

namespace tarvelo {
namespace {

class ControlPipeTest : public ControllerProcessTest {};

TEST_F(ControlPipeTest, SilentAndTricklingClientsHoldNoOneUpAndTheTricklerIsLetGo) {
  const std::string pipe = TestPipe("slow");
  // A window of the test's own on the desktop first: otherwise the controller is the first
  // there, and the desktop's shell process Wine starts for it keeps the controller's output open.
  StandInProvider game(905600, "game");
  ASSERT_TRUE(game.ok());
  ControllerProcess controller("--latency 10 --json --pipe " + pipe);
  ASSERT_TRUE(controller.started());
  auto silent = std::make_unique<RawClient>(pipe);
  ASSERT_TRUE(silent->ok());
  // The trickler's handle is overlapped so that the test never blocks on it: a read kept
  // pending all along ends when the controller lets the client go.
  HANDLE trickler = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(WaitFor([&] {
    trickler = CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    return trickler != INVALID_HANDLE_VALUE;
  }));
  OVERLAPPED read{};
  read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char answer[256];
  DWORD got = 0;
  const BOOL readAtOnce = ReadFile(trickler, answer, sizeof answer, &got, &read);
  ASSERT_TRUE(!readAtOnce && GetLastError() == ERROR_IO_PENDING) << "nothing to read before a whole request";

  const ULONGLONG start = GetTickCount64();
  ULONGLONG droppedAfter = 0;
  int statusAnswered = 0;
  while (GetTickCount64() - start < 30000) {
    if (WaitForSingleObject(read.hEvent, 0) == WAIT_OBJECT_0) {
      droppedAfter = GetTickCount64() - start;
      EXPECT_FALSE(GetOverlappedResult(trickler, &read, &got, FALSE)) << "let go, never answered";
      break;
    }
    OVERLAPPED write{};
    write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    if (!WriteFile(trickler, "{", 1, &written, &write) && GetLastError() == ERROR_IO_PENDING) {
      WaitForSingleObject(write.hEvent, 1000);
    }
    CloseHandle(write.hEvent);
    // Meanwhile another client is answered at once.
    const RunResult status = RunController("status --pipe " + pipe);
    EXPECT_EQ(status.exitCode, 0u) << status.err;
    EXPECT_NE(status.out.find("\"settings\":\"latency 10 ms\""), std::string::npos) << status.out;
    statusAnswered += status.exitCode == 0 ? 1 : 0;
    WaitForSingleObject(read.hEvent, 1000);
  }
  CancelIo(trickler);
  CloseHandle(trickler);
  CloseHandle(read.hEvent);
  EXPECT_GE(statusAnswered, 2);
  ASSERT_NE(droppedAfter, 0u) << "a request that never ends lets its client go";
  EXPECT_LT(droppedAfter, 20000u) << "a few seconds after its first byte, not the idle limit";

  silent.reset();
  RunResult stop = RunController("stop --pipe " + pipe);
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  const RunResult run = controller.Wait();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
}

TEST_F(ControlPipeTest, AProfilePathIsRefusedAndTheClientSendsAFilesSettings) {
  const std::string pipe = TestPipe("profile");
  StandInProvider game(905601, "game");
  ASSERT_TRUE(game.ok());
  // A pipe that takes a connection and never writes: opening it would hold the controller.
  const std::string trap = TestPipe("trap");
  HANDLE trapPipe = CreateNamedPipeA(trap.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(trapPipe, INVALID_HANDLE_VALUE);
  ControllerProcess controller("--latency 10 --json --pipe " + pipe);
  ASSERT_TRUE(controller.started());
  {
    RawClient script(pipe);
    ASSERT_TRUE(script.ok());
    std::string escaped;
    for (char c : trap) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string answer = script.Ask("{\"request\":\"set\",\"profile\":\"" + escaped + "\"}\n");
    EXPECT_EQ(answer.rfind("{\"error\":\"\\\"profile\\\": expected the name of a built-in profile", 0), 0u) << answer;
    EXPECT_NE(script.Ask("{\"request\":\"status\"}\n").find("\"settings\":\"latency 10 ms\""), std::string::npos)
        << "nothing changed";
  }
  CloseHandle(trapPipe);

  // tarvelo-ctl set reads its profile file itself.
  const std::string profile = WriteTempFile("tarvelo-pipe.profile", "latency = 75\nloss = 3\n");
  const RunResult set = RunController("set --pipe " + pipe + " --profile \"" + profile + "\" --loss 4");
  DeleteFileA(profile.c_str());
  EXPECT_EQ(set.exitCode, 0u) << set.err;
  EXPECT_EQ(Lines(set.out), std::vector<std::string>{"tarvelo-ctl: settings now: latency 75 ms, loss 4 %"});
  ASSERT_TRUE(WaitFor([&] { return !game.Settings().empty() && game.Settings().back().latencyMs == 75; }));
  EXPECT_FLOAT_EQ(game.Settings().back().lossChance, 0.04f);

  RunResult stop = RunController("stop --pipe " + pipe);
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_TRUE(controller.Wait().finished);
}

TEST_F(ControlPipeTest, SetReplacesTheRulesFromAFileTheClientReadsAndClearsThem) {
  const std::string pipe = TestPipe("rules");
  StandInProvider game(905701, "game");
  ASSERT_TRUE(game.ok());
  ControllerProcess controller("--rule \"game latency 10\" --json --pipe " + pipe);
  ASSERT_TRUE(controller.started());
  const size_t oneRule = kFullSettingsMessageSize + RulesBlockSize(1);
  ASSERT_TRUE(WaitFor([&] { return !game.Sizes().empty() && game.Sizes().back() == oneRule; }));

  const std::string rules = WriteTempFile("tarvelo-pipe.rules", "# two\ngame udp loss 5\ngame tcp up 64\n");
  const RunResult set = RunController("set --pipe " + pipe + " --rules \"" + rules + "\"");
  DeleteFileA(rules.c_str());
  EXPECT_EQ(set.exitCode, 0u) << set.err;
  const size_t twoRules = kFullSettingsMessageSize + RulesBlockSize(2);
  EXPECT_TRUE(WaitFor([&] { return game.Sizes().back() == twoRules; })) << "the file's two rules replace the one";

  const RunResult bad = RunController("set --pipe " + pipe + " --rule \"game latenc 5\"");
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_EQ(bad.err.rfind("tarvelo-ctl: rule 1 ('game latenc 5'): word 2 'latenc': unknown key", 0), 0u) << bad.err;

  const RunResult keep = RunController("set --pipe " + pipe + " --latency 5");
  EXPECT_EQ(keep.exitCode, 0u) << keep.err;
  const RunResult status = RunController("status --pipe " + pipe);
  EXPECT_NE(status.out.find("\"rules\":[{\"rule\":1,\"text\":\"game udp loss 5\"},{\"rule\":2,"), std::string::npos)
      << "a set without rules keeps them: " << status.out;

  const RunResult clear = RunController("set --pipe " + pipe + " --no-rules");
  EXPECT_EQ(clear.exitCode, 0u) << clear.err;
  EXPECT_TRUE(WaitFor([&] { return game.Sizes().back() == kExtendedSettingsMessageSize; }))
      << "no rules: the message it always had";

  RunResult stop = RunController("stop --pipe " + pipe);
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_TRUE(controller.Wait().finished);
}

TEST_F(ControlPipeTest, TakesALineOfExactlyTheLimitAndRefusesOneByteMore) {
  const std::string pipe = TestPipe("limit");
  StandInProvider game(905602, "game");  // the desktop's first window, as above
  ASSERT_TRUE(game.ok());
  ControllerProcess controller("--json --pipe " + pipe);
  ASSERT_TRUE(controller.started());
  {
    RawClient script(pipe);
    ASSERT_TRUE(script.ok());
    const std::string request = "{\"request\":\"status\"}";
    const std::string refused =
        "{\"error\":\"the request is longer than 65536 bytes: it was not read (one JSON object per line)\",\"ok\":false}";
    struct Case {
      size_t length;  // of the line, its end not counted
      const char* end;
      bool taken;
    };
    for (const Case& c : {Case{65536, "\n", true}, Case{65536, "\r\n", true}, Case{65537, "\n", false},
                          Case{65537, "\r\n", false}}) {
      const std::string line = std::string(c.length - request.size(), ' ') + request + c.end;
      const std::string answer = script.Ask(line);
      if (c.taken) {
        EXPECT_EQ(answer.rfind("{\"ok\":true", 0), 0u) << c.length << " bytes: " << answer.substr(0, 200);
      } else {
        EXPECT_EQ(answer, refused) << c.length << " bytes";
      }
    }
  }
  RunResult stop = RunController("stop --pipe " + pipe);
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_TRUE(controller.Wait().finished);
}

}  // namespace
}  // namespace tarvelo
