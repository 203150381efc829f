// Datagrams taken in by rule: each rule's own conditions, cap and stage memory; one slot's
// datagrams overtaking another's while each slot keeps its order; re-timing one slot; the
// per-rule counts; a rule's conditions from its record and extension.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulation/inbound_queue.h"
#include "emulation/inbound_rules.h"
#include "emulation/rules_state.h"

namespace tarvelo {
namespace {

// Drives one InboundQueue through its two entrances, TakeIn for the process's own conditions and
// TakeInByRule for a rule's slot, then reads back what leaves it, in which order, and what was
// counted. A test sets conditions in the fixture's rule array, calls Take with made-up arrival
// times and drains the queue, so nothing waits on a real clock. Counts land both in the process
// counters and in those of the slot. The last two tests leave the queue out and check the per-slot
// stage memory and the merging of a record with its extension directly.
constexpr TimeUs kMs = 1000;

// The queue keeps pointers to counters and rules, so both are declared before it: they are built
// first and destroyed last.
struct RuleFixture {
  InboundCounters counters;
  ActiveRules rules;
  InboundQueue queue{&counters, nullptr, &rules};
  InboundCap processCap;
  RandomSource processRandom;
  // No test here sets a condition in it, so datagrams taken without a rule come out due at their
  // arrival time.
  SettingsExtension process{};
  InboundRuleStageSet stages;
  // Indexed by the slot number itself, hence one element more than kMaxRules.
  SettingsExtension rule[kMaxRules + 1] = {};

  RuleFixture() {
    RuleSet set;
    set.count = 3;
    // Ids 1 to 3, the same numbers that Take passes both as slot and as rule id.
    for (uint32_t i = 0; i < set.count; ++i) set.rules[i].ruleId = i + 1;
    rules.Store(set);
  }
  InboundIntake Take(uint32_t slot, const std::string& text, TimeUs atUs) {
    const auto length = static_cast<uint32_t>(text.size());
    if (slot == kNoRuleSlot) {
      return queue.TakeIn(text.data(), length, nullptr, 0, atUs, processRandom, process, processCap);
    }
    // The rule id for a slot never changes between calls, so For hands back the same stage memory
    // and a second capped datagram finds the link as the first left it.
    return queue.TakeInByRule(text.data(), length, nullptr, 0, atUs, slot, stages.For(slot, slot, rule[slot]),
                              rule[slot]);
  }
  // Pops everything in queue order: each datagram's text and due time.
  std::vector<std::pair<std::string, TimeUs>> Drain() {
    std::vector<std::pair<std::string, TimeUs>> out;
    while (!queue.IsEmpty()) {
      // With the latest time short of kNeverUs as now, even a datagram held by latency counts as
      // due. The text is copied out before the pop, after which head must not be read.
      const InboundDatagram* head = queue.DueHead(kNeverUs - 1);
      out.emplace_back(std::string(head->Data(), head->length), head->dueUs);
      queue.PopDelivered();
    }
    return out;
  }
};

using Drained = std::vector<std::pair<std::string, TimeUs>>;

TEST(InboundRules, ADelayedRuleIsOvertakenByAnotherSlotWhileEachSlotKeepsItsOrder) {
  RuleFixture f;
  f.rule[1].inboundLatencyMs = 100;
  f.rule[2].inboundLatencyMs = 30;
  ASSERT_EQ(f.Take(1, "a1", 0), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(kNoRuleSlot, "p1", 1 * kMs), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(2, "b1", 2 * kMs), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(1, "a2", 3 * kMs), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(kNoRuleSlot, "p2", 4 * kMs), InboundIntake::kQueued);
  // At 1 ms a1 was taken first but is due only at 100 ms, so p1 must already stand at the head.
  const InboundDatagram* head = f.queue.DueHead(1 * kMs);
  ASSERT_NE(head, nullptr) << "no rule: due at its arrival, ahead of the held one";
  EXPECT_EQ(std::string(head->Data(), head->length), "p1");
  // Due time is arrival plus the slot's latency: b1 at 2 + 30 = 32 ms, a2 at 3 + 100 = 103 ms. The
  // order across slots follows these sums.
  EXPECT_EQ(f.Drain(), (Drained{{"p1", 1 * kMs}, {"p2", 4 * kMs}, {"b1", 32 * kMs}, {"a1", 100 * kMs},
                                {"a2", 103 * kMs}}));
}

TEST(InboundRules, EachRuleHasItsOwnCapAndLossAndCountsItsOutcomes) {
  RuleFixture f;
  f.rule[1].inboundCapKbps = 8;  // 1000 bytes a second: 100 bytes hold the link 100 ms
  // A chance of 1 makes the loss certain whatever the random source yields.
  f.rule[3].inboundLossChance = 1.0f;
  const std::string hundred(100, 'x');
  ASSERT_EQ(f.Take(1, hundred, 0), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(1, hundred, 0), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(2, "free", 0), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(3, "gone", 0), InboundIntake::kLost);
  ASSERT_EQ(f.Take(kNoRuleSlot, "own", 0), InboundIntake::kQueued);
  const Drained drained = f.Drain();
  // Five were taken but the lost one never enters the queue. The three due at 0 leave in the order
  // they were taken.
  ASSERT_EQ(drained.size(), 4u);
  EXPECT_EQ(drained[0], std::make_pair(hundred, TimeUs{0})) << "the first through the cap at once";
  EXPECT_EQ(drained[1], std::make_pair(std::string("free"), TimeUs{0})) << "another rule's cap never delays it";
  EXPECT_EQ(drained[2], std::make_pair(std::string("own"), TimeUs{0}));
  EXPECT_EQ(drained[3].first, hundred);
  EXPECT_EQ(drained[3].second, 100 * kMs) << "the second behind the first at the rule's rate";

  // Delivered counts rise as Drain pops, so the table is checked after it. A lost datagram still
  // counts as taken in: slot 3 has one taken, one lost and none delivered.
  struct Case {
    uint32_t slot;
    InboundCount kind;
    uint64_t datagrams;
    uint64_t bytes;
  } cases[] = {
      {1, InboundCount::kTakenIn, 2, 200}, {1, InboundCount::kDelivered, 2, 200}, {2, InboundCount::kTakenIn, 1, 4},
      {2, InboundCount::kDelivered, 1, 4}, {3, InboundCount::kTakenIn, 1, 4},     {3, InboundCount::kLost, 1, 4},
      {3, InboundCount::kDelivered, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " kind " << static_cast<int>(c.kind));
    EXPECT_EQ(f.rules.Counters(c.slot).inbound.Datagrams(c.kind), c.datagrams);
    EXPECT_EQ(f.rules.Counters(c.slot).inbound.Bytes(c.kind), c.bytes);
  }
  EXPECT_EQ(f.counters.Datagrams(InboundCount::kTakenIn), 5u) << "the process counts every datagram";
  EXPECT_EQ(f.counters.Datagrams(InboundCount::kLost), 1u);
}

TEST(InboundRules, RetimingOneSlotLeavesOthersAndPutsTheQueueBackInDueOrder) {
  RuleFixture f;
  f.rule[1].inboundLatencyMs = 100;
  f.rule[2].inboundLatencyMs = 50;
  ASSERT_EQ(f.Take(1, "a1", 0), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(1, "a2", 10 * kMs), InboundIntake::kQueued);
  ASSERT_EQ(f.Take(2, "b1", 5 * kMs), InboundIntake::kQueued);
  // Retiming works from the arrival times: a1 goes from 100 to 0 ms and a2 from 110 to 10 ms, so
  // both must move ahead of b1, which stays at 5 + 50 = 55 ms.
  f.queue.Retime(SettingsExtension{}, 1);  // rule 1's latency gone
  f.queue.Retime(SettingsExtension{}, 3);  // no datagrams of slot 3: nothing moves
  EXPECT_EQ(f.Drain(), (Drained{{"a1", 0}, {"a2", 10 * kMs}, {"b1", 55 * kMs}}));

  // A second fixture, so that the counts start from zero. Clear counts what was still queued as
  // discarded: two for slot 1, three for the process, which includes the one without a rule.
  RuleFixture g;
  g.rule[1].inboundLatencyMs = 100;
  ASSERT_EQ(g.Take(1, "a1", 0), InboundIntake::kQueued);
  ASSERT_EQ(g.Take(1, "a2", 0), InboundIntake::kQueued);
  ASSERT_EQ(g.Take(kNoRuleSlot, "p", 0), InboundIntake::kQueued);
  g.queue.Clear();
  EXPECT_EQ(g.rules.Counters(1).inbound.Datagrams(InboundCount::kDiscarded), 2u);
  EXPECT_EQ(g.counters.Datagrams(InboundCount::kDiscarded), 3u);
}

TEST(InboundRules, ARuleStageMemoryStartsAfreshOnlyForAnotherRule) {
  InboundRuleStageSet set;
  SettingsExtension capped{};
  capped.inboundCapKbps = 8;
  set.For(1, 7, capped).cap.Pace(0, 100, 8);  // the link busy for 100 ms
  // Pace also charges the link it reports on, so each call here changes what the next one for that
  // slot would see.
  EXPECT_EQ(set.For(1, 7, capped).cap.Pace(0, 100, 8), 100 * kMs) << "the same rule: still busy";
  EXPECT_EQ(set.For(2, 8, capped).cap.Pace(0, 100, 8), 0) << "another slot has its own link";
  EXPECT_EQ(set.For(1, 9, capped).cap.Pace(0, 100, 8), 0) << "another rule in the slot starts free";
  // Slot 2 was charged 100 ms just above and keeps rule id 8, so only the loosening can explain
  // the 0 that follows.
  set.LoosenCap(2);
  EXPECT_EQ(set.For(2, 8, capped).cap.Pace(0, 100, 8), 0);

  SettingsExtension seeded{};
  seeded.seed = 42;
  RandomSource expected;
  // A separate source with the same seed gives the expected first value, so the test holds no
  // number tied to the generator.
  expected.Reseed(42);
  const uint32_t first = expected.NextUint32();
  EXPECT_EQ(set.For(3, 3, seeded).random.NextUint32(), first) << "a rule's random stream follows its seed";
}

TEST(InboundRules, ARuleCapComesFromItsExtensionElseItsRecord) {
  struct Case {
    int32_t recordKbps;
    uint32_t extensionCapKbps;
    uint32_t latencyMs;
    uint32_t capKbps;
    bool on;
  } cases[] = {
      {0, 0, 0, 0, false}, {64, 0, 0, 64, true}, {64, 128, 0, 128, true}, {0, 0, 20, 0, true}, {-5, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.recordKbps << " " << c.extensionCapKbps << " " << c.latencyMs);
    EmulationSettings record{};
    record.inboundKbps = c.recordKbps;
    SettingsExtension extension{};
    extension.inboundCapKbps = c.extensionCapKbps;
    extension.inboundLatencyMs = c.latencyMs;
    EXPECT_EQ(RuleInboundConditions(record, extension).inboundCapKbps, c.capKbps);
    EXPECT_EQ(RuleInboundIsOn(record, extension), c.on);
  }
}

}  // namespace
}  // namespace tarvelo
