// A connection's conditions put together from the rules its two directions went by: each
// direction's fields from its own side, the faults and seed from the first that is a rule.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvelo
