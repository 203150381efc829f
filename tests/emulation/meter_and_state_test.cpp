// TrafficMeter, the idle test, the bandwidth charge and the release of datagrams.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "emulation/bandwidth.h"
#include "emulation/emulation_state.h"
#include "emulation/pass_through_meter.h"
#include "emulation/traffic_meter.h"
#include <thread>
#include <vector>
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// Checks the engine's measuring and charging arithmetic against times passed in as plain numbers,
// then the idle test and the freeing of datagrams on a real EmulationState. Both meters sum the
// bytes of the last second, TrafficMeter from single samples and PassThroughMeter from 8 ms slots
// that several threads may fill at once. TrafficMeter drops expired samples while it is being
// read, so its queries move forward in time. The IdleTest fixture gives each of its tests a fresh
// state and empties the queues afterwards.
TEST(TrafficMeter, CountsASampleFor1000MsInclusive) {
  TrafficMeter meter;
  ASSERT_TRUE(meter.Init());
  EXPECT_EQ(meter.SumLastSecond(5000), 0.0f) << "empty meter";
  meter.Record(100, 5000);
  meter.Record(50, 5400);
  EXPECT_EQ(meter.SumLastSecond(6000), 150.0f);
  EXPECT_EQ(meter.SumLastSecond(6001), 50.0f) << "the 5000 sample has expired";
  EXPECT_EQ(meter.SumLastSecond(6400), 50.0f);
  EXPECT_EQ(meter.SumLastSecond(6401), 0.0f);
}

TEST(TrafficMeter, RecordRemovesOneExpiredSampleAndSumRemovesThemAll) {
  TrafficMeter meter;
  ASSERT_TRUE(meter.Init());
  for (uint32_t i = 0; i < 5; ++i) meter.Record(10, 1000 + i);
  meter.Record(7, 9000);  // after a quiet spell
  EXPECT_EQ(meter.SampleCount(), 5u) << "one expired sample removed, the new one added";
  // Four stale samples of 10 are still stored at this point. The sum has to drop them first, or it
  // would give 47.
  EXPECT_EQ(meter.SumLastSecond(9000), 7.0f);
  EXPECT_EQ(meter.SampleCount(), 1u);
}

TEST(TrafficMeter, ConvertsByteCountsToFloatRoundingToNearest) {
  TrafficMeter meter;
  ASSERT_TRUE(meter.Init());
  // The value lies exactly halfway between the floats 16777216 and 16777218, and the tie goes to
  // the even one.
  meter.Record(16777217u, 10);  // 2^24 + 1 is not a float; nearest is 2^24
  EXPECT_EQ(meter.SumLastSecond(10), 16777216.0f);
}

TEST(PassThroughMeter, SumsTheLastSecondAndForgetsOlderSlots) {
  PassThroughMeter meter;
  meter.Record(100, 5000);
  meter.Record(50, 5004);    // the same 8 ms slot
  meter.Record(200, 5990);
  EXPECT_EQ(meter.SumLastSecond(5990), 350u);
  // A slot expires as a whole: the 50 bytes from 5004 are only 999 ms old here, yet they go with
  // the slot that began at 5000.
  EXPECT_EQ(meter.SumLastSecond(6003), 200u) << "the first slot is more than a second old";
  // Rings later the same slot holds the newer bytes only.
  constexpr TimeMs kRingsLater = 5000 + 2 * PassThroughMeter::kSlots * PassThroughMeter::kSlotMs;
  // A whole number of rings after 5000 lands on the same slot index, so a result of 7 shows that
  // the old 150 bytes were replaced and not added to.
  meter.Record(7, kRingsLater);
  EXPECT_EQ(meter.SumLastSecond(kRingsLater), 7u);
  EXPECT_EQ(meter.SumLastSecond(60000), 0u);
  // A second before time 3 would lie below zero, and the start of the window must not wrap.
  EXPECT_EQ(PassThroughMeter().SumLastSecond(3), 0u) << "early in the clock's life";
}

TEST(PassThroughMeter, ThreadsCountingAtOnceLoseNothing) {
  PassThroughMeter meter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&meter, t] {
      // The times span 400 ms, so every record still lies within the second summed after the join.
      // The threads keep meeting in the same slots, where one lost addition would leave the total
      // short of 240000.
      for (uint32_t i = 0; i < 20000; ++i) meter.Record(3, 100000 + (i + t) % 400);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(meter.SumLastSecond(100400), 4u * 20000u * 3u);
}

TEST(BandwidthDelay, IsEightThousandMicrosecondsPerByteAndKilobit) {
  struct Case {
    uint32_t bytes;
    int32_t kbps;
    TimeUs us;
  };
  // The delay is bytes * 8000 / kbps with the fraction cut off: 1 * 8000 / 9 gives 888. A negative
  // rate gives no delay at all.
  const Case cases[] = {
      {1000, 64, 125000}, {100, 1, 800000}, {1, 9, 888}, {1, 3, 2666}, {0, 64, 0},
      {65535, 1, 524280000}, {1000, -64, 0}, {200, 256, 6250},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BandwidthDelayUs(c.bytes, c.kbps), c.us) << c.bytes << " bytes at " << c.kbps;
  }
  EXPECT_EQ(ChargeGate(5000000, 1000, 64), 5125000u);
  EXPECT_EQ(ChargeGate(5000000, 1000, -64), 5000000u) << "a negative cap holds nothing back";
}

// A receive charged while the previous charge lies close goes on from it (a steady receiver's
// own time between calls does not count against the cap); after a quiet spell, or past a gate
// far ahead, it starts from now.
TEST(BandwidthDelay, ChargesCarryFromAGateThatLiesClose) {
  const TimeUs now = 10000000;
  struct Case {
    const char* name;
    TimeUs gate;
    TimeUs start;
  };
  // The limit behind is inclusive: a gate exactly kGateCarryUs old is carried on from, one a
  // microsecond older is not. A gate of 0 must also start from now, or the first charge would
  // begin at time zero.
  const Case cases[] = {
      {"just behind", now - 400, now - 400},
      {"two passes behind", now - kGateCarryUs, now - kGateCarryUs},
      {"quiet spell", now - kGateCarryUs - 1, now},
      {"ahead", now + 5000, now + 5000},
      {"far ahead", now + kGateCarryUs + 1, now},
      {"never charged", 0, now},
  };
  for (const Case& c : cases) EXPECT_EQ(CarriedChargeStart(c.gate, now), c.start) << c.name;
}

class IdleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a state that failed to
  // initialise. TearDown still runs, so datagrams left by a failed test are freed.
  void SetUp() override { ASSERT_TRUE(state.Init()); }
  void TearDown() override { state.FreeQueuedDatagrams(); }
  EmulationState state;
};

TEST_F(IdleTest, IsIdleOnlyWithEveryFieldZeroAndEveryQueueEmpty) {
  EXPECT_TRUE(IsEmulationIdle(state));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    EmulationSettings settings;
    bool idle;
  };
  // Each busy row sets a single field, so a field left out of the idle test shows by name.
  // Negative zero compares equal to zero and stays idle. NaN compares unequal to everything and
  // counts as busy, which a test for greater than zero would miss.
  const Case cases[] = {
      {"inbound", {1, 0, 0, 0, 0, 0, 0}, false},
      {"outbound", {0, 1, 0, 0, 0, 0, 0}, false},
      {"loss", {0, 0, 0.01f, 0, 0, 0, 0}, false},
      {"reorder", {0, 0, 0, 0.01f, 0, 0, 0}, false},
      {"hold limit", {0, 0, 0, 0, -1, 0, 0}, false},
      {"latency", {0, 0, 0, 0, 0, 1, 0}, false},
      {"burst", {0, 0, 0, 0, 0, 0, 1}, false},
      {"negative zero chances", {0, 0, -0.0f, -0.0f, 0, 0, 0}, true},
      {"NaN loss", {0, 0, nan, 0, 0, 0, 0}, false},
      {"NaN reorder", {0, 0, 0, nan, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    state.activeSettings.Store(c.settings);
    EXPECT_EQ(IsEmulationIdle(state), c.idle) << c.name;
  }
}

TEST_F(IdleTest, AnyQueuedDatagramKeepsEmulationBusy) {
  // The settings stay all zero in this test, so the queued datagram alone decides the answer. Pop
  // hands the record to the caller, who has to free it.
  state.intakeQueue.Push(testing::MakeDatagram({10}));
  EXPECT_FALSE(IsEmulationIdle(state));
  FreeCapturedDatagram(state.intakeQueue.Pop());
  EXPECT_TRUE(IsEmulationIdle(state));
  for (DatagramQueue* queue : {&state.holdQueue, &state.releaseQueue}) {
    queue->Push(testing::MakeDatagram({10}));
    EXPECT_FALSE(IsEmulationIdle(state));
    FreeCapturedDatagram(queue->Pop());
    EXPECT_TRUE(IsEmulationIdle(state));
  }
}

TEST_F(IdleTest, FreeQueuedDatagramsEmptiesEveryQueueAndKeepsTheirStorage) {
  // Records with two parts, one part and none are queued, so the freeing meets each shape.
  for (int i = 0; i < 40; ++i) state.holdQueue.Push(testing::MakeDatagram({10, 20}));
  state.intakeQueue.Push(testing::MakeDatagram({}));
  state.releaseQueue.Push(testing::MakeDatagram({1}));
  // Read after the pushes, so it is the grown storage that must survive the emptying.
  const uint32_t capacity = state.holdQueue.Capacity();
  state.FreeQueuedDatagrams();  // the sanitizers see any leak or double free
  EXPECT_TRUE(IsEmulationIdle(state));
  EXPECT_EQ(state.holdQueue.Capacity(), capacity);
}

TEST(FreeCapturedDatagram, ReleasesAPartlyBuiltRecord) {
  auto* d = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  d->bufferCount = 3;
  d->buffers = static_cast<DatagramBuffer*>(std::calloc(3, sizeof(DatagramBuffer)));
  // Only the first of three parts is filled in; the zeroed descriptors leave the others null. Here
  // the parts and the descriptor array are allocations of their own, and one call has to release
  // them along with the record.
  d->buffers[0].buf = static_cast<char*>(std::malloc(4));
  FreeCapturedDatagram(d);
  FreeCapturedDatagram(nullptr);
}

}  // namespace
}  // namespace tarvelo
