/*
 * Turns bytes at a rate into time: 100 bytes at 1000 kbps take 800 µs.
 */
#include "emulation/bandwidth.h"

namespace tarvelo {

TimeUs BandwidthDelayUs(uint32_t byteCount, int32_t kbps) {
  // A zero rate also returns here, ahead of the division.
  if (kbps <= 0) return 0;
  return static_cast<TimeUs>(static_cast<double>(byteCount) * 8000.0 / static_cast<double>(kbps));
}

}  // namespace tarvelo
