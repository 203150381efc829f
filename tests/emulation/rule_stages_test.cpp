// Each rule's datagrams through the pump on the rule's own stages, with an injected time.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "emulation/pump.h"
#include "emulation/queue_drain.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

struct Delivery {
  uintptr_t id;
  uint32_t slot;
  TimeMs at;
  TimeMs capturedAt;
};

class RuleStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state.Init());
    hooks = {&RuleStagesTest::Deliver, &RuleStagesTest::Drop, nullptr, this};
  }
  void TearDown() override {
    DatagramQueue left;
    TakeQueuedDatagrams(state, kAnySocket, left);
    // Nothing is lost between the sets: every datagram is delivered, dropped or still queued.
    EXPECT_EQ(pushed + state.counters.Datagrams(DatagramCount::kDuplicated),
              delivered.size() + dropped.size() + left.Count());
    while (!left.IsEmpty()) FreeCapturedDatagram(left.Pop());
    EXPECT_EQ(state.ruleWaitingCount.load(), 0u);
  }

  // Rules matching ports 1, 2, ... each with its conditions, in this order.
  void UseRules(const std::vector<EmulationSettings>& settings, const std::vector<SettingsExtension>& extensions = {}) {
    RuleSet set;
    set.count = static_cast<uint32_t>(settings.size());
    for (uint32_t i = 0; i < set.count; ++i) {
      set.rules[i].ruleId = i + 1;
      set.rules[i].filter.portLow = set.rules[i].filter.portHigh = static_cast<uint16_t>(i + 1);
      set.rules[i].settings = settings[i];
      if (i < extensions.size()) set.rules[i].extension = extensions[i];
    }
    state.rules.Store(set);
  }

  // A datagram going by `slot`, captured at `atMs`; its id tells it apart.
  uintptr_t Send(uint32_t slot, TimeMs atMs, uint32_t bytes = 100) {
    CapturedDatagram* d = testing::MakeDatagram({bytes}, nextId);
    d->ruleSlot = static_cast<uint8_t>(slot);
    d->capturedAtUs = atMs * 1000;
    EXPECT_TRUE(state.PushIntake(d));
    ++pushed;
    return nextId++;
  }
  void Pass(TimeMs now) { RunPumpPass(state, random, now * 1000, hooks); }
  void PassesEvery(TimeMs step, TimeMs from, TimeMs to) {
    for (TimeMs t = from; t <= to; t += step) Pass(t);
  }
  std::vector<Delivery> DeliveredOf(uint32_t slot) const {
    std::vector<Delivery> out;
    for (const Delivery& d : delivered) {
      if (d.slot == slot) out.push_back(d);
    }
    return out;
  }

  static void Deliver(void* context, CapturedDatagram* d, TimeMs now) {
    auto* self = static_cast<RuleStagesTest*>(context);
    self->delivered.push_back({d->socket, d->ruleSlot, now, d->capturedAtUs / 1000});
    FreeCapturedDatagram(d);
  }
  static void Drop(void* context, CapturedDatagram* d, DropReason) {
    static_cast<RuleStagesTest*>(context)->dropped.push_back(d->socket);
    FreeCapturedDatagram(d);
  }

  EmulationState state;
  RandomSource random;
  PumpHooks hooks{};
  uintptr_t nextId = 1;
  uint64_t pushed = 0;
  std::vector<Delivery> delivered;
  std::vector<uintptr_t> dropped;
};

EmulationSettings Capped(int32_t kbps) {
  EmulationSettings s{};
  s.outboundKbps = kbps;
  return s;
}
EmulationSettings Delayed(uint32_t latencyMs) {
  EmulationSettings s{};
  s.latencyMs = latencyMs;
  return s;
}

TEST_F(RuleStagesTest, ACappedRulesFullQueueNeverDelaysAnotherRulesDatagrams) {
  UseRules({Capped(64), Delayed(50)});
  // 200 KB for rule 1 at 64 kbps is 25 s of backlog, all captured ahead of the others.
  for (int i = 0; i < 200; ++i) Send(1, 0, 1000);
  for (TimeMs t = 0; t < 600; t += 5) {
    if (t % 20 == 0) {
      Send(2, t);
      Send(kNoRuleSlot, t);
    }
    Pass(t);
  }
  const std::vector<Delivery> delayed = DeliveredOf(2);
  ASSERT_EQ(delayed.size(), 28u);  // those captured up to 540 ms
  for (const Delivery& d : delayed) EXPECT_EQ(d.at, d.capturedAt + 50) << "datagram " << d.id;
  const std::vector<Delivery> own = DeliveredOf(kNoRuleSlot);
  ASSERT_EQ(own.size(), 30u);
  for (const Delivery& d : own) EXPECT_EQ(d.at, d.capturedAt) << "datagram " << d.id;
  // Rule 1 leaves at its cap alone: one 1000-byte datagram per 125 ms.
  const std::vector<Delivery> capped = DeliveredOf(1);
  ASSERT_EQ(capped.size(), 5u);
  for (size_t i = 0; i < capped.size(); ++i) EXPECT_EQ(capped[i].at, i * 125);
}

TEST_F(RuleStagesTest, RulesTakenAwayReleaseWhatTheirQueuesHeldAtOnce) {
  EmulationSettings held{};
  held.latencyMs = 10000;
  held.burstIntervalMs = 5000;
  EmulationSettings burstOnly{};
  burstOnly.burstIntervalMs = 5000;
  struct Case {
    const char* name;
    std::vector<EmulationSettings> after;  // the rules in force once the change is made
    std::set<uint32_t> released;           // the slots whose datagrams leave at the change
  };
  const Case cases[] = {
      {"all rules cleared", {}, {1, 2}},
      {"the second rule removed", {held}, {2}},
      {"the first rule's latency cleared, its burst kept", {burstOnly, held}, {}},
      {"both rules' conditions cleared", {EmulationSettings{}, EmulationSettings{}}, {1, 2}},
  };
  TimeMs start = 0;  // each case later than the one before, as the pump's clock runs on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start += 1000;
    const size_t before = delivered.size();
    UseRules({held, held});
    Send(1, start);
    Send(2, start);
    PassesEvery(10, start, start + 100);
    ASSERT_EQ(delivered.size(), before);
    UseRules(c.after);
    Pass(start + 110);
    std::set<uint32_t> released;
    for (size_t i = before; i < delivered.size(); ++i) {
      released.insert(delivered[i].slot);
      EXPECT_EQ(delivered[i].at, start + 110);
    }
    EXPECT_EQ(released, c.released);
    // Let the rest go, so that the next case starts empty.
    UseRules({});
    Pass(start + 120);
    ASSERT_EQ(delivered.size(), before + 2);
  }
  // Everything left: the idle road is open again.
  EXPECT_TRUE(IsOutboundIdle(state));
}

// Rule 2's losses over 64 datagrams, with or without rule 1 drawing for its own traffic
// between them (ids: rule 2's are their sequence number, rule 1's 1000 and up).
std::set<uintptr_t> RuleTwoLosses(bool ruleOneBusy) {
  auto state = std::make_unique<EmulationState>();
  EXPECT_TRUE(state->Init());
  RuleSet set;
  set.count = 2;
  for (uint32_t i = 0; i < 2; ++i) {
    set.rules[i].ruleId = i + 1;
    set.rules[i].filter.portLow = set.rules[i].filter.portHigh = static_cast<uint16_t>(i + 1);
    set.rules[i].settings.lossChance = 0.5f;
  }
  state->rules.Store(set);
  std::set<uintptr_t> lost;
  PumpHooks hooks{[](void*, CapturedDatagram* d, TimeMs) { FreeCapturedDatagram(d); },
                  [](void* context, CapturedDatagram* d, DropReason) {
                    if (d->socket < 1000) static_cast<std::set<uintptr_t>*>(context)->insert(d->socket);
                    FreeCapturedDatagram(d);
                  },
                  nullptr, &lost};
  RandomSource random;
  for (uint32_t i = 0; i < 64; ++i) {
    for (uint32_t slot : {1u, 2u}) {
      if (slot == 1 && !ruleOneBusy) continue;
      CapturedDatagram* d = testing::MakeDatagram({100}, slot == 1 ? 1000 + i : i);
      d->ruleSlot = static_cast<uint8_t>(slot);
      d->capturedAtUs = TimeUs{i} * 1000;
      EXPECT_TRUE(state->PushIntake(d));
    }
    RunPumpPass(*state, random, TimeUs{i} * 1000, hooks);
  }
  state->FreeQueuedDatagrams();
  return lost;
}

TEST(RuleStreams, EachRuleDrawsFromItsOwnRandomStream) {
  const std::set<uintptr_t> alone = RuleTwoLosses(false);
  EXPECT_FALSE(alone.empty());
  EXPECT_LT(alone.size(), 64u);
  EXPECT_EQ(RuleTwoLosses(true), alone);
}

// Another rule taking a slot draws as a new rule does: its losses are those the slot's first
// rule had from its start, not the continuation of that rule's stream. The same rule given
// again goes on where it was.
TEST_F(RuleStagesTest, AnotherRuleInASlotStartsItsDrawsAfresh) {
  EmulationSettings lossy{};
  lossy.lossChance = 0.5f;
  const auto lossesOf = [&](uint32_t ruleId, TimeMs from) {
    RuleSet set;
    set.count = 1;
    set.rules[0].ruleId = ruleId;
    set.rules[0].settings = lossy;
    state.rules.Store(set);
    const size_t before = dropped.size();
    std::vector<uintptr_t> lost;
    const uintptr_t first = nextId;
    for (TimeMs i = 0; i < 32; ++i) {
      Send(1, from + i);
      Pass(from + i);
    }
    for (size_t k = before; k < dropped.size(); ++k) lost.push_back(dropped[k] - first);
    return lost;
  };
  const std::vector<uintptr_t> first = lossesOf(7, 0);
  ASSERT_FALSE(first.empty());
  ASSERT_LT(first.size(), 32u);
  EXPECT_NE(lossesOf(7, 100), first) << "the same rule goes on with its stream";
  EXPECT_EQ(lossesOf(8, 200), first) << "another rule starts afresh";
}

TEST_F(RuleStagesTest, ACopyAndAClosingSocketsDatagramsAreFoundInTheirRulesQueues) {
  SettingsExtension copying{};
  copying.duplicateChance = 1.0f;
  EmulationSettings held{};
  held.latencyMs = 1000;
  UseRules({held, held}, {copying});
  const uintptr_t first = Send(1, 0);
  Send(2, 0);
  Pass(0);
  EXPECT_EQ(state.rules.Counters(1).outbound.Datagrams(DatagramCount::kDuplicated), 1u);
  EXPECT_EQ(state.rules.Counters(2).outbound.Datagrams(DatagramCount::kDuplicated), 0u);
  EXPECT_EQ(state.counters.Datagrams(DatagramCount::kDuplicated), 1u);
  EXPECT_EQ(state.rules.Counters(1).outbound.Datagrams(DatagramCount::kCaptured), 1u);
  // The socket closes: its datagram and its copy come out of rule 1's release queue.
  DatagramQueue taken;
  EXPECT_EQ(TakeQueuedDatagrams(state, first, taken), 2u);
  while (!taken.IsEmpty()) {
    FreeCapturedDatagram(taken.Pop());
    dropped.push_back(first);
  }
  EXPECT_FALSE(IsOutboundIdle(state));  // rule 2's datagram is still held
  Pass(1000);
  EXPECT_EQ(DeliveredOf(2).size(), 1u);
  Pass(1001);
  EXPECT_TRUE(IsOutboundIdle(state));
}

TEST_F(RuleStagesTest, DatagramsSortedToARuleStillCountAgainstTheIntakesBound) {
  UseRules({Capped(1)});
  // 1 MiB each as the bound counts it: the first leaves, the rest wait behind the cap.
  const auto sized = [](uintptr_t id) {
    CapturedDatagram* d = testing::MakeDatagram({100}, id);
    d->ruleSlot = 1;
    d->totalBytes = 1u << 20;
    return d;
  };
  const uint32_t room = static_cast<uint32_t>(kMaxIntakeBytes >> 20);
  for (uint32_t i = 0; i < room; ++i) {
    ASSERT_TRUE(state.PushIntake(sized(nextId++)));
    ++pushed;
  }
  Pass(0);
  ASSERT_EQ(state.intakeQueue.Count(), 0u);  // all sorted to the rule
  // The one that left made room for one more, and no more.
  ASSERT_TRUE(state.PushIntake(sized(nextId++)));
  ++pushed;
  CapturedDatagram* over = sized(nextId++);
  EXPECT_FALSE(state.PushIntake(over));
  FreeCapturedDatagram(over);
  EXPECT_EQ(state.rules.Counters(1).outbound.Datagrams(DatagramCount::kDroppedAtIntake), 1u);
}

}  // namespace
}  // namespace tarvelo
