#pragma once
// The controller's settings record (28 bytes on the wire) and the process's copy in force.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emulation/word_atomic_record.h"

namespace tarvelo {

struct EmulationSettings {
  int32_t inboundKbps;       // receive cap, kilobits per second; 0 = none
  int32_t outboundKbps;      // send cap; 0 = none
  float lossChance;          // 0..1; 0 = never, nothing drawn
  float reorderChance;       // 0..1; 0 = never, nothing drawn
  int32_t holdLimit;         // refuse when the hold queue holds this many (signed); 0 = none
  uint32_t latencyMs;        // wait in the release queue
  uint32_t burstIntervalMs;  // hold-queue collection time
};
static_assert(sizeof(EmulationSettings) == 28, "settings record is 28 bytes on the wire");
static_assert(offsetof(EmulationSettings, inboundKbps) == 0);
static_assert(offsetof(EmulationSettings, outboundKbps) == 4);
static_assert(offsetof(EmulationSettings, lossChance) == 8);
static_assert(offsetof(EmulationSettings, reorderChance) == 12);
static_assert(offsetof(EmulationSettings, holdLimit) == 16);
static_assert(offsetof(EmulationSettings, latencyMs) == 20);
static_assert(offsetof(EmulationSettings, burstIntervalMs) == 24);

// `activeSettings`: written field by field on the window thread only, read without a lock on
// any thread.
using ActiveSettings = WordAtomicRecord<EmulationSettings>;

// True when no field asks for emulation. The chances compare as floats: negative zero counts
// as zero, a NaN does not.
inline bool SettingsAreZero(const EmulationSettings& s) {
  return s.inboundKbps == 0 && s.outboundKbps == 0 && s.holdLimit == 0 && s.latencyMs == 0 &&
         s.burstIntervalMs == 0 && s.lossChance == 0.0f && s.reorderChance == 0.0f;
}

}  // namespace tarvelo
