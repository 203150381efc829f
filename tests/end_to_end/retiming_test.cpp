// No wait outlives its setting, on real UDP through the DLL: datagrams held by a cap, a burst,
// a latency or a jitter leave soon after that setting is lowered, set to pass-through, or
// zeroed because the controller went away; all of them, in their order.

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo::endtoend {
namespace {

enum class Change { kLowered, kPassThrough, kControllerGone };

struct RetimeCase {
  const char* name;
  EmulationSettings before;
  uint32_t jitterBefore;
  Change change;
  EmulationSettings lowered;  // for kLowered
  uint32_t jitterLowered;
};

SettingsExtension Jitter(uint32_t jitterMs) {
  SettingsExtension e{};
  e.jitterMs = jitterMs;
  e.jitterDistribution = static_cast<uint32_t>(JitterDistribution::kUniform);
  return e;
}

// Each holds five 1,400-byte datagrams far longer than the test runs: a 1 kbps cap charges
// 11.2 s for each, the burst is an hour, the latency a minute; uniform jitter of 60 s on no
// latency holds all from the first late draw on (each socket keeps its order).
const RetimeCase kCases[] = {
    {"cap lowered", {0, 1, 0, 0, 0, 0, 0}, 0, Change::kLowered, {0, 100000, 0, 0, 0, 0, 0}, 0},
    {"cap set to pass-through", {0, 1, 0, 0, 0, 0, 0}, 0, Change::kPassThrough, {}, 0},
    {"cap, controller gone", {0, 1, 0, 0, 0, 0, 0}, 0, Change::kControllerGone, {}, 0},
    {"burst lowered", {0, 0, 0, 0, 0, 0, 3600000}, 0, Change::kLowered, {0, 0, 0, 0, 0, 0, 200}, 0},
    {"burst set to pass-through", {0, 0, 0, 0, 0, 0, 3600000}, 0, Change::kPassThrough, {}, 0},
    {"burst, controller gone", {0, 0, 0, 0, 0, 0, 0x80000000u}, 0, Change::kControllerGone, {}, 0},
    {"latency lowered", {0, 0, 0, 0, 0, 60000, 0}, 0, Change::kLowered, {0, 0, 0, 0, 0, 200, 0}, 0},
    {"latency set to pass-through", {0, 0, 0, 0, 0, 60000, 0}, 0, Change::kPassThrough, {}, 0},
    {"latency, controller gone", {0, 0, 0, 0, 0, 60000, 0}, 0, Change::kControllerGone, {}, 0},
    {"jitter lowered", {}, 60000, Change::kLowered, {}, 20},
    {"jitter set to pass-through", {}, 60000, Change::kPassThrough, {}, 0},
    {"jitter, controller gone", {}, 60000, Change::kControllerGone, {}, 0},
};

class RetimingOnRealUdp : public RealUdpTest, public ::testing::WithParamInterface<RetimeCase> {};

TEST_P(RetimingOnRealUdp, WhatWaitedLeavesSoonAfterTheChangeAllOfItInOrder) {
  const RetimeCase& c = GetParam();
  constexpr int kCount = 5;
  // Generous for a loaded machine: the change itself takes a pass, a vanished controller a
  // tick (250 ms); the old settings would hold the datagrams for 11 s to an hour.
  constexpr int64_t kBoundUs = 3000000;
  Apply(c.before, Jitter(c.jitterBefore));
  std::vector<Arrival> arrivals;
  std::thread receiver([&] { arrivals = Collect(2000); });
  Send(kCount, 1400, 0);
  Sleep(500);
  const int64_t changedUs = NowUs();
  switch (c.change) {
    case Change::kLowered:
      Apply(c.lowered, Jitter(c.jitterLowered));
      break;
    case Change::kPassThrough:
      Apply({}, SettingsExtension{});
      break;
    case Change::kControllerGone:
      controller_.Close();
      break;
  }
  receiver.join();

  size_t beforeChange = 0;
  int64_t latestUs = 0;
  for (const Arrival& a : arrivals) {
    if (a.atUs < changedUs) ++beforeChange;
    latestUs = std::max(latestUs, a.atUs - changedUs);
  }
  std::printf("  %-28s %zu of %d before the change, the last %.0f ms after it\n", c.name, beforeChange, kCount,
              latestUs / 1000.0);
  EXPECT_LT(beforeChange, static_cast<size_t>(kCount)) << "the old setting held something";
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kCount)) << "nothing lost";
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(arrivals[i].sequence, static_cast<uint32_t>(i)) << "in order";
  EXPECT_LT(latestUs, kBoundUs);
}

INSTANTIATE_TEST_SUITE_P(EachConditionAndChange, RetimingOnRealUdp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RetimeCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarvelo::endtoend
