#include "emulation/random_source.h"

namespace tarvelo {

uint32_t RandomSource::Temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y & 0xFF3A58ADu) << 7;
  y ^= (y & 0xFFFFDF8Cu) << 15;
  y ^= y >> 18;
  return y;
}

uint32_t RandomSource::NextUint32() {
  if (--wordsLeft_ < 0) return Reload();
  return Temper(state_[nextWord_++]);
}

float RandomSource::NextUnitFloat() { return ToUnitFloat(NextUint32()); }

uint32_t RandomSource::Reload() {
  if (wordsLeft_ < -1) {
    state_[0] = seed_;
    if (seed_ == kSeed) {
      for (int i = 1; i < kStateWords; ++i) state_[i] = state_[i - 1] * 69069u;
    } else {
      // A chosen seed is spread by the usual initialisation: the 69069 recurrence keeps the
      // seed's low zero bits in every word, which for an even seed starves the generator.
      for (int i = 1; i < kStateWords; ++i) {
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
      }
    }
  }
  wordsLeft_ = kStateWords - 1;
  nextWord_ = 1;
  for (int i = 0; i < kStateWords; ++i) {
    const uint32_t next = state_[(i + 1) % kStateWords];
    const uint32_t y = (state_[i] & 0x80000000u) | (next & 0x7FFFFFFFu);
    state_[i] = state_[(i + kMiddle) % kStateWords] ^ (y >> 1) ^ ((next & 1u) ? 0x9908B0DFu : 0u);
  }
  ++regenerations_;
  return Temper(state_[0]);
}

RandomSource& ProcessRandom() {
  static RandomSource random;
  return random;
}

}  // namespace tarvelo
