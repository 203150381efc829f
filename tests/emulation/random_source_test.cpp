// The generator against the standard library's MT19937 started from the same state.

#include "emulation/random_source.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace tarvelo {
namespace {

// The seeded state, computed here from the 69069 recurrence.
std::mt19937 ReferenceFromSeedState() {
  uint32_t word = 4357;
  std::ostringstream text;
  for (int i = 0; i < 624; ++i) {
    text << word << ' ';
    word *= 69069u;
  }
  // The textual state of std::mt19937: the 624 words, then the position (624 means the next
  // draw regenerates).
  text << 624;
  std::mt19937 reference;
  std::istringstream in(text.str());
  in >> reference;
  EXPECT_FALSE(in.fail());
  return reference;
}

TEST(RandomSource, MatchesStandardMt19937FromTheFixedSeedState) {
  RandomSource random;
  std::mt19937 reference = ReferenceFromSeedState();
  for (int draw = 1; draw <= 2000; ++draw) {
    ASSERT_EQ(random.NextUint32(), reference()) << "draw " << draw;
  }
}

TEST(RandomSource, FirstDrawSeedsAndRegeneratesAndDraw625RegeneratesAgain) {
  RandomSource random;
  EXPECT_EQ(random.Regenerations(), 0u);
  random.NextUint32();
  EXPECT_EQ(random.Regenerations(), 1u);
  for (int draw = 2; draw <= 624; ++draw) random.NextUint32();
  EXPECT_EQ(random.Regenerations(), 1u) << "draws 2 to 624 use the same state";
  random.NextUint32();
  EXPECT_EQ(random.Regenerations(), 2u);
}

TEST(RandomSource, TwoGeneratorsDrawTheSameSequence) {
  RandomSource a, b;
  for (int i = 0; i < 700; ++i) ASSERT_EQ(a.NextUint32(), b.NextUint32());
}

TEST(RandomSource, UnitFloatSpansZeroToOneInclusive) {
  struct Case {
    uint32_t value;
    float expected;
  };
  const Case cases[] = {
      {0u, 0.0f},
      {0x80000000u, 0.5f},
      {0xFFFFFFFFu, 1.0f},
      {0xFFFFFF80u, 1.0f},               // 2^32 - 128 rounds up to 1.0
      {0xFFFFFF7Fu, 0.99999994039535522f},  // one below stays below 1.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RandomSource::ToUnitFloat(c.value), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace tarvelo
