// The clock takes no lock: many readers at once each see their readings move forward, a
// reading taken after another thread's never lies behind it, and a counter that jumps on one
// reader's call is still replaced. Portable: runs natively under the sanitizers and under Wine.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "emulation/clock.h"

namespace tarvelo {
namespace {

// A counter in microseconds that each reading moves on by one, with a jump of an hour on
// every 1000th reading; the tick count follows the counter's true time.
class JumpingSource final : public ClockSource {
 public:
  bool Frequency(int64_t* countsPerSecond) override {
    *countsPerSecond = 1000000;
    return true;
  }
  bool Counter(int64_t* count) override {
    const int64_t n = reads.fetch_add(1) + 1;
    *count = 1000000 + n + (n % 1000 == 0 ? 3600ll * 1000000 : 0);
    return true;
  }
  uint32_t TickCountMs() override { return static_cast<uint32_t>((1000000 + reads.load()) / 1000); }

  std::atomic<int64_t> reads{0};
};

TEST(ClockConcurrency, ReadersOnManyThreadsStayInOrderAndJumpsAreReplaced) {
  JumpingSource source;
  GuardedClock clock(source);
  constexpr int kThreads = 8;
  constexpr int kReadings = 20000;
  std::atomic<uint64_t> published{0};  // the latest reading any thread has finished
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < kReadings; ++i) {
        const uint64_t seen = published.load();
        const uint64_t now = clock.NowMicroseconds();
        if (now < last || now < seen) faults++;
        // A jump of an hour never gets through: readings stay within the tick count's time.
        if (now > 1000000 + static_cast<uint64_t>(source.reads.load()) + 200000) faults++;
        last = now;
        uint64_t p = published.load();
        while (p < now && !published.compare_exchange_weak(p, now)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace tarvelo
