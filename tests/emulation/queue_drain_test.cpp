// Taking a socket's queued datagrams (or all of them) out of the pump's three queues at once.

#include "emulation/queue_drain.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "emulation/pump.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// A datagram is told apart by its socket and its size (a sequence number per test).
using Tag = std::pair<uintptr_t, uint32_t>;

class QueueDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state.Init());
    ASSERT_TRUE(out.Init());
    hooks = {&QueueDrainTest::Deliver, nullptr, nullptr, this};
  }
  void TearDown() override {
    while (!out.IsEmpty()) FreeCapturedDatagram(out.Pop());
    state.FreeQueuedDatagrams();
  }

  void Capture(uintptr_t socket, uint32_t size, TimeMs atMs) {
    CapturedDatagram* d = testing::MakeDatagram({size}, socket);
    d->capturedAtUs = atMs * 1000;
    ASSERT_TRUE(state.PushIntake(d));
  }
  void Pass(TimeMs atMs) { RunPumpPass(state, random, atMs * 1000, hooks); }

  // Under a 100 ms burst and a 10 s latency: sizes 1-4 released, 5-8 held, 9-12 in the intake,
  // sockets alternating 7 and 9 (odd sizes on 7).
  void FillAllThreeQueues() {
    state.activeSettings.Store({0, 0, 0, 0, 0, 10000, 100});
    for (uint32_t i = 1; i <= 4; ++i) Capture(i % 2 ? 7 : 9, i, 0);
    Pass(0);
    Pass(100);  // the burst leaves for the release queue
    for (uint32_t i = 5; i <= 8; ++i) Capture(i % 2 ? 7 : 9, i, 150);
    Pass(150);
    for (uint32_t i = 9; i <= 12; ++i) Capture(i % 2 ? 7 : 9, i, 160);
    ASSERT_EQ(state.releaseQueue.Count(), 4u);
    ASSERT_EQ(state.holdQueue.Count(), 4u);
    ASSERT_EQ(state.intakeQueue.Count(), 4u);
  }

  std::vector<Tag> Taken() const {
    std::vector<Tag> tags;
    for (uint32_t i = 0; i < out.Count(); ++i) tags.emplace_back(out.At(i)->socket, out.At(i)->totalBytes);
    return tags;
  }

  static void Deliver(void* context, CapturedDatagram* d, TimeMs) {
    static_cast<QueueDrainTest*>(context)->delivered.emplace_back(d->socket, d->totalBytes);
    FreeCapturedDatagram(d);
  }

  EmulationState state;
  RandomSource random;
  PumpHooks hooks{};
  DatagramQueue out;
  std::vector<Tag> delivered;
};

TEST_F(QueueDrainTest, OneSocketsDatagramsLeaveInOrderAndTheOthersKeepTheirPlaces) {
  FillAllThreeQueues();
  EXPECT_EQ(TakeQueuedDatagrams(state, 7, out), 6u);
  EXPECT_EQ(Taken(), (std::vector<Tag>{{7, 1}, {7, 3}, {7, 5}, {7, 7}, {7, 9}, {7, 11}}));
  EXPECT_EQ(state.intakeQueue.Bytes(), 10u + 12u);
  // Still held: the burst under way is kept for the other socket.
  EXPECT_TRUE(state.BurstArmed());

  // The rest leaves as it would have: the burst, then the latency from each release.
  Pass(160);
  Pass(250);
  Pass(10250);
  EXPECT_EQ(delivered, (std::vector<Tag>{{9, 2}, {9, 4}, {9, 6}, {9, 8}, {9, 10}, {9, 12}}));
}

TEST_F(QueueDrainTest, EverySocketTakesAllThreeQueuesAndEndsTheBurst) {
  FillAllThreeQueues();
  EXPECT_EQ(TakeQueuedDatagrams(state, kAnySocket, out), 12u);
  std::vector<Tag> expected;
  for (uint32_t i = 1; i <= 12; ++i) expected.emplace_back(i % 2 ? 7 : 9, i);
  EXPECT_EQ(Taken(), expected);
  EXPECT_TRUE(state.intakeQueue.IsEmpty() && state.holdQueue.IsEmpty() && state.releaseQueue.IsEmpty());
  EXPECT_EQ(state.intakeQueue.Bytes(), 0u);
  EXPECT_FALSE(state.BurstArmed());
  // Nothing left behind for the pump, and what comes next starts afresh.
  Capture(9, 20, 170);
  Pass(170);
  Pass(270);
  Pass(10270);
  EXPECT_EQ(delivered, (std::vector<Tag>{{9, 20}}));
}

TEST_F(QueueDrainTest, ASocketWithNothingQueuedTakesNothing) {
  FillAllThreeQueues();
  EXPECT_EQ(TakeQueuedDatagrams(state, 5, out), 0u);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(state.releaseQueue.Count() + state.holdQueue.Count() + state.intakeQueue.Count(), 12u);
  EXPECT_EQ(state.intakeQueue.Bytes(), 9u + 10u + 11u + 12u);
}

}  // namespace
}  // namespace tarvelo
