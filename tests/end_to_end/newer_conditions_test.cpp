// The conditions of the settings extension on real UDP through the DLL: jitter, duplication,
// corruption, two-state loss and the seed, each set by the 84-byte message a controller sends.
// What arrives at the plain sink shows the condition; bounds are wide, for a loaded machine.

#include <cmath>
#include <set>

#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

double StdDevMs(const std::vector<Arrival>& a) {
  if (a.size() < 2) return 0;
  double sum = 0, squares = 0;
  for (const Arrival& x : a) sum += x.delayUs / 1000.0;
  const double mean = sum / a.size();
  for (const Arrival& x : a) squares += (x.delayUs / 1000.0 - mean) * (x.delayUs / 1000.0 - mean);
  return std::sqrt(squares / (a.size() - 1));
}

int Inversions(const std::vector<Arrival>& a) {
  int count = 0;
  for (size_t i = 1; i < a.size(); ++i) count += a[i].sequence < a[i - 1].sequence ? 1 : 0;
  return count;
}

int DifferingBits(const std::vector<char>& x, const std::vector<char>& y) {
  int bits = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    for (unsigned v = static_cast<unsigned char>(x[i] ^ y[i]); v != 0; v &= v - 1) ++bits;
  }
  return bits;
}

// Latency 100 ms, 60 datagrams 5 ms apart on one socket: without jitter, with normal jitter of
// 20 ms keeping the socket's order, and with the same jitter allowed to reorder.
TEST_F(RealUdpTest, JitterSpreadsTheDelaysAndKeepsTheSocketsOrderUnlessAllowedToReorder) {
  constexpr int kCount = 60;
  const EmulationSettings latency{0, 0, 0, 0, 0, 100, 0};
  SettingsExtension jitter{};
  jitter.jitterMs = 20;

  Apply(latency, SettingsExtension{});
  const std::vector<Arrival> plain = SendWhileCollecting(kCount, 100, 5);

  Apply(latency, jitter);
  const std::vector<Arrival> ordered = SendWhileCollecting(kCount, 100, 5);

  jitter.jitterReorders = 1;
  Apply(latency, jitter);
  const std::vector<Arrival> reordered = SendWhileCollecting(kCount, 100, 5);

  ASSERT_EQ(plain.size(), size_t{kCount});
  ASSERT_EQ(ordered.size(), size_t{kCount});
  ASSERT_EQ(reordered.size(), size_t{kCount});
  const double plainMs = StdDevMs(plain), orderedMs = StdDevMs(ordered), reorderedMs = StdDevMs(reordered);
  std::printf("standard deviation of the delay: %.2f ms plain, %.2f ms ordered, %.2f ms reordering\n", plainMs,
              orderedMs, reorderedMs);
  EXPECT_EQ(Inversions(plain), 0);
  EXPECT_EQ(Inversions(ordered), 0) << "without the switch a socket's datagrams keep their order";
  EXPECT_GT(Inversions(reordered), 0);
  EXPECT_GT(orderedMs, 2 * plainMs + 2);
  // Free to reorder, each datagram shows its own draw: about the 20 ms set.
  EXPECT_GT(reorderedMs, 10);
  EXPECT_LT(reorderedMs, 40);
}

TEST_F(RealUdpTest, DuplicationSendsEveryDatagramTwiceAndCompletesTheRequestOnce) {
  constexpr int kCount = 20;
  SettingsExtension e{};
  e.duplicateChance = 1.0f;
  Apply({}, e);
  ExtendedReport before{};
  ASSERT_TRUE(NextExtendedReport(before));
  const auto sends = SendOverlapped(kCount, 100);
  const std::vector<Arrival> a = Collect(600);

  ASSERT_EQ(a.size(), size_t{2 * kCount});
  std::vector<int> copies(kCount, 0);
  for (const Arrival& x : a) {
    ASSERT_LT(x.sequence, uint32_t{kCount});
    ++copies[x.sequence];
    EXPECT_EQ(x.bytes, sends[x.sequence]->original) << "datagram " << x.sequence;
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(copies[i], 2) << "datagram " << i;

  ASSERT_TRUE(WaitUntil([&] { return host_.Completions().size() >= size_t{kCount}; }, 3000));
  Sleep(100);  // a second completion would come with the copy's delivery
  std::vector<int> completions(kCount, 0);
  for (const testhost::CompletionCall& call : host_.Completions()) {
    for (int i = 0; i < kCount; ++i) {
      if (call.overlapped != &sends[i]->overlapped) continue;
      ++completions[i];
      EXPECT_EQ(call.error, 0u);
      EXPECT_EQ(call.bytes, 100u);
    }
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(completions[i], 1) << "datagram " << i;
  EXPECT_EQ(host_.Completions().size(), size_t{kCount});

  ExtendedReport after{};
  ASSERT_TRUE(NextExtendedReport(after));
  EXPECT_EQ(after.duplicated.datagrams - before.duplicated.datagrams, uint64_t{kCount});
  EXPECT_EQ(after.delivered.datagrams - before.delivered.datagrams, uint64_t{2 * kCount});
}

TEST_F(RealUdpTest, CorruptionFlipsExactlyOneBitOfEveryDatagramAndNoneOfTheSendersBuffer) {
  constexpr int kCount = 40;
  SettingsExtension e{};
  e.corruptChance = 1.0f;
  Apply({}, e);
  ExtendedReport before{};
  ASSERT_TRUE(NextExtendedReport(before));
  const auto sends = SendOverlapped(kCount, 64);
  // Nothing reorders here, so the k-th arrival is the k-th send (a flipped bit may be in the
  // stamp itself).
  const std::vector<Arrival> a = Collect(600);
  ASSERT_EQ(a.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(a[i].bytes.size(), sends[i]->original.size());
    EXPECT_EQ(DifferingBits(a[i].bytes, sends[i]->original), 1) << "datagram " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return host_.Completions().size() >= size_t{kCount}; }, 3000));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(sends[i]->data, sends[i]->original) << "sender's buffer " << i;

  ExtendedReport after{};
  ASSERT_TRUE(NextExtendedReport(after));
  EXPECT_EQ(after.corrupted.datagrams - before.corrupted.datagrams, uint64_t{kCount});
}

// Two-state loss with certain chances: which datagrams arrive is fixed by the model alone.
struct TwoStateRow {
  const char* name;
  float enter, leave;
  std::vector<uint32_t> arrive;  // of 0..9
};

class TwoStateLossTest : public RealUdpTest, public ::testing::WithParamInterface<TwoStateRow> {};

TEST_P(TwoStateLossTest, LosesWhileBad) {
  const TwoStateRow& row = GetParam();
  SettingsExtension e{};
  e.badStateEnterChance = row.enter;
  e.badStateLeaveChance = row.leave;
  e.badStateLossChance = 1.0f;
  Apply({}, e);
  Send(10, 50, 0);
  std::vector<uint32_t> arrived;
  for (const Arrival& x : Collect(500)) arrived.push_back(x.sequence);
  EXPECT_EQ(arrived, row.arrive);
}

INSTANTIATE_TEST_SUITE_P(
    RealUdp, TwoStateLossTest,
    ::testing::Values(TwoStateRow{"BadForGoodAfterTheFirst", 1.0f, 0.0f, {0}},
                      TwoStateRow{"BadEveryOtherDatagram", 1.0f, 1.0f, {0, 2, 4, 6, 8}}),
    [](const ::testing::TestParamInfo<TwoStateRow>& info) { return std::string(info.param.name); });

// Loss 50 % under seeds 7, 8, then 7 again: the same seed loses the same datagrams.
TEST_F(RealUdpTest, TheSameSeedLosesTheSameDatagrams) {
  constexpr int kCount = 200;
  std::vector<std::set<uint32_t>> arrived;
  for (uint32_t seed : {7u, 8u, 7u}) {
    SettingsExtension e{};
    e.seed = seed;
    Apply({0, 0, 0.5f, 0, 0, 0, 0}, e);
    Send(kCount, 50, 0);
    std::set<uint32_t> got;
    for (const Arrival& x : Collect(500)) got.insert(x.sequence);
    arrived.push_back(got);
  }
  EXPECT_GT(arrived[0].size(), size_t{kCount / 4});
  EXPECT_LT(arrived[0].size(), size_t{kCount * 3 / 4});
  EXPECT_EQ(arrived[2], arrived[0]);
  EXPECT_NE(arrived[1], arrived[0]) << "another seed, other decisions";
}

}  // namespace
}  // namespace tarvelo
