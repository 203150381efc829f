// The pump's stages driven pass by pass with an injected time.

#include "emulation/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// Runs the pump's stages one pass at a time on invented times and checks when, in what order and
// by which route datagrams come out. The fixture pushes datagrams straight into the intake queue,
// calls RunPumpPass at a chosen millisecond and records what the hooks hand back: deliveries,
// drops and ticks. Queues, gate, burst deadline and random source carry over from pass to pass, so
// a test has to run its passes in rising time. A few tests build a state of their own for a table
// of cases, and the PumpWake tests check the sleep and wake arithmetic without running a pass.
struct Delivery {
  uintptr_t id;
  TimeMs at;
  TimeMs admittedAt;
  TimeMs releasedAt;
};

// For passes whose deliveries don't matter: the hook is handed the datagram to keep, so it still
// has to free it.
void FreeOnDeliver(void*, CapturedDatagram* d, TimeMs) { FreeCapturedDatagram(d); }

// A test stores settings, sends, passes, then reads the recorded vectors. The hooks are static
// functions, so the fixture travels through them as the context pointer.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state.Init());
    hooks = {&PumpTest::Deliver, &PumpTest::Drop, &PumpTest::Tick, this};
  }

  // Every datagram pushed ends in exactly one known way, or is still queued.
  void TearDown() override {
    // Adds up what still waits between passes. Tests that work on a state of their own leave
    // `pushed` and these queues at zero, and the balance then holds as 0 == 0.
    const size_t queued = state.intakeQueue.Count() + state.holdQueue.Count() + state.releaseQueue.Count();
    // Copies made by the pump were never pushed, so they join the left side: 2 pushed + 2 copies =
    // 4 delivered.
    const uint64_t copies = state.counters.Datagrams(DatagramCount::kDuplicated);
    EXPECT_EQ(pushed + copies, delivered.size() + refused.size() + lost.size() + queued);
    // Comes after the counting, because it empties the queues that were just added up.
    state.FreeQueuedDatagrams();
  }

  // Captured at `sendAtMs`: the time of the latest pass unless a test says otherwise.
  void Send(uint32_t bytes, uintptr_t id) {
    // The id is stored as the socket, which is how the hooks tell datagrams apart later. Datagrams
    // with different ids therefore belong to different sockets.
    CapturedDatagram* d = testing::MakeDatagram({bytes}, id);
    d->capturedAtUs = sendAtMs * 1000;
    state.intakeQueue.Push(d);
    ++pushed;
  }
  void SendMany(int count, uint32_t bytes = 100) {
    // Ids run on from one call to the next within a test: the first SendMany(3) makes 1, 2, 3 and
    // a following SendMany(1) makes 4.
    for (int i = 0; i < count; ++i) Send(bytes, nextId++);
  }
  void SendManyAt(TimeMs at, int count, uint32_t bytes = 100) {
    // The time stays in force for further sends until the next Pass overwrites it.
    sendAtMs = at;
    SendMany(count, bytes);
  }
  // A pass at `now` (ms); returns when the stages are next due, in ms (rounded up).
  TimeMs Pass(TimeMs now) {
    // Whatever is sent after this pass counts as captured at `now`, even if the next pass is much
    // later. Pass(1000), SendMany(1), Pass(1100) gives a capture at 1000.
    sendAtMs = now;
    due = RunPumpPass(state, random, now * 1000, hooks);
    // Rounds up so that a pass at the returned time is not too early: a gate at 1012500 us gives
    // 1013, while 1012 would find it still closed. "Never" is tested first and becomes the
    // all-ones value.
    return due == kNeverUs ? ~TimeMs{0} : (due + 999) / 1000;
  }
  // Passes every 30 ms from `from` up to and including `to`: a pump that polls.
  void PassesUntil(TimeMs from, TimeMs to) {
    for (TimeMs t = from; t <= to; t += 30) Pass(t);
  }
  // Passes exactly when the stages say they are next due, from `from` up to `to`: a pump that
  // sleeps until the next thing is due.
  void PassesWhenDue(TimeMs from, TimeMs to) {
    for (TimeMs t = from; t <= to;) {
      const TimeMs next = Pass(t);
      // Nothing is scheduled, so later passes would find nothing to do.
      if (next == ~TimeMs{0}) return;
      // A pass may ask to be run again at once by returning a time no later than `t`. Moving on by
      // at least 1 ms keeps the loop from standing still.
      t = next > t ? next : t + 1;
    }
  }
  // The tests fill the record by position. As they use it, the second value is the outbound cap in
  // kbps, the third the loss chance, the fourth the reorder chance, the fifth the hold limit, the
  // sixth the latency in ms and the seventh the burst in ms.
  void Use(EmulationSettings settings) { state.activeSettings.Store(settings); }
  void UseExtension(SettingsExtension extension) { state.activeExtension.Store(extension); }

  std::vector<uintptr_t> DeliveredIds() const {
    std::vector<uintptr_t> ids;
    for (const Delivery& d : delivered) ids.push_back(d.id);
    return ids;
  }

  static void Deliver(void* context, CapturedDatagram* d, TimeMs now) {
    auto* self = static_cast<PumpTest*>(context);
    // Admission and release are cut down to whole milliseconds here, whereas Pass rounds the next
    // due time up.
    self->delivered.push_back({d->socket, now, d->admittedAtUs / 1000, d->releasedAtUs / 1000});
    // The payload is copied out while the datagram still exists, since it is freed below.
    self->deliveredData.emplace_back(d->buffers[0].buf, d->buffers[0].len);
    self->deliveredCopies += d->isDuplicate;
    FreeCapturedDatagram(d);
  }
  // IsLoss divides the drops: loss stages go to `lost` together with their reason, and other
  // reasons, such as a full hold queue, go to `refused`. TearDown counts both.
  static void Drop(void* context, CapturedDatagram* d, DropReason reason) {
    auto* self = static_cast<PumpTest*>(context);
    (IsLoss(reason) ? self->lost : self->refused).push_back(d->socket);
    if (IsLoss(reason)) self->lossReasons.push_back(reason);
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
  std::vector<DropReason> lossReasons;  // which loss stage took each lost one
  std::vector<TimeMs> ticks;
  // Matches the first pass of most tests, so datagrams sent before it are captured at the moment
  // it runs.
  TimeMs sendAtMs = 1000;
  TimeUs due = kNeverUs;
  std::vector<std::string> deliveredData;
  size_t deliveredCopies = 0;
};

// With no cap, burst or latency there is nothing to wait for, so one pass carries a datagram
// through intake, hold and release.
TEST_F(PumpTest, WithNothingSetDeliversInTheSamePassInPushOrder) {
  SendMany(3);
  Pass(1000);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 2, 3}));
  for (const Delivery& d : delivered) EXPECT_EQ(d.at, 1000u);
  EXPECT_TRUE(IsEmulationIdle(state));
}

TEST_F(PumpTest, LossOneDropsEverythingAndLossZeroDrawsNothing) {
  // A chance of 1 still costs one draw per datagram; the second half of the test relies on that
  // count.
  Use({0, 0, 1.0f, 0, 0, 0, 0});
  SendMany(5);
  Pass(1000);
  EXPECT_EQ(lost.size(), 5u);
  EXPECT_EQ(lossReasons, std::vector<DropReason>(5, DropReason::kLost));
  EXPECT_TRUE(delivered.empty());

  Use({0, 0, 0.0f, 0, 0, 0, 0});
  SendMany(5);
  // A second generator starts with the same sequence as the fixture's. After five draws it stands
  // where the fixture's should be, and an extra draw at loss 0 would make the next two numbers
  // differ.
  RandomSource fresh;
  for (int i = 0; i < 5; ++i) fresh.NextUint32();  // the five loss draws above
  Pass(1030);
  EXPECT_EQ(delivered.size(), 5u);
  EXPECT_EQ(random.NextUint32(), fresh.NextUint32()) << "no draw was made with loss 0";
}

TEST_F(PumpTest, HoldLimitRefusesWhileTheBurstCollects) {
  // The 200 ms burst keeps datagrams in the hold queue, which is what the limit of 3 counts.
  Use({0, 0, 0, 0, 3, 0, 200});
  SendMany(5);
  Pass(1000);  // arms the deadline at 1200
  EXPECT_EQ(state.holdQueue.Count(), 3u);
  EXPECT_EQ(refused, std::vector<uintptr_t>({4, 5}));
  // Id 6 comes while 1 to 3 are still held, so it becomes the third refusal.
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
  // A negative limit refuses even into an empty hold queue, unlike 0, with which the other tests
  // hold datagrams freely.
  Use({0, 0, 0, 0, -1, 0, 0});
  SendMany(3);
  Pass(1000);
  EXPECT_EQ(refused.size(), 3u);
}

TEST_F(PumpTest, ReorderOneInsertsEveryLaterDatagramAheadOfAHeldOne) {
  // The 100 ms burst keeps all six in the hold queue, so each later datagram finds something to be
  // put in front of.
  Use({0, 0, 0, 1.0f, 0, 0, 100});
  SendMany(6);
  Pass(1000);

  // The same decisions made independently: one reorder draw per datagram, and a position
  // draw for each that meets a non-empty hold queue.
  RandomSource reference;
  std::vector<uintptr_t> expected;
  for (uintptr_t id = 1; id <= 6; ++id) {
    // Drawn for the first datagram too, although it has nothing to overtake. Leaving it out would
    // shift every later number in the sequence.
    reference.NextUnitFloat();
    if (expected.empty()) {
      expected.push_back(id);
    } else {
      // The remainder runs from 0 to size - 1, so an insertion lands in front of the last element
      // at the latest. Id 2 gets 1 as divisor and position 0, giving {2, 1}; id 1 stays at the
      // back from then on.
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
  // 1000 bytes are 8000 bits, and 64 kbps passes 64 bits per ms. The first finds the gate open and
  // the others follow at 125 ms steps.
  SendMany(3, 1000);  // 125 ms each at 64 kbps
  PassesWhenDue(1000, 1400);
  ASSERT_EQ(delivered.size(), 3u);
  // The pass after each one says when the gate opens for the next, and the pump wakes then.
  EXPECT_EQ(delivered[0].at, 1000u);
  EXPECT_EQ(delivered[1].at, 1125u);
  EXPECT_EQ(delivered[2].at, 1250u);
}

TEST_F(PumpTest, LatePassesAdmitAtTheGatesTimeNotTheirOwn) {
  Use({0, 64, 0, 0, 0, 100, 0});
  SendMany(3, 1000);
  // The passes fall at 1000, 1030 and so on up to 1480, since 1510 would be past the end.
  PassesUntil(1000, 1500);
  ASSERT_EQ(delivered.size(), 3u);
  // Passes every 30 ms notice the gate at 1150 and 1270, but each datagram counts as admitted
  // when the gate opened, and its latency runs from there.
  const TimeMs admitted[] = {1000, 1125, 1250};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered[i].admittedAt, admitted[i]) << i;
    EXPECT_EQ(delivered[i].releasedAt, admitted[i]) << i;
  }
  // Admitted at 1125 plus 100 ms of latency makes 1225; the passes around it are at 1210 and 1240.
  EXPECT_EQ(delivered[1].at, 1240u) << "the first pass at or after 1225";
}

TEST_F(PumpTest, ABacklogLeavesAtTheCapsRateWhateverThePassInterval) {
  Use({0, 256, 0, 0, 0, 0, 0});
  SendMany(400, 200);  // 6.25 ms each: 2.5 s of traffic at 256 kbps
  // By 3490 there have been 2490 ms, or 398 whole steps of 6.25 ms, after the first datagram: 399
  // should be out. The lower bound of 395 leaves a little slack.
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
  // 30 ms hold 33 whole turns of about 0.89 ms, which with the first datagram makes 34. Charges
  // are thus kept finer than a millisecond.
  Pass(1030);
  EXPECT_EQ(delivered.size(), 34u) << "every turn that came within the 30 ms";
}

TEST_F(PumpTest, AQuietGateGivesNoCreditForTheTimeItWasIdle) {
  Use({0, 64, 0, 0, 0, 0, 0});
  SendMany(1, 1000);
  Pass(1000);  // gate 1125
  // The first of these two leaves at 5000 and moves the gate to 5125. Counting from the stale 1125
  // would leave the gate in the past and let both go together.
  SendManyAt(5000, 2, 1000);
  Pass(5000);  // long after: charged from 5000, not from 1125
  EXPECT_EQ(delivered.size(), 2u);
  Pass(5124);
  EXPECT_EQ(delivered.size(), 2u);
  Pass(5125);
  EXPECT_EQ(delivered.size(), 3u);
}

TEST_F(PumpTest, ALostDatagramStillClosesTheGate) {
  // The charge falls on admission, before the loss takes effect, so the second datagram is not
  // even looked at until 1125.
  Use({0, 64, 1.0f, 0, 0, 0, 0});
  SendMany(2, 1000);
  Pass(1000);
  EXPECT_EQ(lost.size(), 1u);
  Pass(1124);
  EXPECT_EQ(lost.size(), 1u);
  Pass(1125);
  EXPECT_EQ(lost.size(), 2u);
}

TEST_F(PumpTest, SettingTheCapToZeroReopensAChargedGate) {
  Use({0, 64, 0, 0, 0, 0, 0});
  SendMany(2, 1000);
  Pass(1000);
  // Under the old cap the second datagram would have waited until 1125; the pass at 1050 finds no
  // cap and lets it through.
  Use({});
  Pass(1050);
  EXPECT_EQ(delivered.size(), 2u) << "the old cap's charge does not outlive the cap";
}

TEST_F(PumpTest, BurstReleasesEverythingHeldBeforeTheDeadlineTogether) {
  Use({0, 0, 0, 0, 0, 0, 200});
  SendMany(1);
  EXPECT_EQ(Pass(1000), 1200u) << "the deadline is what comes next";
  // These join the burst already armed and do not push its deadline back: it stays at 1200, set by
  // the first datagram.
  SendMany(2);
  Pass(1100);
  Pass(1199);
  EXPECT_TRUE(delivered.empty());
  Pass(1200);
  ASSERT_EQ(delivered.size(), 3u);
  for (const Delivery& d : delivered) EXPECT_EQ(d.releasedAt, 1200u);
  SendManyAt(1210, 1);
  Pass(1210);  // a new burst is armed from here
  // One millisecond short of 1210 + 200, so the fourth datagram must still be held.
  Pass(1409);
  EXPECT_EQ(delivered.size(), 3u);
  Pass(1410);
  EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(PumpTest, ALateFlushReleasesAtTheDeadlineAndLaterDatagramsStartTheNextBurst) {
  Use({0, 0, 0, 0, 0, 50, 200});
  SendManyAt(1000, 2);
  Pass(1000);           // deadline 1200
  // Captured at 1205, it arms a deadline of 1405 from its own capture and not from the pass at
  // 1230.
  SendManyAt(1205, 1);  // after the deadline, before the pass that notices it
  Pass(1230);
  EXPECT_TRUE(delivered.empty());
  ASSERT_EQ(state.releaseQueue.Count(), 2u);
  EXPECT_EQ(state.releaseQueue.At(0)->releasedAtUs, 1200000u) << "released at the deadline, not at 1230";
  EXPECT_EQ(state.holdQueue.Count(), 1u) << "the late one waits for a burst of its own";
  EXPECT_EQ(state.burstDeadlineUs.load(), 1405000u);
  // Two times are pending, the release at 1200 + 50 and the burst at 1405; the pass has to report
  // the nearer one.
  EXPECT_EQ(Pass(1249), 1250u);
  Pass(1250);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 2}));
}

TEST_F(PumpTest, WithoutABurstEachDatagramIsReleasedAtItsOwnAdmission) {
  // Latency is the only condition, so both datagrams sit in the release queue where their release
  // times can be read: 1000 + 20 and 1007 + 20 become the due times.
  Use({0, 0, 0, 0, 0, 20, 0});
  SendManyAt(1000, 1);
  SendManyAt(1007, 1);
  Pass(1010);
  ASSERT_EQ(state.releaseQueue.Count(), 2u);
  EXPECT_EQ(state.releaseQueue.At(0)->releasedAtUs, 1000000u);
  EXPECT_EQ(state.releaseQueue.At(1)->releasedAtUs, 1007000u);
  EXPECT_EQ(Pass(1011), 1020u);
  Pass(1020);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1}));
  EXPECT_EQ(Pass(1021), 1027u);
}

// Each case gets a state of its own so that no gate, deadline or queue leaks into the next. In the
// burst case the answer is the flush at 1070, the next thing to happen, and not the departure 30
// ms later.
TEST_F(PumpTest, APassSaysWhenItsStagesAreNextDue) {
  struct Case {
    const char* name;
    EmulationSettings settings;
    int sends;
    TimeMs expected;  // after a pass at 1000 with the sends captured at 1000
  };
  const TimeMs never = ~TimeMs{0};
  const Case cases[] = {
      {"nothing queued", {0, 0, 0, 0, 0, 0, 0}, 0, never},
      {"all delivered at once", {0, 0, 0, 0, 0, 0, 0}, 3, never},
      {"latency", {0, 0, 0, 0, 0, 100, 0}, 2, 1100},
      {"burst", {0, 0, 0, 0, 0, 30, 70}, 2, 1070},
      {"gate for the second datagram", {0, 64, 0, 0, 0, 0, 0}, 2, 1013},  // 100 bytes: 12.5 ms
      {"everything lost", {0, 0, 1.0f, 0, 0, 100, 0}, 2, never},
  };
  for (const Case& c : cases) {
    EmulationState fresh;
    ASSERT_TRUE(fresh.Init());
    fresh.activeSettings.Store(c.settings);
    for (int i = 0; i < c.sends; ++i) {
      CapturedDatagram* d = testing::MakeDatagram({100}, 1);
      d->capturedAtUs = 1000000;
      fresh.intakeQueue.Push(d);
    }
    const TimeUs next = RunPumpPass(fresh, random, 1000000, {&FreeOnDeliver, nullptr, nullptr, nullptr});
    EXPECT_EQ(next == kNeverUs ? never : (next + 999) / 1000, c.expected) << c.name;
    fresh.FreeQueuedDatagrams();
  }
}

TEST_F(PumpTest, LatencyHoldsADatagramUntilItsTimeHasCome) {
  Use({0, 0, 0, 0, 0, 100, 0});
  SendMany(1);
  Pass(1000);
  // One millisecond early must deliver nothing; the next pass, at exactly 1000 + 100, must.
  Pass(1099);
  EXPECT_TRUE(delivered.empty());
  Pass(1100);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].releasedAt, 1000u);
}

TEST_F(PumpTest, LatencyRunsFromCaptureWhenTheIntakeIsTakenLate) {
  Use({0, 0, 0, 0, 0, 100, 0});
  SendManyAt(1000, 1);
  // The pass runs 20 ms after the capture. Counting from the pass would give 1120.
  EXPECT_EQ(Pass(1020), 1100u) << "due 100 ms after capture, not after the pass";
  Pass(1099);
  EXPECT_TRUE(delivered.empty());
  Pass(1100);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].admittedAt, 1000u);
}

TEST_F(PumpTest, LaterLatencyDoesNotHoldBackAnEarlierDueDatagram) {
  Use({0, 0, 0, 0, 0, 500, 0});
  SendMany(1);
  Pass(1000);  // due at 1500
  // A lowered latency also applies to what is already waiting, so the first datagram cannot block
  // the queue until 1500.
  Use({0, 0, 0, 0, 0, 50, 0});
  SendManyAt(1100, 1);
  Pass(1100);  // both now count 50 ms: the first is due at 1050, the second at 1150
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1}));
  Pass(1150);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 2}));
}

// The gap has to exceed 250 ms: 1250 is exactly 250 after the first tick and stays silent, 1251
// ticks, and 1400 is only 149 later.
TEST_F(PumpTest, TicksAtTheFirstPassAndThenMoreThan250MsApart) {
  Pass(1000);
  Pass(1250);
  Pass(1251);
  Pass(1400);
  EXPECT_EQ(ticks, std::vector<TimeMs>({1000, 1251}));
}

// A cleared latency makes a whole queue due at once: it leaves in slices, in its order, and the
// passes between them still tick, so a slow send never keeps the reports waiting.
TEST_F(PumpTest, AQueueDueAtOnceLeavesInSlicesWithTicksBetween) {
  // Three full slices and a remainder of 7, so four passes are needed to empty the queue.
  const int count = static_cast<int>(kHandOffsPerPass) * 3 + 7;
  // A minute of latency parks the whole batch in the release queue until the settings are cleared.
  Use({0, 0, 0, 0, 0, 60000, 0});
  SendManyAt(1000, count);
  EXPECT_EQ(Pass(1000), 1000u) << "the intake is taken in slices too";
  while (state.intakeQueue.Count() != 0) Pass(1000);
  EXPECT_EQ(state.releaseQueue.Count(), static_cast<uint32_t>(count));
  // Forgets the tick from filling the queue. The passes that follow are at 2000, 2300, 2600 and
  // 2900, each more than 250 ms after the last, so each one ticks.
  ticks.clear();
  Use({});
  TimeMs now = 2000;
  EXPECT_EQ(Pass(now), now) << "more is due: the next pass is at once";
  EXPECT_EQ(delivered.size(), kHandOffsPerPass);
  while (!state.releaseQueue.IsEmpty()) Pass(now += 300);
  ASSERT_EQ(delivered.size(), static_cast<size_t>(count));
  std::vector<uintptr_t> inOrder(count);
  for (int i = 0; i < count; ++i) inOrder[i] = static_cast<uintptr_t>(i + 1);
  EXPECT_EQ(DeliveredIds(), inOrder);
  EXPECT_EQ(ticks.size(), 4u) << "one tick for each slice's pass";
}

// Gates, deadlines and latencies set just before the 32-bit millisecond count wraps must not
// hold for another 49.7 days after it.
TEST_F(PumpTest, TimesSetJustBeforeTheMillisecondWrapExpireOnTime) {
  // TimeMs is wider than 32 bits, so times can run past this point; a stage that kept only the low
  // 32 bits would see them jump back to zero.
  const TimeMs wrap = TimeMs{1} << 32;
  Use({0, 64, 0, 0, 0, 0, 0});
  // 1000 bytes at 64 kbps charge 125 ms, which puts the gate at wrap + 115, on the far side of the
  // wrap.
  SendManyAt(wrap - 10, 2, 1000);
  Pass(wrap - 10);
  Pass(wrap + 114);
  EXPECT_EQ(delivered.size(), 1u);
  Pass(wrap + 115);
  EXPECT_EQ(delivered.size(), 2u) << "gate across the wrap";

  Use({0, 0, 0, 0, 0, 50, 100});
  SendManyAt(2 * wrap - 20, 1);
  Pass(2 * wrap - 20);  // arms the burst just before the next wrap: due at 2 * wrap + 80
  Pass(2 * wrap + 79);
  EXPECT_EQ(state.holdQueue.Count(), 1u);
  Pass(2 * wrap + 80);  // flushed
  // The flush at 2 * wrap + 80 starts 50 ms of latency, so at + 129 the datagram must still wait.
  Pass(2 * wrap + 129);
  EXPECT_EQ(delivered.size(), 2u);
  Pass(2 * wrap + 130);  // latency passed
  EXPECT_EQ(delivered.size(), 3u) << "burst and latency across the wrap";
}

// An active pump sleeps at most 30 ms and an idle one 500 ms. A report is due 251 ms after the
// last: 9760 + 251 gives 10011 ms, ahead of the 30 ms limit. An overdue time gives `now`, not a
// moment in the past, and an idle pump ignores reports, even one that would be due sooner.
TEST(PumpWake, SleepsUntilTheNextDueTimeWithinTheLongestSleep) {
  struct Case {
    const char* name;
    TimeUs due;
    bool active;
    TimeMs lastReportMs;
    TimeUs expected;  // for a pass at 10 s
  };
  const TimeUs now = 10000000;
  const Case cases[] = {
      {"due soon", now + 1500, true, 9990, now + 1500},
      {"due later than a pass", now + 100000, true, 9990, now + 30000},
      {"report tick first", now + 100000, true, 9760, 10011000},
      {"overdue", now - 5, true, 9990, now},
      {"idle", kNeverUs, false, 9000, now + 500000},
      {"idle ignores the tick", kNeverUs, false, 9990, now + 500000},
  };
  for (const Case& c : cases) EXPECT_EQ(PumpWakeUs(c.due, now, c.active, c.lastReportMs), c.expected) << c.name;
}

// The estimate adds the waits in the order of the stages: gate, then burst, then latency. A gate 7
// ms ahead and 10 ms of latency make 17 ms. An armed deadline 30 ms ahead is joined, giving 40 ms,
// but one already past is not, so a full new burst of 100 ms counts.
TEST(PumpWake, EarliestDepartureFollowsGateBurstAndLatency) {
  struct Case {
    const char* name;
    EmulationSettings settings;
    TimeUs gate, deadline;
    TimeUs expected;  // for a datagram captured at 5 s
  };
  const TimeUs at = 5000000;
  const Case cases[] = {
      {"nothing set", {}, 0, kNeverUs, at},
      {"latency", {0, 0, 0, 0, 0, 40, 0}, 0, kNeverUs, at + 40000},
      {"gate ahead", {0, 64, 0, 0, 0, 10, 0}, at + 7000, kNeverUs, at + 17000},
      {"starts a burst", {0, 0, 0, 0, 0, 10, 100}, 0, kNeverUs, at + 110000},
      {"joins an armed burst", {0, 0, 0, 0, 0, 10, 100}, 0, at + 30000, at + 40000},
      {"armed burst already past", {0, 0, 0, 0, 0, 10, 100}, 0, at - 1, at + 110000},
  };
  for (const Case& c : cases) {
    EmulationState s;
    s.nextSendTimeUs = c.gate;
    s.burstDeadlineUs = c.deadline;
    EXPECT_EQ(EarliestDepartureUs(s, c.settings, at), c.expected) << c.name;
  }
}

TEST(PumpWake, OneCaptureWakesASleepingPumpAndNoneWakesAnAwakeOne) {
  EmulationState s;
  EXPECT_FALSE(ClaimPumpWake(s, 100)) << "awake (or not running)";
  EXPECT_EQ(PublishPumpSleep(s, 5000), 5000u);
  EXPECT_FALSE(ClaimPumpWake(s, 5000)) << "due no earlier than the wake";
  // A successful claim moves the published wake time forward to 3000. That is why 3500 fails next
  // and 1000 succeeds.
  EXPECT_TRUE(ClaimPumpWake(s, 3000));
  EXPECT_FALSE(ClaimPumpWake(s, 3500)) << "one signal serves every capture due after it";
  EXPECT_TRUE(ClaimPumpWake(s, 1000)) << "an even earlier one signals again";
  // Awake again, the pump needs no signal, so even a very early departure claims nothing.
  PublishPumpAwake(s);
  EXPECT_FALSE(ClaimPumpWake(s, 10));
}

TEST(PumpWake, APumpGoingToSleepSeesACaptureThatFoundItAwake) {
  EmulationState s;
  {
    NoteIntakeDeparture(s, 2000);
    // The later note must not replace the earlier one: the pump has to wake for 2000.
    NoteIntakeDeparture(s, 2500);
  }
  // The capture found the pump awake and signalled nothing; the pump shortens its own sleep.
  EXPECT_EQ(PublishPumpSleep(s, 30000), 2000u);
  EXPECT_EQ(s.pumpSleepUntilUs.load(), 2000u);
}

// ---- The newer conditions, in the pump --------------------------------------------------

SettingsExtension Extension(void (*change)(SettingsExtension&)) {
  // Zeroed first, so that just the condition set by `change` is active.
  SettingsExtension e{};
  change(e);
  return e;
}

TEST_F(PumpTest, ADuplicateIsADatagramOfItsOwnForTheGateAndTheAccounts) {
  Use({0, 64, 0, 0, 0, 0, 0});
  UseExtension(Extension([](SettingsExtension& e) { e.duplicateChance = 1.0f; }));
  // Originals are admitted at 1000 and 1250, their copies at 1125 and 1375.
  SendMany(2, 1000);  // 125 ms each at 64 kbps, copies included
  PassesWhenDue(1000, 2000);
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1, 1, 2, 2})) << "each copy right behind its original";
  EXPECT_EQ(delivered[1].admittedAt, 1125u) << "the copy waits for the gate like any datagram";
  EXPECT_EQ(delivered[3].at, 1375u);
  EXPECT_EQ(deliveredCopies, 2u);
  EXPECT_EQ(state.counters.Datagrams(DatagramCount::kDuplicated), 2u) << "copies are never copied again";
}

TEST_F(PumpTest, CorruptionFlipsExactlyOneBitOfTheDatagramsOwnCopy) {
  UseExtension(Extension([](SettingsExtension& e) { e.corruptChance = 1.0f; }));
  SendMany(20, 64);
  Pass(1000);
  ASSERT_EQ(deliveredData.size(), 20u);
  for (const std::string& data : deliveredData) {
    int bits = 0;
    // Expects a payload made of 'a' bytes, so the XOR leaves just the flipped bits. The cast keeps
    // the low eight: where char is signed, a flipped top bit would otherwise bring 24 sign bits
    // into the count.
    for (char c : data) bits += __builtin_popcount(static_cast<unsigned char>(c ^ 'a'));
    EXPECT_EQ(bits, 1);
  }
  EXPECT_EQ(state.counters.Datagrams(DatagramCount::kCorrupted), 20u);
}

TEST_F(PumpTest, TwoStateLossLosesEveryDatagramOnceThePathTurnsBad) {
  UseExtension(Extension([](SettingsExtension& e) {
    // Entering the bad state takes effect after the current datagram's loss decision, so the first
    // one gets through and the other nine do not.
    e.badStateEnterChance = 1.0f;
    e.badStateLossChance = 1.0f;
  }));
  SendMany(10);
  Pass(1000);
  EXPECT_EQ(DeliveredIds(), std::vector<uintptr_t>({1})) << "the first goes while good, then the path is bad";
  EXPECT_EQ(lost.size(), 9u);
  EXPECT_EQ(lossReasons, std::vector<DropReason>(9, DropReason::kLostInBurst)) << "told apart from the independent draw";
}

TEST_F(PumpTest, JitterKeepsEachSocketsOrderUnlessAllowedToReorder) {
  for (const uint32_t reorders : {0u, 1u}) {
    SCOPED_TRACE(reorders ? "may reorder" : "order kept");
    EmulationState fresh;
    ASSERT_TRUE(fresh.Init());
    fresh.activeSettings.Store({0, 0, 0, 0, 0, 50, 0});
    SettingsExtension e{};
    e.jitterMs = 20;
    e.jitterDistribution = static_cast<uint32_t>(JitterDistribution::kUniform);
    e.jitterReorders = reorders;
    fresh.activeExtension.Store(e);
    // All datagrams share socket 7, so the capture time serves as their identity; sorted capture
    // times mean the order was kept.
    std::vector<uintptr_t> order;
    PumpHooks h{[](void* c, CapturedDatagram* d, TimeMs) {
                  static_cast<std::vector<uintptr_t>*>(c)->push_back(d->capturedAtUs);
                  FreeCapturedDatagram(d);
                },
                nullptr, nullptr, &order};
    // One socket, a datagram every millisecond: jitter of +-20 ms would overtake freely.
    TimeUs next = kNeverUs;
    // Sends stop at 1099. The last can leave at 1099 + 50 + 20 = 1169 at the latest, so passes up
    // to 1199 drain the queue and the final one has nothing left to wait for.
    for (TimeMs t = 1000; t < 1200; ++t) {
      if (t < 1100) {
        CapturedDatagram* d = testing::MakeDatagram({10}, 7);
        d->capturedAtUs = t * 1000;
        fresh.intakeQueue.Push(d);
      }
      next = RunPumpPass(fresh, random, t * 1000, h);
    }
    EXPECT_EQ(next, kNeverUs);
    ASSERT_EQ(order.size(), 100u);
    const bool inOrder = std::is_sorted(order.begin(), order.end());
    EXPECT_EQ(inOrder, reorders == 0);
  }
}

TEST_F(PumpTest, TheSameSeedMakesTheSameDecisions) {
  auto lostWith = [](uint32_t seed) {
    EmulationState fresh;
    fresh.Init();
    fresh.activeSettings.Store({0, 0, 0.5f, 0, 0, 0, 0});
    SettingsExtension e{};
    e.seed = seed;
    fresh.activeExtension.Store(e);
    // A new generator for each call, so equal results come from the seed in the extension and not
    // from shared state.
    RandomSource source;
    std::vector<uintptr_t> lostIds;
    PumpHooks h{&FreeOnDeliver,
                [](void* c, CapturedDatagram* d, DropReason) {
                  static_cast<std::vector<uintptr_t>*>(c)->push_back(d->socket);
                  FreeCapturedDatagram(d);
                },
                nullptr, &lostIds};
    // With a chance of one half, 64 decisions make it very unlikely that two different sequences
    // lose the same ids.
    for (uintptr_t id = 1; id <= 64; ++id) {
      CapturedDatagram* d = testing::MakeDatagram({10}, id);
      fresh.intakeQueue.Push(d);
    }
    RunPumpPass(fresh, source, 1000000, h);
    return lostIds;
  };
  EXPECT_EQ(lostWith(77), lostWith(77));
  EXPECT_NE(lostWith(77), lostWith(78));
  EXPECT_NE(lostWith(77), lostWith(0)) << "0 keeps the fixed default sequence";
}

}  // namespace
}  // namespace tarvelo
