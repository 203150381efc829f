/*
 * Turns the bytes after the settings record into a SettingsExtension and writes such messages back
 * out. Parsing checks the header first, then copies the fields into a local struct, and hands them
 * over only once the range check passes, so a caller gets a whole valid set or zeros. Both
 * encoders share one routine and differ only in how many leading bytes of the struct they send.
 */
#include "emulation/settings_extension.h"

namespace tarvelo {
namespace {

bool IsChance(float value) { return value >= 0.0f && value <= 1.0f; }  // false for a NaN

}  // namespace

// The maxima are inclusive. The seed, the two stream byte limits and the reset generation are not
// tested, as every 32-bit value is valid for them.
bool SettingsExtensionInRange(const SettingsExtension& e) {
  return e.jitterMs <= kMaxJitterMs && e.jitterDistribution < kJitterDistributionCount &&
         IsChance(e.jitterCorrelation) && e.jitterReorders <= 1 && IsChance(e.duplicateChance) &&
         IsChance(e.corruptChance) && IsChance(e.badStateEnterChance) && IsChance(e.badStateLeaveChance) &&
         IsChance(e.goodStateLossChance) && IsChance(e.badStateLossChance) &&
         e.inboundLatencyMs <= kMaxInboundLatencyMs && e.inboundJitterMs <= kMaxJitterMs &&
         e.inboundJitterDistribution < kJitterDistributionCount && IsChance(e.inboundLossChance) &&
         IsChance(e.inboundBadStateEnterChance) && IsChance(e.inboundBadStateLeaveChance) &&
         IsChance(e.inboundGoodStateLossChance) && IsChance(e.inboundBadStateLossChance) &&
         e.inboundCapKbps <= kMaxInboundCapKbps && e.streamLatencyMs <= kMaxStreamLatencyMs &&
         e.streamInboundLatencyMs <= kMaxStreamLatencyMs && e.streamJitterMs <= kMaxJitterMs &&
         e.streamInboundJitterMs <= kMaxJitterMs && e.streamUpKbps <= kMaxStreamCapKbps &&
         e.streamDownKbps <= kMaxStreamCapKbps && e.streamResetAfterMs <= kMaxStreamFaultMs &&
         e.streamSlowCloseMs <= kMaxStreamFaultMs && e.streamStallAfterMs <= kMaxStreamFaultMs &&
         e.streamStallForMs <= kMaxStreamFaultMs && e.streamStalled <= 1 && e.logSnapBytes <= kMaxLogSnapBytes;
}

ExtensionOutcome ParseSettingsExtension(const void* bytes, size_t size, SettingsExtension& extension) {
  // Cleared before the first check, so each early return below leaves the caller with zeros.
  extension = SettingsExtension{};
  SettingsExtensionHeader header{};
  // Too short even for a magic: nothing that claims to be an extension.
  if (bytes == nullptr || size < sizeof header.magic) return ExtensionOutcome::kNone;
  // Copied rather than read through a cast pointer, because the bytes may not be aligned for a
  // uint32_t.
  std::memcpy(&header.magic, bytes, sizeof header.magic);
  if (header.magic != kSettingsExtensionMagic) return ExtensionOutcome::kNone;
  if (size < sizeof header) return ExtensionOutcome::kShort;
  std::memcpy(&header, bytes, sizeof header);
  if (header.version != kSettingsExtensionVersion) return ExtensionOutcome::kUnknownVersion;
  // The size field may be smaller than the bytes given, since a rules block can follow, but never
  // larger, or the copy below would read past the message.
  if (header.size < kSettingsExtensionMinSize || header.size > size) return ExtensionOutcome::kShort;

  // Fields past what this reader knows are a later writer's: ignored. Those a shorter writer
  // left out stay zero (off); a field cut by the size is left out whole.
  SettingsExtension read{};
  // The check above makes this at least 44. A size field of 70 gives 58 bytes, rounded down to 56:
  // fourteen whole fields, with inboundLossChance and those after it left zero. A size of 200
  // gives 188, cut to the 140 this struct holds.
  size_t present = header.size - sizeof header;
  if (present > sizeof read) present = sizeof read;
  present -= present % sizeof(uint32_t);
  std::memcpy(&read, static_cast<const unsigned char*>(bytes) + sizeof header, present);
  if (!SettingsExtensionInRange(read)) return ExtensionOutcome::kOutOfRange;
  extension = read;
  return ExtensionOutcome::kInForce;
}

// InboundIsOn and StreamIsOn cover the fields that switch something on; the others are named here.
// A field added to the struct must join one of these tests, or a message that sets only that field
// would count as zero.
bool ExtensionIsZero(const SettingsExtension& e) {
  return e.jitterMs == 0 && e.jitterDistribution == 0 && e.jitterCorrelation == 0.0f && e.jitterReorders == 0 &&
         e.duplicateChance == 0.0f && e.corruptChance == 0.0f && e.badStateEnterChance == 0.0f &&
         e.badStateLeaveChance == 0.0f && e.goodStateLossChance == 0.0f && e.badStateLossChance == 0.0f &&
         e.seed == 0 && !InboundIsOn(e) && e.inboundJitterDistribution == 0 && e.inboundBadStateLeaveChance == 0.0f &&
         e.inboundBadStateLossChance == 0.0f && !StreamIsOn(e) && e.streamStallAfterMs == 0 &&
         e.streamResetGeneration == 0 && e.logSnapBytes == 0;
}

namespace {

// The caller provides room for 40 + fieldsSize bytes. With 44 the header says 56 and the message
// is 84 bytes; with 140 it says 152 and the message is 180. Values are not range-checked here, so
// an invalid one is refused only when parsed.
void Encode(const EmulationSettings& settings, const SettingsExtension& extension, unsigned char* message,
            size_t fieldsSize) {
  const SettingsExtensionHeader header{kSettingsExtensionMagic, kSettingsExtensionVersion,
                                       static_cast<uint32_t>(sizeof(SettingsExtensionHeader) + fieldsSize)};
  std::memcpy(message, &settings, sizeof settings);
  std::memcpy(message + sizeof settings, &header, sizeof header);
  std::memcpy(message + sizeof settings + sizeof header, &extension, fieldsSize);
}

}  // namespace

void EncodeExtendedSettings(const EmulationSettings& settings, const SettingsExtension& extension,
                            unsigned char (&message)[kExtendedSettingsMessageSize]) {
  Encode(settings, extension, message, kSettingsExtensionRequiredFieldsSize);
}

void EncodeFullSettings(const EmulationSettings& settings, const SettingsExtension& extension,
                        unsigned char (&message)[kFullSettingsMessageSize]) {
  Encode(settings, extension, message, sizeof extension);
}

}  // namespace tarvelo
