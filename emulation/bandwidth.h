#pragma once
#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

// Milliseconds that byteCount bytes occupy at kbps kilobits per second (kbps != 0), rounded
// down: 1000 bytes at 64 kbps give 125. The rate is rounded to a float first, as the
// controller's figures are. A negative kbps gives a negative delay.
int64_t BandwidthDelayMs(uint32_t byteCount, int32_t kbps);

// The gate time after charging byteCount bytes at now. A negative delay leaves the gate at
// now, so it holds nothing back.
inline TimeMs ChargeGate(TimeMs now, uint32_t byteCount, int32_t kbps) {
  const int64_t delay = BandwidthDelayMs(byteCount, kbps);
  return delay > 0 ? now + static_cast<TimeMs>(delay) : now;
}

}  // namespace tarvelo
