/*
 * Converts a rule set to and from the byte block that follows the settings and their extension in
 * a message. On the way in, RulesBlockOffset finds where the block would start and ParseRulesBlock
 * checks its header, then each entry through ReadEntry. On the way out, EncodeSettingsWithRules
 * writes the settings and has EncodeRulesBlock append the rules. The field offsets in ReadEntry
 * and EncodeRulesBlock mirror each other and must change together.
 */
#include "emulation/rules_block.h"

#include <cstring>

#include "emulation/chance.h"

namespace tarvelo {
namespace {

// Copied rather than cast, since the block may start at any alignment. Values are in the machine's
// own byte order.
uint32_t ReadWord(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

uint16_t ReadHalf(const unsigned char* at) {
  uint16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void WriteWord(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
void WriteHalf(unsigned char* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }

// May leave `rule` partly filled when it returns false, so the caller must discard it then.
bool ReadEntry(const unsigned char* at, size_t entrySize, RuleConditions& rule) {
  rule = RuleConditions{};
  const uint8_t family = at[0];
  // Checked on the raw byte, before it becomes a RuleFamily.
  if (family != 0 && family != 4 && family != 6) return false;
  rule.filter.family = static_cast<RuleFamily>(family);
  rule.filter.prefixLength = at[1];
  rule.filter.protocols = at[2];
  rule.filter.directions = at[3];
  rule.filter.portLow = ReadHalf(at + 4);
  rule.filter.portHigh = ReadHalf(at + 6);
  std::memcpy(rule.filter.address, at + 8, sizeof rule.filter.address);
  if (!RuleFilterIsValid(rule.filter)) return false;
  rule.ruleId = ReadWord(at + 24);
  std::memcpy(&rule.settings, at + 32, sizeof rule.settings);
  rule.settings.lossChance = UsableChance(rule.settings.lossChance);
  rule.settings.reorderChance = UsableChance(rule.settings.reorderChance);
  // Fields of a later writer are ignored; those a shorter one left out read as zero.
  size_t present = entrySize - kRuleEntryFixedSize;
  if (present > sizeof rule.extension) present = sizeof rule.extension;
  // Drops a trailing partial word, so that 10 bytes present are read as 8.
  present -= present % sizeof(uint32_t);
  std::memcpy(&rule.extension, at + kRuleEntryFixedSize, present);
  return SettingsExtensionInRange(rule.extension);
}

}  // namespace

RulesOutcome ParseRulesBlock(const void* bytes, size_t size, RuleSet& rules) {
  // Cleared before any check, so every failure leaves the caller with no rules rather than the
  // earlier ones.
  rules.count = 0;
  if (bytes == nullptr || size < sizeof(uint32_t)) return RulesOutcome::kNone;
  const auto* at = static_cast<const unsigned char*>(bytes);
  // Without the magic there is simply no block, which is reported apart from a damaged one.
  if (ReadWord(at) != kRulesBlockMagic) return RulesOutcome::kNone;
  if (size < kRulesBlockHeaderSize) return RulesOutcome::kShort;
  if (ReadWord(at + 4) != kRulesBlockVersion) return RulesOutcome::kUnknownVersion;
  const uint32_t blockSize = ReadWord(at + 8);
  const uint32_t count = ReadWord(at + 12);
  const uint32_t entrySize = ReadWord(at + 16);
  // Bytes after the block are tolerated. The lower bound also keeps the later subtraction of the
  // header size from wrapping.
  if (blockSize < kRulesBlockHeaderSize || blockSize > size) return RulesOutcome::kShort;
  if (count > kMaxRules) return RulesOutcome::kTooMany;
  // ReadEntry subtracts kRuleEntryFixedSize from entrySize unchecked, so the minimum must not fall
  // below that size.
  if (count != 0 && entrySize < kMinRuleEntrySize) return RulesOutcome::kShort;
  // Both within 32 bits: count is at most 16 and entrySize below the block's size.
  if (count != 0 && (entrySize > blockSize || static_cast<uint64_t>(count) * entrySize > blockSize - kRulesBlockHeaderSize)) {
    return RulesOutcome::kShort;
  }
  // Filled aside and copied only when complete: if the third of five entries is bad, none of the
  // five takes effect.
  RuleSet read;
  for (uint32_t i = 0; i < count; ++i) {
    // Steps by the sender's entry size, not this build's, so longer entries are still found at
    // their right places.
    if (!ReadEntry(at + kRulesBlockHeaderSize + static_cast<size_t>(i) * entrySize, entrySize, read.rules[i])) {
      return RulesOutcome::kOutOfRange;
    }
  }
  read.count = count;
  rules = read;
  return RulesOutcome::kInForce;
}

// Returns `size` when no valid extension header is found. The remainder is then empty, and
// ParseRulesBlock answers kNone for it.
size_t RulesBlockOffset(const void* message, size_t size) {
  const size_t start = sizeof(EmulationSettings);
  if (message == nullptr || size < start + sizeof(SettingsExtensionHeader)) return size;
  SettingsExtensionHeader header;
  std::memcpy(&header, static_cast<const unsigned char*>(message) + start, sizeof header);
  if (header.magic != kSettingsExtensionMagic || header.size < sizeof header || header.size > size - start) return size;
  return start + header.size;
}

size_t EncodeRulesBlock(const RuleSet& rules, unsigned char* out, size_t capacity) {
  if (rules.count > kMaxRules) return 0;
  const size_t size = RulesBlockSize(rules.count);
  if (out == nullptr || capacity < size) return 0;
  // Also settles the bytes no field covers, such as 28 to 31 of each entry, which would otherwise
  // carry whatever the buffer held.
  std::memset(out, 0, size);
  WriteWord(out, kRulesBlockMagic);
  WriteWord(out + 4, kRulesBlockVersion);
  WriteWord(out + 8, static_cast<uint32_t>(size));
  WriteWord(out + 12, rules.count);
  WriteWord(out + 16, static_cast<uint32_t>(kRuleEntrySize));
  for (uint32_t i = 0; i < rules.count; ++i) {
    const RuleConditions& rule = rules.rules[i];
    unsigned char* at = out + kRulesBlockHeaderSize + static_cast<size_t>(i) * kRuleEntrySize;
    at[0] = static_cast<uint8_t>(rule.filter.family);
    at[1] = rule.filter.prefixLength;
    at[2] = rule.filter.protocols;
    at[3] = rule.filter.directions;
    WriteHalf(at + 4, rule.filter.portLow);
    WriteHalf(at + 6, rule.filter.portHigh);
    std::memcpy(at + 8, rule.filter.address, sizeof rule.filter.address);
    WriteWord(at + 24, rule.ruleId);
    std::memcpy(at + 32, &rule.settings, sizeof rule.settings);
    std::memcpy(at + kRuleEntryFixedSize, &rule.extension, sizeof rule.extension);
  }
  return size;
}

size_t EncodeSettingsWithRules(const EmulationSettings& settings, const SettingsExtension& extension,
                               const RuleSet* rules, unsigned char* out, size_t capacity) {
  if (out == nullptr || capacity < kFullSettingsMessageSize) return 0;
  unsigned char head[kFullSettingsMessageSize];
  EncodeFullSettings(settings, extension, head);
  std::memcpy(out, head, sizeof head);
  // Null rules give a message without a block, while an empty set still writes one with a count of
  // 0, which parses as kInForce.
  if (rules == nullptr) return sizeof head;
  const size_t block = EncodeRulesBlock(*rules, out + sizeof head, capacity - sizeof head);
  // On 0 the settings are already in `out`, but the message is incomplete and must not be used.
  return block == 0 ? 0 : sizeof head + block;
}

}  // namespace tarvelo
