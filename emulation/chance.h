#pragma once
// A chance draw, as every stage makes it: at chance 0 nothing is drawn (so a stage that is off
// leaves the random sequence of the others alone); otherwise yes when r <= chance.

#include <cmath>

#include "emulation/random_source.h"

namespace tarvelo {

// A chance as the settings record's reader takes it: NaN, infinite and negative values count as
// 0, values above 1 as 1 (a controller's out-of-range value never loses every datagram by accident
// of a comparison).
inline float UsableChance(float chance) {
  if (!std::isfinite(chance) || !(chance > 0.0f)) return 0.0f;
  return chance > 1.0f ? 1.0f : chance;
}

inline bool DrawChance(RandomSource& random, float chance) {
  if (chance == 0.0f) return false;
  return !(random.NextUnitFloat() > chance);
}

}  // namespace tarvelo
