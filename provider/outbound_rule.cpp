/*
 * Decides whether an outgoing datagram is captured and which rule slot it carries. A datagram with
 * its own destination is matched on each send; one without uses the slot cached in its socket's
 * context. The cache holds slot and rule generation in one atomic word, so a change of rules makes
 * it stale without visiting any socket. The slot's conditions, or anything already queued, then
 * settle capture.
 */
#include "provider/outbound_rule.h"

#include "provider/lower_provider.h"

namespace tarvelo {
namespace {

// An address that gives no subject matches no rule, yet the generation is still reported so that
// the caller can cache that answer.
uint32_t MatchDestination(const sockaddr* to, int length, uint32_t* generation) {
  RuleSubject subject;
  if (!RuleSubjectOfAddress(to, length, kRuleUdp, kRuleOutbound, &subject)) {
    *generation = Emulation().rules.Generation();
    return kNoRuleSlot;
  }
  return Emulation().rules.Match(subject, generation);
}

// The record keeps the generation + 1 above the slot, so 0 reads as "not matched yet".
constexpr uint64_t Pack(uint32_t generation, uint32_t slot) {
  // Generation 4 with slot 2 packs to 0x0000000500000002.
  return (static_cast<uint64_t>(generation + 1) << 32) | slot;
}

uint32_t PeerSlot(SocketContext& context) {
  const uint32_t now = Emulation().rules.Generation();
  // Relaxed order is enough, as slot and generation arrive together in the one word.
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
    // A failed peer lookup is cached as no rule too, so it is not repeated until the rules change
    // or ForgetOutboundRule clears the record.
    generation = Emulation().rules.Generation();
  }
  context.outboundRule.store(Pack(generation, slot), std::memory_order_relaxed);
  return slot;
}

// Whether a slot's conditions ask for anything of outgoing datagrams (an inbound cap alone does not).
bool SlotNeedsCapture(const EmulationState& state, uint32_t slot) {
  // A slot above the current count falls back to the process's own settings: with 3 rules, slot 4
  // does so and slot 3 is read as a rule.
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
