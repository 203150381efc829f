// The guarded clock pins each reader around its counter reading without holding the clock's
// lock meanwhile: readers on other threads go on while one is being pinned (on Windows a
// pinning costs system calls and, under Wine, server round trips).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "emulation/clock.h"

namespace tarvelo {
namespace {

// A counter that advances 1 µs per reading. The first thread to pin waits in PinReader until
// released; every pin and unpin is logged.
class BlockingPinSource final : public ClockSource {
 public:
  bool Frequency(int64_t* countsPerSecond) override {
    *countsPerSecond = 1000000;
    return true;
  }
  bool Counter(int64_t* count) override {
    *count = counter.fetch_add(1) + 1000000;
    ++counterReads;
    return true;
  }
  uint32_t TickCountMs() override { return 1000; }

  uintptr_t PinReader() override {
    const int order = pins.fetch_add(1);
    if (order == 0) {
      pinned = true;
      while (!release) std::this_thread::yield();
    }
    return 0x100 + static_cast<uintptr_t>(order);
  }
  void UnpinReader(uintptr_t token) override {
    const int order = unpins.fetch_add(1);
    if (order < 8) unpinnedTokens[order] = token;
  }

  std::atomic<int64_t> counter{0};
  std::atomic<int> counterReads{0};
  std::atomic<int> pins{0};
  std::atomic<int> unpins{0};
  std::atomic<bool> pinned{false};
  std::atomic<bool> release{false};
  uintptr_t unpinnedTokens[8] = {};
};

TEST(ClockPinning, ReadersGoOnWhileAnotherIsBeingPinned) {
  BlockingPinSource source;
  GuardedClock clock(source);
  std::thread slow([&] { clock.NowMicroseconds(); });
  while (!source.pinned) std::this_thread::yield();

  // The slow reader sits in its pinning; a reading on this thread must not wait for it.
  std::atomic<bool> done{false};
  std::thread quick([&] {
    clock.NowMicroseconds();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(done) << "a reader waited for another reader's pinning";
  EXPECT_EQ(source.counterReads, 1) << "the pinned reader has not read its counter yet";

  source.release = true;
  slow.join();
  quick.join();
  // Each reading pinned once and unpinned once, with what its own pinning returned, after
  // reading the counter.
  EXPECT_EQ(source.pins, 2);
  EXPECT_EQ(source.unpins, 2);
  EXPECT_EQ(source.counterReads, 2);
  EXPECT_EQ(source.unpinnedTokens[0], 0x101u);  // the quick reader was second to pin
  EXPECT_EQ(source.unpinnedTokens[1], 0x100u);
}

TEST(ClockPinning, EveryReadingComesFromTheCounterInOrder) {
  // The counter is read under the lock, so readings reach the jump guard in the order they
  // were taken. Read outside it, a reading could arrive after a later one and be replaced by
  // the guard (here: by the previous result, the tick count never moving), so two readings
  // would return the same time. With a counter that advances at every reading, all results
  // must differ.
  BlockingPinSource source;
  source.release = true;
  GuardedClock clock(source);
  constexpr int kThreads = 4, kReadings = 2000;
  std::vector<std::vector<uint64_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReadings; ++i) results[t].push_back(clock.NowMicroseconds());
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& r : results) {
    for (size_t i = 1; i < r.size(); ++i) EXPECT_LT(r[i - 1], r[i]);
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a reading was replaced by the guard";
}

}  // namespace
}  // namespace tarvelo
