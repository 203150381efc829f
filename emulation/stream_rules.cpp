#include "emulation/stream_rules.h"

namespace tarvelo {

SettingsExtension StreamRuleConditions(const SettingsExtension& sending, bool sendingIsRule,
                                       const SettingsExtension& receiving, bool receivingIsRule) {
  SettingsExtension conditions = sendingIsRule || !receivingIsRule ? sending : receiving;
  conditions.streamLatencyMs = sending.streamLatencyMs;
  conditions.streamJitterMs = sending.streamJitterMs;
  conditions.streamUpKbps = sending.streamUpKbps;
  conditions.streamInboundLatencyMs = receiving.streamInboundLatencyMs;
  conditions.streamInboundJitterMs = receiving.streamInboundJitterMs;
  conditions.streamDownKbps = receiving.streamDownKbps;
  return conditions;
}

}  // namespace tarvelo
