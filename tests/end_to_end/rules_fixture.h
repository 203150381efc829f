#pragma once
// What the tests of rules through the DLL share: a rule on a loopback port, the settings
// message that puts a list of rules in force, and plain loopback sockets beside the provider's.

#include <winsock2.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emulation/rules_block.h"
#include "tests/support/stand_in_controller/stand_in_controller.h"

namespace tarvelo::endtoend {

// Rule `ruleId` on 127.0.0.1 port `port` (host order), for `protocols`, in `directions`
// (0: both), with no conditions yet.
inline RuleConditions LoopbackRule(uint32_t ruleId, uint16_t port, uint8_t protocols, uint8_t directions = 0) {
  RuleConditions rule;
  rule.ruleId = ruleId;
  rule.filter.family = RuleFamily::kIpv4;
  rule.filter.prefixLength = 32;
  rule.filter.address[0] = 127, rule.filter.address[3] = 1;
  rule.filter.portLow = rule.filter.portHigh = port;
  rule.filter.protocols = protocols;
  rule.filter.directions = directions;
  return rule;
}

// The process's own conditions `own` and `rules`, sent to the provider's hidden window; taken
// when this returns.
inline void SendRules(testing::StandInController& controller, HWND hidden, const std::vector<RuleConditions>& rules,
                      const EmulationSettings& own = {}) {
  auto set = std::make_unique<RuleSet>();
  set->count = static_cast<uint32_t>(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) set->rules[i] = rules[i];
  std::vector<unsigned char> message(kMaxSettingsMessageSize);
  const size_t size = EncodeSettingsWithRules(own, SettingsExtension{}, set.get(), message.data(), message.size());
  ASSERT_NE(size, 0u);
  controller.SendRaw(hidden, message.data(), static_cast<DWORD>(size));
}

// A plain UDP socket bound on loopback, not through the provider, with room to receive a
// burst; its address as bound.
struct PlainUdp {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in address{};
  uint16_t Port() const { return ntohs(address.sin_port); }
};

// Plain sockets a test makes, closed together.
class PlainUdpSockets {
 public:
  PlainUdpSockets() = default;
  PlainUdpSockets(const PlainUdpSockets&) = delete;
  PlainUdpSockets& operator=(const PlainUdpSockets&) = delete;
  ~PlainUdpSockets() { CloseAll(); }

  PlainUdp New() {
    PlainUdp p;
    p.socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    p.address.sin_family = AF_INET;
    p.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(p.socket, reinterpret_cast<const sockaddr*>(&p.address), sizeof p.address);
    int length = sizeof p.address;
    getsockname(p.socket, reinterpret_cast<sockaddr*>(&p.address), &length);
    int size = 1 << 20;
    setsockopt(p.socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    open_.push_back(p.socket);
    return p;
  }
  void CloseAll() {
    for (SOCKET s : open_) closesocket(s);
    open_.clear();
  }

 private:
  std::vector<SOCKET> open_;
};

}  // namespace tarvelo::endtoend
