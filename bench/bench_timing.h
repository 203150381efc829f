#pragma once
// Timing helpers the benchmark programs share: calls timed in a row, two sides measured in
// turn, and sends paced by the clock. Percentiles and the clock itself are in dll_bench.h.

#include <utility>
#include <vector>

#include "bench/dll_bench.h"

namespace tarvelo::bench {

// Seconds per call of `calls` calls in a row.
template <typename Call>
double PerCall(int calls, Call call) {
  const double start = Seconds();
  for (int i = 0; i < calls; ++i) call();
  return (Seconds() - start) / calls;
}

// Rounds of the two sides in turn, the first side alternating, so that drift on the machine
// meets both alike. Returns the median of each side's figures.
template <typename First, typename Second>
std::pair<double, double> SideBySide(int rounds, First first, Second second) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      a.push_back(first());
      b.push_back(second());
    } else {
      b.push_back(second());
      a.push_back(first());
    }
  }
  return {Median(a), Median(b)};
}

// call(i) for i in [0, count), the i-th no earlier than i / perSecond seconds after the start;
// the loop sleeps a millisecond at a time while ahead.
template <typename Call>
void PacedCalls(int count, double perSecond, Call call) {
  const double start = Seconds();
  for (int i = 0; i < count; ++i) {
    while ((Seconds() - start) * perSecond < i) Sleep(1);
    call(i);
  }
}

}  // namespace tarvelo::bench
