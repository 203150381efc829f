/*
 * Picks the conditions a stream connection goes by, matching its peer address against the rules in
 * force once per direction and putting the two matched slots together with the process's own
 * settings. With no rules in force the lookups end early on the process's settings. Answers are
 * cached in atomics stamped with the rules' generation, so a rule change makes them stale without
 * anyone clearing them. An answer is kept only under an even generation that held throughout the
 * work; otherwise it is used once and worked out again.
 */
#include "provider/stream_rules.h"

#include <atomic>

#include "emulation/emulation_state.h"
#include "emulation/inbound_rules.h"
#include "emulation/stream_rules.h"
#include "provider/lower_provider.h"
#include "provider/stream_connection.h"

namespace tarvelo {
namespace {

// A connection record's kept match: the generation, shifted, a bit for "kept", the slots.
constexpr uint64_t kMatchKept = 1u << 16;

// Each slot has eight bits, so a sending slot above 255 would run into the kept bit. Generation 6
// with slots 2 and 3 packs to 0x0000000600010203.
uint64_t PackMatch(uint32_t generation, StreamSlots slots) {
  return (static_cast<uint64_t>(generation) << 32) | kMatchKept | (slots.sending << 8) | slots.receiving;
}

// Whether any rule holds streams, worked out once per generation (as for datagrams).
std::atomic<uint64_t> anyRuleStreamOn{0};

// The cached word holds the answer in bit 0, "worked out" in bit 1 and the generation above them:
// generation 6 with a stream rule on is 27.
bool AnyRuleStreamIsOn() {
  const ActiveRules& rules = Emulation().rules;
  const uint32_t generation = rules.Generation();
  const uint64_t cached = anyRuleStreamOn.load(std::memory_order_acquire);
  if ((cached & 2) != 0 && (cached >> 2) == generation) return (cached & 1) != 0;
  bool on = false;
  const uint32_t count = rules.Count();
  for (uint32_t slot = 1; slot <= count && slot <= kMaxRules && !on; ++slot) on = StreamIsOn(rules.Extension(slot));
  // A scan that overlapped a rule change may have mixed old and new rules, so its answer goes to
  // this caller but is not stored.
  if (generation % 2 == 0 && rules.Generation() == generation) {
    anyRuleStreamOn.store((static_cast<uint64_t>(generation) << 2) | 2 | (on ? 1 : 0), std::memory_order_release);
  }
  return on;
}

}  // namespace

// A peer that yields no rule subject leaves both slots at 0, which means the process's own
// conditions.
StreamSlots StreamSlotsFor(const void* peer, int length, uint32_t* generation) {
  const ActiveRules& rules = Emulation().rules;
  StreamSlots slots;
  RuleSubject subject;
  uint32_t matchedIn = rules.Generation(), matchedOut = matchedIn;
  if (RuleSubjectOfAddress(peer, length, kRuleTcp, kRuleInbound, &subject)) {
    slots.receiving = rules.Match(subject, &matchedIn);
    subject.direction = kRuleOutbound;
    slots.sending = rules.Match(subject, &matchedOut);
  }
  // Two generations: a store came between the two matches, and the answer is not kept.
  *generation = matchedIn == matchedOut ? matchedIn : 1;
  return slots;
}

StreamSlots StreamSlotsOf(SocketContext& c) {
  const ActiveRules& rules = Emulation().rules;
  if (rules.Count() == 0) return StreamSlots{};
  StreamConnection* connection = c.stream.load(std::memory_order_acquire);
  const uint32_t generation = rules.Generation();
  if (connection != nullptr) {
    const uint64_t kept = connection->ruleMatch.load(std::memory_order_acquire);
    if ((kept & kMatchKept) != 0 && (kept >> 32) == generation) {
      return StreamSlots{static_cast<uint32_t>((kept >> 8) & 0xFF), static_cast<uint32_t>(kept & 0xFF)};
    }
  }
  sockaddr_storage peer{};
  int length = sizeof peer;
  int error = 0;
  // Not connected (yet): the process's own conditions, asked again next time.
  if (c.lowerProvider->procTable->lpWSPGetPeerName(c.lowerSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                                                   &error) != 0) {
    return StreamSlots{};
  }
  uint32_t matched = generation;
  const StreamSlots slots = StreamSlotsFor(&peer, length, &matched);
  // Without a connection record there is nowhere to keep the match, so each call asks for the peer
  // and matches again.
  if (connection != nullptr && matched % 2 == 0) {
    connection->ruleMatch.store(PackMatch(matched, slots), std::memory_order_release);
  }
  return slots;
}

namespace {

// A direction without a rule falls back to the process's settings, loaded once so both directions
// see the same copy. The flags tell the combining step which side came from a rule: slots 2 and 0
// give rule 2 with true, own with false.
SettingsExtension ConditionsOfSlots(const StreamSlots& slots) {
  EmulationState& state = Emulation();
  const SettingsExtension own = state.activeExtension.Load();
  if (slots.sending == kNoRuleSlot && slots.receiving == kNoRuleSlot) return own;
  const SettingsExtension sending = slots.sending != kNoRuleSlot ? state.rules.Extension(slots.sending) : own;
  const SettingsExtension receiving = slots.receiving != kNoRuleSlot ? state.rules.Extension(slots.receiving) : own;
  return StreamRuleConditions(sending, slots.sending != kNoRuleSlot, receiving, slots.receiving != kNoRuleSlot);
}

}  // namespace

SettingsExtension StreamConditionsOf(SocketContext& c) {
  if (Emulation().rules.Count() == 0) return Emulation().activeExtension.Load();
  return ConditionsOfSlots(StreamSlotsOf(c));
}

// The generation is dropped because no connection record is involved; each call matches afresh.
SettingsExtension StreamConditionsToward(const sockaddr* peer, int length) {
  if (Emulation().rules.Count() == 0) return Emulation().activeExtension.Load();
  uint32_t generation = 0;
  return ConditionsOfSlots(StreamSlotsFor(peer, length, &generation));
}

bool AnyStreamConditionsOn(const SettingsExtension& processExtension) {
  if (StreamIsOn(processExtension)) return true;
  return Emulation().rules.Count() != 0 && AnyRuleStreamIsOn();
}

bool AnyStreamConditionsOn() { return AnyStreamConditionsOn(Emulation().activeExtension.Load()); }

}  // namespace tarvelo
