// A connection's conditions put together from the rules its two directions went by: each
// direction's fields from its own side, the faults and seed from the first that is a rule.

#include <gtest/gtest.h>

#include <vector>

#include "emulation/rules_state.h"
#include "emulation/stream_rules.h"

namespace tarvelo {
namespace {

SettingsExtension Marked(uint32_t mark) {
  SettingsExtension e{};
  e.streamLatencyMs = mark + 1;
  e.streamJitterMs = mark + 2;
  e.streamUpKbps = mark + 3;
  e.streamInboundLatencyMs = mark + 4;
  e.streamInboundJitterMs = mark + 5;
  e.streamDownKbps = mark + 6;
  e.streamResetAfterMs = mark + 7;
  e.streamStallAfterMs = mark + 8;
  e.streamSlowCloseMs = mark + 9;
  e.seed = mark + 10;
  return e;
}

TEST(StreamRules, EachDirectionTakesItsOwnSideAndTheFaultsTheFirstRules) {
  const SettingsExtension sending = Marked(100);
  const SettingsExtension receiving = Marked(200);
  struct Case {
    bool sendingIsRule;
    bool receivingIsRule;
    uint32_t faultsFrom;  // the mark the faults and seed come from
  } cases[] = {{true, true, 100}, {true, false, 100}, {false, true, 200}, {false, false, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sendingIsRule << c.receivingIsRule);
    const SettingsExtension e = StreamRuleConditions(sending, c.sendingIsRule, receiving, c.receivingIsRule);
    EXPECT_EQ(e.streamLatencyMs, 101u);
    EXPECT_EQ(e.streamJitterMs, 102u);
    EXPECT_EQ(e.streamUpKbps, 103u);
    EXPECT_EQ(e.streamInboundLatencyMs, 204u);
    EXPECT_EQ(e.streamInboundJitterMs, 205u);
    EXPECT_EQ(e.streamDownKbps, 206u);
    EXPECT_EQ(e.streamResetAfterMs, c.faultsFrom + 7);
    EXPECT_EQ(e.streamStallAfterMs, c.faultsFrom + 8);
    EXPECT_EQ(e.streamSlowCloseMs, c.faultsFrom + 9);
    EXPECT_EQ(e.seed, c.faultsFrom + 10);
  }
}

// The first draws a fresh stream of `seed` gives.
std::vector<uint32_t> SeedSequence(uint32_t seed, int count) {
  RandomSource fresh;
  fresh.Reseed(seed);
  std::vector<uint32_t> draws;
  for (int i = 0; i < count; ++i) draws.push_back(fresh.NextUint32());
  return draws;
}

std::vector<uint32_t> Draw(StreamJitterStreams& streams, uint32_t slot, uint32_t ruleId, uint32_t seed, int count) {
  std::vector<uint32_t> draws;
  for (int i = 0; i < count; ++i) draws.push_back(streams.For(slot, ruleId, seed).NextUint32());
  return draws;
}

TEST(StreamJitterStreams, EachRuleDrawsItsOwnSequenceWhateverTheOthersDraw) {
  StreamJitterStreams streams;
  // The process's connections and another rule's draw in between: a rule's sequence is still
  // its seed's, from its first draw on.
  std::vector<uint32_t> rule;
  for (int i = 0; i < 6; ++i) {
    Draw(streams, kNoRuleSlot, 0, 7, 3);
    Draw(streams, 2, 12, 7, 1);
    rule.push_back(streams.For(1, 11, 7).NextUint32());
  }
  EXPECT_EQ(rule, SeedSequence(7, 6));
  EXPECT_EQ(Draw(streams, kNoRuleSlot, 0, 7, 1)[0], SeedSequence(7, 19).back());

  struct Case {
    const char* name;
    uint32_t ruleId;
    uint32_t seed;
    bool afresh;
  } cases[] = {{"the same rule and seed go on", 11, 7, false},
               {"another rule in the slot starts afresh", 13, 7, true},
               {"a new seed starts afresh", 13, 9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> seedFirst = SeedSequence(c.seed, 2);
    const std::vector<uint32_t> drawn = Draw(streams, 1, c.ruleId, c.seed, 2);
    if (c.afresh) {
      EXPECT_EQ(drawn, seedFirst);
    } else {
      EXPECT_NE(drawn, seedFirst);
    }
  }
  // A slot beyond the rules is the process's stream, not memory past the table.
  EXPECT_EQ(Draw(streams, kMaxRules + 1, 5, 7, 1)[0], SeedSequence(7, 20).back());
}

}  // namespace
}  // namespace tarvelo
