#pragma once
// The seed stage: the process's random source restarts from the seed in force whenever that
// seed changes, so a run with the same seed and traffic meets the same decisions. Seed 0 is the
// fixed default: a source never given another seed is left as it is.

#include <cstdint>

#include "emulation/random_source.h"

namespace tarvelo {

class SeedStage {
 public:
  // Call once per pass (or per settings change) with the extension's seed.
  void Apply(RandomSource& random, uint32_t seed) {
    if (seed == applied_) return;
    applied_ = seed;
    random.Reseed(seed);
  }

 private:
  uint32_t applied_ = 0;
};

}  // namespace tarvelo
