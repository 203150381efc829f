// The queues behind the intake under a long latency: a sender at 10,000 datagrams of 1,400
// bytes a second for 10 s under a 60 s latency fills the hold and release queues to the
// process's 64 MiB bound and no further. What does not fit is dropped, counted with the
// refused datagrams and completed as sent; the memory stays flat once the bound is reached;
// and every send ends one known way: the extended report's identity holds (captured =
// delivered + lost + refused + dropped at the intake + failed once the queues have drained at
// zero settings), and each overlapped request completes exactly once.

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "emulation/queue_budget.h"
#include "tests/reliability/support/process_figures.h"
#include "tests/reliability/support/provider_session.h"
#include "tests/support/stand_in_controller/stand_in_controller.h"

namespace tarvelo::reliability {
namespace {

class QueueBoundUnderLatency : public ProviderSession {
 protected:
  // The latest extended report made after this call.
  bool NextExtendedReport(ExtendedReport& report, DWORD timeoutMs = 5000) {
    const size_t seen = controller_.ExtendedReports().size();
    if (!WaitUntil([&] { return controller_.ExtendedReports().size() > seen + 1; }, timeoutMs)) return false;
    report = controller_.ExtendedReports().back();
    return true;
  }

  testing::StandInController controller_;
};

TEST_F(QueueBoundUnderLatency, QueuesStopAtTheBoundAndEverySendIsAccountedFor) {
  constexpr uint32_t kLength = 1400;
  constexpr uint32_t kPerSecond = 10000;
  constexpr DWORD kRunMs = 10000;
  constexpr uint32_t kMaxSent = kPerSecond * (kRunMs / 1000 + 1);
  constexpr uint32_t kFit = static_cast<uint32_t>(kMaxQueuedBytes / kLength);  // 47,934
  std::vector<WSAOVERLAPPED> slots(kMaxSent);
  std::vector<LONG> arrivals(kMaxSent, 0);
  tally_.Attach(arrivals.data(), kMaxSent);
  ASSERT_EQ(Start(), 0);
  const SOCKET socket = NewSocket();
  ASSERT_TRUE(controller_.WaitForReports(1, 5000));
  const HWND hidden = controller_.LatestHiddenWindow();
  controller_.SendExtendedSettings(hidden, {0, 0, 0, 0, 0, 60000, 0}, SettingsExtension{});

  struct Sample {
    DWORD atMs;
    uint32_t sent;
    uint32_t holdAndRelease;  // bytes, from the 544-byte report
    size_t heapBytes;
  };
  std::vector<Sample> samples;
  auto queuedBytes = [&] {
    const auto reports = controller_.Reports();
    return reports.empty() ? 0u : reports.back().report.holdBytes + reports.back().report.releaseBytes;
  };
  const size_t heapAtStart = HeapBytesInUse();
  const DWORD start = GetTickCount();
  uint32_t sent = 0;
  DWORD nextSample = 0;
  for (DWORD elapsed = 0; elapsed < kRunMs; elapsed = GetTickCount() - start) {
    const uint32_t due = static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * kPerSecond / 1000);
    while (sent < due && sent < kMaxSent) {
      slots[sent] = {};
      ASSERT_EQ(SendTagged(socket, sent, kLength, &slots[sent]), 0) << "captured";
      ++sent;
    }
    if (elapsed >= nextSample) {
      samples.push_back({elapsed, sent, queuedBytes(), HeapBytesInUse()});
      nextSample += 1000;
    }
    Sleep(2);
  }
  samples.push_back({GetTickCount() - start, sent, queuedBytes(), HeapBytesInUse()});

  std::printf("hold and release queues under a 60 s latency, sender at %u datagrams of %u bytes a second:\n",
              kPerSecond, kLength);
  std::printf("  %6s %8s %16s %10s\n", "ms", "sent", "queued MiB", "heap MiB");
  for (const Sample& s : samples) {
    std::printf("  %6lu %8u %16.1f %10.1f\n", s.atMs, s.sent, s.holdAndRelease / 1048576.0,
                static_cast<double>(s.heapBytes - std::min(s.heapBytes, heapAtStart)) / (1 << 20));
  }
  ASSERT_GT(sent, kFit + kFit / 10) << "the sender should pass the bound";
  ExtendedReport during{};
  ASSERT_TRUE(NextExtendedReport(during));
  EXPECT_EQ(during.delivered.datagrams, 0u) << "nothing is due within a 60 s latency";
  EXPECT_LE(during.captured.datagrams - during.refused.datagrams - during.droppedAtIntake.datagrams, kFit + 2000)
      << "no more queued than the bound (and a pass or two in the intake)";
  EXPECT_GT(during.refused.datagrams, 0u) << "dropped at the full queues, counted";
  // Flat once the bound is reached: it is, by a margin, from the time 1.3 bounds were sent.
  const auto past = std::find_if(samples.begin(), samples.end(),
                                 [&](const Sample& s) { return s.sent > kFit + kFit / 3; });
  ASSERT_NE(past, samples.end());
  const Sample& last = samples.back();
  EXPECT_LT(last.heapBytes - std::min(last.heapBytes, past->heapBytes), size_t{8} << 20) << "heap grew past the bound";
  EXPECT_LT(last.heapBytes - std::min(last.heapBytes, heapAtStart), kMaxQueuedBytes + (size_t{48} << 20));
  EXPECT_LE(last.holdAndRelease, kMaxQueuedBytes);

  // Zero settings: everything queued leaves at once, and the accounts close.
  controller_.SendExtendedSettings(hidden, {}, SettingsExtension{});
  // Reports keep coming while the queues drain, and the wait lasts while every 10 s sees more
  // delivered (overlapped sends under Wine on two cores go at about 1,500 a second).
  ExtendedReport after{};
  auto closed = [&] {
    return after.captured.datagrams == sent &&
           after.delivered.datagrams + after.lost.datagrams + after.refused.datagrams +
                   after.droppedAtIntake.datagrams + after.failed.datagrams ==
               sent;
  };
  for (uint64_t deliveredBefore = 0;;) {
    EXPECT_TRUE(WaitUntil(
        [&] { return NextExtendedReport(after) && (closed() || after.delivered.datagrams > deliveredBefore); },
        10000))
        << "no report, or nothing more delivered, in 10 s of draining";
    if (closed() || after.delivered.datagrams <= deliveredBefore) break;
    deliveredBefore = after.delivered.datagrams;
  }
  EXPECT_EQ(after.captured.datagrams, sent);
  EXPECT_EQ(after.delivered.datagrams + after.refused.datagrams + after.droppedAtIntake.datagrams, sent);
  EXPECT_EQ(after.lost.datagrams + after.failed.datagrams, 0u);
  EXPECT_LE(after.delivered.datagrams, kFit);
  EXPECT_EQ(static_cast<uint64_t>(tally_.Figures().sends), after.delivered.datagrams);
  std::printf("  %u sent: %llu delivered once the latency was cleared, %llu dropped at the full queues, %llu at the "
              "intake\n",
              sent, static_cast<unsigned long long>(after.delivered.datagrams),
              static_cast<unsigned long long>(after.refused.datagrams),
              static_cast<unsigned long long>(after.droppedAtIntake.datagrams));

  EXPECT_TRUE(WaitUntil([&] { return host_.Completions().size() >= sent; }, 30000));
  EXPECT_EQ(Cleanup(), 0);
  std::map<const WSAOVERLAPPED*, uint32_t> completions;
  for (const testhost::CompletionCall& call : host_.Completions()) ++completions[call.overlapped];
  uint32_t once = 0;
  for (uint32_t id = 0; id < sent; ++id) {
    const uint32_t n = completions[&slots[id]];
    once += n == 1;
    EXPECT_LE(arrivals[id], 1) << id;
  }
  EXPECT_EQ(once, sent) << "every request completes exactly once";
  tally_.Attach(nullptr, 0);
}

}  // namespace
}  // namespace tarvelo::reliability
