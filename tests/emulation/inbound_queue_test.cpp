// The inbound queue with an injected clock (times given to each call) and random source: each
// stage's effect on the due times, the order it keeps, the bounds, and the counts every
// datagram ends in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/inbound_queue.h"

namespace tarvelo {
namespace {

constexpr TimeUs kMs = 1000;

struct Fixture {
  InboundCounters counters;
  InboundQueue queue{&counters};
  InboundCap cap;
  RandomSource random;
  SettingsExtension e{};

  InboundIntake Take(const std::string& text, TimeUs atUs, const void* source = nullptr, int32_t sourceLength = 0) {
    return queue.TakeIn(text.data(), static_cast<uint32_t>(text.size()), source, sourceLength, atUs, random, e, cap);
  }
  InboundIntake TakeBytes(uint32_t length, TimeUs atUs) {
    std::vector<char> data(length, 'x');
    return queue.TakeIn(data.data(), length, nullptr, 0, atUs, random, e, cap);
  }
  // Pops everything, due or not, and returns the due times in queue order.
  std::vector<TimeUs> DrainDueTimes() {
    std::vector<TimeUs> due;
    while (!queue.IsEmpty()) {
      due.push_back(queue.NextDueUs());
      queue.PopDelivered();
    }
    return due;
  }
  uint64_t Count(InboundCount kind) const { return counters.Datagrams(kind); }
};

TEST(InboundQueue, LatencyHoldsEachDatagramUntilDueWithItsDataAndSource) {
  Fixture f;
  f.e.inboundLatencyMs = 100;
  struct {
    unsigned short family;
    unsigned char rest[14];
  } source{2, {1, 2, 3}};
  ASSERT_EQ(f.Take("first", 10 * kMs, &source, sizeof source), InboundIntake::kQueued);
  ASSERT_EQ(f.Take("second", 30 * kMs), InboundIntake::kQueued);
  EXPECT_EQ(f.queue.DueHead(10 * kMs), nullptr);
  EXPECT_EQ(f.queue.DueHead(110 * kMs - 1), nullptr) << "not a microsecond early";
  EXPECT_EQ(f.queue.NextDueUs(), 110 * kMs);
  const InboundDatagram* head = f.queue.DueHead(110 * kMs);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::string(head->Data(), head->length), "first");
  EXPECT_EQ(head->sourceLength, static_cast<int32_t>(sizeof source));
  EXPECT_EQ(std::memcmp(head->source, &source, sizeof source), 0);
  EXPECT_EQ(head->arrivedUs, 10 * kMs);
  EXPECT_EQ(f.queue.DueHead(110 * kMs), head) << "a peek leaves it queued";
  f.queue.PopDelivered();
  EXPECT_EQ(f.queue.DueHead(129 * kMs), nullptr);
  head = f.queue.DueHead(130 * kMs);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::string(head->Data(), head->length), "second");
  EXPECT_EQ(head->sourceLength, 0) << "no source given";
  f.queue.PopDelivered();
  EXPECT_EQ(f.queue.NextDueUs(), kNeverUs);
  EXPECT_EQ(f.Count(InboundCount::kTakenIn), 2u);
  EXPECT_EQ(f.Count(InboundCount::kDelivered), 2u);
  EXPECT_EQ(f.counters.Bytes(InboundCount::kDelivered), 11u);
}

TEST(InboundQueue, WithoutDelayOrCapADatagramIsDueOnArrival) {
  Fixture f;
  f.e.inboundLossChance = 0.0f;
  ASSERT_EQ(f.Take("now", 5 * kMs), InboundIntake::kQueued);
  EXPECT_NE(f.queue.DueHead(5 * kMs), nullptr);
  // An empty datagram is a datagram too.
  ASSERT_EQ(f.Take("", 5 * kMs), InboundIntake::kQueued);
  f.queue.PopDelivered();
  ASSERT_NE(f.queue.DueHead(5 * kMs), nullptr);
  EXPECT_EQ(f.queue.DueHead(5 * kMs)->length, 0u);
}

TEST(InboundQueue, LossDropsByTheChanceAskedAndCountsIt) {
  struct Case {
    const char* name;
    float independent;
    float enter, leave, goodLoss, badLoss;
    int lowLost, highLost;  // of 2000
  };
  const Case cases[] = {
      {"none", 0, 0, 0, 0, 0, 0, 0},
      {"all", 1.0f, 0, 0, 0, 0, 2000, 2000},
      {"half", 0.5f, 0, 0, 0, 0, 850, 1150},
      // Good until the first datagram moves the path to bad, where it stays and loses all.
      {"two-state stuck bad", 0, 1.0f, 0, 0, 1.0f, 1999, 1999},
      // enter / (enter + leave) = 0.2 of the time bad, losing all then.
      {"two-state runs", 0, 0.05f, 0.2f, 0, 1.0f, 250, 550},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.e.inboundLossChance = c.independent;
    f.e.inboundBadStateEnterChance = c.enter;
    f.e.inboundBadStateLeaveChance = c.leave;
    f.e.inboundGoodStateLossChance = c.goodLoss;
    f.e.inboundBadStateLossChance = c.badLoss;
    int lost = 0;
    for (int i = 0; i < 2000; ++i) lost += f.Take("d", static_cast<TimeUs>(i) * kMs) == InboundIntake::kLost ? 1 : 0;
    EXPECT_GE(lost, c.lowLost);
    EXPECT_LE(lost, c.highLost);
    EXPECT_EQ(f.Count(InboundCount::kLost), static_cast<uint64_t>(lost));
    EXPECT_EQ(f.queue.Count(), static_cast<uint32_t>(2000 - lost));
  }
}

// Jitter spreads the delay but a socket's datagrams stay in their order and none is due
// before it arrived.
TEST(InboundQueue, JitterVariesTheDelayButKeepsTheOrder) {
  for (uint32_t distribution = 0; distribution < kJitterDistributionCount; ++distribution) {
    SCOPED_TRACE(distribution);
    Fixture f;
    f.e.inboundLatencyMs = 50;
    f.e.inboundJitterMs = 20;
    f.e.inboundJitterDistribution = distribution;
    std::vector<TimeUs> arrived;
    for (int i = 0; i < 500; ++i) {
      arrived.push_back(static_cast<TimeUs>(i) * 50 * kMs);  // apart enough that order rarely binds
      ASSERT_EQ(f.TakeBytes(10, arrived.back()), InboundIntake::kQueued);
    }
    const std::vector<TimeUs> due = f.DrainDueTimes();
    ASSERT_EQ(due.size(), arrived.size());
    TimeUs shortest = kNeverUs, longest = 0;
    for (size_t i = 0; i < due.size(); ++i) {
      EXPECT_GE(due[i], arrived[i]);
      if (i > 0) {
        EXPECT_GE(due[i], due[i - 1]) << i;
      }
      shortest = std::min(shortest, due[i] - arrived[i]);
      longest = std::max(longest, due[i] - arrived[i]);
    }
    EXPECT_LT(shortest, 45 * kMs) << "some came early";
    EXPECT_GT(longest, 55 * kMs) << "some came late";
  }
}

// 1000 bytes at 64 kbps take 125 ms: datagrams arriving together leave the cap 125 ms apart;
// the cap acts after the delay, and one cap serves all sockets.
TEST(InboundQueue, TheCapPacesDatagramsAfterTheirDelayAcrossSockets) {
  Fixture f;
  f.e.inboundCapKbps = 64;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.TakeBytes(1000, 0), InboundIntake::kQueued);
  EXPECT_EQ(f.DrainDueTimes(), (std::vector<TimeUs>{0, 125 * kMs, 250 * kMs}));

  Fixture g;
  g.e.inboundCapKbps = 64;
  g.e.inboundLatencyMs = 100;
  InboundQueue other(&g.counters);
  ASSERT_EQ(g.TakeBytes(1000, 1000 * kMs), InboundIntake::kQueued);
  ASSERT_EQ(other.TakeIn("y", 1, nullptr, 0, 1000 * kMs, g.random, g.e, g.cap), InboundIntake::kQueued);
  EXPECT_EQ(g.queue.NextDueUs(), 1100 * kMs);
  EXPECT_EQ(other.NextDueUs(), 1225 * kMs) << "behind the other socket's datagram on the shared cap";
  // After a quiet spell the link is free again: no credit, no backlog.
  ASSERT_EQ(g.TakeBytes(1000, 5000 * kMs), InboundIntake::kQueued);
  g.queue.PopDelivered();
  EXPECT_EQ(g.queue.NextDueUs(), 5100 * kMs);
}

TEST(InboundQueue, AFullQueueDropsAndCountsWhatDoesNotFit) {
  Fixture f;
  f.e.inboundLatencyMs = 1000;
  for (uint32_t i = 0; i < kMaxInboundDatagrams; ++i) ASSERT_EQ(f.TakeBytes(1, 0), InboundIntake::kQueued);
  EXPECT_EQ(f.TakeBytes(1, 0), InboundIntake::kDropped);
  f.queue.PopDelivered();
  EXPECT_EQ(f.TakeBytes(1, 0), InboundIntake::kQueued) << "room again";
  f.queue.Clear();

  // The byte bound: a queue near it refuses what would cross it.
  ASSERT_EQ(f.TakeBytes(static_cast<uint32_t>(kMaxInboundBytes - 10), 0), InboundIntake::kQueued);
  EXPECT_EQ(f.TakeBytes(11, 0), InboundIntake::kDropped);
  EXPECT_EQ(f.TakeBytes(10, 0), InboundIntake::kQueued);
  EXPECT_EQ(f.queue.Bytes(), kMaxInboundBytes);

  EXPECT_EQ(f.Count(InboundCount::kDroppedAtFullQueue), 2u);
  f.queue.Clear();
  EXPECT_TRUE(f.queue.IsEmpty());
  EXPECT_EQ(f.queue.Bytes(), 0u);
  // Every datagram taken in ended in one known way.
  EXPECT_EQ(f.Count(InboundCount::kTakenIn), f.Count(InboundCount::kDelivered) + f.Count(InboundCount::kLost) +
                                                 f.Count(InboundCount::kDroppedAtFullQueue) +
                                                 f.Count(InboundCount::kDiscarded));
  EXPECT_EQ(f.Count(InboundCount::kDiscarded), kMaxInboundDatagrams + 2u);
}

// The bound shared with the process's other queues: two sockets' queues and an outbound
// taker all draw on it, and every datagram that leaves gives its room back.
TEST(InboundQueue, TheProcesssSharedBoundLimitsEveryQueueTogether) {
  QueueBudget budget(3, 1000);
  InboundCounters counters;
  InboundQueue first(&counters, &budget), second(&counters, &budget);
  InboundCap cap;
  RandomSource random;
  SettingsExtension e{};
  e.inboundLatencyMs = 1000;
  const auto take = [&](InboundQueue& q, uint32_t length) {
    std::vector<char> data(length, 'x');
    return q.TakeIn(data.data(), length, nullptr, 0, 0, random, e, cap);
  };
  ASSERT_TRUE(budget.TryTake(100));  // an outbound datagram held meanwhile
  EXPECT_EQ(take(first, 10), InboundIntake::kQueued);
  EXPECT_EQ(take(second, 10), InboundIntake::kQueued);
  EXPECT_EQ(take(first, 10), InboundIntake::kDropped) << "three datagrams are the bound";
  budget.Give(100);
  EXPECT_EQ(take(first, 1000), InboundIntake::kDropped) << "bytes are bounded too";
  EXPECT_EQ(take(first, 10), InboundIntake::kQueued);
  first.PopDelivered();
  EXPECT_EQ(budget.Datagrams(), 2u);
  first.Clear();
  second.Clear();
  EXPECT_EQ(budget.Datagrams(), 0u);
  EXPECT_EQ(budget.Bytes(), 0u);
  EXPECT_EQ(counters.Datagrams(InboundCount::kDroppedAtFullQueue), 2u);
}

TEST(InboundQueue, ASourceLongerThanAnyAddressIsCut) {
  Fixture f;
  std::vector<unsigned char> huge(300, 0x5A);
  ASSERT_EQ(f.Take("x", 0, huge.data(), static_cast<int32_t>(huge.size())), InboundIntake::kQueued);
  ASSERT_EQ(f.Take("y", 0, huge.data(), -4), InboundIntake::kQueued);
  EXPECT_EQ(f.queue.DueHead(0)->sourceLength, kMaxSourceAddressBytes);
  f.queue.PopDelivered();
  EXPECT_EQ(f.queue.DueHead(0)->sourceLength, 0);
}

// What FIONREAD reports: the bytes of the datagrams due, not of those still held.
TEST(InboundQueue, DueBytesCountOnlyTheDatagramsDue) {
  Fixture f;
  f.e.inboundLatencyMs = 10;
  EXPECT_EQ(f.queue.DueBytes(0), 0u) << "empty";
  ASSERT_EQ(f.Take("abc", 0), InboundIntake::kQueued);
  ASSERT_EQ(f.Take("defgh", 5 * kMs), InboundIntake::kQueued);
  ASSERT_EQ(f.Take("", 6 * kMs), InboundIntake::kQueued);
  EXPECT_EQ(f.queue.DueBytes(10 * kMs - 1), 0u);
  EXPECT_EQ(f.queue.DueBytes(10 * kMs), 3u);
  EXPECT_EQ(f.queue.DueBytes(16 * kMs), 8u);
  EXPECT_EQ(f.queue.Bytes(), 8u);
}

// New settings re-time what is queued: each datagram's due time is that of the new settings
// from its arrival where that is sooner, never later; the order holds; clearing makes all
// due at their arrival.
TEST(InboundQueue, NewSettingsRetimeWhatIsQueuedSoonerNeverLater) {
  struct Case {
    const char* name;
    SettingsExtension before;
    SettingsExtension after;
  };
  auto with = [](uint32_t latencyMs, uint32_t jitterMs, uint32_t capKbps) {
    SettingsExtension e{};
    e.inboundLatencyMs = latencyMs;
    e.inboundJitterMs = jitterMs;
    e.inboundJitterDistribution = static_cast<uint32_t>(JitterDistribution::kUniform);
    e.inboundCapKbps = capKbps;
    return e;
  };
  const Case cases[] = {
      {"latency lowered", with(3000, 0, 0), with(200, 0, 0)},
      {"latency cleared", with(3000, 0, 0), with(0, 0, 0)},
      {"latency raised", with(200, 0, 0), with(3000, 0, 0)},
      {"jitter lowered", with(1000, 800, 0), with(1000, 80, 0)},
      {"jitter cleared", with(1000, 800, 0), with(0, 0, 0)},
      {"cap lowered", with(0, 0, 8), with(0, 0, 8000)},
      {"cap cleared", with(0, 0, 8), with(0, 0, 0)},
      {"cap raised", with(0, 0, 8000), with(0, 0, 8)},
      {"latency with cap, both cleared", with(500, 0, 80), with(0, 0, 0)},
  };
  constexpr int kCount = 8;
  constexpr uint32_t kBytes = 500;  // 8 kbps: 500 ms each
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The due times the queue gives under each setting alone, for the same arrivals and draws.
    auto dueUnder = [&](const SettingsExtension& e) {
      Fixture f;
      f.e = e;
      for (int i = 0; i < kCount; ++i) EXPECT_EQ(f.TakeBytes(kBytes, i * 7 * kMs), InboundIntake::kQueued);
      return f.DrainDueTimes();
    };
    const std::vector<TimeUs> before = dueUnder(c.before);
    const std::vector<TimeUs> after = dueUnder(c.after);

    Fixture f;
    f.e = c.before;
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(f.TakeBytes(kBytes, i * 7 * kMs), InboundIntake::kQueued);
    f.queue.Retime(c.after);
    EXPECT_EQ(f.queue.Count(), static_cast<uint32_t>(kCount)) << "nothing lost";
    const std::vector<TimeUs> retimed = f.DrainDueTimes();
    ASSERT_EQ(retimed.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      EXPECT_LE(retimed[i], before[i]) << i << ": never later than it was";
      if (i > 0) {
        EXPECT_GE(retimed[i], retimed[i - 1]) << i << ": in order";
      }
      if (!InboundIsOn(c.after)) {
        EXPECT_EQ(retimed[i], i * 7 * kMs) << i << ": due at its arrival";
      }
    }
    // Lowered or cleared: what the new settings give, not the old.
    if (after.back() < before.back()) {
      EXPECT_LE(retimed.back(), after.back() + 1) << "the new settings' time";
    } else {
      EXPECT_EQ(retimed, before) << "a raised value applies to what comes after";
    }
    EXPECT_EQ(f.counters.Datagrams(InboundCount::kDelivered), static_cast<uint64_t>(kCount));
  }
}

// Which changes ask for a re-timing: shorter waits only; and which start the cap afresh.
TEST(InboundQueue, OnlyShorterWaitsAskForARetiming) {
  auto with = [](uint32_t latencyMs, uint32_t jitterMs, uint32_t capKbps) {
    SettingsExtension e{};
    e.inboundLatencyMs = latencyMs;
    e.inboundJitterMs = jitterMs;
    e.inboundCapKbps = capKbps;
    return e;
  };
  struct Case {
    SettingsExtension before, after;
    bool shorten, capLoosened;
  };
  const Case cases[] = {
      {with(100, 0, 0), with(50, 0, 0), true, false},   {with(100, 0, 0), with(200, 0, 0), false, false},
      {with(0, 40, 0), with(0, 10, 0), true, false},    {with(0, 10, 0), with(0, 40, 0), false, false},
      {with(0, 0, 64), with(0, 0, 256), true, true},    {with(0, 0, 256), with(0, 0, 64), false, false},
      {with(0, 0, 64), with(0, 0, 0), true, true},      {with(0, 0, 0), with(0, 0, 64), false, false},
      {with(100, 10, 64), with(100, 10, 64), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InboundWaitsShorten(c.before, c.after), c.shorten)
        << c.before.inboundLatencyMs << "/" << c.before.inboundJitterMs << "/" << c.before.inboundCapKbps << " -> "
        << c.after.inboundLatencyMs << "/" << c.after.inboundJitterMs << "/" << c.after.inboundCapKbps;
    EXPECT_EQ(InboundCapLoosened(c.before, c.after), c.capLoosened);
  }
}

// A datagram taken in after a re-timing keeps the queue's order behind what was re-timed.
TEST(InboundQueue, ArrivalsAfterARetimingQueueBehindIt) {
  Fixture f;
  f.e.inboundLatencyMs = 3000;
  ASSERT_EQ(f.Take("held", 0), InboundIntake::kQueued);
  f.queue.Retime(SettingsExtension{});
  f.e = SettingsExtension{};
  ASSERT_EQ(f.Take("later", 10 * kMs), InboundIntake::kQueued);
  EXPECT_EQ(f.queue.NextDueUs(), 0);
  EXPECT_EQ(f.DrainDueTimes(), (std::vector<TimeUs>{0, 10 * kMs}));
}

}  // namespace
}  // namespace tarvelo
