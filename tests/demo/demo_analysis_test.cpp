#include "tools/demo/demo_analysis.h"

#include <gtest/gtest.h>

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
  const PhaseResult r = Analyse(phase, arrivals, 1.0, 100, 0);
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
  PhaseResult r = Analyse(phase, arrivals, 0, 100, 0);
  EXPECT_EQ(r.reordered, 1);
  EXPECT_TRUE(r.ok) << r.verdict;

  phase.expectReordering = false;
  phase.expectedDelayMs = 200;  // asked for 200, got 5
  r = Analyse(phase, arrivals, 0, 100, 0);
  EXPECT_FALSE(r.ok);

  Phase capped = Window(1000, 2000);
  capped.capKbps = 256;  // 100 kbps arrive: far below the cap's pace, which the demo exceeds
  r = Analyse(capped, arrivals, 0, 100, 0);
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

TEST(DemoAnalysis, MedianDelayOfAWindow) {
  EXPECT_DOUBLE_EQ(MedianDelay(Stream(100, 3), 0, 1000), 3);
  EXPECT_DOUBLE_EQ(MedianDelay({}, 0, 1000), 0);
}

}  // namespace
}  // namespace tarvelo::demo
