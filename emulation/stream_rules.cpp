/*
 * Merges the settings of a connection's two directions into one set, and keeps a separate jitter
 * random stream for each rule slot.
 */
#include "emulation/stream_rules.h"

namespace tarvelo {

SettingsExtension StreamRuleConditions(const SettingsExtension& sending, bool sendingIsRule,
                                       const SettingsExtension& receiving, bool receivingIsRule) {
  // The base supplies every field not overwritten below; with no rule on either side it is the
  // sending one.
  SettingsExtension conditions = sendingIsRule || !receivingIsRule ? sending : receiving;
  conditions.streamLatencyMs = sending.streamLatencyMs;
  conditions.streamJitterMs = sending.streamJitterMs;
  conditions.streamUpKbps = sending.streamUpKbps;
  conditions.streamInboundLatencyMs = receiving.streamInboundLatencyMs;
  conditions.streamInboundJitterMs = receiving.streamInboundJitterMs;
  conditions.streamDownKbps = receiving.streamDownKbps;
  return conditions;
}

RandomSource& StreamJitterStreams::For(uint32_t slot, uint32_t ruleId, uint32_t seed) {
  Stream& stream = streams_[slot <= kMaxRules ? slot : 0];
  if (slot > kMaxRules) ruleId = 0;
  // The same rule and seed continue their sequence; a change of either restarts it. Slots out of
  // range share slot 0 under id 0.
  if (stream.ruleId != ruleId || stream.seed != seed) {
    stream.ruleId = ruleId;
    stream.seed = seed;
    stream.random.Reseed(seed);
  }
  return stream.random;
}

}  // namespace tarvelo
