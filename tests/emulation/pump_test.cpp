// The pump's stages driven pass by pass with an injected time.

#include "emulation/pump.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

struct Delivery {
  uintptr_t id;
  TimeMs at;
  TimeMs releasedAt;
};

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state.Init());
    hooks = {&PumpTest::Deliver, &PumpTest::Drop, &PumpTest::Tick, this};
  }

  // Every datagram pushed ends in exactly one known way, or is still queued.
  void TearDown() override {
    const size_t queued = state.intakeQueue.Count() + state.holdQueue.Count() + state.releaseQueue.Count();
    EXPECT_EQ(pushed, delivered.size() + refused.size() + lost.size() + queued);
    state.FreeQueuedDatagrams();
  }

  void Send(uint32_t bytes, uintptr_t id) {
    LockGuard guard(state.intakeLock);
    ASSERT_TRUE(state.intakeQueue.Push(testing::MakeDatagram({bytes}, id)));
    ++pushed;
  }
  void SendMany(int count, uint32_t bytes = 100) {
    for (int i = 0; i < count; ++i) Send(bytes, nextId++);
  }
  void Pass(TimeMs now) { RunPumpPass(state, random, now, hooks); }
  // Passes every 30 ms from `from` up to and including `to`.
  void PassesUntil(TimeMs from, TimeMs to) {
    for (TimeMs t = from; t <= to; t += 30) Pass(t);
  }
  void Use(EmulationSettings settings) { state.activeSettings.Store(settings); }

  std::vector<uintptr_t> DeliveredIds() const {
    std::vector<uintptr_t> ids;
    for (const Delivery& d : delivered) ids.push_back(d.id);
    return ids;
  }

  static void Deliver(void* context, CapturedDatagram* d, TimeMs now) {
    static_cast<PumpTest*>(context)->delivered.push_back({d->socket, now, d->releasedAtMs});
    FreeCapturedDatagram(d);
  }
  static void Drop(void* context, CapturedDatagram* d, DropReason reason) {
    auto* self = static_cast<PumpTest*>(context);
    (reason == DropReason::kLost ? self->lost : self->refused).push_back(d->socket);
    FreeCapturedDatagram(d);
  }
  static void Tick(void* context, TimeMs now) { static_cast<PumpTest*>(context)->ticks.push_back(now); }

  EmulationState state;
  RandomSource random;
  PumpHooks hooks{};
  size_t pushed = 0;
  uintptr_t nextId = 1;
  std::vector<Delivery> delivered;
  std::vector<uintptr_t> refused, lost;
  std::vector<TimeMs> ticks;
};

TEST_F(PumpTest, WithNothingSetDeliversInTheSamePassInPushOrder) {
  SendMany(3);
  Pass(1000);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 2, 3}));
  for (const Delivery& d : delivered) EXPECT_EQ(d.at, 1000u);
  EXPECT_TRUE(IsEmulationIdle(state));
}

TEST_F(PumpTest, LossOneDropsEverythingAndLossZeroDrawsNothing) {
  Use({0, 0, 1.0f, 0, 0, 0, 0});
  SendMany(5);
  Pass(1000);
  EXPECT_EQ(lost.size(), 5u);
  EXPECT_TRUE(delivered.empty());

  Use({0, 0, 0.0f, 0, 0, 0, 0});
  SendMany(5);
  RandomSource fresh;
  for (int i = 0; i < 5; ++i) fresh.NextUint32();  // the five loss draws above
  Pass(1030);
  EXPECT_EQ(delivered.size(), 5u);
  EXPECT_EQ(random.NextUint32(), fresh.NextUint32()) << "no draw was made with loss 0";
}

TEST_F(PumpTest, HoldLimitRefusesWhileTheBurstCollects) {
  Use({0, 0, 0, 0, 3, 0, 200});
  SendMany(5);
  Pass(1000);  // arms the deadline at 1200
  EXPECT_EQ(state.holdQueue.Count(), 3u);
  EXPECT_EQ(refused, std::vector<uintptr_t>({4, 5}));
  SendMany(1);
  Pass(1100);
  EXPECT_EQ(refused.size(), 3u) << "still full until the flush";
  Pass(1200);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 2, 3}));
  SendMany(1);
  Pass(1230);
  EXPECT_EQ(state.holdQueue.Count(), 1u) << "room again after the flush";
}

TEST_F(PumpTest, NegativeHoldLimitRefusesEveryDatagram) {
  Use({0, 0, 0, 0, -1, 0, 0});
  SendMany(3);
  Pass(1000);
  EXPECT_EQ(refused.size(), 3u);
}

TEST_F(PumpTest, ReorderOneInsertsEveryLaterDatagramAheadOfAHeldOne) {
  Use({0, 0, 0, 1.0f, 0, 0, 100});
  SendMany(6);
  Pass(1000);

  // The same decisions made independently: one reorder draw per datagram, and a position
  // draw for each that meets a non-empty hold queue.
  RandomSource reference;
  std::vector<uintptr_t> expected;
  for (uintptr_t id = 1; id <= 6; ++id) {
    reference.NextUnitFloat();
    if (expected.empty()) {
      expected.push_back(id);
    } else {
      const uint32_t position = reference.NextUint32() % expected.size();
      expected.insert(expected.begin() + position, id);
    }
  }
  ASSERT_EQ(expected.back(), 1u);
  Pass(1100);
  EXPECT_EQ(DeliveredIds(), expected);
  EXPECT_EQ(delivered.back().id, 1u) << "the first one leaves last";
}

TEST_F(PumpTest, OutboundCapSpacesDatagramsByTheirSize) {
  Use({0, 64, 0, 0, 0, 0, 0});
  SendMany(3, 1000);  // 125 ms each at 64 kbps
  PassesUntil(1000, 1400);
  ASSERT_EQ(delivered.size(), 3u);
  // Taken at 1000; the gate opens at 1125, first pass at or after: 1150. The gate goes on
  // from 1125, not from the pass, so the third is due at 1250: the pass at 1270.
  EXPECT_EQ(delivered[0].at, 1000u);
  EXPECT_EQ(delivered[1].at, 1150u);
  EXPECT_EQ(delivered[2].at, 1270u);
}

TEST_F(PumpTest, ABacklogLeavesAtTheCapsRateWhateverThePassInterval) {
  Use({0, 256, 0, 0, 0, 0, 0});
  SendMany(400, 200);  // 6.25 ms each: 2.5 s of traffic at 256 kbps
  PassesUntil(1000, 3490);
  // One datagram per 30 ms pass would be 84; the cap's pace is 400 in 2.5 s.
  EXPECT_GE(delivered.size(), 395u);
  EXPECT_LE(delivered.size(), 400u);
}

TEST_F(PumpTest, SmallDatagramsArePacedToo) {
  Use({0, 9, 0, 0, 0, 0, 0});
  SendMany(40, 1);  // 1 byte at 9 kbps: 0.89 ms each
  Pass(1000);
  EXPECT_EQ(delivered.size(), 1u);
  Pass(1030);
  EXPECT_EQ(delivered.size(), 34u) << "every turn that came within the 30 ms";
}

TEST_F(PumpTest, AQuietGateGivesNoCreditForTheTimeItWasIdle) {
  Use({0, 64, 0, 0, 0, 0, 0});
  SendMany(1, 1000);
  Pass(1000);  // gate 1125
  SendMany(2, 1000);
  Pass(5000);  // long after: charged from 5000, not from 1125
  EXPECT_EQ(delivered.size(), 2u);
  Pass(5124);
  EXPECT_EQ(delivered.size(), 2u);
  Pass(5125);
  EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(PumpTest, ALostDatagramStillClosesTheGate) {
  Use({0, 64, 1.0f, 0, 0, 0, 0});
  SendMany(2, 1000);
  Pass(1000);
  EXPECT_EQ(lost.size(), 1u);
  Pass(1124);
  EXPECT_EQ(lost.size(), 1u);
  Pass(1125);
  EXPECT_EQ(lost.size(), 2u);
}

TEST_F(PumpTest, SettingTheCapToZeroDoesNotReopenAChargedGate) {
  Use({0, 64, 0, 0, 0, 0, 0});
  SendMany(2, 1000);
  Pass(1000);
  Use({});
  Pass(1050);
  EXPECT_EQ(delivered.size(), 1u);
  Pass(1125);
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(PumpTest, BurstReleasesEverythingHeldBeforeTheDeadlineTogether) {
  Use({0, 0, 0, 0, 0, 0, 200});
  SendMany(1);
  Pass(1000);  // arms the deadline: 1200
  SendMany(2);
  Pass(1100);
  Pass(1199);
  EXPECT_TRUE(delivered.empty());
  Pass(1200);
  ASSERT_EQ(delivered.size(), 3u);
  for (const Delivery& d : delivered) EXPECT_EQ(d.releasedAt, 1200u);
  SendMany(1);
  Pass(1210);  // a new burst is armed from here
  Pass(1409);
  EXPECT_EQ(delivered.size(), 3u);
  Pass(1410);
  EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(PumpTest, LatencyHoldsADatagramUntilItsTimeHasCome) {
  Use({0, 0, 0, 0, 0, 100, 0});
  SendMany(1);
  Pass(1000);
  Pass(1099);
  EXPECT_TRUE(delivered.empty());
  Pass(1100);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].releasedAt, 1000u);
}

TEST_F(PumpTest, LaterLatencyDoesNotHoldBackAnEarlierDueDatagram) {
  Use({0, 0, 0, 0, 0, 500, 0});
  SendMany(1);
  Pass(1000);  // due at 1500
  Use({0, 0, 0, 0, 0, 50, 0});
  SendMany(1);
  Pass(1100);  // both now count 50 ms: the first is due at 1050, the second at 1150
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1}));
  Pass(1150);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 2}));
}

TEST_F(PumpTest, TicksAtTheFirstPassAndThenMoreThan250MsApart) {
  Pass(1000);
  Pass(1250);
  Pass(1251);
  Pass(1400);
  EXPECT_EQ(ticks, std::vector<TimeMs>({1000, 1251}));
}

// Gates, deadlines and latencies set just before the 32-bit millisecond count wraps must not
// hold for another 49.7 days after it.
TEST_F(PumpTest, TimesSetJustBeforeTheMillisecondWrapExpireOnTime) {
  const TimeMs wrap = TimeMs{1} << 32;
  Use({0, 64, 0, 0, 0, 0, 0});
  SendMany(2, 1000);
  Pass(wrap - 10);
  Pass(wrap + 114);
  EXPECT_EQ(delivered.size(), 1u);
  Pass(wrap + 115);
  EXPECT_EQ(delivered.size(), 2u) << "gate across the wrap";

  Use({0, 0, 0, 0, 0, 50, 100});
  SendMany(1);
  Pass(2 * wrap - 20);   // arms the burst just before the next wrap: due at 2 * wrap + 80
  Pass(2 * wrap + 79);
  EXPECT_EQ(state.holdQueue.Count(), 1u);
  Pass(2 * wrap + 80);   // flushed
  Pass(2 * wrap + 129);
  EXPECT_EQ(delivered.size(), 2u);
  Pass(2 * wrap + 130);  // latency passed
  EXPECT_EQ(delivered.size(), 3u) << "burst and latency across the wrap";
}

}  // namespace
}  // namespace tarvelo
