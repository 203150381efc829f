#include "emulation/inbound_rules.h"

#include <cstring>

namespace tarvelo {

namespace {
constexpr uint16_t kWindowsInet = 2;
constexpr uint16_t kWindowsInet6 = 23;
}  // namespace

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
    stages.seed = conditions.seed;
    stages.random.Reseed(conditions.seed);
  }
  return stages;
}

bool InboundRuleSubject(const void* source, int32_t length, uint8_t protocol, RuleSubject* subject) {
  const auto* bytes = static_cast<const unsigned char*>(source);
  if (bytes == nullptr || length < 8) return false;
  const uint16_t family = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  *subject = RuleSubject{};
  subject->port = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  subject->protocol = protocol;
  subject->direction = kRuleInbound;
  if (family == kWindowsInet && length >= 8) {
    subject->family = RuleFamily::kIpv4;
    std::memcpy(subject->address, bytes + 4, 4);
    return true;
  }
  if (family == kWindowsInet6 && length >= 24) {
    subject->family = RuleFamily::kIpv6;
    std::memcpy(subject->address, bytes + 8, 16);
    return true;
  }
  return false;
}

}  // namespace tarvelo
