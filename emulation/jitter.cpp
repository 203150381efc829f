/*
 * Draws a signed microsecond offset for a datagram and turns it into a due time. NextOffsetUs
 * blends a fresh draw with previous_, bounds, stores and scales it; JitteredDueUs adds the result
 * to the latency. With a correlation set, the stored draw feeds the next, so call order matters.
 */
#include "emulation/jitter.h"

#include <cmath>

namespace tarvelo {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoTo32 = 4294967296.0;

// Strictly inside (0, 1): safe for a logarithm or a negative power.
double OpenUnit(RandomSource& random) { return (static_cast<double>(random.NextUint32()) + 0.5) / kTwoTo32; }

double Clamp(double value, double low, double high) { return value < low ? low : value > high ? high : value; }

}  // namespace

double StandardNormalDraw(RandomSource& random) {
  const double radius = std::sqrt(-2.0 * std::log(OpenUnit(random)));
  return radius * std::cos(kTwoPi * OpenUnit(random));
}

double StandardUniformDraw(RandomSource& random) { return 2.0 * OpenUnit(random) - 1.0; }

double StandardParetoDraw(RandomSource& random) {
  // Pareto of shape 3 and scale 1: mean 1.5, variance 0.75; shifted and scaled to 0 and 1.
  const double pareto = std::pow(OpenUnit(random), -1.0 / 3.0);
  // Ranges from about -0.58 to about 2360, so the heavy side relies on the clamp in NextOffsetUs.
  return (pareto - 1.5) / std::sqrt(0.75);
}

int64_t JitterStage::NextOffsetUs(RandomSource& random, const SettingsExtension& e) {
  if (e.jitterMs == 0) return 0;
  const auto distribution = static_cast<JitterDistribution>(e.jitterDistribution);
  double draw = distribution == JitterDistribution::kUniform  ? StandardUniformDraw(random)
                : distribution == JitterDistribution::kPareto ? StandardParetoDraw(random)
                                                              : StandardNormalDraw(random);
  const double c = Clamp(e.jitterCorrelation, 0.0, 1.0);  // a NaN is refused before it gets here
  if (c > 0.0) draw = c * previous_ + std::sqrt(1.0 - c * c) * draw;
  // Uniform draws near 1 at c = 0.6 blend to about 0.6 + 0.8 = 1.4, cut to 1 before being stored.
  draw = distribution == JitterDistribution::kUniform ? Clamp(draw, -1.0, 1.0)
                                                      : Clamp(draw, -kMaxJitterDraw, kMaxJitterDraw);
  previous_ = draw;
  return std::llround(draw * static_cast<double>(e.jitterMs) * 1000.0);
}

TimeUs JitteredDueUs(TimeUs releasedUs, uint32_t latencyMs, int64_t offsetUs) {
  // Signed, so 10 ms with an offset of -15000 gives -5000 and the datagram is due at its release.
  const int64_t delay = static_cast<int64_t>(latencyMs) * 1000 + offsetUs;
  return delay <= 0 ? releasedUs : releasedUs + static_cast<TimeUs>(delay);
}

}  // namespace tarvelo
