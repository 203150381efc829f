/*
 * Works out the cap a rule's inbound datagrams are paced at, and keeps each slot's stage memory
 * tied to the rule id that last used it.
 */
#include "emulation/inbound_rules.h"

#include <cstring>

namespace tarvelo {

SettingsExtension RuleInboundConditions(const EmulationSettings& settings, const SettingsExtension& extension) {
  SettingsExtension conditions = extension;
  if (conditions.inboundCapKbps == 0 && settings.inboundKbps > 0) {
    conditions.inboundCapKbps = static_cast<uint32_t>(settings.inboundKbps);
  }
  return conditions;
}

InboundRuleStages& InboundRuleStageSet::For(uint32_t slot, uint32_t ruleId, const SettingsExtension& conditions) {
  InboundRuleStages& stages = stages_[slot - 1];
  if (stages.ruleId != ruleId) {
    stages.cap.Reset();
    stages.jitter.Reset();
    stages.twoState.Reset();
    stages.ruleId = ruleId;
    stages.seed = conditions.seed;
    stages.random.Reseed(conditions.seed);
  } else if (stages.seed != conditions.seed) {
    // A new seed under the same rule restarts only the random stream; the cap's pacing, jitter and
    // two-state memory carry on.
    stages.seed = conditions.seed;
    stages.random.Reseed(conditions.seed);
  }
  return stages;
}

}  // namespace tarvelo
