// Rules as users write them: a table of good rules with what each matches and carries, a
// table of bad ones with the word and the reason each error names, and the address forms.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/controller/rule_text.h"

namespace tarvelo::controller {
namespace {

// One RuleText takes all four parses in turn, so the later checks also require ParseRuleText to
// start afresh: the address of the first rule must be gone in the second, the two processes in the
// third, the latency of 40 in the fourth.
TEST(RuleText, GoodRules) {
  RuleText r;
  std::string error;
  ASSERT_TRUE(ParseRuleText("game.exe to 203.0.113.5:27015 latency 120 loss 2", r, error)) << error;
  // The size is asserted, not just expected, because the next line indexes the vector and must not
  // run on an empty one.
  ASSERT_EQ(r.processes.size(), 1u);
  EXPECT_EQ(r.processes[0].name, "game.exe");
  EXPECT_EQ(r.filter.family, RuleFamily::kIpv4);
  // An address without a prefix means one host, so all 32 bits count; the IPv6 rule below gets 128
  // in the same way.
  EXPECT_EQ(r.filter.prefixLength, 32);
  const uint8_t server[4] = {203, 0, 113, 5};
  EXPECT_EQ(std::memcmp(r.filter.address, server, 4), 0);
  // A single port is stored as a range with equal ends.
  EXPECT_EQ(r.filter.portLow, 27015);
  EXPECT_EQ(r.filter.portHigh, 27015);
  EXPECT_EQ(r.filter.protocols, 0) << "any protocol";
  EXPECT_EQ(r.filter.directions, 0) << "both ways";
  EXPECT_EQ(r.conditions.latencyMs, 120u);
  EXPECT_EQ(r.conditions.lossPercent, 2.0);
  EXPECT_EQ(r.text, "game.exe to 203.0.113.5:27015 latency 120 loss 2");

  // Runs of spaces and a tab part words as one space does. In the comma list an item of digits
  // becomes a process id, and allow-reorder takes no value but is stored as 1.
  ASSERT_TRUE(ParseRuleText("voice.exe,4242 udp out  latency 40\tjitter 5 allow-reorder", r, error)) << error;
  ASSERT_EQ(r.processes.size(), 2u);
  EXPECT_TRUE(r.processes[1].isProcessId);
  EXPECT_EQ(r.processes[1].processId, 4242u);
  EXPECT_EQ(r.filter.protocols, kRuleUdp);
  EXPECT_EQ(r.filter.directions, kRuleOutbound);
  EXPECT_EQ(r.filter.family, RuleFamily::kAny);
  EXPECT_EQ(r.conditions.jitterMs, 5u);
  EXPECT_EQ(r.conditions.allowReorder, 1u);

  // The brackets keep the port's colon apart from those of the address.
  ASSERT_TRUE(ParseRuleText("to [2001:db8::1]:27000-27015 in down 64", r, error)) << error;
  EXPECT_TRUE(r.processes.empty()) << "every process";
  EXPECT_EQ(r.filter.family, RuleFamily::kIpv6);
  EXPECT_EQ(r.filter.prefixLength, 128);
  // The bytes stand in written order: 2001 gives 0x20 first, and '::' fills zeros up to the final
  // 1 in byte 15.
  EXPECT_EQ(r.filter.address[0], 0x20);
  EXPECT_EQ(r.filter.address[15], 1);
  EXPECT_EQ(r.filter.portLow, 27000);
  EXPECT_EQ(r.filter.portHigh, 27015);
  EXPECT_EQ(r.filter.directions, kRuleInbound);
  EXPECT_EQ(r.conditions.downKbps, 64u);

  ASSERT_TRUE(ParseRuleText("tcp to 10.0.0.0/8 port 443", r, error)) << error;
  EXPECT_EQ(r.filter.prefixLength, 8);
  EXPECT_EQ(r.filter.portLow, 443);
  EXPECT_EQ(r.filter.protocols, kRuleTcp);
  EXPECT_FALSE(r.conditions.latencyMs.has_value()) << "a rule with no condition passes its traffic through";
  EXPECT_TRUE(RuleFilterIsValid(r.filter));
}

// Words are counted from 1. Where a value is missing, the error names the word that needed it
// (word 2 'latency'); where one is wrong, it names the value (word 3 'fast'). A port may stand in
// the address or after 'port', and whichever comes second is refused.
TEST(RuleText, BadRulesNameTheWordAndTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "an empty rule"},
      {"   ", "an empty rule"},
      {"game.exe to", "word 2 'to': expected an address after it"},
      {"game.exe to 300.0.0.1", "word 3 '300.0.0.1': expected an IPv4 or IPv6 address"},
      {"to 1.2.3", "word 2 '1.2.3': expected an IPv4 or IPv6 address"},
      {"to 1.2.3.4.5", "word 2 '1.2.3.4.5': expected an IPv4 or IPv6 address"},
      {"to 1.2.3.4/33", "word 2 '1.2.3.4/33': expected a prefix length from 0 to 32"},
      {"to 2001:db8::/129", "word 2 '2001:db8::/129': expected a prefix length from 0 to 128"},
      {"to 1.2.3.4:0", "word 2 '1.2.3.4:0': expected a port from 1 to 65535 or a range N-M"},
      {"to 1.2.3.4:70000", "word 2 '1.2.3.4:70000': expected a port from 1 to 65535 or a range N-M"},
      {"to 1.2.3.4:9-8", "word 2 '1.2.3.4:9-8': expected a port from 1 to 65535 or a range N-M"},
      {"to 1.2.3.4:", "word 2 '1.2.3.4:': expected a port after ':'"},
      {"to [::1", "word 2 '[::1': expected ']' after an IPv6 address"},
      {"to 1::2::3", "word 2 '1::2::3': expected an IPv4 or IPv6 address"},
      {"to 1.2.3.4 to 5.6.7.8", "word 3 'to': an address is given once"},
      {"to 1.2.3.4:80 port 81", "word 3 'port': the port is given once"},
      {"port 80 to 1.2.3.4:81", "word 4 '1.2.3.4:81': the port is given once"},
      {"udp tcp", "word 2 'tcp': a protocol is given once"},
      {"in out", "word 2 'out': a direction is given once"},
      {"game.exe latency", "word 2 'latency': expected a whole number of milliseconds from 0 to 3600000 after it"},
      {"game.exe latency fast", "word 3 'fast': expected a whole number of milliseconds from 0 to 3600000, got 'fast'"},
      {"latency 10 latency 20", "word 3 'latency': a condition is given once"},
      {"game.exe voice.exe", "word 2 'voice.exe': expected a process (first), udp, tcp, in, out, to, port or a condition"},
      {"game.exe,,voice.exe", "word 1 'game.exe,,voice.exe': expected a process name or id between the commas"},
      {"99999999999", "word 1 '99999999999': a process id is a whole number from 0 to 4294967295"},
  };
  for (const Case& c : cases) {
    RuleText r;
    std::string error;
    EXPECT_FALSE(ParseRuleText(c.text, r, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(RuleText, AddressForms) {
  struct Case {
    const char* text;
    RuleFamily family;
    std::vector<uint8_t> bytes;  // the leading bytes, the rest zero
  };
  const std::vector<Case> good = {
      {"127.0.0.1", RuleFamily::kIpv4, {127, 0, 0, 1}},
      {"0.0.0.0", RuleFamily::kIpv4, {}},
      {"::", RuleFamily::kIpv6, {}},
      {"::1", RuleFamily::kIpv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:DB8::", RuleFamily::kIpv6, {0x20, 0x01, 0x0d, 0xb8}},
      {"1:2:3:4:5:6:7:8", RuleFamily::kIpv6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::ffff:192.0.2.1", RuleFamily::kIpv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
  };
  for (const Case& c : good) {
    RuleFamily family;
    uint8_t address[16];
    // family and address start uninitialised, so a failed parse has to end the test before they
    // are read.
    ASSERT_TRUE(ParseIpAddress(c.text, family, address)) << c.text;
    EXPECT_EQ(family, c.family) << c.text;
    // The comparison covers 16 bytes, so an IPv4 parse must also zero the 12 bytes after its four.
    uint8_t want[16] = {};
    for (size_t i = 0; i < c.bytes.size(); ++i) want[i] = c.bytes[i];
    EXPECT_EQ(std::memcmp(address, want, 16), 0) << c.text;
  }
  // Seven groups need a '::', while eight written groups leave it nothing to stand for; a dotted
  // part is taken at the end and needs four numbers.
  for (const char* bad : {"", "1.2.3.", ".1.2.3", "1.2.3.04444", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", ":::", "12345::",
                          "g::1", "1::2:3:4:5:6:7:8", "::1.2.3", "1.2.3.4::"}) {
    RuleFamily family;
    uint8_t address[16];
    EXPECT_FALSE(ParseIpAddress(bad, family, address)) << bad;
  }
}

}  // namespace
}  // namespace tarvelo::controller
