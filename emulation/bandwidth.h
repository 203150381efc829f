#pragma once
#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

// Gates are kept in microseconds (TimeUs): whole milliseconds per datagram would let small
// datagrams through a cap unhindered (1 byte at 9 kbps is 0 ms) and round every other rate up.

// Microseconds that byteCount bytes occupy at kbps (8000 x bytes / kbps); 0 for a negative
// cap, which holds nothing back.
TimeUs BandwidthDelayUs(uint32_t byteCount, int32_t kbps);

// The gate after charging byteCount bytes from `from`.
inline TimeUs ChargeGate(TimeUs from, uint32_t byteCount, int32_t kbps) {
  return from + BandwidthDelayUs(byteCount, kbps);
}

// How far either side of `now` a gate may lie and still be charged from its own time.
constexpr TimeUs kGateCarryUs = 60000;

// Where a charge at `now` starts: from the gate while it lies close to now (a steady flow is
// charged back to back, so the time a receiver spends between its calls does not count
// against it), from now after a quiet spell (no credit for it) or past a gate far ahead.
inline TimeUs CarriedChargeStart(TimeUs gate, TimeUs now) {
  return gate + kGateCarryUs >= now && gate <= now + kGateCarryUs ? gate : now;
}

}  // namespace tarvelo
