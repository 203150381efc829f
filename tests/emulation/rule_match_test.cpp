// Matching a datagram or connection against rules: addresses with prefixes in both families
// (and an IPv4 rule against a v4-mapped peer), port ranges, protocols, directions, the first
// match winning and no match at all; and which filters are whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/rule_match.h"

namespace tarvelo {
namespace {

// Builds a filter that limits the address alone; ports, protocols and directions keep their
// defaults, which match everything. Bytes not given keep their default too, and nothing here
// checks that the list fits the address array.
RuleFilter V4(std::vector<uint8_t> a, uint8_t prefix) {
  RuleFilter f;
  f.family = RuleFamily::kIpv4;
  for (size_t i = 0; i < a.size(); ++i) f.address[i] = a[i];
  f.prefixLength = prefix;
  return f;
}

// V4 does the copying, and only the family is then replaced, so up to sixteen bytes may be given.
RuleFilter V6(std::vector<uint8_t> a, uint8_t prefix) {
  RuleFilter f = V4(std::move(a), prefix);
  f.family = RuleFamily::kIpv6;
  return f;
}

RuleSubject At4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 27015) {
  RuleSubject s;
  s.family = RuleFamily::kIpv4;
  s.address[0] = a, s.address[1] = b, s.address[2] = c, s.address[3] = d;
  s.port = port;
  return s;
}

RuleSubject At6(std::vector<uint8_t> a, uint16_t port = 27015) {
  RuleSubject s;
  s.family = RuleFamily::kIpv6;
  for (size_t i = 0; i < a.size(); ++i) s.address[i] = a[i];
  s.port = port;
  return s;
}

// Ten zero bytes, two of 0xFF, then the IPv4 address in bytes 12 to 15. The family stays kIpv6, so
// a match with an IPv4 rule depends on the matcher recognising this prefix.
RuleSubject Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return At6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

TEST(RuleMatch, FiltersAgainstSubjects) {
  RuleFilter ports;
  // Both ends belong to the range: 27000 and 27015 match, 27016 does not.
  ports.portLow = 27000;
  ports.portHigh = 27015;
  RuleFilter onePort = ports;
  onePort.portLow = 27015;
  RuleFilter tcpIn;
  tcpIn.protocols = kRuleTcp;
  tcpIn.directions = kRuleInbound;
  RuleSubject tcpInbound = At4(1, 2, 3, 4);
  tcpInbound.protocol = kRuleTcp;
  tcpInbound.direction = kRuleInbound;
  RuleSubject udpInbound = tcpInbound;
  udpInbound.protocol = kRuleUdp;
  struct Case {
    std::string name;
    RuleFilter filter;
    RuleSubject subject;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"empty filter: everything", RuleFilter{}, At4(8, 8, 8, 8), true},
      {"exact host", V4({203, 0, 113, 5}, 32), At4(203, 0, 113, 5), true},
      {"another host", V4({203, 0, 113, 5}, 32), At4(203, 0, 113, 6), false},
      {"a /24", V4({203, 0, 113, 0}, 24), At4(203, 0, 113, 200), true},
      {"outside the /24", V4({203, 0, 113, 0}, 24), At4(203, 0, 114, 1), false},
      {"a /20 cuts inside a byte", V4({10, 0, 16, 0}, 20), At4(10, 0, 31, 255), true},
      {"just past the /20", V4({10, 0, 16, 0}, 20), At4(10, 0, 32, 0), false},
      {"/0 of IPv4 is every IPv4 peer", V4({}, 0), At4(1, 1, 1, 1), true},
      {"an IPv4 rule and a v4-mapped peer", V4({127, 0, 0, 1}, 32), Mapped(127, 0, 0, 1), true},
      {"an IPv4 rule and another mapped peer", V4({127, 0, 0, 1}, 32), Mapped(127, 0, 0, 2), false},
      {"an IPv4 rule and an IPv6 peer", V4({}, 0), At6({0x20, 0x01}), false},
      {"an IPv6 rule and an IPv4 peer", V6({}, 0), At4(1, 2, 3, 4), false},
      {"an IPv6 /32", V6({0x20, 0x01, 0x0d, 0xb8}, 32), At6({0x20, 0x01, 0x0d, 0xb8, 0xff}), true},
      {"outside the IPv6 /32", V6({0x20, 0x01, 0x0d, 0xb8}, 32), At6({0x20, 0x01, 0x0d, 0xb9}), false},
      {"::1 exactly", V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128), At6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"a port in the range", ports, At4(1, 2, 3, 4, 27000), true},
      {"the range's top", ports, At4(1, 2, 3, 4, 27015), true},
      {"past the range", ports, At4(1, 2, 3, 4, 27016), false},
      {"one port", onePort, At4(1, 2, 3, 4, 27015), true},
      {"not that port", onePort, At4(1, 2, 3, 4, 27014), false},
      {"TCP inbound", tcpIn, tcpInbound, true},
      {"UDP against a TCP rule", tcpIn, udpInbound, false},
      {"outbound against an inbound rule", tcpIn, At4(1, 2, 3, 4), false},
  };
  for (const Case& c : cases) {
    // A row with a malformed filter would prove nothing about matching, so each filter is checked
    // first.
    EXPECT_TRUE(RuleFilterIsValid(c.filter)) << c.name;
    EXPECT_EQ(RuleMatches(c.filter, c.subject), c.matches) << c.name;
  }
}

TEST(RuleMatch, TheFirstMatchWinsAndNoMatchIsNone) {
  const RuleFilter rules[] = {V4({203, 0, 113, 5}, 32), V4({203, 0, 113, 0}, 24), RuleFilter{}};
  EXPECT_EQ(FirstMatchingRule(rules, 3, At4(203, 0, 113, 5)), 0);
  EXPECT_EQ(FirstMatchingRule(rules, 3, At4(203, 0, 113, 9)), 1);
  EXPECT_EQ(FirstMatchingRule(rules, 3, At4(8, 8, 8, 8)), 2);
  // The same address as above, but a count of 2 leaves out the catch-all rule, so nothing matches
  // and the result is -1 rather than an index.
  EXPECT_EQ(FirstMatchingRule(rules, 2, At4(8, 8, 8, 8)), -1);
  EXPECT_EQ(FirstMatchingRule(rules, 0, At4(203, 0, 113, 5)), -1);
}

TEST(RuleMatch, FiltersThatAreNotWhole) {
  // One past the longest prefix of each family, 32 bits for IPv4 and 128 for IPv6.
  RuleFilter longV4 = V4({}, 33);
  RuleFilter longV6 = V6({}, 129);
  RuleFilter prefixWithoutFamily;
  // A prefix length has no meaning without a family to say which address it measures.
  prefixWithoutFamily.prefixLength = 8;
  RuleFilter backwards;
  backwards.portLow = 10;
  backwards.portHigh = 9;
  RuleFilter fromZero;
  // Only the top of the range is set; the low end keeps its default, and such a half-set range is
  // refused.
  fromZero.portHigh = 9;
  RuleFilter badFamily;
  badFamily.family = static_cast<RuleFamily>(5);
  RuleFilter badProtocol;
  badProtocol.protocols = 4;
  RuleFilter badDirection;
  badDirection.directions = 8;
  for (const RuleFilter& f : {longV4, longV6, prefixWithoutFamily, backwards, fromZero, badFamily, badProtocol, badDirection}) {
    EXPECT_FALSE(RuleFilterIsValid(f));
  }
  EXPECT_TRUE(RuleFilterIsValid(V6({}, 128)));
}

TEST(RuleMatch, ASocketAddressMakesTheSubjectRulesMatch) {
  // Windows socket addresses as Winsock fills them: family, port (network order), then the
  // address (at 4 for AF_INET, at 8 for AF_INET6).
  const std::vector<uint8_t> v4 = {2, 0, 0x69, 0x87, 10, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> v6(28, 0);
  v6[0] = 23;
  // The port is stored high byte first: 0x1F90 is 8080.
  v6[2] = 0x1F, v6[3] = 0x90;
  // The address fills bytes 8 to 23, so this is 2001::1, with byte 23 as its last.
  v6[8] = 0x20, v6[9] = 0x01, v6[23] = 1;
  std::vector<uint8_t> mapped(28, 0);  // ::ffff:10.0.0.7, port 27015
  mapped[0] = 23;
  mapped[2] = 0x69, mapped[3] = 0x87;
  // Bytes 18 and 19 are the address's bytes 10 and 11, the 0xFF pair of the mapped prefix; the
  // IPv4 part follows at 20.
  mapped[18] = mapped[19] = 0xFF;
  mapped[20] = 10, mapped[23] = 7;
  std::vector<uint8_t> unknown = v4;
  // Only the family differs from the valid IPv4 address, so nothing else can explain the refusal.
  unknown[0] = 17;

  RuleFilter tenSeven = V4({10, 0, 0, 7}, 32);
  tenSeven.portLow = tenSeven.portHigh = 27015;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    // Given apart from the buffer, so one full buffer can be presented as a truncated address. An
    // IPv4 address needs all 16 bytes and an IPv6 one all 28, even where the port and address
    // would fit in fewer.
    int32_t length;
    bool made;
    RuleFamily family;
    uint16_t port;
    bool matchesTenSeven;  // the IPv4 rule for 10.0.0.7:27015
  } cases[] = {
      {"IPv4", &v4, 16, true, RuleFamily::kIpv4, 27015, true},
      {"IPv4 one byte short of a sockaddr_in", &v4, 15, false, {}, 0, false},
      {"IPv4 with its port and address only", &v4, 8, false, {}, 0, false},
      {"IPv6", &v6, 28, true, RuleFamily::kIpv6, 8080, false},
      {"IPv6 without its scope id", &v6, 24, false, {}, 0, false},
      {"IPv6 the length of a sockaddr_in", &v6, 16, false, {}, 0, false},
      {"v4-mapped IPv6", &mapped, 28, true, RuleFamily::kIpv6, 27015, true},
      {"another family", &unknown, 16, false, {}, 0, false},
      {"a negative length", &v4, -1, false, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint8_t direction : {kRuleOutbound, kRuleInbound}) {
      RuleSubject subject;
      // A marker that no accepted case expects, so a refused call that wrote the port would show.
      subject.port = 1;
      ASSERT_EQ(RuleSubjectOfAddress(c.bytes->data(), c.length, kRuleTcp, direction, &subject), c.made);
      if (!c.made) {
        EXPECT_EQ(subject.port, 1) << "a refused address leaves the subject as it was";
        continue;
      }
      // A mapped peer keeps the family kIpv6 here; it is RuleMatches below that lets the IPv4 rule
      // match it.
      EXPECT_EQ(subject.family, c.family);
      EXPECT_EQ(subject.port, c.port);
      EXPECT_EQ(subject.direction, direction);
      EXPECT_EQ(subject.protocol, kRuleTcp);
      EXPECT_EQ(RuleMatches(tenSeven, subject), c.matchesTenSeven);
    }
  }
  RuleSubject subject;
  // A null address or a null result pointer is refused with false, even when the length is a valid
  // one.
  EXPECT_FALSE(RuleSubjectOfAddress(nullptr, 16, kRuleUdp, kRuleInbound, &subject));
  EXPECT_FALSE(RuleSubjectOfAddress(v4.data(), 16, kRuleUdp, kRuleInbound, nullptr));
}

}  // namespace
}  // namespace tarvelo
