#pragma once
// What a rule matches a datagram or a connection on, once the controller has chosen the
// rules for a process: the remote address (IPv4 or IPv6, with a prefix length), the remote
// port or a range of them, the protocol and the direction. Rules are checked in order and the
// first that matches wins; nothing matched means no rule applies. An IPv4 rule also matches
// the v4-mapped IPv6 address a dual-stack socket uses for an IPv4 peer.

#include <cstddef>
#include <cstdint>

namespace tarvelo {

enum class RuleFamily : uint8_t { kAny = 0, kIpv4 = 4, kIpv6 = 6 };
enum RuleProtocols : uint8_t { kRuleUdp = 1, kRuleTcp = 2 };      // a mask; 0 = any
enum RuleDirections : uint8_t { kRuleOutbound = 1, kRuleInbound = 2 };  // a mask; 0 = any

struct RuleFilter {
  RuleFamily family = RuleFamily::kAny;  // kAny: no address to match
  uint8_t prefixLength = 0;               // bits of `address` that must match
  uint8_t address[16] = {};               // network order; the first 4 bytes for IPv4
  uint16_t portLow = 0;                   // host order; 0 and 0: any port
  uint16_t portHigh = 0;
  uint8_t protocols = 0;
  uint8_t directions = 0;
};

// The remote end and the road of one datagram or connection.
struct RuleSubject {
  RuleFamily family = RuleFamily::kIpv4;
  uint8_t address[16] = {};  // as the socket address holds it
  uint16_t port = 0;         // host order
  uint8_t protocol = kRuleUdp;
  uint8_t direction = kRuleOutbound;
};

// Whether a filter's fields are whole: a prefix no longer than its family's address, a port
// range in order, masks within their bits.
bool RuleFilterIsValid(const RuleFilter& filter);

bool RuleMatches(const RuleFilter& filter, const RuleSubject& subject);

// The index of the first of `count` rules that matches, or -1.
int FirstMatchingRule(const RuleFilter* rules, size_t count, const RuleSubject& subject);

// The subject a Windows socket address makes (a send's destination, a datagram's source, a
// connected socket's peer): AF_INET (2) as a sockaddr_in of at least 16 bytes, AF_INET6 (23) as
// a sockaddr_in6 of at least 28, the port in network order. A v4-mapped IPv6 address stays
// IPv6 here; IPv4 rules match it (above). False for any other family or an address shorter
// than its family's, which no rule then matches.
bool RuleSubjectOfAddress(const void* address, int32_t length, uint8_t protocol, uint8_t direction,
                          RuleSubject* subject);

}  // namespace tarvelo
