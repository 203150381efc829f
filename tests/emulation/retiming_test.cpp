// A wait never outlives the setting that made it, and the queues after the intake stay within
// the process's bound: the pump driven pass by pass with an injected time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "emulation/controller_link.h"
#include "emulation/pump.h"
#include "emulation/queue_budget.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// Checks what happens to datagrams already waiting when the settings change, and how the queues
// share a bounded budget. PumpRun owns a state, feeds it numbered datagrams on one socket and runs
// passes exactly when the pump asks for them, recording each departure and drop. The retiming
// tests run it up to the change, store or clear the settings, then run on and compare departure
// times with the new setting. The last tests check the budget's own bounds and how the settings
// intake reads unusual chances.
struct Left {
  uint32_t sequence;
  TimeMs at;
};

// With 0 the distribution is still set but the width is nil, so cases without jitter can use this
// helper too.
SettingsExtension Jitter(uint32_t jitterMs) {
  SettingsExtension e{};
  e.jitterMs = jitterMs;
  e.jitterDistribution = static_cast<uint32_t>(JitterDistribution::kUniform);
  return e;
}

// The pump over a state of its own, driven with an injected time.
class PumpRun {
 public:
  PumpRun() : state_(new EmulationState), state(*state_) {
    state.Init();
    hooks = {&PumpRun::Deliver, &PumpRun::Drop, nullptr, this};
  }
  // The body runs before the members are destroyed, so the queues are emptied while the state
  // still exists.
  ~PumpRun() { state.FreeQueuedDatagrams(); }

  // One socket; the sequence rides in the flags.
  void Send(TimeMs at, uint32_t bytes = 1000) {
    CapturedDatagram* d = testing::MakeDatagram({bytes}, 7);
    // Numbers start at 0 for each run, so the n-th departure must carry number n if the order was
    // kept.
    d->flags = sent++;
    d->capturedAtUs = at * 1000;
    state.intakeQueue.Push(d);
  }
  // Passes exactly when the stages say they are next due, from `from` up to `to`.
  void PassesWhenDue(TimeMs from, TimeMs to) {
    for (TimeMs t = from; t <= to;) {
      const TimeUs due = RunPumpPass(state, random, t * 1000, hooks);
      if (due == kNeverUs) return;
      const TimeMs next = (due + 999) / 1000;
      // Rounded up so as not to pass before the due time, and moved on by at least 1 ms when the
      // pump asks for another pass at once.
      t = next > t ? next : t + 1;
    }
  }
  // Gives 0 when nothing has left, so a test that compares with it should check the number of
  // departures first.
  TimeMs LastLeft() const { return left.empty() ? 0 : left.back().at; }

  static void Deliver(void* context, CapturedDatagram* d, TimeMs now) {
    static_cast<PumpRun*>(context)->left.push_back({d->flags, now});
    FreeCapturedDatagram(d);
  }
  static void Drop(void* context, CapturedDatagram* d, DropReason reason) {
    static_cast<PumpRun*>(context)->dropped.push_back(reason);
    FreeCapturedDatagram(d);
  }

 private:
  // Has to be declared before the reference below: members are initialised in the order of
  // declaration, and `state` binds to the object this one points to.
  std::unique_ptr<EmulationState> state_;

 public:
  EmulationState& state;
  RandomSource random;
  PumpHooks hooks{};
  uint32_t sent = 0;
  std::vector<Left> left;
  std::vector<DropReason> dropped;
};

// kLowered and kCleared take the same path in the test, storing the `after` values; the raised
// latency goes under kLowered as well. kZeroSettings goes through ClearSettings and expects
// everything out at once.
enum class Change { kLowered, kCleared, kZeroSettings };

struct RetimeCase {
  const char* name;
  EmulationSettings before;
  uint32_t jitterBefore;
  Change change;
  EmulationSettings after;  // for kLowered and kCleared
  uint32_t jitterAfter;
  // An upper limit, not an exact time, because jitter draws vary. With zero settings the test also
  // demands exactly 1100.
  TimeMs latestMs;  // when the new setting has everything that waited out
};

// Five 1,000-byte datagrams on one socket, captured at 1000..1004 ms; the change at 1100 ms. A
// hold limit of 1000 stands beside the condition, so that clearing it is not zero settings.
constexpr int32_t kBystander = 1000;
// For "cap faster", the gate stands at 2000 when the change comes at 1100. The 900 ms left at 8
// kbps shrink to 90 ms at 80, so the second leaves at 1190 and the other three follow 100 ms
// apart, ending at 1490. Lowered latency counts from the last capture: 1004 + 500 = 1504.
const RetimeCase kRetimeCases[] = {
    // A cap of 8 kbps charges 1 s per datagram: the second waits for 2000.
    {"cap faster", {0, 8, 0, 0, kBystander, 0, 0}, 0, Change::kLowered, {0, 80, 0, 0, kBystander, 0, 0}, 0,
     1190 + 3 * 100},
    {"cap cleared", {0, 8, 0, 0, kBystander, 0, 0}, 0, Change::kCleared, {0, 0, 0, 0, kBystander, 0, 0}, 0, 1100},
    {"cap, zero settings", {0, 8, 0, 0, kBystander, 0, 0}, 0, Change::kZeroSettings, {}, 0, 1100},
    {"burst of an hour shortened", {0, 0, 0, 0, kBystander, 0, 3600000}, 0, Change::kLowered,
     {0, 0, 0, 0, kBystander, 0, 200}, 0, 1200},
    {"burst 0x80000000 shortened", {0, 0, 0, 0, kBystander, 0, 0x80000000u}, 0, Change::kLowered,
     {0, 0, 0, 0, kBystander, 0, 200}, 0, 1200},
    {"burst cleared", {0, 0, 0, 0, kBystander, 0, 3600000}, 0, Change::kCleared, {0, 0, 0, 0, kBystander, 0, 0}, 0,
     1100},
    {"burst, zero settings", {0, 0, 0, 0, kBystander, 0, 3600000}, 0, Change::kZeroSettings, {}, 0, 1100},
    {"latency lowered", {0, 0, 0, 0, kBystander, 60000, 0}, 0, Change::kLowered, {0, 0, 0, 0, kBystander, 500, 0}, 0,
     1504},
    {"latency cleared", {0, 0, 0, 0, kBystander, 60000, 0}, 0, Change::kCleared, {0, 0, 0, 0, kBystander, 0, 0}, 0,
     1100},
    {"latency, zero settings", {0, 0, 0, 0, kBystander, 60000, 0}, 0, Change::kZeroSettings, {}, 0, 1100},
    {"latency raised: what waited keeps its time", {0, 0, 0, 0, kBystander, 500, 0}, 0, Change::kLowered,
     {0, 0, 0, 0, kBystander, 120000, 0}, 0, 1504},
    // Uniform jitter of 10 s on 100 ms: lowered to 100 ms, the late part of each draw shrinks
    // a hundredfold (at most 100 ms).
    {"jitter lowered", {0, 0, 0, 0, kBystander, 100, 0}, 10000, Change::kLowered, {0, 0, 0, 0, kBystander, 100, 0},
     100, 1004 + 100 + 100},
    {"jitter cleared", {0, 0, 0, 0, kBystander, 100, 0}, 10000, Change::kCleared, {0, 0, 0, 0, kBystander, 100, 0}, 0,
     1104},
    {"jitter, zero settings", {0, 0, 0, 0, kBystander, 100, 0}, 10000, Change::kZeroSettings, {}, 0, 1100},
};

TEST(Retiming, WhatWaitedLeavesByTheNewSettingsTimeInOrderAndNothingIsLost) {
  for (const RetimeCase& c : kRetimeCases) {
    SCOPED_TRACE(c.name);
    PumpRun run;
    EmulationState& state = run.state;
    state.activeSettings.Store(c.before);
    state.activeExtension.Store(Jitter(c.jitterBefore));
    for (TimeMs t = 1000; t < 1005; ++t) run.Send(t);
    // Stops just short of the change. A slow cap has let the first datagram out by now, while the
    // bursts and latencies still hold all five.
    run.PassesWhenDue(1000, 1099);
    const size_t leftBefore = run.left.size();
    EXPECT_LT(leftBefore, 5u) << "the old setting held something";
    if (c.change == Change::kZeroSettings) {
      state.ClearSettings();
    } else {
      state.activeSettings.Store(c.after);
      state.activeExtension.Store(Jitter(c.jitterAfter));
    }
    // The far end is only a limit: the loop returns as soon as the pump reports that nothing is
    // due.
    run.PassesWhenDue(1100, 10000000);
    ASSERT_EQ(run.left.size(), 5u) << "nothing lost";
    EXPECT_TRUE(run.dropped.empty());
    for (uint32_t i = 0; i < run.left.size(); ++i) EXPECT_EQ(run.left[i].sequence, i) << "in order";
    EXPECT_LE(run.LastLeft(), c.latestMs);
    if (c.change == Change::kZeroSettings) {
      for (size_t i = leftBefore; i < run.left.size(); ++i) EXPECT_EQ(run.left[i].at, 1100u) << "all at once";
      EXPECT_TRUE(IsEmulationIdle(state));
    }
    // Every datagram that took room in the budget must have given it back on leaving, whichever
    // way its wait ended.
    EXPECT_EQ(state.queueBudget.Datagrams(), 0u);
    EXPECT_EQ(state.queueBudget.Bytes(), 0u);
  }
}

TEST(Retiming, ARaisedValueOnlyReachesWhatComesAfter) {
  {
    SCOPED_TRACE("latency 500 raised to 60 s after a release");
    PumpRun run;
    run.state.activeSettings.Store({0, 0, 0, 0, 0, 500, 0});
    run.Send(1000);
    // The pass at 1000 releases the datagram under 500 ms, which fixes its departure at 1500
    // before the raise comes.
    run.PassesWhenDue(1000, 1099);
    run.state.activeSettings.Store({0, 0, 0, 0, 0, 60000, 0});
    run.Send(1100);
    run.PassesWhenDue(1100, 10000000);
    ASSERT_EQ(run.left.size(), 2u);
    EXPECT_EQ(run.left[0].at, 1500u) << "released before the raise: its own time";
    EXPECT_EQ(run.left[1].at, 61100u) << "the new value in full for what came after";
  }
  {
    SCOPED_TRACE("burst 200 raised to an hour while one is held");
    PumpRun run;
    run.state.activeSettings.Store({0, 0, 0, 0, 0, 0, 200});
    run.Send(1000);
    run.PassesWhenDue(1000, 1099);
    run.state.activeSettings.Store({0, 0, 0, 0, 0, 0, 3600000});
    // The deadline armed at 1000 stays at 1200 in spite of the longer burst; the next datagram, at
    // 1300, is the first to get the full hour.
    run.PassesWhenDue(1100, 1200);
    ASSERT_EQ(run.left.size(), 1u);
    EXPECT_EQ(run.left[0].at, 1200u);
    run.Send(1300);
    run.PassesWhenDue(1300, 10000000);
    ASSERT_EQ(run.left.size(), 2u);
    EXPECT_EQ(run.left[1].at, 1300u + 3600000u);
  }
  {
    SCOPED_TRACE("cap 80 kbps slowed to 8 while one waits for the gate");
    PumpRun run;
    run.state.activeSettings.Store({0, 80, 0, 0, 0, 0, 0});
    run.Send(1000);
    run.Send(1000);
    run.Send(1000);
    run.PassesWhenDue(1000, 1099);  // the second waits for the gate at 1100
    // The gate at 1100 was charged at 80 kbps and stays. The second datagram passes it then and is
    // itself charged at 8 kbps, 1 s for 1000 bytes, so the third leaves at 2100.
    run.state.activeSettings.Store({0, 8, 0, 0, 0, 0, 0});
    run.PassesWhenDue(1100, 10000000);
    ASSERT_EQ(run.left.size(), 3u);
    EXPECT_EQ(run.left[1].at, 1100u);
    EXPECT_EQ(run.left[2].at, 2100u) << "charged at the new cap from there";
  }
}

TEST(Retiming, AGateChargedWithAnOldCapIsScaledNotRestarted) {
  PumpRun run;
  run.state.activeSettings.Store({0, 8, 0, 0, 0, 0, 0});
  run.Send(1000);
  run.Send(1000);
  run.PassesWhenDue(1000, 1499);  // gate at 2000: 500 ms left
  run.state.activeSettings.Store({0, 16, 0, 0, 0, 0, 0});
  // A single pass, the first to see the new cap, so the gate can be read before anything else
  // moves it.
  run.PassesWhenDue(1500, 1500);
  EXPECT_EQ(run.state.nextSendTimeUs.load(), 1750000u) << "the 500 ms left at 8 kbps are 250 ms at 16";
  run.PassesWhenDue(1501, 5000);
  ASSERT_EQ(run.left.size(), 2u);
  EXPECT_EQ(run.left[1].at, 1750u);
}

// The hold and release queues share the process's bound with the inbound queues: here the
// inbound side has taken all but room for two datagrams.
TEST(QueueBound, WhatDoesNotFitIsDroppedAndCountedAndTheRoomComesBack) {
  PumpRun run;
  EmulationState& state = run.state;
  // Leaves 2500 bytes free. Two datagrams of 1000 fit; the third would need 500 more than is left.
  // This take also counts as one datagram in the budget.
  ASSERT_TRUE(state.queueBudget.TryTake(kMaxQueuedBytes - 2500));
  state.activeSettings.Store({0, 0, 0, 0, 0, 60000, 0});
  for (TimeMs t = 1000; t < 1005; ++t) run.Send(t);
  run.PassesWhenDue(1000, 1100);
  EXPECT_EQ(state.holdQueue.Count() + state.releaseQueue.Count(), 2u);
  ASSERT_EQ(run.dropped.size(), 3u);
  for (DropReason reason : run.dropped) EXPECT_EQ(reason, DropReason::kQueueFull);
  EXPECT_EQ(state.queueDrops.Datagrams(QueueDropCount::kDroppedAtFullQueue), 3u);
  EXPECT_EQ(state.queueDrops.Bytes(QueueDropCount::kDroppedAtFullQueue), 3000u);
  // The two that were queued and the one taken by hand above; the three dropped hold no room.
  EXPECT_EQ(state.queueBudget.Datagrams(), 3u);

  state.ClearSettings();
  run.PassesWhenDue(1101, 1101);
  EXPECT_EQ(run.left.size(), 2u);
  EXPECT_EQ(state.queueBudget.Datagrams(), 1u) << "the room the two had is given back";
  EXPECT_EQ(state.queueBudget.Bytes(), kMaxQueuedBytes - 2500);
  // Hands back the inbound side's share, so the next datagram meets an empty budget.
  state.queueBudget.Give(kMaxQueuedBytes - 2500);
  state.activeSettings.Store({0, 0, 0, 0, 0, 10, 0});
  run.Send(1102);
  run.PassesWhenDue(1102, 2000);
  EXPECT_EQ(run.left.size(), 3u) << "room again";
}

TEST(QueueBound, QueuesEmptiedByACleanUpGiveTheirRoomBack) {
  PumpRun run;
  EmulationState& state = run.state;
  state.activeSettings.Store({0, 0, 0, 0, 0, 60000, 100});
  for (TimeMs t = 1000; t < 1004; ++t) run.Send(t * 50 - 49000);  // 1000, 1050, 1100, 1150
  // The first burst is armed at 1000 and flushed at 1100. The datagram captured at 1150 belongs to
  // the next one, so both queues hold something when the clean-up comes.
  run.PassesWhenDue(1000, 1160);  // one burst released, the next held
  EXPECT_FALSE(state.holdQueue.IsEmpty());
  EXPECT_FALSE(state.releaseQueue.IsEmpty());
  EXPECT_EQ(state.queueBudget.Datagrams(), 4u);
  // What the provider's clean-up does: every queued datagram completed and freed.
  for (DatagramQueue* queue : {&state.holdQueue, &state.releaseQueue}) {
    while (!queue->IsEmpty()) FreeCapturedDatagram(queue->Pop());
  }
  // Popping the hold queue directly leaves the deadline armed, so it is reset here to match a
  // queue that holds nothing.
  state.burstDeadlineUs.store(kNeverUs);
  // The room is checked after one more pass over the emptied queues, when none of it may still be
  // counted as taken.
  run.PassesWhenDue(1300, 1300);
  EXPECT_EQ(state.queueBudget.Datagrams(), 0u);
  EXPECT_EQ(state.queueBudget.Bytes(), 0u);
}

TEST(QueueBudget, TakesUpToEitherBoundAndGivesBack) {
  // At most 3 datagrams and 1000 bytes; reaching either bound refuses the next take.
  QueueBudget budget(3, 1000);
  EXPECT_TRUE(budget.TryTake(400));
  EXPECT_TRUE(budget.TryTake(600));
  EXPECT_FALSE(budget.TryTake(1)) << "bytes at the bound";
  EXPECT_EQ(budget.Datagrams(), 2u) << "a refused take leaves nothing taken";
  // Leaves 400 bytes in one datagram. The two empty takes that follow use no bytes but fill the
  // count to 3, so the third fails on the count alone.
  budget.Give(600);
  EXPECT_TRUE(budget.TryTake(0));
  EXPECT_TRUE(budget.TryTake(0));
  EXPECT_FALSE(budget.TryTake(0)) << "datagrams at the bound";
  EXPECT_FALSE(QueueBudget(3, 1000).TryTake(1001)) << "larger than the whole bound";
  // Gives back more than was taken. Both totals must stop at zero, since an unsigned count going
  // below it would wrap to a huge value and refuse every later take.
  budget.Give(10000, 10);
  EXPECT_EQ(budget.Datagrams(), 0u) << "never below zero";
  EXPECT_EQ(budget.Bytes(), 0u);
}

// The 28-byte record's chances as the intake reads them.
TEST(SettingsIntake, ChancesOutsideZeroToOneAreReadSafely) {
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and both infinities are read as 0, finite values are limited to 0 through 1, and the
  // smallest positive float stays as it is instead of being rounded away.
  const struct {
    float given;
    float taken;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {inf, 0.0f},
      {-inf, 0.0f},
      {2.0f, 1.0f},
      {1.0000001f, 1.0f},
      {-0.5f, 0.0f},
      {-0.0f, 0.0f},
      {0.25f, 0.25f},
      {1.0f, 1.0f},
      {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chance " << c.given);
    EmulationState state;
    // The same value goes into the loss and the reorder chance, so both fields are checked by one
    // pass through the intake.
    const EmulationSettings record{0, 0, c.given, c.given, 0, 0, 0};
    ASSERT_TRUE(ReceiveSettings(state, &record, sizeof record));
    const EmulationSettings taken = state.activeSettings.Load();
    EXPECT_EQ(taken.lossChance, c.taken);
    EXPECT_EQ(taken.reorderChance, c.taken);
    // Needed beside the comparisons above because -0.0f equals 0.0f, so EXPECT_EQ would not notice
    // a negative zero being kept.
    EXPECT_FALSE(std::signbit(taken.lossChance));
    // Every other field is 0, so the record counts as zero settings exactly when both chances were
    // read as 0.
    EXPECT_EQ(SettingsAreZero(taken), c.taken == 0.0f) << "a chance read as 0 sets nothing";
  }
}

}  // namespace
}  // namespace tarvelo
