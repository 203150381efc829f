#pragma once
// A chance draw, as every stage makes it: at chance 0 nothing is drawn (so a stage that is off
// leaves the random sequence of the others alone); otherwise yes when r <= chance.

#include "emulation/random_source.h"

namespace tarvelo {

inline bool DrawChance(RandomSource& random, float chance) {
  if (chance == 0.0f) return false;
  return !(random.NextUnitFloat() > chance);
}

}  // namespace tarvelo
