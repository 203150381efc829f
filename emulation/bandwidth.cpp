#include "emulation/bandwidth.h"

namespace tarvelo {

int64_t BandwidthDelayMs(uint32_t byteCount, int32_t kbps) {
  const float rate = static_cast<float>(static_cast<double>(kbps) * 1000.0 * 0.125);
  const double delay = static_cast<double>(byteCount) * 1000.0 / static_cast<double>(rate);
  return static_cast<int64_t>(delay);
}

}  // namespace tarvelo
