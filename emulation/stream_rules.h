#pragma once
// What rules mean for a TCP connection: it is matched once per direction on its peer, so what
// it sends may go by one rule and what it receives by another. Its conditions are then put
// together: the sending fields of the rule its sends go by, the receiving fields of the rule
// its receives go by, and its faults (reset, close, stall, slow close) and random seed from
// the first of the two that is a rule (the sending one, else the receiving one). Portable.

#include <cstdint>

#include "emulation/random_source.h"
#include "emulation/rules_block.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

// `sending` and `receiving`: the conditions of the slots the two directions went by (the
// process's own where no rule matched); `sendingIsRule` / `receivingIsRule` tell which are
// rules'.
SettingsExtension StreamRuleConditions(const SettingsExtension& sending, bool sendingIsRule,
                                       const SettingsExtension& receiving, bool receivingIsRule);

// The random streams outbound stream jitter draws from: slot 0 for the connections no rule
// holds (the process's seed), one for each rule slot, so that one rule's draws never depend on
// another's traffic. A slot's stream starts afresh when another rule takes the slot or its
// seed changes. Not thread-safe: the caller holds its lock.
class StreamJitterStreams {
 public:
  RandomSource& For(uint32_t slot, uint32_t ruleId, uint32_t seed);

 private:
  struct Stream {
    RandomSource random;
    uint32_t ruleId = 0;
    uint32_t seed = 0;
  };
  Stream streams_[kMaxRules + 1];
};

}  // namespace tarvelo
