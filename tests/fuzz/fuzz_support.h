#pragma once
// What the fuzz targets share: a check that stops the run with the failed condition (libFuzzer
// then keeps the input as a finding), value tables that let short inputs reach the edge cases
// plain random bytes would almost never hit, and a clock that only moves forward.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/emulation_time.h"

#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);   \
      std::abort();                                                                              \
    }                                                                                            \
  } while (0)

namespace tarvelo::fuzz {

// One entry of `table`, or (for the index one past its end) a value made of input bytes.
template <typename T, size_t N>
T PickOrRaw(FuzzedDataProvider& input, const T (&table)[N]) {
  const size_t index = input.ConsumeIntegralInRange<size_t>(0, N);
  if (index < N) return table[index];
  T value{};
  const auto bytes = input.ConsumeBytes<uint8_t>(sizeof value);
  if (!bytes.empty()) std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

// Times stay below 2^50 ms (35,000 years of uptime), so that neither a time plus a 32-bit
// latency or interval nor the same time in microseconds plus a bandwidth delay can wrap.
constexpr TimeMs kLatestTimeMs = TimeMs{1} << 50;

inline TimeMs StartTime(FuzzedDataProvider& input) {
  // Zero (a fresh process), and around the point where a 32-bit millisecond count would wrap.
  static constexpr TimeMs kStarts[] = {0, 1, 1000, 0xFFFFFFFFull - 300, 0xFFFFFFFFull, 0x100000000ull,
                                       TimeMs{1} << 40};
  return PickOrRaw(input, kStarts) % kLatestTimeMs;
}

// `now` or a later time: steps of every scale, from none to jumps of years.
inline TimeMs StepTime(FuzzedDataProvider& input, TimeMs now) {
  static constexpr TimeMs kSteps[] = {30, 250, 251, 999, 1000, 1001, 500};
  TimeMs step = 0;
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: step = 0; break;
    case 1: step = input.ConsumeIntegralInRange<TimeMs>(1, 40); break;
    case 2: step = input.ConsumeIntegralInRange<TimeMs>(0, 1100); break;
    case 3: step = PickOrRaw(input, kSteps) % (TimeMs{1} << 40); break;
    case 4: step = input.ConsumeIntegralInRange<TimeMs>(0, TimeMs{1} << 24); break;
    default: step = input.ConsumeIntegral<uint64_t>() >> 24; break;
  }
  return step > kLatestTimeMs - now ? kLatestTimeMs : now + step;
}

}  // namespace tarvelo::fuzz
