/*
 * Keeps byte counts in a time-ordered queue and sums them on demand, dropping expired ones from
 * the front.
 */
#include "emulation/traffic_meter.h"

namespace tarvelo {

bool TrafficMeter::Record(uint32_t byteCount, TimeMs nowMs) {
  // A sample taken at 0 still counts at 1000 and expires at 1001.
  if (!samples_.IsEmpty() && IsExpired(samples_.At(0), nowMs)) samples_.Pop();
  return samples_.Push(MeterSample{static_cast<float>(byteCount), nowMs});
}

float TrafficMeter::SumLastSecond(TimeMs nowMs) {
  while (!samples_.IsEmpty() && IsExpired(samples_.At(0), nowMs)) samples_.Pop();
  float sum = 0.0f;
  const uint32_t n = samples_.Count();
  for (uint32_t i = 0; i < n; ++i) sum += samples_.At(i).bytes;
  return sum;
}

}  // namespace tarvelo
