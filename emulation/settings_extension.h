#pragma once
// The settings extension: what a controller may append after the 28-byte settings record to
// ask for the newer conditions (jitter, duplication, corruption, two-state loss, a seed).
//
// Wire form, little-endian, right after the 28 bytes:
//   offset 28  uint32 magic    kSettingsExtensionMagic ("TVXS")
//   offset 32  uint32 version  kSettingsExtensionVersion (1)
//   offset 36  uint32 size     bytes of the extension, this header included
//   offset 40  the fields of SettingsExtension, in order
//
// Versioning: fields are only ever appended, under the same version; `size` says how many
// follow. A reader takes the fields it knows and ignores any it does not; a field that a
// shorter extension leaves out reads as zero (off), so every field added later must mean
// "off" at zero. The version changes only if a field's meaning ever changes, and a reader
// refuses a version it does not know. The fields present in version 1 from the start (up to
// and including `seed`) are required: an extension shorter than them is refused. A field cut
// in the middle by `size` is left out whole.
//
// A refused extension (short, unknown magic or version, a field out of range) leaves every
// extension field zero while the 28-byte record still applies, as for a 28-byte message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emulation/emulation_settings.h"
#include "emulation/word_atomic_record.h"

namespace tarvelo {

constexpr uint32_t kSettingsExtensionMagic = 0x53585654;  // "TVXS" in little-endian bytes
constexpr uint32_t kSettingsExtensionVersion = 1;

struct SettingsExtensionHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t size;  // header included
};
static_assert(sizeof(SettingsExtensionHeader) == 12);

enum class JitterDistribution : uint32_t {
  kNormal = 0,   // standard deviation jitterMs
  kUniform = 1,  // evenly within -jitterMs .. +jitterMs
  kPareto = 2,   // heavy tail towards late: mean 0, standard deviation jitterMs
};
constexpr uint32_t kJitterDistributionCount = 3;

constexpr uint32_t kMaxJitterMs = 3600000;  // an hour, as for the latency

// Every field zero means off. Chances are 0..1 (a NaN is out of range).
struct SettingsExtension {
  uint32_t jitterMs;            // scale of the random variation added to each latency
  uint32_t jitterDistribution;  // a JitterDistribution
  float jitterCorrelation;      // 0..1: how much each draw follows the one before
  uint32_t jitterReorders;      // 0: a socket's datagrams keep their order; 1: jitter may reorder
  float duplicateChance;        // chance that a datagram is sent twice
  float corruptChance;          // chance that one bit of a datagram is flipped
  float badStateEnterChance;    // two-state loss: per datagram, good -> bad
  float badStateLeaveChance;    // two-state loss: per datagram, bad -> good
  float goodStateLossChance;    // loss chance while good
  float badStateLossChance;     // loss chance while bad
  uint32_t seed;                // the process's random source; 0 keeps the fixed default
  // Appended: conditions on the way in, applied by the provider's own inbound queue to every
  // receive of a datagram socket. While all of them are zero the receives are forwarded.
  uint32_t inboundLatencyMs;
  uint32_t inboundJitterMs;
  uint32_t inboundJitterDistribution;  // a JitterDistribution
  float inboundLossChance;
  float inboundBadStateEnterChance;  // inbound two-state loss, as the outbound fields above
  float inboundBadStateLeaveChance;
  float inboundGoodStateLossChance;
  float inboundBadStateLossChance;
  // An inbound cap on that road, kilobits per second; while set it replaces the 28-byte
  // record's inboundKbps gate.
  uint32_t inboundCapKbps;
  // Appended: conditions on TCP streams, for every connection of the process. While all of
  // them are zero every stream call is forwarded. Loss, duplication, corruption and
  // reordering never apply to a stream: the transport below repairs them.
  uint32_t streamLatencyMs;         // outbound: bytes leave this long after they were handed over
  uint32_t streamInboundLatencyMs;  // inbound: bytes reach the program this long after arrival
  uint32_t streamJitterMs;          // normal variation of the outbound wait; never reorders bytes
  uint32_t streamInboundJitterMs;   // the same inbound
  uint32_t streamUpKbps;            // outbound cap, shared by the process's connections
  uint32_t streamDownKbps;          // inbound cap, shared by the process's connections
  uint32_t streamResetAfterMs;      // each connection is reset this long after it was made
  uint32_t streamResetAfterBytes;   // ... or once this many bytes moved, both ways together
  uint32_t streamCloseAfterBytes;   // each connection is closed once this many bytes moved
  uint32_t streamSlowCloseMs;       // a FIN, either way, is held back this long
  uint32_t streamStallAfterMs;      // each connection stalls this long after it was made
  uint32_t streamStallForMs;        // ... for this long (0: no timed stall)
  uint32_t streamStalled;           // 1: every connection stalls now (an outage, a timeline step)
  // A change from the value last heard resets every connection open at that moment (a
  // timeline step); the first value a provider hears only sets where it starts from.
  uint32_t streamResetGeneration;
  // Appended: the datagram log. 0: off; else every datagram the provider handles is logged,
  // with this many of its first bytes kept (at most kMaxLogSnapBytes).
  uint32_t logSnapBytes;
};
static_assert(sizeof(SettingsExtension) == 140);
static_assert(offsetof(SettingsExtension, jitterMs) == 0);
static_assert(offsetof(SettingsExtension, jitterDistribution) == 4);
static_assert(offsetof(SettingsExtension, jitterCorrelation) == 8);
static_assert(offsetof(SettingsExtension, jitterReorders) == 12);
static_assert(offsetof(SettingsExtension, duplicateChance) == 16);
static_assert(offsetof(SettingsExtension, corruptChance) == 20);
static_assert(offsetof(SettingsExtension, badStateEnterChance) == 24);
static_assert(offsetof(SettingsExtension, badStateLeaveChance) == 28);
static_assert(offsetof(SettingsExtension, goodStateLossChance) == 32);
static_assert(offsetof(SettingsExtension, badStateLossChance) == 36);
static_assert(offsetof(SettingsExtension, seed) == 40);
static_assert(offsetof(SettingsExtension, inboundLatencyMs) == 44);
static_assert(offsetof(SettingsExtension, inboundJitterMs) == 48);
static_assert(offsetof(SettingsExtension, inboundJitterDistribution) == 52);
static_assert(offsetof(SettingsExtension, inboundLossChance) == 56);
static_assert(offsetof(SettingsExtension, inboundBadStateEnterChance) == 60);
static_assert(offsetof(SettingsExtension, inboundBadStateLeaveChance) == 64);
static_assert(offsetof(SettingsExtension, inboundGoodStateLossChance) == 68);
static_assert(offsetof(SettingsExtension, inboundBadStateLossChance) == 72);
static_assert(offsetof(SettingsExtension, inboundCapKbps) == 76);
static_assert(offsetof(SettingsExtension, streamLatencyMs) == 80);
static_assert(offsetof(SettingsExtension, streamResetAfterMs) == 104);
static_assert(offsetof(SettingsExtension, streamResetGeneration) == 132);
static_assert(offsetof(SettingsExtension, logSnapBytes) == 136);

constexpr uint32_t kMaxInboundLatencyMs = 3600000;  // an hour, as for the outbound latency
constexpr uint32_t kMaxInboundCapKbps = 0x7FFFFFFF;  // the range of the record's signed caps
constexpr uint32_t kMaxStreamLatencyMs = 3600000;     // each way, as for datagrams
constexpr uint32_t kMaxStreamCapKbps = 0x7FFFFFFF;
constexpr uint32_t kMaxStreamFaultMs = 86400000;      // a day: reset after, slow close, stall
constexpr uint32_t kMaxLogSnapBytes = 65535;

// The fields version 1 requires: those up to and including the seed.
constexpr size_t kSettingsExtensionRequiredFieldsSize = offsetof(SettingsExtension, inboundLatencyMs);
constexpr size_t kSettingsExtensionMinSize = sizeof(SettingsExtensionHeader) + kSettingsExtensionRequiredFieldsSize;
// Every field this reader knows.
constexpr size_t kSettingsExtensionFullSize = sizeof(SettingsExtensionHeader) + sizeof(SettingsExtension);
// A settings message of the required fields only (what a controller without inbound
// conditions writes): the record, then the extension.
constexpr size_t kExtendedSettingsMessageSize = sizeof(EmulationSettings) + kSettingsExtensionMinSize;
static_assert(kExtendedSettingsMessageSize == 84);
// A settings message with every field, the inbound ones included.
constexpr size_t kFullSettingsMessageSize = sizeof(EmulationSettings) + kSettingsExtensionFullSize;
static_assert(kFullSettingsMessageSize == 180);

// What became of a settings message's extension. Numbered for the extended report.
enum class ExtensionOutcome : uint32_t {
  kNone = 0,            // a message of 28 bytes, or one whose extra bytes carry no magic
  kInForce = 1,         // taken
  kShort = 2,           // refused: size below the required fields, or beyond the message
  kUnknownVersion = 3,  // refused: the magic, but a version this provider does not know
  kOutOfRange = 4,      // refused: a field out of range
};

// Reads the bytes after the 28-byte record (`bytes`, `size` of them; null with 0 is fine).
// Fills `extension` with the fields on kInForce and with zeros otherwise.
ExtensionOutcome ParseSettingsExtension(const void* bytes, size_t size, SettingsExtension& extension);

// Whether every field is in its range (what the parse checks after the header).
bool SettingsExtensionInRange(const SettingsExtension& extension);

// True when no field asks for anything. The chances compare as floats (negative zero is zero).
bool ExtensionIsZero(const SettingsExtension& extension);

// Whether the two-state loss draws anything: with both of these zero it never loses.
inline bool TwoStateLossIsOn(const SettingsExtension& e) {
  return e.badStateEnterChance != 0.0f || e.goodStateLossChance != 0.0f;
}

// Whether the extension asks for anything that needs outgoing datagrams captured. The seed,
// the correlation, the distribution and the reorder switch alone change nothing on the wire;
// the inbound conditions act on receives only.
// The log needs them too: a datagram passed straight through is never seen to end.
inline bool ExtensionNeedsCapture(const SettingsExtension& e) {
  return e.jitterMs != 0 || e.duplicateChance != 0.0f || e.corruptChance != 0.0f || TwoStateLossIsOn(e) ||
         e.logSnapBytes != 0;
}

// Whether any inbound condition is set: only then are receives taken through the provider's
// inbound queue. The distribution alone changes nothing.
inline bool InboundIsOn(const SettingsExtension& e) {
  return e.inboundLatencyMs != 0 || e.inboundJitterMs != 0 || e.inboundLossChance != 0.0f ||
         e.inboundBadStateEnterChance != 0.0f || e.inboundGoodStateLossChance != 0.0f || e.inboundCapKbps != 0;
}

// The 84-byte message: the record, the header, the required fields (the inbound and stream
// ones left out, which a reader takes as off).
void EncodeExtendedSettings(const EmulationSettings& settings, const SettingsExtension& extension,
                            unsigned char (&message)[kExtendedSettingsMessageSize]);
// The 180-byte message with every field.
void EncodeFullSettings(const EmulationSettings& settings, const SettingsExtension& extension,
                        unsigned char (&message)[kFullSettingsMessageSize]);

// Whether any stream condition or fault is set: only then does a connection's traffic take
// the provider's stream road. The reset generation alone is an event, not a condition.
inline bool StreamIsOn(const SettingsExtension& e) {
  return e.streamLatencyMs != 0 || e.streamInboundLatencyMs != 0 || e.streamJitterMs != 0 ||
         e.streamInboundJitterMs != 0 || e.streamUpKbps != 0 || e.streamDownKbps != 0 ||
         e.streamResetAfterMs != 0 || e.streamResetAfterBytes != 0 || e.streamCloseAfterBytes != 0 ||
         e.streamSlowCloseMs != 0 || e.streamStallForMs != 0 || e.streamStalled != 0;
}

// The extension in force: written on the window thread only, read without a lock on any
// thread.
using ActiveExtension = WordAtomicRecord<SettingsExtension>;

}  // namespace tarvelo
