#include "provider/outbound_rule.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "provider/lower_provider.h"

namespace tarvelo {
namespace {

// The subject of a destination address; false for a family no rule can name (or too short).
bool SubjectOf(const sockaddr* to, int length, RuleSubject* subject) {
  if (to == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  u_short family;
  std::memcpy(&family, to, sizeof family);
  if (family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, to, sizeof v4);
    subject->family = RuleFamily::kIpv4;
    std::memcpy(subject->address, &v4.sin_addr, 4);
    subject->port = ntohs(v4.sin_port);
    return true;
  }
  if (family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, to, sizeof v6);
    subject->family = RuleFamily::kIpv6;  // a v4-mapped peer is matched by IPv4 rules too
    std::memcpy(subject->address, &v6.sin6_addr, 16);
    subject->port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

uint32_t MatchDestination(const sockaddr* to, int length, uint32_t* generation) {
  RuleSubject subject;
  subject.protocol = kRuleUdp;
  subject.direction = kRuleOutbound;
  if (!SubjectOf(to, length, &subject)) {
    *generation = Emulation().rules.Generation();
    return kNoRuleSlot;
  }
  return Emulation().rules.Match(subject, generation);
}

// The record keeps the generation + 1 above the slot, so 0 reads as "not matched yet".
constexpr uint64_t Pack(uint32_t generation, uint32_t slot) {
  return (static_cast<uint64_t>(generation + 1) << 32) | slot;
}

uint32_t PeerSlot(SocketContext& context) {
  const uint32_t now = Emulation().rules.Generation();
  const uint64_t kept = context.outboundRule.load(std::memory_order_relaxed);
  if (kept != 0 && (kept >> 32) == static_cast<uint64_t>(now) + 1) return static_cast<uint32_t>(kept);
  sockaddr_storage peer{};
  int length = sizeof peer;
  int error = 0;
  uint32_t generation = now;
  uint32_t slot = kNoRuleSlot;
  if (context.lowerProvider->procTable->lpWSPGetPeerName(context.lowerSocket, reinterpret_cast<sockaddr*>(&peer),
                                                          &length, &error) == 0) {
    slot = MatchDestination(reinterpret_cast<const sockaddr*>(&peer), length, &generation);
  } else {
    generation = Emulation().rules.Generation();
  }
  context.outboundRule.store(Pack(generation, slot), std::memory_order_relaxed);
  return slot;
}

// Whether a slot's conditions ask for anything of outgoing datagrams (an inbound cap alone does not).
bool SlotNeedsCapture(const EmulationState& state, uint32_t slot) {
  if (slot == kNoRuleSlot || slot > state.rules.Count()) {
    EmulationSettings settings = state.activeSettings.Load();
    settings.inboundKbps = 0;
    return !SettingsAreZero(settings) || ExtensionNeedsCapture(state.activeExtension.Load());
  }
  EmulationSettings settings = state.rules.Settings(slot);
  settings.inboundKbps = 0;
  return !SettingsAreZero(settings) || ExtensionNeedsCapture(state.rules.Extension(slot));
}

}  // namespace

OutboundRoad ChooseOutboundRoadWithRules(SocketContext& context, const sockaddr* to, int toLength) {
  EmulationState& state = Emulation();
  uint32_t generation = 0;
  const uint32_t slot =
      to == nullptr || toLength <= 0 ? PeerSlot(context) : MatchDestination(to, toLength, &generation);
  // Anything queued: behind it, so that a socket's datagrams keep their order.
  const bool queued = !state.intakeQueue.IsEmpty() || !state.QueuesEmpty() ||
                      state.ruleStagesBusy.load(std::memory_order_relaxed) != 0;
  return {queued || SlotNeedsCapture(state, slot), slot};
}

}  // namespace tarvelo
