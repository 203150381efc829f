#pragma once
// MT19937 with a fixed seed (4357, spread by the 69069 recurrence), so every process and every
// run draws the same sequence and a given traffic pattern always meets the same decisions.

#include <cstdint>

namespace tarvelo {

class RandomSource {
 public:
  static constexpr int kStateWords = 624;
  static constexpr int kMiddle = 397;
  static constexpr uint32_t kSeed = 4357;

  uint32_t NextUint32();
  // Starts the sequence afresh from `seed` (0: the fixed default seed) at the next draw.
  void Reseed(uint32_t seed) {
    seed_ = seed == 0 ? kSeed : seed;
    wordsLeft_ = -1;
    nextWord_ = 0;
  }
  // NextUint32() x 2^-32 rounded to float: 0.0 to 1.0 inclusive (1.0 from 2^32 - 128 up).
  float NextUnitFloat();

  // Times the state has been regenerated (the first draw seeds and regenerates).
  uint32_t Regenerations() const { return regenerations_; }

  static uint32_t Temper(uint32_t y);
  static float ToUnitFloat(uint32_t value) {
    return static_cast<float>(static_cast<double>(value) * (1.0 / 4294967296.0));
  }

 private:
  uint32_t Reload();

  uint32_t state_[kStateWords] = {};
  uint32_t seed_ = kSeed;
  int32_t wordsLeft_ = -1;  // -1: never seeded
  int32_t nextWord_ = 0;
  uint32_t regenerations_ = 0;
};

// The process's generator; used only by the pump on the window thread.
RandomSource& ProcessRandom();
inline uint32_t RandomUint32() { return ProcessRandom().NextUint32(); }
inline float RandomUnitFloat() { return ProcessRandom().NextUnitFloat(); }

}  // namespace tarvelo
