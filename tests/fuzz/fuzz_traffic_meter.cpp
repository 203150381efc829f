// TrafficMeter under arbitrary Record / SumLastSecond sequences at forward-moving times,
// against every sample kept in a vector: the sum is that of the samples at most 1000 ms old,
// added oldest first in float, bit for bit; nothing expired is kept once summed.

#include "emulation/traffic_meter.h"

#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {
namespace {

struct Sample {
  uint32_t bytes;
  TimeMs timeMs;
};

float ModelSum(const std::vector<Sample>& samples, TimeMs now) {
  float sum = 0.0f;
  for (const Sample& s : samples) {
    if (now - s.timeMs <= TrafficMeter::kWindowMs) sum += static_cast<float>(s.bytes);
  }
  return sum;
}

size_t ModelLive(const std::vector<Sample>& samples, TimeMs now) {
  size_t live = 0;
  for (const Sample& s : samples) live += now - s.timeMs <= TrafficMeter::kWindowMs ? 1 : 0;
  return live;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace
}  // namespace tarvelo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelo;
  using namespace tarvelo::fuzz;
  FuzzedDataProvider input(data, size);
  TrafficMeter meter;
  // Init is optional: the first Record then gives the ring its storage.
  if (input.ConsumeBool()) FUZZ_CHECK(meter.Init());

  // Only samples that may still count are kept, so that the model stays as short as the meter.
  std::vector<Sample> model;
  TimeMs now = StartTime(input);
  static constexpr uint32_t kBytes[] = {0, 1, 1472, 65507, 16777217, 0x7FFFFFFF, 0xFFFFFFFF};
  while (input.remaining_bytes() > 0) {
    now = StepTime(input, now);
    if (input.ConsumeIntegralInRange<int>(0, 3) != 0) {
      const uint32_t bytes = PickOrRaw(input, kBytes);
      const uint32_t before = meter.SampleCount();
      FUZZ_CHECK(meter.Record(bytes, now));
      model.push_back({bytes, now});
      // Bounded work and memory: one sample added, at most one expired one dropped.
      FUZZ_CHECK(meter.SampleCount() == before + 1 || meter.SampleCount() == before);
      FUZZ_CHECK(meter.SampleCount() >= ModelLive(model, now));
    } else {
      const float sum = meter.SumLastSecond(now);
      FUZZ_CHECK(SameBits(sum, ModelSum(model, now)));
      FUZZ_CHECK(meter.SampleCount() == ModelLive(model, now));
      std::vector<Sample> live;
      for (const Sample& s : model) {
        if (now - s.timeMs <= TrafficMeter::kWindowMs) live.push_back(s);
      }
      model.swap(live);
    }
  }
  return 0;
}
