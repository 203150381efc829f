// A process's datagrams keep their times whatever its controller does: answers each report
// slowly, stops answering, or goes away in the middle; and nothing a program on the desktop
// posts or sends to the hidden window takes the process out of its controller's reach.

#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo::endtoend {
namespace {

int64_t PercentileDelayMs(std::vector<Arrival> a, double share) {
  std::sort(a.begin(), a.end(), [](const Arrival& x, const Arrival& y) { return x.delayUs < y.delayUs; });
  if (a.empty()) return -1;
  const size_t at = std::min(a.size() - 1, static_cast<size_t>(share * static_cast<double>(a.size())));
  return a[at].delayUs / 1000;
}

struct StallCase {
  const char* name;
  DWORD answerDelayMs;
};

class ControllerStallTest : public RealUdpTest, public ::testing::WithParamInterface<StallCase> {};

// A report waited on from the pump's own thread held every datagram for as long as the
// controller took: +150 ms for a slow one, the whole 1 s bound for one that never answers.
TEST_P(ControllerStallTest, DatagramsLeaveOnTimeWhileTheControllerIsSlowToAnswer) {
  EmulationSettings settings{};
  settings.latencyMs = 100;
  Apply(settings);
  controller_.SetAnswerDelay(GetParam().answerDelayMs);
  const std::vector<Arrival> arrivals = SendWhileCollecting(150, 64, 10);
  controller_.SetAnswerDelay(0);
  ASSERT_EQ(arrivals.size(), 150u) << "nothing may be lost";
  EXPECT_GE(MedianDelayMs(arrivals), 95);
  // Generous for a loaded machine, far below a stall's size.
  EXPECT_LT(PercentileDelayMs(arrivals, 0.95), 160) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Controllers, ControllerStallTest,
                         ::testing::Values(StallCase{"slow, 150 ms per report", 150},
                                           StallCase{"never answers within the bound", 3000}),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                           return info.param.answerDelayMs > 1000 ? std::string("Hung") : std::string("Slow");
                         });

TEST_F(RealUdpTest, AControllerThatGoesAwayWhileAnsweringLeavesNothingBehind) {
  EmulationSettings settings{};
  settings.latencyMs = 100;
  Apply(settings);
  controller_.SetAnswerDelay(200);
  std::vector<Arrival> arrivals;
  std::thread receiver([&] { arrivals = Collect(800); });
  Send(50, 64, 10);
  controller_.Close();  // as a killed controller's window goes
  const int64_t closedAt = NowUs();
  Send(50, 64, 10, 50);
  receiver.join();
  ASSERT_EQ(arrivals.size(), 100u) << "queued datagrams leave, none is lost";
  std::vector<Arrival> after;
  for (const Arrival& a : arrivals) {
    EXPECT_LT(a.delayUs / 1000, 400) << "datagram " << a.sequence;
    // Sent a second after the close: no controller, no latency.
    if (a.atUs - a.delayUs > closedAt + 1000000) after.push_back(a);
  }
  if (!after.empty()) {
    EXPECT_LT(MedianDelayMs(after), 50);
  }
}

TEST_F(RealUdpTest, LifeCycleMessagesFromOutsideLeaveTheHiddenWindowInPlace) {
  for (UINT message : {WM_CLOSE, WM_DESTROY, WM_NCDESTROY, WM_QUIT, WM_ENDSESSION}) {
    PostMessageA(hidden_, message, 0, 0);
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(hidden_, message, 0, 0, SMTO_ABORTIFHUNG, 1000, &answer);
  }
  PostMessageA(hidden_, WM_SYSCOMMAND, SC_CLOSE, 0);
  Sleep(300);
  ASSERT_TRUE(IsWindow(hidden_));
  EmulationSettings settings{};
  settings.latencyMs = 100;
  Apply(settings);
  const std::vector<Arrival> arrivals = SendWhileCollecting(20, 64, 10);
  ASSERT_EQ(arrivals.size(), 20u);
  EXPECT_GE(MedianDelayMs(arrivals), 95) << "the settings still reach the process";
  // And the reports still name the same window.
  const size_t seen = controller_.Reports().size();
  ASSERT_TRUE(controller_.WaitForReports(seen + 2, 3000));
  EXPECT_EQ(controller_.LatestHiddenWindow(), hidden_);
}

TEST_F(RealUdpTest, TheSentFigureCountsDatagramsSentStraightThrough) {
  Send(60, 500, 10);
  // The next report, a moment after the sends: 500 bytes every 10 ms or so for the last second.
  const size_t seen = controller_.Reports().size();
  ASSERT_TRUE(controller_.WaitForReports(seen + 1, 3000));
  const float sent = controller_.Reports()[seen].report.sentBytesLastSecond;
  EXPECT_GT(sent, 10000.0f);
  EXPECT_LE(sent, 60.0f * 500.0f);
  EXPECT_EQ(Collect(500).size(), 60u);
}

}  // namespace
}  // namespace tarvelo::endtoend
