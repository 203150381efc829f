// The portable pump and queues under thread stress, natively under AddressSanitizer: threads
// push captured datagrams while the pump runs passes and is stopped, its queues freed and
// started again, over and over, as the last clean-up does to a busy provider. Every datagram
// pushed ends exactly once: delivered, dropped, or freed by the teardown; the intake never
// holds more than its bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "emulation/emulation_state.h"
#include "emulation/pump.h"

namespace tarvelo {
namespace {

CapturedDatagram* NewDatagram(uint32_t bytes) {
  auto* d = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  d->bufferCount = 1;
  d->buffers = static_cast<DatagramBuffer*>(std::calloc(1, sizeof(DatagramBuffer)));
  d->buffers[0].len = bytes;
  d->buffers[0].buf = static_cast<char*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (bytes != 0) std::memset(d->buffers[0].buf, 0x5A, bytes);
  d->totalBytes = bytes;
  return d;
}

struct Counts {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped{0};
};

void Deliver(void* context, CapturedDatagram* d, TimeMs) {
  // Touches every copy before freeing it: a datagram freed twice or too early shows here.
  for (uint32_t i = 0; i < d->bufferCount; ++i) {
    volatile char first = d->buffers[i].buf[0];
    (void)first;
  }
  ++static_cast<Counts*>(context)->delivered;
  FreeCapturedDatagram(d);
}

void Drop(void* context, CapturedDatagram* d, DropReason) {
  ++static_cast<Counts*>(context)->dropped;
  FreeCapturedDatagram(d);
}

EmulationSettings Draw(std::mt19937& random) {
  static const EmulationSettings kChoices[] = {
      {0, 0, 0.0f, 0.0f, 0, 0, 0},     {0, 0, 0.3f, 0.5f, 0, 5, 0},    {0, 80000, 0.0f, 0.0f, 20, 0, 10},
      {0, 0, 1.0f, 0.0f, 0, 0, 0},     {0, 0, 0.0f, 1.0f, 100, 2, 3},  {0, 5000, 0.1f, 0.1f, -1, 0, 0},
  };
  return kChoices[random() % (sizeof kChoices / sizeof kChoices[0])];
}

TEST(PumpTeardownNative, PushersAndAPumpStoppedAndFreedTwoHundredTimes) {
  constexpr int kCycles = 200;
  constexpr int kPushers = 3;
  EmulationState state;
  ASSERT_TRUE(state.Init());
  Counts counts;
  std::atomic<uint64_t> pushed{0}, refused{0};
  std::atomic<bool> stopPushers{false};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      std::mt19937 random(p + 1);
      uint32_t sent = 0;
      while (!stopPushers.load()) {
        CapturedDatagram* d = NewDatagram(random() % 300);
        bool queued;
        {
          queued = state.PushIntake(d);
        }
        if (queued) {
          ++pushed;
        } else {
          ++refused;
          FreeCapturedDatagram(d);
        }
        // Unlocked, as a sender choosing its road reads it.
        (void)IsEmulationIdle(state);
        // A few hundred datagrams a millisecond each: the queues stay busy without the
        // teardowns freeing a full intake every time.
        if (++sent % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  std::mt19937 random(99);
  uint64_t freedAtTeardown = 0;
  TimeMs now = 1000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::atomic<bool> stopPump{false};
    std::thread pump([&] {
      RandomSource pumpRandom;
      const PumpHooks hooks{&Deliver, &Drop, nullptr, &counts};
      while (!stopPump.load()) {
        state.activeSettings.Store(Draw(random));
        RunPumpPass(state, pumpRandom, now += 3, hooks);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 4));
    stopPump = true;
    pump.join();
    // The last clean-up: the pump is gone, the pushers are not.
    freedAtTeardown += state.FreeQueuedDatagrams();
    state.activeSettings.Clear();
  }
  stopPushers = true;
  for (std::thread& t : pushers) t.join();
  freedAtTeardown += state.FreeQueuedDatagrams();
  EXPECT_EQ(state.intakeQueue.Count(), 0u);
  EXPECT_EQ(state.intakeQueue.Bytes(), 0u) << "the intake's byte count drifted";

  EXPECT_EQ(counts.delivered + counts.dropped + freedAtTeardown, pushed.load()) << "a datagram lost track of";
  EXPECT_GT(counts.delivered.load(), 0u);
  EXPECT_GT(counts.dropped.load(), 0u);
  std::printf("%d teardowns: %llu pushed (%llu refused at the bound), %llu delivered, %llu dropped, %llu freed\n",
              kCycles, static_cast<unsigned long long>(pushed.load()), static_cast<unsigned long long>(refused.load()),
              static_cast<unsigned long long>(counts.delivered.load()),
              static_cast<unsigned long long>(counts.dropped.load()),
              static_cast<unsigned long long>(freedAtTeardown));
}

TEST(IntakeBoundNative, CountAndBytesNeverPassTheirBounds) {
  EmulationState state;
  ASSERT_TRUE(state.Init());
  // The count bound, with datagrams of one byte.
  uint32_t accepted = 0;
  for (uint32_t i = 0; i < kMaxIntakeDatagrams + 1000; ++i) {
    CapturedDatagram* d = NewDatagram(1);
    if (state.PushIntake(d)) {
      ++accepted;
    } else {
      FreeCapturedDatagram(d);
    }
  }
  EXPECT_EQ(accepted, kMaxIntakeDatagrams);
  EXPECT_EQ(state.intakeQueue.Count(), kMaxIntakeDatagrams);
  // A pop makes room for exactly one more.
  {
    FreeCapturedDatagram(state.PopIntake());
    CapturedDatagram* one = NewDatagram(1);
    EXPECT_TRUE(state.PushIntake(one));
    CapturedDatagram* two = NewDatagram(1);
    EXPECT_FALSE(state.PushIntake(two));
    FreeCapturedDatagram(two);
  }
  state.FreeQueuedDatagrams();
  EXPECT_EQ(state.intakeQueue.Bytes(), 0u);

  // The byte bound, with datagrams of 60,000 bytes: the one that would pass it is refused,
  // one that still fits is taken.
  constexpr uint32_t kBig = 60000;
  uint64_t bytes = 0;
  for (;;) {
    CapturedDatagram* d = NewDatagram(kBig);
    if (!state.PushIntake(d)) {
      FreeCapturedDatagram(d);
      break;
    }
    bytes += kBig;
  }
  EXPECT_LE(bytes, kMaxIntakeBytes);
  EXPECT_GT(bytes + kBig, kMaxIntakeBytes);
  EXPECT_EQ(state.intakeQueue.Bytes(), bytes);
  CapturedDatagram* fits = NewDatagram(static_cast<uint32_t>(kMaxIntakeBytes - bytes));
  {
    EXPECT_TRUE(state.PushIntake(fits));
  }
  EXPECT_EQ(state.intakeQueue.Bytes(), kMaxIntakeBytes);
  state.FreeQueuedDatagrams();
}

}  // namespace
}  // namespace tarvelo
