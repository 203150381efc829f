#pragma once
// What a rule means on the inbound road of datagram sockets: the conditions a datagram that
// went by the rule is taken in under and the stage memory each rule keeps for itself across
// the process's sockets (its cap, its two-state and jitter memory, its random stream); a
// source address's subject is RuleSubjectOfAddress's. Portable; not thread-safe: the provider
// holds its stages lock around the stage set.

#include <cstdint>

#include "emulation/emulation_settings.h"
#include "emulation/inbound_cap.h"
#include "emulation/jitter.h"
#include "emulation/random_source.h"
#include "emulation/rule_match.h"
#include "emulation/rules_block.h"
#include "emulation/settings_extension.h"
#include "emulation/two_state_loss.h"

namespace tarvelo {

// A rule's inbound conditions: its extension's, with the record's inboundKbps as the cap
// where the extension sets none (a rule's record gate is its own, never the process's).
SettingsExtension RuleInboundConditions(const EmulationSettings& settings, const SettingsExtension& extension);

// Whether a datagram going by the rule is to be held on the inbound road at all.
inline bool RuleInboundIsOn(const EmulationSettings& settings, const SettingsExtension& extension) {
  return InboundIsOn(RuleInboundConditions(settings, extension));
}

// The memory of one rule's inbound stages, shared by every socket its datagrams reach (a
// downlink is shared), apart from any other rule's.
struct InboundRuleStages {
  InboundCap cap;
  JitterStage jitter;
  TwoStateLoss twoState;
  RandomSource random;
  uint32_t seed = 0;
  uint32_t ruleId = 0;  // the rule the memory belongs to; 0 before the first datagram
};

class InboundRuleStageSet {
 public:
  // The memory of slot 1 to kMaxRules for the rule `ruleId` with `conditions`: started afresh
  // when another rule now holds the slot, re-seeded when its seed changed.
  InboundRuleStages& For(uint32_t slot, uint32_t ruleId, const SettingsExtension& conditions);

  // A rule's cap made faster or cleared paces afresh from here (as the process's own cap).
  void LoosenCap(uint32_t slot) { stages_[slot - 1].cap.Reset(); }

 private:
  InboundRuleStages stages_[kMaxRules];
};

}  // namespace tarvelo
