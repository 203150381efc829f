#pragma once
#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

// Gates are kept in microseconds: whole milliseconds per datagram would let small datagrams
// through a cap unhindered (1 byte at 9 kbps is 0 ms) and round every other rate up.
using TimeUs = uint64_t;

// Microseconds that byteCount bytes occupy at kbps (8000 x bytes / kbps); 0 for a negative
// cap, which holds nothing back.
TimeUs BandwidthDelayUs(uint32_t byteCount, int32_t kbps);

// The gate after charging byteCount bytes from `from`.
inline TimeUs ChargeGate(TimeUs from, uint32_t byteCount, int32_t kbps) {
  return from + BandwidthDelayUs(byteCount, kbps);
}

}  // namespace tarvelo
