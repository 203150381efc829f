// set, status and stop as a remote shell runs them: no console and no window of their own,
// stdout and stderr going to files, the controller found by its default pipe name.

#include <memory>

#include "tests/controller/controller_process_fixture.h"

namespace tarvelo {
namespace {

class DetachedClientTest : public ControllerProcessTest {};

std::string ReadBack(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// tarvelo-ctl started DETACHED_PROCESS (no console, none inherited), its output in files, on
// the desktop the controller runs on, so that it computes the same default name.
RunResult RunDetached(const std::string& args) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const std::string outPath = WriteTempFile("tarvelo-detached.out", "");
  const std::string errPath = WriteTempFile("tarvelo-detached.err", "");
  auto open = [&](const std::string& path, DWORD access, DWORD disposition) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition, 0, nullptr);
  };
  HANDLE out = open(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = open(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE nul = open("NUL", GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = const_cast<char*>(testing::PrivateDesktopName());
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::string commandLine = "\"" + testing::ExecutableFolder() + "tarvelo-ctl.exe\" " + args;
  PROCESS_INFORMATION process = {};
  const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                      nullptr, &startup, &process) != FALSE;
  for (HANDLE handle : {out, err, nul}) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  if (started) {
    result.finished = WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
    if (!result.finished) TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 5000);
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  result.out = ReadBack(outPath);
  result.err = ReadBack(errPath);
  DeleteFileA(outPath.c_str());
  DeleteFileA(errPath.c_str());
  return result;
}

TEST_F(DetachedClientTest, SetStatusAndStopWorkWithoutAConsoleAndTheirExitCodesTell) {
  StandInProvider game(905700, "game");  // the desktop's first window, as in the pipe tests
  ASSERT_TRUE(game.ok());
  ControllerProcess controller("--latency 10 --json");  // the default pipe, as a user runs it
  ASSERT_TRUE(controller.started());
  ASSERT_TRUE(WaitFor([&] { return !game.Settings().empty(); }));

  // Its pipe was made before it sent any settings.
  const RunResult set = RunDetached("set --latency 60 --loss 2");
  ASSERT_TRUE(set.finished);
  EXPECT_EQ(set.exitCode, 0u) << set.err;
  EXPECT_EQ(Lines(set.out), std::vector<std::string>{"tarvelo-ctl: settings now: latency 60 ms, loss 2 %"});
  EXPECT_EQ(set.err, "");
  ASSERT_TRUE(WaitFor([&] { return game.Settings().back().latencyMs == 60; })) << "the change reached the provider";

  const RunResult status = RunDetached("status --json");
  EXPECT_EQ(status.exitCode, 0u) << status.err;
  const std::vector<std::string> lines = Lines(status.out);
  ASSERT_EQ(lines.size(), 1u) << status.out;
  EXPECT_EQ(lines[0].rfind("{\"ok\":true", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"settings\":\"latency 60 ms, loss 2 %\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"pid\":905700"), std::string::npos) << lines[0];
  EXPECT_EQ(status.err, "");

  const RunResult bad = RunDetached("set --loss 200");
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_EQ(Lines(bad.err), std::vector<std::string>{"tarvelo-ctl: --loss: expected a percentage from 0 to 100, got '200'"});
  EXPECT_EQ(bad.out, "");

  const RunResult stop = RunDetached("stop");
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  const RunResult run = controller.Wait();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(Same(game.Settings().back(), EmulationSettings{})) << "zeros at the stop";

  const RunResult none = RunDetached("status --json");
  EXPECT_EQ(none.exitCode, 1u);
  EXPECT_EQ(none.err.rfind("tarvelo-ctl: no controller is running (no control pipe \\\\.\\pipe\\tarvelo-ctl.S-", 0), 0u)
      << none.err;
  EXPECT_EQ(none.out, "");
}

TEST_F(DetachedClientTest, APipeThatIsNotTheUsersOwnIsNotAsked) {
  // Anyone may make a pipe of a free name; one whose owner is not this user is left alone
  // (Wine records no owner for a pipe made without a descriptor).
  const std::string pipe = TestPipe("foreign");
  HANDLE foreign = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  const RunResult stop = RunDetached("stop --pipe " + pipe);
  CloseHandle(foreign);
  ASSERT_TRUE(stop.finished);
  EXPECT_EQ(stop.exitCode, 1u);
  EXPECT_EQ(Lines(stop.err), std::vector<std::string>{"tarvelo-ctl: the control pipe " + pipe + " is not this user's: not used"});
}

}  // namespace
}  // namespace tarvelo
