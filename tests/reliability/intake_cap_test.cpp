// Intake under a cap: a sender far above the outbound cap fills the intake queue up to its
// bound and no further. A datagram captured beyond the bound is completed at once as sent and
// never reaches the next provider; below the bound nothing is refused. The growth is measured
// from outside: the intake bytes of the controller's reports and the process's private bytes.
//
// Scaled down to run in seconds: the sender offers 100 times a 1000 kbps cap (12.5 MB/s) for
// 7 s, which passes the 64 MiB bound after about 5.4 s. The datagram count bound (262,144)
// takes longer to reach through the DLL than a test may run (each captured send reads the
// pinned clock), so the native stress test covers it on the intake itself.

#include <algorithm>
#include <map>
#include <vector>

#include "emulation/emulation_state.h"
#include "tests/reliability/support/process_figures.h"
#include "tests/reliability/support/provider_session.h"
#include "tests/reliability/support/quiet_controller.h"

namespace tarvelo::reliability {
namespace {

struct Slot {
  WSAOVERLAPPED overlapped;
  bool completedAtOnce;  // done before the call returned: refused at the intake
};

class IntakeUnderACap : public ProviderSession {
 protected:
  void StartWithController(int32_t outboundKbps) {
    ASSERT_EQ(Start(), 0);
    socket_ = NewSocket();
    ASSERT_TRUE(controller_.WaitForReports(1, 5000));
    hidden_ = controller_.LatestHiddenWindow();
    controller_.SendSettings(hidden_, {0, outboundKbps, 0, 0, 0, 0, 0});
  }

  void Send(uint32_t id, uint32_t length) {
    Slot& slot = slots_[id];
    const int result = SendTagged(socket_, id, length, &slot.overlapped);
    ASSERT_EQ(result, 0) << "captured";
    slot.completedAtOnce = slot.overlapped.Internal != WSS_OPERATION_IN_PROGRESS;
  }

  // After the last clean-up every request has completed exactly once: delivered (it arrived),
  // refused at the intake (completed at once as sent, never arrived), or aborted at the
  // clean-up (never arrived). Returns how many of each.
  struct Outcomes {
    uint32_t delivered = 0, refused = 0, aborted = 0;
  };
  Outcomes Account(uint32_t sent, uint32_t length, const std::vector<LONG>& arrivals) {
    std::map<const WSAOVERLAPPED*, std::vector<testhost::CompletionCall>> byOverlapped;
    for (const testhost::CompletionCall& call : host_.Completions()) byOverlapped[call.overlapped].push_back(call);
    Outcomes o;
    for (uint32_t id = 0; id < sent; ++id) {
      SCOPED_TRACE(testing::Message() << "datagram " << id);
      const auto& calls = byOverlapped[&slots_[id].overlapped];
      EXPECT_EQ(calls.size(), 1u) << "completed exactly once";
      if (calls.size() != 1) return o;
      if (slots_[id].completedAtOnce) {
        EXPECT_EQ(arrivals[id], 0) << "refused at the intake, yet it reached the next provider";
        EXPECT_EQ(calls[0].error, 0u);
        EXPECT_EQ(calls[0].bytes, length) << "completed as sent";
        ++o.refused;
      } else if (arrivals[id] == 1) {
        EXPECT_EQ(calls[0].error, 0u);
        ++o.delivered;
      } else {
        EXPECT_EQ(arrivals[id], 0);
        EXPECT_EQ(calls[0].error, static_cast<DWORD>(WSA_OPERATION_ABORTED));
        ++o.aborted;
      }
    }
    return o;
  }

  QuietController controller_;
  SOCKET socket_ = INVALID_SOCKET;
  HWND hidden_ = nullptr;
  std::vector<Slot> slots_;
};

TEST_F(IntakeUnderACap, BytesStayWithinTheBoundAndWhatIsRefusedNeverLeaves) {
  constexpr uint32_t kLength = 10000;
  constexpr int32_t kCapKbps = 1000;
  constexpr uint32_t kPerSecond = 100 * kCapKbps * 1000 / 8 / kLength;  // 1250
  constexpr DWORD kRunMs = 7000;
  constexpr uint32_t kMaxSent = kPerSecond * (kRunMs / 1000 + 1);
  slots_.resize(kMaxSent);
  std::vector<LONG> arrivals(kMaxSent, 0);
  tally_.Attach(arrivals.data(), kMaxSent);
  StartWithController(kCapKbps);

  struct Sample {
    DWORD atMs;
    uint32_t sent;
    uint32_t reportedIntake;
    size_t heapBytes;
  };
  std::vector<Sample> samples;
  const size_t heapAtStart = HeapBytesInUse();
  const DWORD start = GetTickCount();
  uint32_t sent = 0;
  DWORD nextSample = 0;
  for (DWORD elapsed = 0; elapsed < kRunMs; elapsed = GetTickCount() - start) {
    const uint32_t due = static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * kPerSecond / 1000);
    while (sent < due && sent < kMaxSent) Send(sent++, kLength);
    if (elapsed >= nextSample) {
      samples.push_back({elapsed, sent, controller_.LatestIntakeBytes(), HeapBytesInUse()});
      nextSample += 500;
    }
    Sleep(5);
  }
  samples.push_back({GetTickCount() - start, sent, controller_.LatestIntakeBytes(), HeapBytesInUse()});

  std::printf("intake under a %d kbps cap, sender at %u datagrams of %u bytes per second:\n", kCapKbps, kPerSecond,
              kLength);
  std::printf("  %6s %8s %14s %14s\n", "ms", "sent", "intake bytes", "heap MiB");
  for (const Sample& s : samples) {
    std::printf("  %6lu %8u %14u %14.1f\n", s.atMs, s.sent, s.reportedIntake,
                static_cast<double>(s.heapBytes - heapAtStart) / (1 << 20));
  }
  EXPECT_LE(controller_.MaxIntakeBytes(), kMaxIntakeBytes) << "a report showed more than the bound";
  EXPECT_GE(controller_.MaxIntakeBytes(), kMaxIntakeBytes - 20 * kLength) << "the sender should reach the bound";
  // The queue stops growing at the bound, and so does the memory behind it.
  const Sample& last = samples.back();
  const Sample& second = samples[samples.size() - 3];  // a second before the end, past the bound
  EXPECT_LT(last.heapBytes - std::min(last.heapBytes, second.heapBytes), size_t{8} << 20);
  EXPECT_LT(last.heapBytes - heapAtStart, kMaxIntakeBytes + (size_t{32} << 20));

  EXPECT_EQ(Cleanup(), 0);
  const Outcomes o = Account(sent, kLength, arrivals);
  EXPECT_GT(o.refused, 0u);
  EXPECT_EQ(o.delivered + o.refused + o.aborted, sent);
  EXPECT_EQ(static_cast<uint32_t>(tally_.Figures().sends), o.delivered);
  std::printf("  %u sent: %u delivered at the cap, %u refused at the full intake, %u aborted at the clean-up\n",
              sent, o.delivered, o.refused, o.aborted);
  tally_.Attach(nullptr, 0);
}

TEST_F(IntakeUnderACap, BelowTheBoundNothingIsRefused) {
  constexpr uint32_t kSent = 1000;
  constexpr uint32_t kLength = 1000;
  slots_.resize(kSent);
  std::vector<LONG> arrivals(kSent, 0);
  tally_.Attach(arrivals.data(), kSent);
  StartWithController(8000);  // 1 ms per datagram: about a second for all
  for (uint32_t id = 0; id < kSent; ++id) {
    Send(id, kLength);
    EXPECT_FALSE(slots_[id].completedAtOnce) << id;
  }
  EXPECT_TRUE(WaitUntil([&] { return tally_.Figures().sends == static_cast<LONG>(kSent); }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return host_.Completions().size() == kSent; }, 5000));
  EXPECT_EQ(Cleanup(), 0);
  const Outcomes o = Account(kSent, kLength, arrivals);
  EXPECT_EQ(o.delivered, kSent);
  tally_.Attach(nullptr, 0);
}

}  // namespace
}  // namespace tarvelo::reliability
