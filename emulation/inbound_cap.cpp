#include "emulation/inbound_cap.h"

namespace tarvelo {

TimeUs InboundCap::Pace(TimeUs readyUs, uint32_t bytes, uint32_t kbps) {
  if (kbps == 0) return readyUs;
  const TimeUs leaves = readyUs > freeAtUs_ ? readyUs : freeAtUs_;
  // Capped to the signed range by validation; the cast keeps BandwidthDelayUs's signature.
  freeAtUs_ = ChargeGate(leaves, bytes, static_cast<int32_t>(kbps > 0x7FFFFFFFu ? 0x7FFFFFFFu : kbps));
  return leaves;
}

}  // namespace tarvelo
