// tarvelo-ctl answers every report at once, wherever its output goes: with its output on the
// null device (as the demo starts it), a flood of reports from several providers is answered
// within a generous bound, and the settings still reach each provider.

#include <windows.h>

#include <tlhelp32.h>

#include <memory>

#include "tests/controller/controller_process_fixture.h"
#include "tests/controller/timed_reporter.h"

namespace tarvelo {
namespace {

using testing::Quantile;
using testing::QuietChild;
using testing::TimedReporter;

class ControllerAnswerTest : public ControllerProcessTest {};

TEST_F(ControllerAnswerTest, AFloodOfReportsIsAnsweredAtOnceWithTheOutputOnTheNullDevice) {
  struct Case {
    const char* name;
    const char* args;
  };
  // --json writes a line per report; without it the table is appended every second.
  const Case cases[] = {{"--json", "--json --latency 100"}, {"live table", "--latency 100"}};
  const EmulationSettings expected{0, 0, 0.0f, 0.0f, 0, 100, 0};
  for (const Case& c : cases) {
    QuietChild controller("tarvelo-ctl.exe", c.args);
    ASSERT_TRUE(controller.started()) << c.name;
    ASSERT_TRUE(WaitFor([] { return FindWindowA(nullptr, kControllerWindowTitle) != nullptr; })) << c.name;
    // Four providers, a report every 20 ms each (a provider reports every 250 ms): 200 reports.
    std::vector<std::unique_ptr<TimedReporter>> providers;
    for (uint32_t i = 0; i < 4; ++i) providers.push_back(std::make_unique<TimedReporter>(941000 + i, "flood", 20, 50));
    for (auto& provider : providers) ASSERT_TRUE(provider->ok()) << c.name;
    for (auto& provider : providers) provider->Begin();
    ASSERT_TRUE(WaitFor([&] {
      for (auto& provider : providers) {
        if (!provider->Done()) return false;
      }
      return true;
    }, 60000)) << c.name;
    std::vector<double> answers;
    for (auto& provider : providers) {
      const std::vector<double> mine = provider->AnswerMs();
      answers.insert(answers.end(), mine.begin(), mine.end());
      EXPECT_EQ(provider->TimedOut(), 0) << c.name;
      const std::vector<EmulationSettings> settings = provider->Settings();
      ASSERT_FALSE(settings.empty()) << c.name << ": the settings reach every provider";
      EXPECT_TRUE(Same(settings.front(), expected)) << c.name;
      EXPECT_EQ(settings.size(), 1u) << c.name << ": sent once, as a provider that holds them needs no more";
      EXPECT_GE(provider->SettingsAfterReports().front(), 1) << c.name << ": in answer to a report";
      EXPECT_FALSE(provider->ExtendedAnswerMs().empty()) << c.name << ": the extension arrived with them";
    }
    ASSERT_EQ(answers.size(), 200u) << c.name;
    // Bounds for a loaded machine; writing to the null device before answering took 176 ms
    // (median) a report.
    EXPECT_LT(Quantile(answers, 0.5), 20.0) << c.name;
    EXPECT_LT(Quantile(answers, 0.99), 150.0) << c.name << ": median " << Quantile(answers, 0.5) << " ms";

    // Its zero settings at the end reach every provider too.
    EXPECT_EQ(controller.Close(), 0u) << c.name;
    for (auto& provider : providers) {
      const std::vector<EmulationSettings> settings = provider->Settings();
      EXPECT_TRUE(!settings.empty() && Same(settings.back(), EmulationSettings{})) << c.name;
    }
  }
}

// Every thread of a process stopped (as a debugger or `kill -STOP` would) or started again.
bool SetSuspended(DWORD processId, bool suspended) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int done = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != processId) continue;
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    done += (suspended ? SuspendThread(thread) : ResumeThread(thread)) != static_cast<DWORD>(-1) ? 1 : 0;
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return done > 0;
}

// After the controller's own 10 s stop, a provider that reports again is the same live
// process: not marked gone, not dropped and greeted as new with its settings sent again. The
// provider is quiet while the controller is stopped (a report sent then would time out) and
// reports again only after the controller has looked at its table once more.
TEST_F(ControllerAnswerTest, AfterItsOwnStopItKeepsAProviderThatReportsAgainAsLive) {
  TimedReporter game(942000, "game", 100, 1000000);
  ASSERT_TRUE(game.ok());
  ControllerProcess controller("--json --latency 10");
  ASSERT_TRUE(controller.started());
  game.Begin();
  ASSERT_TRUE(WaitFor([&] { return game.Settings().size() == 1; }));
  Sleep(300);
  game.Pause();
  Sleep(150);  // its last report answered
  ASSERT_TRUE(SetSuspended(controller.processId(), true));
  Sleep(10000);
  ASSERT_TRUE(SetSuspended(controller.processId(), false));
  Sleep(1200);  // the controller waits at most a second between looks
  const int reportsAtResume = game.Sent();
  game.Begin();
  ASSERT_TRUE(WaitFor([&] { return game.Sent() >= reportsAtResume + 20; }));  // 2 s of reports
  EXPECT_EQ(game.Settings().size(), 1u) << "still holds its settings: nothing sent again";
  PostMessageA(FindWindowA(nullptr, kControllerWindowTitle), WM_CLOSE, 0, 0);
  const RunResult run = controller.Wait();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(run.out.find("\"event\":\"gone\""), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("tarvelo-ctl: stopped; zero settings sent to 1 of 1 process"), std::string::npos) << run.err;
  ASSERT_EQ(game.Settings().size(), 2u);
  EXPECT_TRUE(Same(game.Settings().back(), EmulationSettings{}));
}

}  // namespace
}  // namespace tarvelo
