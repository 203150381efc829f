/*
 * Decides which rule, if any, applies to a remote endpoint. RuleSubjectOfAddress turns raw socket
 * address bytes into a subject, and FirstMatchingRule tries the filters on it in array order
 * through RuleMatches. Matching does not validate: a filter has to pass RuleFilterIsValid
 * beforehand, because its prefix length decides how many address bytes are compared. No state is
 * kept between calls.
 */
#include "emulation/rule_match.h"

#include <cstring>

namespace tarvelo {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool PrefixMatches(const uint8_t* want, const uint8_t* have, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(want, have, whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Needed for full-length prefixes: at /128, want[16] would lie past the address.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (want[whole] & mask) == (have[whole] & mask);
}

bool AddressMatches(const RuleFilter& f, const RuleSubject& s) {
  switch (f.family) {
    case RuleFamily::kAny:
      return true;
    case RuleFamily::kIpv4:
      if (s.family == RuleFamily::kIpv4) return PrefixMatches(f.address, s.address, f.prefixLength);
      // The prefix counts from the embedded IPv4 bytes, so a /0 IPv4 rule takes mapped peers but
      // no other IPv6 address.
      if (s.family == RuleFamily::kIpv6 && std::memcmp(s.address, kV4MappedPrefix, 12) == 0) {
        return PrefixMatches(f.address, s.address + 12, f.prefixLength);
      }
      return false;
    case RuleFamily::kIpv6:
      return s.family == RuleFamily::kIpv6 && PrefixMatches(f.address, s.address, f.prefixLength);
  }
  return false;
}

}  // namespace

bool RuleFilterIsValid(const RuleFilter& f) {
  const unsigned maxPrefix = f.family == RuleFamily::kIpv4 ? 32 : f.family == RuleFamily::kIpv6 ? 128 : 0;
  if (f.family != RuleFamily::kAny && f.family != RuleFamily::kIpv4 && f.family != RuleFamily::kIpv6) return false;
  if (f.prefixLength > maxPrefix) return false;
  // Together with the next check, this makes portHigh == 0 mean "any port", which RuleMatches
  // relies on.
  if (f.portLow > f.portHigh) return false;
  if (f.portLow == 0 && f.portHigh != 0) return false;  // port 0 is no port a peer has
  return (f.protocols & ~(kRuleUdp | kRuleTcp)) == 0 && (f.directions & ~(kRuleOutbound | kRuleInbound)) == 0;
}

bool RuleMatches(const RuleFilter& f, const RuleSubject& s) {
  if (f.protocols != 0 && (f.protocols & s.protocol) == 0) return false;
  if (f.directions != 0 && (f.directions & s.direction) == 0) return false;
  if (f.portHigh != 0 && (s.port < f.portLow || s.port > f.portHigh)) return false;
  return AddressMatches(f, s);
}

int FirstMatchingRule(const RuleFilter* rules, size_t count, const RuleSubject& subject) {
  for (size_t i = 0; i < count; ++i) {
    if (RuleMatches(rules[i], subject)) return static_cast<int>(i);
  }
  return -1;
}

bool RuleSubjectOfAddress(const void* address, int32_t length, uint8_t protocol, uint8_t direction,
                          RuleSubject* subject) {
  constexpr uint16_t kWindowsInet = 2, kWindowsInet6 = 23;
  constexpr int32_t kInetLength = 16, kInet6Length = 28;  // sockaddr_in, sockaddr_in6
  const auto* bytes = static_cast<const unsigned char*>(address);
  if (bytes == nullptr || subject == nullptr || length < kInetLength) return false;
  // The family is read low byte first and the port high byte first: port bytes 0x1F 0x90 give
  // 8080.
  const uint16_t family = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  RuleSubject made;
  made.port = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  made.protocol = protocol;
  made.direction = direction;
  if (family == kWindowsInet) {
    made.family = RuleFamily::kIpv4;
    std::memcpy(made.address, bytes + 4, 4);
  } else if (family == kWindowsInet6 && length >= kInet6Length) {
    made.family = RuleFamily::kIpv6;
    // The IPv6 address follows the 4-byte flow information, hence offset 8.
    std::memcpy(made.address, bytes + 8, 16);
  } else {
    return false;
  }
  *subject = made;
  return true;
}

}  // namespace tarvelo
