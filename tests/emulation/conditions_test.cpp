// The newer condition units with an injected random source: jitter's spread, bounds and
// correlation, each socket's order under jitter, duplication's copies, corruption's one bit,
// the two-state loss's runs, and the seed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "emulation/condition_stages.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

struct Moments {
  double mean = 0;
  double deviation = 0;
  // From -1 to 1; 0 for independent values.
  double lagCorrelation = 0;  // between consecutive values
};

// Takes two passes, since the deviations need the finished mean. Empty input skips both loops and
// gives zeros.
Moments Measure(const std::vector<double>& values) {
  Moments m;
  const double n = static_cast<double>(values.size());
  for (double v : values) m.mean += v / n;
  double variance = 0, lag = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    variance += (values[i] - m.mean) * (values[i] - m.mean) / n;
    // There is one pair fewer than there are values, hence n - 1. A single value never gets here,
    // so nothing is divided by zero.
    if (i > 0) lag += (values[i] - m.mean) * (values[i - 1] - m.mean) / (n - 1);
  }
  m.deviation = std::sqrt(variance);
  // Equal values have no variance; 0 is returned for them instead of a NaN.
  m.lagCorrelation = variance > 0 ? lag / variance : 0;
  return m;
}

SettingsExtension Jitter(uint32_t ms, JitterDistribution distribution, float correlation = 0) {
  // All other settings start at zero, so jitter is the only condition switched on.
  SettingsExtension e{};
  e.jitterMs = ms;
  e.jitterDistribution = static_cast<uint32_t>(distribution);
  e.jitterCorrelation = correlation;
  return e;
}

std::vector<double> OffsetsMs(const SettingsExtension& e, int count) {
  // A fresh source starts from its fixed default sequence, so each run of the test sees the same
  // offsets.
  RandomSource random;
  // One stage serves all the draws, because the correlation depends on what it remembers of the
  // draw before.
  JitterStage jitter;
  std::vector<double> offsets;
  for (int i = 0; i < count; ++i) offsets.push_back(jitter.NextOffsetUs(random, e) / 1000.0);
  return offsets;
}

// The setting is the standard deviation for the normal and Pareto kinds, but the half-width for
// the uniform one: 30 ms either way has a deviation of 30 / sqrt(3), about 17.3 ms.
TEST(Jitter, EachDistributionHasMeanZeroAndTheDeviationSet) {
  struct Case {
    JitterDistribution distribution;
    uint32_t ms;
    double deviation;  // what the setting gives
  };
  for (const Case c : {Case{JitterDistribution::kNormal, 10, 10.0}, Case{JitterDistribution::kNormal, 50, 50.0},
                       Case{JitterDistribution::kPareto, 20, 20.0},
                       Case{JitterDistribution::kUniform, 30, 30.0 / std::sqrt(3.0)}}) {
    const std::vector<double> offsets = OffsetsMs(Jitter(c.ms, c.distribution), 200000);
    const Moments m = Measure(offsets);
    const auto label = static_cast<int>(c.distribution);
    // With 200,000 independent draws the mean strays by about 0.2 percent of the deviation, so a
    // band of 3 percent leaves ample room.
    EXPECT_NEAR(m.mean, 0.0, c.deviation * 0.03) << "distribution " << label;
    // The Pareto tail is cut at 16 deviations and converges slowly: a wider band.
    const double band = c.distribution == JitterDistribution::kPareto ? 0.1 : 0.02;
    EXPECT_NEAR(m.deviation, c.deviation, c.deviation * band) << "distribution " << label;
    EXPECT_NEAR(m.lagCorrelation, 0.0, 0.02) << "distribution " << label;
  }
}

TEST(Jitter, UniformStaysInItsBoundsAndParetoLeansLate) {
  // Correlated draws are tried too, since mixing in the previous value must not push a uniform
  // offset past its bounds.
  for (float correlation : {0.0f, 0.9f}) {
    for (double offset : OffsetsMs(Jitter(25, JitterDistribution::kUniform, correlation), 50000)) {
      ASSERT_GE(offset, -25.0);
      ASSERT_LE(offset, 25.0);
    }
  }
  const std::vector<double> pareto = OffsetsMs(Jitter(10, JitterDistribution::kPareto), 50000);
  double latest = 0, earliest = 0;
  for (double offset : pareto) {
    latest = std::max(latest, offset);
    earliest = std::min(earliest, offset);
  }
  EXPECT_GT(latest, 60.0) << "a heavy tail reaches far late";
  // The figures are those of a Pareto with shape 3 and minimum 1: mean 1.5 and variance 0.75, so
  // the smallest draw lies 0.5 below the mean. Scaled to a deviation of 10 ms that is about -5.77
  // ms; the 0.01 leaves room for rounding.
  EXPECT_GE(earliest, -10.0 * 0.5 / std::sqrt(0.75) - 0.01) << "and never far early";
  EXPECT_LE(latest, 10.0 * kMaxJitterDraw + 0.01);
}

TEST(Jitter, CorrelationShowsInConsecutiveDrawsAndKeepsTheDeviation) {
  for (float correlation : {0.5f, 0.9f}) {
    const Moments m = Measure(OffsetsMs(Jitter(20, JitterDistribution::kNormal, correlation), 200000));
    EXPECT_NEAR(m.lagCorrelation, correlation, 0.03);
    // A plain blend of 0.9 of the last value and 0.1 of a new one would shrink the deviation from
    // 20 to about 4.6 ms, so the mix has to make up for that.
    EXPECT_NEAR(m.deviation, 20.0, 20.0 * 0.05);
  }
}

TEST(Jitter, OffDrawsNothingAndTheDueTimeNeverPrecedesTheRelease) {
  // Both sources start in the same state. If their next numbers agree after the call, the stage
  // has drawn nothing, and switching jitter off leaves the other conditions' random sequence
  // alone.
  RandomSource random, untouched;
  JitterStage jitter;
  EXPECT_EQ(jitter.NextOffsetUs(random, SettingsExtension{}), 0);
  EXPECT_EQ(random.NextUint32(), untouched.NextUint32());

  // The arguments are the release in microseconds, the latency in milliseconds and the offset in
  // microseconds. The offset may eat up the latency but no more: 100 ms less 500 ms would fall
  // before the release, so the release itself is returned.
  EXPECT_EQ(JitteredDueUs(1000000, 100, 0), 1100000u);
  EXPECT_EQ(JitteredDueUs(1000000, 100, -30000), 1070000u);
  EXPECT_EQ(JitteredDueUs(1000000, 100, -100000), 1000000u);
  EXPECT_EQ(JitteredDueUs(1000000, 100, -500000), 1000000u) << "cut at the release";
  EXPECT_EQ(JitteredDueUs(1000000, 0, 25000), 1025000u);
}

TEST(SocketOrder, EachSocketKeepsItsOrderWhileOthersOvertake) {
  SocketOrder order;
  EXPECT_EQ(order.OrderedDueUs(4, 500, 0), 500u);
  // Socket 4 already has a datagram due at 500, so one due at 300 is raised to 500. Equal times
  // are allowed.
  EXPECT_EQ(order.OrderedDueUs(4, 300, 0), 500u) << "not before the one sent before it";
  EXPECT_EQ(order.OrderedDueUs(8, 300, 0), 300u) << "another socket may overtake";
  EXPECT_EQ(order.OrderedDueUs(4, 700, 0), 700u);
  // The last argument marks entries before it as old. The entry at 700 is older than 800 and its
  // place may be given up, yet a due of 100 is still raised to 700.
  EXPECT_EQ(order.OrderedDueUs(4, 100, 800), 700u) << "an old entry still never lets a later one ahead";
}

// Many sockets through the small table, with jitter: every socket's dues rise, and sockets
// that never crowd the table are held back no more than a pushed-out one makes necessary.
TEST(SocketOrder, KeepsOrderForEverySocketBeyondTheTableSize) {
  SocketOrder order;
  RandomSource random;
  // The test's own record of each socket's last due time, with no limit on size, to check the
  // small table against.
  std::map<uintptr_t, TimeUs> last;
  TimeUs now = 0;
  for (int i = 0; i < 200000; ++i) {
    now += 10;
    // 2000 different sockets, from 4 to 8000 in steps of 4 and never 0.
    const uintptr_t socket = 4 * (1 + random.NextUint32() % 2000);
    const TimeUs due = now + random.NextUint32() % 50000;
    // The age limit trails by 60 ms and stays at 0 until that much time has passed, so the
    // subtraction never goes below zero.
    const TimeUs ordered = order.OrderedDueUs(socket, due, now > 60000 ? now - 60000 : 0);
    ASSERT_GE(ordered, due);
    ASSERT_GE(ordered, last[socket]) << "socket " << socket << " at " << i;
    last[socket] = ordered;
  }
  // With only a few sockets nothing is pushed out: no datagram waits for another socket's.
  SocketOrder few;
  // Three sockets, 4, 8 and 12, take turns with dues that rise by 1 each call, so every due must
  // come back unchanged.
  for (TimeUs t = 1; t < 1000; ++t) {
    ASSERT_EQ(few.OrderedDueUs(4 * (t % 3 + 1), 100000 + t, 0), 100000 + t);
  }
}

TEST(Duplication, TheCopyOwnsItsBytesAndIsNeverOverlapped) {
  char data[] = "aaaaaccc";
  // The empty middle part must survive as a buffer of its own: the copy is expected to have three
  // buffers and 8 bytes, not two.
  const DatagramBuffer parts[] = {{5, data}, {0, data + 5}, {3, data + 5}};
  int overlapped = 0, routine = 0;
  const DatagramRequest request{&overlapped, &routine};
  CapturedDatagram* original = NewCapturedDatagram(parts, 3, "address-bytes-16", 16, &request);
  ASSERT_NE(original, nullptr);
  original->socket = 44;
  // Any pointer that is not null will do: it is there to show that the copy does not take it over.
  original->threadId.threadHandle = &routine;
  original->flags = 7;
  original->releasedAtUs = 1234;

  CapturedDatagram* copy = CloneForDuplicate(*original);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->socket, 44u);
  EXPECT_EQ(copy->flags, 7u);
  EXPECT_EQ(copy->releasedAtUs, 1234u);
  EXPECT_EQ(copy->totalBytes, 8u);
  ASSERT_EQ(copy->bufferCount, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copy->buffers[i].len, original->buffers[i].len);
    // Different pointers, or freeing both datagrams would free the same block twice.
    EXPECT_NE(copy->buffers[i].buf, original->buffers[i].buf);
    EXPECT_EQ(std::memcmp(copy->buffers[i].buf, original->buffers[i].buf, copy->buffers[i].len), 0);
  }
  ASSERT_EQ(copy->destinationLength, 16);
  EXPECT_NE(copy->destination, original->destination);
  EXPECT_EQ(std::memcmp(copy->destination, original->destination, 16), 0);
  // The copy carries no request of the caller, so its completion cannot report the same send a
  // second time.
  EXPECT_EQ(copy->isOverlapped, 0);
  EXPECT_EQ(RequestOf(*copy), nullptr) << "the caller hears of its send once";
  EXPECT_EQ(copy->threadId.threadHandle, nullptr);

  copy->buffers[0].buf[0] ^= 1;
  EXPECT_EQ(original->buffers[0].buf[0], 'a') << "changing the copy leaves the original";
  FreeCapturedDatagram(copy);  // the sanitizers check that each owns its own blocks
  FreeCapturedDatagram(original);

  CapturedDatagram* bare = testing::MakeDatagram({});
  // The address is released by hand, then the pointer and length are cleared together, so that the
  // later free does not release it again. This gives a datagram with neither buffers nor
  // destination.
  std::free(bare->destination);
  bare->destination = nullptr;
  bare->destinationLength = 0;
  CapturedDatagram* bareCopy = CloneForDuplicate(*bare);
  ASSERT_NE(bareCopy, nullptr);
  EXPECT_EQ(bareCopy->totalBytes, 0u);
  EXPECT_EQ(bareCopy->destination, nullptr);
  FreeCapturedDatagram(bareCopy);
  FreeCapturedDatagram(bare);
}

TEST(Corruption, FlipsExactlyOneBitOfTheCopyEvenlyAcrossBuffers) {
  RandomSource random;
  SettingsExtension always{};
  always.corruptChance = 1.0f;
  // One counter for each of the 4 + 0 + 8 bytes. 12,000 flips spread evenly give 1000 each with a
  // deviation near 30, so the band of 150 is about five deviations.
  std::vector<int> hitsPerByte(12, 0);
  for (int round = 0; round < 12000; ++round) {
    CapturedDatagram* d = testing::MakeDatagram({4, 0, 8});
    ASSERT_TRUE(MaybeCorrupt(random, always, *d));
    int differingBits = 0;
    // The index runs on across the buffers and so numbers the bytes of the whole datagram; the
    // empty buffer takes no place in it.
    for (uint32_t b = 0, index = 0; b < d->bufferCount; ++b) {
      for (uint32_t i = 0; i < d->buffers[b].len; ++i, ++index) {
        const char original = static_cast<char>('a' + b);
        // Narrowed to an unsigned char first: where char is signed, a flipped top bit would be
        // extended to a negative int and count as 25 bits, not 1.
        const int bits = __builtin_popcount(static_cast<unsigned char>(d->buffers[b].buf[i] ^ original));
        differingBits += bits;
        if (bits != 0) ++hitsPerByte[index];
      }
    }
    ASSERT_EQ(differingBits, 1) << "round " << round;
    FreeCapturedDatagram(d);
  }
  for (int hits : hitsPerByte) EXPECT_NEAR(hits, 1000, 150);

  // A zero-byte datagram has no bit: it is never corrupted and draws nothing.
  RandomSource a, b;
  // The chance is 1 here, so the refusal comes from the missing bits alone.
  CapturedDatagram* empty = testing::MakeDatagram({0});
  EXPECT_FALSE(MaybeCorrupt(a, always, *empty));
  EXPECT_EQ(a.NextUint32(), b.NextUint32());
  FreeCapturedDatagram(empty);

  // Two bytes have bits 0 to 15, counted from the lowest bit of the first byte: bit 15 is in byte
  // 1 (15 / 8) at position 7, the mask 0x80.
  CapturedDatagram* d = testing::MakeDatagram({2});
  EXPECT_FALSE(FlipDatagramBit(*d, 16)) << "beyond the last bit";
  EXPECT_TRUE(FlipDatagramBit(*d, 15));
  EXPECT_EQ(static_cast<unsigned char>(d->buffers[0].buf[1]), static_cast<unsigned char>('a' ^ 0x80));
  FreeCapturedDatagram(d);
}

TEST(ChanceStages, DuplicationAndCorruptionRatesFollowTheirChances) {
  RandomSource random;
  SettingsExtension e{};
  e.duplicateChance = 0.1f;
  e.corruptChance = 0.02f;
  constexpr int kDatagrams = 100000;
  int duplicates = 0, corrupted = 0;
  // One datagram serves all rounds. The flips pile up in it, but only the returned answers are
  // counted.
  CapturedDatagram* d = testing::MakeDatagram({100});
  for (int i = 0; i < kDatagrams; ++i) {
    duplicates += DrawDuplicate(random, e) ? 1 : 0;
    corrupted += MaybeCorrupt(random, e, *d) ? 1 : 0;
  }
  FreeCapturedDatagram(d);
  // About 4.3 standard deviations of the binomial either way.
  EXPECT_NEAR(duplicates, 10000, 410);
  EXPECT_NEAR(corrupted, 2000, 190);
}

TEST(TwoStateLoss, RunLengthAndOverallLossFollowTheChances) {
  struct Case {
    float enter, leave, good, bad;
    double overall;  // expected loss
  };
  for (const Case c : {Case{0.05f, 0.25f, 0.0f, 1.0f, 0.05 / 0.30}, Case{0.01f, 0.5f, 0.0f, 1.0f, 0.01 / 0.51},
                       Case{0.1f, 0.1f, 0.02f, 0.6f, 0.5 * 0.02 + 0.5 * 0.6}}) {
    SettingsExtension e{};
    e.badStateEnterChance = c.enter;
    e.badStateLeaveChance = c.leave;
    e.goodStateLossChance = c.good;
    e.badStateLossChance = c.bad;
    RandomSource random;
    TwoStateLoss loss;
    constexpr int kDatagrams = 400000;
    int lost = 0, runs = 0;
    bool previous = false;
    for (int i = 0; i < kDatagrams; ++i) {
      const bool now = loss.NextIsLost(random, e);
      lost += now ? 1 : 0;
      // A run is counted where it begins, at a lost datagram that follows one that got through.
      runs += now && !previous ? 1 : 0;
      previous = now;
    }
    EXPECT_NEAR(static_cast<double>(lost) / kDatagrams, c.overall, c.overall * 0.1) << c.enter << "/" << c.leave;
    // Only if the bad state loses everything and the good state nothing is a run of losses the
    // same as one stay in the bad state. Its mean length is then 1 / leave, 4 datagrams for 0.25.
    if (c.good == 0.0f && c.bad == 1.0f) {
      EXPECT_NEAR(static_cast<double>(lost) / runs, 1.0 / c.leave, 0.1 / c.leave) << "mean run length";
    }
  }
}

TEST(TwoStateLoss, OffDrawsNothingAndForgetsTheBadState) {
  SettingsExtension e{};
  // Entering is certain and leaving has chance 0, so after the first datagram the state stays bad.
  e.badStateEnterChance = 1.0f;
  e.badStateLossChance = 1.0f;
  RandomSource random;
  TwoStateLoss loss;
  EXPECT_FALSE(loss.NextIsLost(random, e)) << "the first datagram meets the good state";
  EXPECT_TRUE(loss.InBadState());
  EXPECT_TRUE(loss.NextIsLost(random, e));

  // A copy of the generator's state, to compare with after the call.
  RandomSource copy = random;
  EXPECT_FALSE(loss.NextIsLost(random, SettingsExtension{}));
  // Switching off also clears the state, so a later switch on starts from the good one.
  EXPECT_FALSE(loss.InBadState());
  EXPECT_EQ(random.NextUint32(), copy.NextUint32()) << "nothing drawn while off";
}

TEST(SeedStage, ASeedRepeatsItsSequenceAndZeroIsTheFixedDefault) {
  // Applies the seed before every draw, so a list such as 42, 42 shows what an unchanged setting
  // does between two datagrams.
  auto firstDraws = [](std::initializer_list<uint32_t> seeds) {
    RandomSource random;
    SeedStage stage;
    std::vector<uint32_t> draws;
    for (uint32_t seed : seeds) {
      stage.Apply(random, seed);
      draws.push_back(random.NextUint32());
    }
    return draws;
  };
  RandomSource fixed;
  const uint32_t defaultFirst = fixed.NextUint32();
  const uint32_t defaultSecond = fixed.NextUint32();

  EXPECT_EQ(firstDraws({0, 0}), (std::vector<uint32_t>{defaultFirst, defaultSecond})) << "0 changes nothing";
  const std::vector<uint32_t> seeded = firstDraws({42, 42});
  EXPECT_NE(seeded[0], defaultFirst);
  EXPECT_NE(seeded[0], seeded[1]) << "an unchanged seed does not restart the sequence";
  EXPECT_EQ(firstDraws({42})[0], seeded[0]) << "the same seed, the same sequence";
  EXPECT_NE(firstDraws({43})[0], seeded[0]);
  // Going from 42 back to 0 counts as a change and restarts the default sequence, unlike 0
  // followed by 0, which carries on.
  EXPECT_EQ(firstDraws({42, 0})[1], defaultFirst) << "back to 0: the fixed sequence from its start";
  // An even seed still gives a working generator (the spread keeps no low zero bits).
  RandomSource even;
  // Only the top bit is set, the hardest case for a generator whose low bits depend only on the
  // low bits of its seed.
  even.Reseed(0x80000000u);
  uint32_t ored = 0;
  // Collects every bit that was ever set. A working low bit would be 0 in all 64 draws with a
  // chance of just 1 in 2 to the 64th.
  for (int i = 0; i < 64; ++i) ored |= even.NextUint32();
  EXPECT_EQ(ored & 1u, 1u);
}

}  // namespace
}  // namespace tarvelo
