#pragma once
// Bytes over a sliding second: samples in time order, each counting for 1000 ms inclusive.

#include <cstdint>

#include "emulation/emulation_time.h"
#include "emulation/ring_queue.h"

namespace tarvelo {

struct MeterSample {
  float bytes;
  TimeMs timeMs;
};

class TrafficMeter {
 public:
  static constexpr TimeMs kWindowMs = 1000;

  bool Init() { return samples_.Init(); }

  // Adds a sample after removing at most one expired one, so a call does bounded work.
  // False when the sample could not be stored (no memory): the figure then misses it.
  bool Record(uint32_t byteCount, TimeMs nowMs);

  // Drops every expired sample and returns the sum of the rest, summed oldest first in
  // float as a running 32-bit total.
  float SumLastSecond(TimeMs nowMs);

  uint32_t SampleCount() const { return samples_.Count(); }

 private:
  static bool IsExpired(const MeterSample& sample, TimeMs nowMs) {
    return sample.timeMs + kWindowMs < nowMs;
  }

  RingQueue<MeterSample> samples_;
};

}  // namespace tarvelo
