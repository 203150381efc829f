#pragma once
// Jitter: a random variation added to each datagram's latency.
//
// jitterMs sets the scale: for the normal and the heavy-tailed (Pareto, shape 3, shifted to
// mean 0) distributions it is the standard deviation, for the uniform one the half-width
// (offsets evenly within -jitterMs .. +jitterMs). With a correlation c each draw follows the one
// before it: s = c * previous + sqrt(1 - c^2) * fresh, on the distribution's standard draw,
// which keeps mean 0 and the standard deviation (the uniform one is kept inside its bounds).
// A datagram never becomes due before its release: a negative offset larger than the latency
// is cut there, so jitter above the latency moves the mean delay up.

#include <cstdint>

#include "emulation/bandwidth.h"
#include "emulation/random_source.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

// How far (in standard deviations, or half-widths) a single draw may reach: bounds the
// heavy tail, so no datagram waits without end.
constexpr double kMaxJitterDraw = 16.0;

class JitterStage {
 public:
  // The offset in microseconds to add to the next datagram's latency: 0, with nothing drawn,
  // when jitterMs is 0. Draws per datagram: normal 2, uniform 1, Pareto 1.
  int64_t NextOffsetUs(RandomSource& random, const SettingsExtension& extension);

  // Forgets the previous draw (correlation starts afresh).
  void Reset() { previous_ = 0.0; }

 private:
  double previous_ = 0.0;
};

// When a datagram released at `releasedUs` becomes due: its latency plus the offset, never
// before the release.
TimeUs JitteredDueUs(TimeUs releasedUs, uint32_t latencyMs, int64_t offsetUs);

// The distributions' standard draws (mean 0; standard deviation 1, the uniform one within
// -1..1), exposed for tests.
double StandardNormalDraw(RandomSource& random);
double StandardUniformDraw(RandomSource& random);
double StandardParetoDraw(RandomSource& random);

}  // namespace tarvelo
