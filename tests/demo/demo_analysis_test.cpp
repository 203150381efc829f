#include "tools/demo/demo_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tarvelo::demo {
namespace {

// 100 datagrams a second of 125 bytes (1 kbps per datagram a second) from t = 0.
std::vector<Arrival> Stream(int count, double delayMs, int everyNthLost = 0) {
  std::vector<Arrival> arrivals;
  for (int i = 0; i < count; ++i) {
    if (everyNthLost != 0 && i % everyNthLost == 0) continue;
    const double sent = i * 10.0;
    arrivals.push_back({static_cast<uint32_t>(i), sent, sent + delayMs, 125});
  }
  return arrivals;
}

Phase Window(double from, double to) {
  Phase p;
  p.name = "p";
  p.condition = "c";
  p.startMs = from;
  p.endMs = to;
  return p;
}

TEST(DemoAnalysis, MeasuresAddedDelayLossAndRate) {
  const std::vector<Arrival> arrivals = Stream(300, 51, 10);  // every 10th lost
  Phase phase = Window(1000, 2000);
  phase.expectedDelayMs = 50;
  phase.expectedLoss = 0.10;
  const PhaseResult r = Analyse(phase, arrivals, 1.0);
  EXPECT_EQ(r.sent, 100);
  EXPECT_EQ(r.received, 90);
  EXPECT_NEAR(r.loss, 0.10, 1e-9);
  EXPECT_DOUBLE_EQ(r.medianDelayMs, 50);
  EXPECT_DOUBLE_EQ(r.maxDelayMs, 50);
  EXPECT_NEAR(r.rateKbps, 90.0, 1e-9) << "90 datagrams of 1000 bits in one second";
  EXPECT_TRUE(r.ok) << r.verdict;
}

TEST(DemoAnalysis, CountsReorderingAndFailsFarFromTheCondition) {
  std::vector<Arrival> arrivals = Stream(300, 5);
  std::swap(arrivals[150].receivedMs, arrivals[151].receivedMs);
  std::swap(arrivals[150], arrivals[151]);  // 151 arrives before 150
  Phase phase = Window(1000, 2000);
  phase.expectReordering = true;
  PhaseResult r = Analyse(phase, arrivals, 0);
  EXPECT_EQ(r.reordered, 1);
  EXPECT_TRUE(r.ok) << r.verdict;

  phase.expectReordering = false;
  phase.expectedDelayMs = 200;  // asked for 200, got 5
  r = Analyse(phase, arrivals, 0);
  EXPECT_FALSE(r.ok);

  Phase capped = Window(1000, 2000);
  capped.capKbps = 256;  // 100 kbps arrive: far below the cap's pace, which the demo exceeds
  r = Analyse(capped, arrivals, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(FormatTable({capped}, {r}).find("FAILED"), std::string::npos);
  EXPECT_NE(HtmlReport({capped}, {r}, arrivals, 0).find("<svg"), std::string::npos);
}

TEST(DemoAnalysis, TheTableSaysWhichSideIsOfWhichWidth) {
  const std::vector<Participant> who = {{"sender", 64, "C:\\w64\\tarvelo-demo-peer.exe"},
                                        {"receiver", 32, "C:\\w32\\tarvelo-demo-peer.exe"},
                                        {"controller", 0, "C:\\w64\\tarvelo-ctl.exe"}};
  const std::string table = FormatTable({Window(0, 1000)}, {PhaseResult{}}, who);
  EXPECT_NE(table.find("sender     64-bit, with the Tarvelo.DLL of its width: C:\\w64\\tarvelo-demo-peer.exe"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("receiver   32-bit, with the Tarvelo.DLL of its width: C:\\w32\\"), std::string::npos) << table;
  EXPECT_NE(table.find("controller width unknown: C:\\w64\\tarvelo-ctl.exe"), std::string::npos) << table;
  EXPECT_LT(table.find("controller"), table.find("phase")) << "above the phases";
  EXPECT_EQ(FormatTable({Window(0, 1000)}, {PhaseResult{}}).find("sender"), std::string::npos);
}

TEST(DemoAnalysis, CountsSentFromSequenceNumbersNotFromTheSendRate) {
  // A sender that runs slow (a datagram every 10.4 ms, not 10): a count from the nominal rate
  // would see loss where there is none.
  std::vector<Arrival> arrivals;
  for (uint32_t i = 0; i < 400; ++i) arrivals.push_back({i, i * 10.4, i * 10.4 + 2, 125});
  Phase phase = Window(1000, 3000);
  PhaseResult r = Analyse(phase, arrivals, 0);
  EXPECT_EQ(r.received, r.sent);
  EXPECT_DOUBLE_EQ(r.loss, 0);

  // Lost datagrams at the window's edges are counted from their neighbours' send times.
  std::vector<Arrival> gaps;
  for (const Arrival& a : arrivals) {
    if (a.sequence != 97 && a.sequence != 96 && a.sequence != 288) gaps.push_back(a);  // 96 at 998.4 ms, 97 at 1008.8 ms
  }
  r = Analyse(phase, gaps, 0);
  EXPECT_EQ(r.sent, 192) << "sequence numbers 97 to 288";
  EXPECT_EQ(r.received, 190);
}

TEST(DemoAnalysis, DuplicatesLiftedConditionAndAFailedController) {
  std::vector<Arrival> arrivals = Stream(300, 5);
  for (uint32_t s : {120u, 130u, 140u}) arrivals.push_back({s, s * 10.0, s * 10.0 + 9, 125});
  Phase phase = Window(1000, 2000);
  PhaseResult r = Analyse(phase, arrivals, 0);
  EXPECT_EQ(r.received, 100);
  EXPECT_EQ(r.duplicates, 3);
  EXPECT_FALSE(r.ok) << "duplicates where none were asked for";
  phase.expectedDuplicates = 0.03;
  EXPECT_TRUE(Analyse(phase, arrivals, 0).ok);

  // Under a queue that drains when the controller stops, the last datagrams arrive early:
  // they are left out of the delay figures.
  std::vector<Arrival> queued;
  for (uint32_t i = 0; i < 200; ++i) queued.push_back({i, i * 10.0, i < 180 ? i * 10.0 + 500 : 2300.0 + i, 125});
  Phase capped = Window(0, 2000);
  capped.liftedMs = 2300;
  capped.expectedDelayMs = 500;
  r = Analyse(capped, queued, 0);
  EXPECT_EQ(r.afterLift, 20);
  EXPECT_DOUBLE_EQ(r.medianDelayMs, 500);

  Phase refused = Window(1000, 2000);
  refused.controllerStatus = 2;
  r = Analyse(refused, {}, 0);
  EXPECT_NE(r.verdict.find("tarvelo-ctl exited with status 2"), std::string::npos) << r.verdict;
  const std::string html = HtmlReport({refused}, {r}, {}, 0);
  EXPECT_NE(html.find("another controller is running"), std::string::npos) << "the empty plot says why";
}

// The z of the normal's quantile q (bisection on the distribution function).
double NormalQuantile(double q) {
  double low = -10, high = 10;
  for (int i = 0; i < 100; ++i) {
    const double mid = (low + high) / 2;
    (0.5 * std::erfc(-mid / std::sqrt(2.0)) < q ? low : high) = mid;
  }
  return low;
}

// A datagram every 10 ms from 0 to 3 s, sequence i with the added delay delay(i); lost(i) drops it.
std::vector<Arrival> Shaped(const std::function<double(int)>& delay, const std::function<bool(int)>& lost = {},
                            int count = 300) {
  std::vector<Arrival> arrivals;
  for (int i = 0; i < count; ++i) {
    if (lost && lost(i)) continue;
    arrivals.push_back({static_cast<uint32_t>(i), i * 10.0, i * 10.0 + delay(i), 125});
  }
  return arrivals;
}

TEST(DemoAnalysis, VerdictsHoldThePhaseToWhatItsConditionImplies) {
  // The window is 1 s to 2 s: 100 datagrams, its p95 the 95th smallest delay.
  struct Case {
    const char* what;
    double latency, loss, duplicates, jitter;
    std::vector<Arrival> arrivals;
    const char* failure;  // nullptr: the verdict is ok
  };
  auto late = [](int every, double by, double base) {
    return [=](int i) { return i % every == 0 ? base + by : base; };
  };
  auto normal = [](double latency, double sd) {  // the window's 100 delays are the normal's quantiles, shuffled
    return [=](int i) { return latency + sd * NormalQuantile(((i * 37) % 100 + 0.5) / 100); };
  };
  auto everyTenth = [](int i) { return i % 10 == 3; };
  std::vector<Arrival> duplicated = Shaped(late(10, 0, 0.4));
  for (uint32_t s = 100; s < 200; s += 5) duplicated.push_back({s, s * 10.0, s * 10.0 + 0.4, 125});
  std::vector<Arrival> duplicatedLate = Shaped(late(8, 47, 0.4));
  for (uint32_t s = 100; s < 200; s += 5) duplicatedLate.push_back({s, s * 10.0, s * 10.0 + 0.4, 125});
  const Case cases[] = {
      {"latency on time", 100, 0, 0, 0, Shaped(late(10, 0, 100.5)), nullptr},
      {"a few late beyond p95", 100, 0, 0, 0, Shaped(late(25, 60, 100.5)), nullptr},
      {"p95 exactly at the slack", 100, 0, 0, 0, Shaped(late(10, 5, 100)), nullptr},
      {"one in eight 40 ms late (a stalled pump)", 100, 0, 0, 0, Shaped(late(8, 40, 100.5)), "p95 added delay 140.5 ms"},
      {"all 6 ms early", 100, 0, 0, 0, Shaped(late(10, 0, 94)), "p95 added delay 94.0 ms"},
      {"loss on time", 0, 0.10, 0, 0, Shaped(late(10, 0, 0.4), everyTenth), nullptr},
      {"loss with a late tail", 0, 0.10, 0, 0, Shaped(late(8, 43, 0.4), everyTenth), "p95 added delay 43.4 ms"},
      {"duplicate on time", 0, 0, 0.20, 0, duplicated, nullptr},
      {"duplicate with a late tail", 0, 0, 0.20, 0, duplicatedLate, "p95 added delay 47.4 ms"},
      {"jitter as asked", 50, 0, 0, 20, Shaped(normal(50, 20)), nullptr},
      {"jitter twice as wide", 50, 0, 0, 20, Shaped(normal(50, 40)), "expected about 82.9 (latency + 1.645 sd of 20)"},
      {"jitter without spread", 50, 0, 0, 20, Shaped(late(10, 0, 50)), "p95 added delay 50.0 ms, expected about 82.9"},
      {"jitter about the wrong latency", 50, 0, 0, 20, Shaped(normal(60, 20)), "median added delay"},
      {"traffic stops 0.2 s early", 0, 0, 0, 0, Shaped(late(10, 0, 1), {}, 180), nullptr},
      {"traffic stops 0.5 s early", 0, 0, 0, 0, Shaped(late(10, 0, 1), {}, 150), "traffic stopped 0.5 s before the phase's end"},
      {"traffic begins 0.5 s late", 0, 0, 0, 0, Shaped(late(10, 0, 1), [](int i) { return i >= 100 && i < 150; }),
       "traffic began 0.5 s after the phase's start"},
  };
  for (const Case& c : cases) {
    Phase phase = Window(1000, 2000);
    phase.expectedDelayMs = c.latency;
    phase.expectedLoss = c.loss;
    phase.expectedDuplicates = c.duplicates;
    phase.jitterMs = c.jitter;
    const PhaseResult r = Analyse(phase, c.arrivals, 0);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.verdict;
    } else {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_NE(r.verdict.find(c.failure), std::string::npos) << c.what << ": " << r.verdict;
    }
  }
}

TEST(DemoAnalysis, MedianDelayOfAWindow) {
  EXPECT_DOUBLE_EQ(MedianDelay(Stream(100, 3), 0, 1000), 3);
  EXPECT_DOUBLE_EQ(MedianDelay({}, 0, 1000), 0);
}

}  // namespace
}  // namespace tarvelo::demo
