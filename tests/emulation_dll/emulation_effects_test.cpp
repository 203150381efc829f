// Each setting's effect at the next provider, through the DLL: a stand-in controller sets the
// conditions and the send log shows when, in what order and how many datagrams arrive.

#include <algorithm>
#include <set>

#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

class EmulationEffectsTest : public EmulationDllTest {
 protected:
  SOCKET StartWith(const EmulationSettings& settings) {
    Controller();
    Start();
    SOCKET s = Socket();
    Apply(settings);
    return s;
  }
};

EmulationSettings Settings(int32_t outboundKbps, float loss, float reorder, int32_t holdLimit, uint32_t latencyMs,
                           uint32_t burstMs) {
  return EmulationSettings{0, outboundKbps, loss, reorder, holdLimit, latencyMs, burstMs};
}

TEST_F(EmulationEffectsTest, LatencyDelaysEachDatagram) {
  SOCKET s = StartWith(Settings(0, 0, 0, 0, 300, 0));
  const double sentAt = NowMs();
  ASSERT_EQ(SendTo(s, "delayed").result, 0);
  ASSERT_EQ(SendTo(s, "behind").result, 0);
  ASSERT_TRUE(WaitForSends(2, 3000));
  const std::vector<LoggedSend> log = Sends();
  EXPECT_EQ(HeadOf(log[0]), "delayed");
  EXPECT_EQ(HeadOf(log[1]), "behind");
  for (const LoggedSend& send : log) {
    EXPECT_GE(LoggedMs(send) - sentAt, 295.0);
    EXPECT_LE(LoggedMs(send) - sentAt, 1500.0);
  }
}

// Three 1000-byte datagrams at 64 kbps: the first leaves at once, each next one 125 ms later.
TEST_F(EmulationEffectsTest, OutboundCapSpacesDatagramsByTheirSize) {
  SOCKET s = StartWith(Settings(64, 0, 0, 0, 0, 0));
  const double sentAt = NowMs();
  for (char name : {'1', '2', '3'}) ASSERT_EQ(SendTo(s, std::string(1000, name)).result, 0);
  ASSERT_TRUE(WaitForSends(3, 3000));
  const std::vector<LoggedSend> log = Sends();
  EXPECT_LE(LoggedMs(log[0]) - sentAt, 200.0);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(log[i].head[0], static_cast<uint8_t>('1' + i)) << "order kept";
    // The gate counts from the pass that took the one before; a window thread held up
    // between that pass's start and its delivery shortens what the log shows.
    const double gap = LoggedMs(log[i]) - LoggedMs(log[i - 1]);
    EXPECT_GE(gap, 100.0) << i;
    EXPECT_LE(gap, 400.0) << i;
  }
}

// With a burst running, the hold queue takes the first three; the rest are refused unsent,
// and their overlapped senders are told they were sent, as a real path reports a drop.
TEST_F(EmulationEffectsTest, HoldLimitRefusesWhatTheBurstCannotHold) {
  SOCKET s = StartWith(Settings(0, 0, 0, 3, 0, 400));
  constexpr int kCount = 5;
  EventOverlapped ov[kCount];
  char data[kCount][8];
  WSABUF buffers[kCount];
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(data[i], sizeof data[i], "held %d", i);
    buffers[i] = WSABUF{6, data[i]};
    ASSERT_EQ(SendToOverlapped(s, &buffers[i], &ov[i].overlapped).result, 0);
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ov[i].Signalled(3000)) << i;
    EXPECT_EQ(ov[i].overlapped.Offset, 0u) << i;
    EXPECT_EQ(ov[i].overlapped.InternalHigh, 6u) << i;
  }
  Sleep(200);
  const std::vector<LoggedSend> log = Sends();
  ASSERT_EQ(log.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HeadOf(log[i]), data[i]);
}

// Everything admitted while the burst interval runs leaves in one pass.
TEST_F(EmulationEffectsTest, BurstReleasesWhatItCollectedTogether) {
  SOCKET s = StartWith(Settings(0, 0, 0, 0, 0, 400));
  const double sentAt = NowMs();
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_EQ(SendTo(s, text).result, 0);
    Sleep(100);
  }
  ASSERT_TRUE(WaitForSends(3, 3000));
  const std::vector<LoggedSend> log = Sends();
  EXPECT_EQ(HeadOf(log[0]) + HeadOf(log[1]) + HeadOf(log[2]), "abc");
  EXPECT_GE(LoggedMs(log[0]) - sentAt, 380.0) << "nothing before the interval has run";
  // One flush in one pass: released a pass apart, the first and the last would be 60 ms or
  // more apart (passes are 30 ms apart).
  EXPECT_LE(LoggedMs(log[2]) - LoggedMs(log[0]), 45.0);
}

TEST_F(EmulationEffectsTest, LossDropsItsShareOfDatagrams) {
  struct Case {
    float chance;
    int sends;
    int least, most;
  };
  for (const Case c : {Case{1.0f, 20, 0, 0}, Case{0.5f, 200, 60, 140}}) {
    SCOPED_TRACE(c.chance);
    SOCKET s = StartWith(Settings(0, c.chance, 0, 0, 0, 0));
    const size_t before = Sends().size();
    for (int i = 0; i < c.sends; ++i) ASSERT_EQ(SendTo(s, "maybe").result, 0);
    // Lost or sent, every datagram leaves the queues (the second report from here was surely
    // made after the last send).
    StatisticsReport report;
    ASSERT_TRUE(WaitForReport([](const StatisticsReport& r) { return r.intakeBytes == 0 && r.releaseBytes == 0; },
                              3000, &report, Controller().Reports().size() + 1));
    Sleep(100);
    const int delivered = static_cast<int>(Sends().size() - before);
    EXPECT_GE(delivered, c.least);
    EXPECT_LE(delivered, c.most);
    Cleanup();
  }
}

// At reorder chance 1 every datagram after the first is inserted ahead of one already held,
// so the first one leaves last.
TEST_F(EmulationEffectsTest, ReorderingPutsLaterDatagramsAheadOfTheFirst) {
  SOCKET s = StartWith(Settings(0, 0, 1.0f, 0, 0, 300));
  const std::vector<std::string> sent = {"d0", "d1", "d2", "d3", "d4"};
  for (const std::string& text : sent) ASSERT_EQ(SendTo(s, text).result, 0);
  ASSERT_TRUE(WaitForSends(5, 3000));
  Sleep(100);
  const std::vector<LoggedSend> log = Sends();
  ASSERT_EQ(log.size(), 5u);
  std::vector<std::string> order;
  for (const LoggedSend& send : log) order.push_back(HeadOf(send));
  EXPECT_EQ(order.back(), "d0");
  EXPECT_NE(order, sent);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(sent.begin(), sent.end()))
      << "each exactly once";
}

}  // namespace
}  // namespace tarvelo::emulation_dll
