// The rules block after the settings extension: taken whole or refused whole, read by older
// and newer writers' entry sizes, put in force by a settings message, and counted back in
// the extended report.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulation/controller_link.h"
#include "emulation/extended_report.h"
#include "emulation/rules_block.h"

namespace tarvelo {
namespace {

// Builds a complete settings message with a rules block at its end, changes a few of its bytes,
// and checks what the parser, the writer and the receiving state make of the result. The first two
// tests hand the block's bytes straight to the parser. The last one sends whole messages through
// ReceiveSettings into a single EmulationState, so its steps depend on their order: the rules set
// by one message, and the counts gathered under them, are what a later step replaces, keeps or
// clears.
constexpr EmulationSettings kOwn{0, 512, 0, 0, 0, 0, 0};

// Makes a rule for one IPv4 host and one port, UDP and outbound. The jitter comes from the latency
// by integer division: 120 gives 12 and 40 gives 4, which later checks rely on.
RuleConditions Rule(uint32_t id, uint8_t lastOctet, uint16_t port, uint32_t latencyMs) {
  RuleConditions r;
  r.ruleId = id;
  r.filter.family = RuleFamily::kIpv4;
  r.filter.prefixLength = 32;
  r.filter.address[0] = 203;
  r.filter.address[1] = 0;
  r.filter.address[2] = 113;
  r.filter.address[3] = lastOctet;
  r.filter.portLow = port;
  r.filter.portHigh = port;
  r.filter.protocols = kRuleUdp;
  r.filter.directions = kRuleOutbound;
  r.settings.latencyMs = latencyMs;
  r.extension.jitterMs = latencyMs / 10;
  r.extension.streamUpKbps = 64;  // the last field of an entry, to catch a cut one
  return r;
}

// The order matters to Match: the narrow rule comes first, so a datagram that fits both gets it.
// The second rule keeps Rule's UDP and outbound limits, and its port range of 0 to 0 matches port
// 27016 further down, so a zero range admits other ports too.
RuleSet TwoRules() {
  RuleSet set;
  set.count = 2;
  set.rules[0] = Rule(7, 5, 27015, 120);
  set.rules[1] = Rule(9, 6, 0, 40);
  set.rules[1].filter.portHigh = 0;
  set.rules[1].filter.family = RuleFamily::kAny;
  set.rules[1].filter.prefixLength = 0;
  std::memset(set.rules[1].filter.address, 0, 16);
  return set;
}

// The buffer starts at the largest message size and is cut to the length the encoder returns, so
// m.size() is the true end of the message. A null rules pointer gives a message without a block.
std::vector<unsigned char> Message(const RuleSet* rules, const SettingsExtension& e = SettingsExtension{}) {
  std::vector<unsigned char> m(kMaxSettingsMessageSize);
  m.resize(EncodeSettingsWithRules(kOwn, e, rules, m.data(), m.size()));
  return m;
}

void PutWord(std::vector<unsigned char>& m, size_t offset, uint32_t value) { std::memcpy(m.data() + offset, &value, 4); }

bool SameRule(const RuleConditions& a, const RuleConditions& b) {
  return a.ruleId == b.ruleId && std::memcmp(&a.filter, &b.filter, sizeof a.filter) == 0 &&
         std::memcmp(&a.settings, &b.settings, sizeof a.settings) == 0 &&
         std::memcmp(&a.extension, &b.extension, sizeof a.extension) == 0;
}

constexpr size_t kBlock = kFullSettingsMessageSize;  // where the block starts in Message()
// The tests patch the block header by offset from kBlock: version at 4, size at 8, rule count at
// 12 and entry size at 16. The size counts the header as well as the entries.
constexpr size_t kFirstEntry = kBlock + kRulesBlockHeaderSize;

TEST(RulesBlock, TakenWholeOrRefusedWhole) {
  const RuleSet two = TwoRules();
  struct Case {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> change;
    RulesOutcome outcome;
  };
  // Every change after the first spoils a good message of two rules. A size of m.size() overstates
  // the block by the kBlock bytes in front of it. Two entries of 2^31 bytes multiply to 2^32,
  // which is 0 in 32 bits, so a narrow product would seem to fit. Seventeen rules do not fit the
  // size written for two either, yet the answer is kTooMany, so the count limit goes before the
  // fit. Port bytes of 0xFF make portLow 65535, above the portHigh of 27015.
  const std::vector<Case> cases = {
      {"as written", [](auto&) {}, RulesOutcome::kInForce},
      {"other magic: no block", [](auto& m) { PutWord(m, kBlock, 0x12345678); }, RulesOutcome::kNone},
      {"header cut", [](auto& m) { m.resize(kBlock + 20); }, RulesOutcome::kShort},
      {"size beyond the message", [](auto& m) { PutWord(m, kBlock + 8, static_cast<uint32_t>(m.size())); },
       RulesOutcome::kShort},
      {"size below the header", [](auto& m) { PutWord(m, kBlock + 8, 12); }, RulesOutcome::kShort},
      {"entries beyond the size", [](auto& m) { PutWord(m, kBlock + 12, 3); }, RulesOutcome::kShort},
      {"entry size below the required fields",
       [](auto& m) { PutWord(m, kBlock + 16, static_cast<uint32_t>(kMinRuleEntrySize - 4)); }, RulesOutcome::kShort},
      {"entry size of 2^31", [](auto& m) { PutWord(m, kBlock + 16, 0x80000000u); }, RulesOutcome::kShort},
      {"version 2", [](auto& m) { PutWord(m, kBlock + 4, 2); }, RulesOutcome::kUnknownVersion},
      {"17 rules", [](auto& m) { PutWord(m, kBlock + 12, kMaxRules + 1); }, RulesOutcome::kTooMany},
      {"family 5", [](auto& m) { m[kFirstEntry] = 5; }, RulesOutcome::kOutOfRange},
      {"IPv4 prefix 33", [](auto& m) { m[kFirstEntry + 1] = 33; }, RulesOutcome::kOutOfRange},
      {"ports out of order", [](auto& m) { m[kFirstEntry + 4] = 0xFF; m[kFirstEntry + 5] = 0xFF; },
       RulesOutcome::kOutOfRange},
      {"protocol bit 4", [](auto& m) { m[kFirstEntry + 2] = 4; }, RulesOutcome::kOutOfRange},
      {"jitter distribution 9", [](auto& m) { PutWord(m, kFirstEntry + 60 + 4, 9); }, RulesOutcome::kOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> m = Message(&two);
    c.change(m);
    RuleSet read;
    // A count that no case expects, so the refused cases show that the parser itself sets it to 0
    // and does not leave the caller's value.
    read.count = 99;
    const size_t at = RulesBlockOffset(m.data(), m.size());
    EXPECT_EQ(at, kBlock);
    EXPECT_EQ(ParseRulesBlock(m.data() + at, m.size() - at, read), c.outcome);
    if (c.outcome == RulesOutcome::kInForce) {
      ASSERT_EQ(read.count, 2u);
      EXPECT_TRUE(SameRule(read.rules[0], two.rules[0]));
      EXPECT_TRUE(SameRule(read.rules[1], two.rules[1]));
    } else {
      EXPECT_EQ(read.count, 0u);
    }
  }
}

TEST(RulesBlock, OlderAndNewerEntrySizesAndUnusableChances) {
  RuleSet one;
  one.count = 1;
  one.rules[0] = Rule(3, 1, 9, 50);
  // Unusable chances in a rule's settings are corrected, not refused: NaN reads back as 0 and 4.0
  // as 1. A bad extension field refuses the whole block instead, as the jitter distribution of 9
  // does above.
  one.rules[0].settings.lossChance = NAN;
  one.rules[0].settings.reorderChance = 4.0f;
  std::vector<unsigned char> written = Message(&one);

  // A writer of the required extension fields only: the rest of the rule's extension is off.
  std::vector<unsigned char> older(written.begin(), written.begin() + kFirstEntry + kMinRuleEntrySize);
  // Cutting the bytes is not enough. The size and the entry size must shrink with them, or the
  // block would claim more than the message holds and be refused as short.
  PutWord(older, kBlock + 8, static_cast<uint32_t>(kRulesBlockHeaderSize + kMinRuleEntrySize));
  PutWord(older, kBlock + 16, static_cast<uint32_t>(kMinRuleEntrySize));
  RuleSet read;
  ASSERT_EQ(ParseRulesBlock(older.data() + kBlock, older.size() - kBlock, read), RulesOutcome::kInForce);
  EXPECT_EQ(read.rules[0].extension.jitterMs, 5u);
  EXPECT_EQ(read.rules[0].extension.streamUpKbps, 0u);
  EXPECT_EQ(read.rules[0].settings.lossChance, 0.0f);
  EXPECT_EQ(read.rules[0].settings.reorderChance, 1.0f);

  // A later writer's longer entries: the fields known here are read, the rest ignored.
  std::vector<unsigned char> newer(written.begin(), written.begin() + kFirstEntry);
  newer.insert(newer.end(), written.begin() + kFirstEntry, written.end());
  newer.insert(newer.end(), 8, 0xEE);
  PutWord(newer, kBlock + 8, static_cast<uint32_t>(kRulesBlockHeaderSize + kRuleEntrySize + 8));
  PutWord(newer, kBlock + 16, static_cast<uint32_t>(kRuleEntrySize + 8));
  ASSERT_EQ(ParseRulesBlock(newer.data() + kBlock, newer.size() - kBlock, read), RulesOutcome::kInForce);
  EXPECT_EQ(read.rules[0].extension.streamUpKbps, 64u);
  EXPECT_EQ(read.rules[0].ruleId, 3u);

  // Without a valid extension header the block has no place to start.
  EXPECT_EQ(RulesBlockOffset(written.data(), sizeof(EmulationSettings)), sizeof(EmulationSettings));
  // The word at 8 in the extension header is its size. At 100000 it reaches past the message, so
  // the offset becomes the end of the message and leaves no bytes for a block.
  PutWord(written, sizeof(EmulationSettings) + 8, 100000);
  EXPECT_EQ(RulesBlockOffset(written.data(), written.size()), written.size());

  // The writer refuses what it could not describe.
  RuleSet tooMany;
  tooMany.count = kMaxRules + 1;
  unsigned char out[kMaxSettingsMessageSize];
  EXPECT_EQ(EncodeRulesBlock(tooMany, out, sizeof out), 0u);
  EXPECT_EQ(EncodeSettingsWithRules(kOwn, SettingsExtension{}, &one, out, kFullSettingsMessageSize + 10), 0u);
}

TEST(RulesInForce, AMessageSetsReplacesAndClearsThem) {
  EmulationState& state = *new EmulationState;  // large; kept off the stack
  ASSERT_TRUE(state.Init());
  const RuleSet two = TwoRules();
  std::vector<unsigned char> m = Message(&two);
  ASSERT_TRUE(ReceiveSettings(state, m.data(), m.size()));
  EXPECT_EQ(state.rules.Count(), 2u);
  EXPECT_EQ(state.lastRulesOutcome.load(), static_cast<uint32_t>(RulesOutcome::kInForce));
  EXPECT_EQ(state.activeSettings.Load().outboundKbps, 512);  // the message's own, for what no rule matches
  // Slots count from 1 in the order of the message, so slot 1 is rules[0] and slot 2 is rules[1].
  EXPECT_EQ(state.rules.Settings(1).latencyMs, 120u);
  EXPECT_EQ(state.rules.Extension(2).jitterMs, 4u);
  EXPECT_EQ(state.rules.RuleId(2), 9u);

  RuleSubject to;
  to.family = RuleFamily::kIpv4;
  const uint8_t game[4] = {203, 0, 113, 5};
  std::memcpy(to.address, game, 4);
  to.port = 27015;
  uint32_t generation = 0;
  // Port 27015 fits both rules and the lower slot wins. The subject's direction and protocol were
  // left at their defaults, which must therefore pass the UDP and outbound filters.
  EXPECT_EQ(state.rules.Match(to, &generation), 1u);
  EXPECT_EQ(generation % 2, 0u);
  to.port = 27016;
  EXPECT_EQ(state.rules.Match(to), 2u) << "the second matches any address";
  to.direction = kRuleInbound;
  EXPECT_EQ(state.rules.Match(to), kNoRuleSlot) << "both rules are outbound only";

  // Counts go to the slot's rule, and a new rule in a slot starts them afresh.
  state.rules.CountOutbound(1, DatagramCount::kDelivered, 100);
  // A datagram without a rule adds to no rule's counts: rule 7 reports 100 bytes below, not 200.
  state.rules.CountOutbound(kNoRuleSlot, DatagramCount::kDelivered, 100);
  state.rules.CountInbound(2, InboundCount::kLost, 30);
  ExtendedReportWithRules report;
  BuildExtendedReportWithRules(state.counters, state.inboundCounters, state.rules,
                               static_cast<uint32_t>(RulesOutcome::kInForce), 42, 1, report);
  RulesReportCounts counts;
  ASSERT_TRUE(ReadRulesReportCounts(&report, sizeof report, counts));
  EXPECT_EQ(counts.count, 2u);
  EXPECT_EQ(counts.rules[0].ruleId, 7u);
  EXPECT_EQ(counts.rules[0].outbound[static_cast<uint32_t>(DatagramCount::kDelivered)].bytes, 100u);
  EXPECT_EQ(counts.rules[1].inbound[static_cast<uint32_t>(InboundCount::kLost)].datagrams, 1u);
  InboundReportCounts inbound;
  EXPECT_TRUE(ReadInboundReportCounts(&report, sizeof report, inbound)) << "older readers still read theirs";
  EXPECT_FALSE(ReadRulesReportCounts(&report, sizeof(FullExtendedReport), counts)) << "cut to an older report";
  EXPECT_EQ(counts.count, 0u);

  const uint32_t before = state.rules.Generation();
  RuleSet swapped = two;
  // The filter and conditions stay as they were, so a new id is enough to restart a slot's counts.
  // Slot 1 goes from 7 to 8 and starts at zero, while slot 2 still holds 9 and keeps its lost
  // datagram.
  swapped.rules[0].ruleId = 8;
  m = Message(&swapped);
  ASSERT_TRUE(ReceiveSettings(state, m.data(), m.size()));
  EXPECT_NE(state.rules.Generation(), before);
  EXPECT_EQ(state.rules.Counters(1).outbound.Bytes(DatagramCount::kDelivered), 0u) << "rule 8 counts from zero";
  EXPECT_EQ(state.rules.Counters(2).inbound.Datagrams(InboundCount::kLost), 1u) << "rule 9 kept its slot";

  // No block, a refused extension, no controller: no rules.
  m = Message(nullptr);
  ASSERT_TRUE(ReceiveSettings(state, m.data(), m.size()));
  EXPECT_EQ(state.rules.Count(), 0u);
  EXPECT_EQ(state.lastRulesOutcome.load(), static_cast<uint32_t>(RulesOutcome::kNone));
  m = Message(&two);
  // The count is already 0 here, so this step shows that a good block behind a refused extension
  // puts no rules in force, although ReceiveSettings still returns true.
  PutWord(m, sizeof(EmulationSettings) + 4, 9);  // extension version 9
  ASSERT_TRUE(ReceiveSettings(state, m.data(), m.size()));
  EXPECT_EQ(state.rules.Count(), 0u);
  m = Message(&two);
  ASSERT_TRUE(ReceiveSettings(state, m.data(), m.size()));
  state.ClearSettings();
  EXPECT_EQ(state.rules.Count(), 0u);
  EXPECT_EQ(state.rules.Match(to), kNoRuleSlot);
  delete &state;
}

}  // namespace
}  // namespace tarvelo
