#pragma once
// The rules block: what a controller appends after the settings extension to give one process
// its rules. Each rule is a filter (rule_match.h) with a full set of conditions of its own: a
// 28-byte record and an extension. A datagram or connection takes the conditions of the first
// rule that matches it; one no rule matches takes the message's own record and extension (a
// controller that wants it left alone sends zeros there). A provider that does not know the
// block reads the message's record and extension only and applies them to everything.
//
// Wire form, little-endian, at offset 28 + the extension's size field:
//   offset 0   uint32 magic      kRulesBlockMagic ("TVRB")
//   offset 4   uint32 version    kRulesBlockVersion (1)
//   offset 8   uint32 size       bytes of the block, this header included
//   offset 12  uint32 count      rules that follow, 0 to kMaxRules
//   offset 16  uint32 entrySize  bytes of each rule, at least kMinRuleEntrySize
//   offset 20  uint32 reserved   zero
//   offset 24  count entries of entrySize bytes:
//     0   uint8  family (0 any, 4 IPv4, 6 IPv6)     1  uint8 prefixLength
//     2   uint8  protocols (mask: 1 UDP, 2 TCP)     3  uint8 directions (mask: 1 out, 2 in)
//     4   uint16 portLow                            6  uint16 portHigh (host order values)
//     8   uint8  address[16] (network order)
//     24  uint32 ruleId     the controller's number for the rule, named in reports and the log
//     28  uint32 reserved   zero
//     32  the 28-byte settings record
//     60  the extension's fields (SettingsExtension, without its header), entrySize - 60 bytes
//
// The extension inside an entry follows the extension's own rule: fields are appended, a
// reader takes those it knows and reads the rest as zero. A block that is short, of another
// version, holds more than kMaxRules rules, or has a filter or field out of range is refused
// whole: no rule applies and the message's own conditions apply to everything. The outcome is
// reported in the extended report.

#include <cstddef>
#include <cstdint>

#include "emulation/emulation_settings.h"
#include "emulation/rule_match.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

constexpr uint32_t kRulesBlockMagic = 0x42525654;  // "TVRB" in little-endian bytes
constexpr uint32_t kRulesBlockVersion = 1;
constexpr uint32_t kMaxRules = 16;

constexpr size_t kRulesBlockHeaderSize = 24;
constexpr size_t kRuleFilterWireSize = 24;
constexpr size_t kRuleEntryFixedSize = 60;  // filter, id, reserved, record
constexpr size_t kMinRuleEntrySize = kRuleEntryFixedSize + kSettingsExtensionRequiredFieldsSize;
constexpr size_t kRuleEntrySize = kRuleEntryFixedSize + sizeof(SettingsExtension);  // what this writer writes

constexpr size_t RulesBlockSize(uint32_t count) { return kRulesBlockHeaderSize + count * kRuleEntrySize; }
// The longest settings message: every extension field and a block of kMaxRules rules.
constexpr size_t kMaxSettingsMessageSize = kFullSettingsMessageSize + RulesBlockSize(kMaxRules);

struct RuleConditions {
  uint32_t ruleId = 0;
  RuleFilter filter;
  EmulationSettings settings{};
  SettingsExtension extension{};
};

struct RuleSet {
  uint32_t count = 0;
  RuleConditions rules[kMaxRules];
};

// What became of a message's rules block. Numbered for the extended report.
enum class RulesOutcome : uint32_t {
  kNone = 0,            // no block: the message's conditions apply to everything
  kInForce = 1,
  kShort = 2,           // refused: header or entries beyond the block or the message
  kUnknownVersion = 3,  // refused
  kOutOfRange = 4,      // refused: a filter not whole, or a field out of range
  kTooMany = 5,         // refused: more than kMaxRules rules
};

// Reads the bytes that follow the extension (`bytes`, `size` of them; null with 0 is fine).
// `rules` holds the rules on kInForce and none otherwise. The two chances of each rule's record
// are made usable as the message's own are (NaN or negative: 0; above 1: 1).
RulesOutcome ParseRulesBlock(const void* bytes, size_t size, RuleSet& rules);

// Where a settings message's rules block would begin: after the record and the extension as
// its size field says, or `size` when the message has no valid extension header.
size_t RulesBlockOffset(const void* message, size_t size);

// Writes the block for `rules` (at most kMaxRules of them) to `out`; returns its size, or 0 when
// `capacity` is too small or there are too many rules.
size_t EncodeRulesBlock(const RuleSet& rules, unsigned char* out, size_t capacity);

// A whole settings message: the record, every extension field, then the block (left out when
// `rules` is null). Returns its size (0 when `capacity` is too small).
size_t EncodeSettingsWithRules(const EmulationSettings& settings, const SettingsExtension& extension,
                               const RuleSet* rules, unsigned char* out, size_t capacity);

}  // namespace tarvelo
