// The intake as sending threads and the pump use it at once: capture order per socket, none
// lost, the bound kept, and the one-block record it carries.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "emulation/emulation_state.h"
#include "emulation/pump.h"

namespace tarvelo {
namespace {

constexpr int kThreads = 4;
constexpr int kSocketsPerThread = 3;
constexpr uint32_t kPerThread = 6000;

// A 100-byte datagram whose flags carry its socket's sequence number.
CapturedDatagram* Numbered(uintptr_t socket, uint32_t sequence) {
  char data[100] = {};
  std::memcpy(data, &sequence, sizeof sequence);
  const DatagramBuffer buffer{sizeof data, data};
  CapturedDatagram* d = NewCapturedDatagram(&buffer, 1, "destination-16by", 16, nullptr);
  d->socket = socket;
  d->flags = sequence;
  return d;
}

// Each thread sends on sockets of its own, round in turn; `push` retries what it refuses.
template <typename Push>
std::vector<std::thread> StartSenders(std::atomic<bool>& go, Push push) {
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&go, push, t] {
      while (!go.load()) std::this_thread::yield();
      for (uint32_t i = 0; i < kPerThread; ++i) {
        const uintptr_t socket = static_cast<uintptr_t>(t * kSocketsPerThread) + i % kSocketsPerThread;
        push(Numbered(socket, i / kSocketsPerThread));
      }
    });
  }
  return senders;
}

// Checks one taken datagram against its socket's next expected number and frees it.
struct OrderCheck {
  std::vector<uint32_t> next = std::vector<uint32_t>(kThreads * kSocketsPerThread, 0);
  uint64_t taken = 0;
  bool inOrder = true;
  void Take(CapturedDatagram* d) {
    if (d->isDuplicate) {
      FreeCapturedDatagram(d);
      return;
    }
    inOrder = inOrder && d->flags == next[d->socket];
    ++next[d->socket];
    ++taken;
    FreeCapturedDatagram(d);
  }
};

TEST(IntakeQueue, ConcurrentPushesAreTakenInOrderPerSocketWithinTheBound) {
  // A bound far below what the threads send, so pushes are refused and retried all along,
  // and a duplicate put back at the head now and then.
  constexpr uint32_t kBound = 64;
  IntakeQueue intake;
  std::atomic<bool> go{false};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> senders = StartSenders(go, [&intake, &refused](CapturedDatagram* d) {
    while (!intake.PushWithin(d, kBound, 1 << 20)) {
      ++refused;
      std::this_thread::yield();
    }
  });
  OrderCheck check;
  const uint64_t total = uint64_t{kThreads} * kPerThread;
  uint32_t largest = 0;
  go = true;
  while (check.taken < total) {
    largest = std::max(largest, intake.Count());
    CapturedDatagram* d = intake.Pop();
    if (d == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (check.taken % 97 == 0 && !d->isDuplicate) {
      CapturedDatagram* copy = NewCapturedDatagram(d->buffers, d->bufferCount, nullptr, 0, nullptr);
      copy->isDuplicate = 1;
      intake.PushFront(copy);
      ASSERT_EQ(intake.Front(), copy) << "a datagram put back is the next taken";
    }
    check.Take(d);
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(check.inOrder);
  while (CapturedDatagram* d = intake.Pop()) check.Take(d);  // the last duplicate
  for (uint32_t n : check.next) EXPECT_EQ(n, kPerThread / kSocketsPerThread);
  EXPECT_LE(largest, kBound + 1) << "the bound, and a duplicate over it";
  EXPECT_GT(refused.load(), 0u) << "the bound was met";
  EXPECT_EQ(intake.Count(), 0u);
  EXPECT_EQ(intake.Bytes(), 0u);
}

// The pump's intake step with captures arriving on several threads: every datagram delivered
// once, each socket's in capture order, and the counts agree.
TEST(IntakeQueue, PumpPassesTakeConcurrentCapturesInOrder) {
  EmulationState state;
  ASSERT_TRUE(state.Init());
  state.activeSettings.Store({0, 0, 0, 0, 0x7FFFFFFF, 0, 0});  // captured, nothing delayed
  OrderCheck check;
  const auto deliver = [](void* context, CapturedDatagram* d, TimeMs) { static_cast<OrderCheck*>(context)->Take(d); };
  const PumpHooks hooks{deliver, nullptr, nullptr, &check};
  RandomSource random;
  std::atomic<bool> go{false};
  std::vector<std::thread> senders = StartSenders(go, [&state](CapturedDatagram* d) {
    d->capturedAtUs = 1;
    ASSERT_TRUE(state.PushIntake(d));
  });
  go = true;
  const uint64_t total = uint64_t{kThreads} * kPerThread;
  TimeUs now = 1000;
  while (check.taken < total) {
    RunPumpPass(state, random, now += 10, hooks);
    std::this_thread::yield();
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(check.inOrder);
  EXPECT_EQ(state.counters.Datagrams(DatagramCount::kCaptured), total);
  EXPECT_EQ(state.counters.Bytes(DatagramCount::kCaptured), total * 100);
  EXPECT_TRUE(state.intakeQueue.IsEmpty());
}

TEST(CapturedDatagramBlock, OneBlockHoldsCopiesOfEveryPart) {
  char first[] = "abc", second[] = "defgh";
  const DatagramBuffer parts[] = {{3, first}, {0, nullptr}, {5, second}};
  int overlapped = 0, routine = 0;
  const DatagramRequest request{&overlapped, &routine};
  CapturedDatagram* d = NewCapturedDatagram(parts, 3, "0123456789abcdef", 16, &request);
  ASSERT_NE(d, nullptr);
  first[0] = second[0] = 'X';  // the caller's buffers are free again once it returns
  EXPECT_EQ(d->totalBytes, 8u);
  ASSERT_EQ(d->bufferCount, 3u);
  EXPECT_EQ(std::string(d->buffers[0].buf, 3), "abc");
  EXPECT_EQ(d->buffers[1].len, 0u);
  EXPECT_EQ(std::string(d->buffers[2].buf, 5), "defgh");
  ASSERT_EQ(d->destinationLength, 16);
  EXPECT_EQ(std::memcmp(d->destination, "0123456789abcdef", 16), 0);
  ASSERT_NE(RequestOf(*d), nullptr);
  EXPECT_EQ(RequestOf(*d)->overlapped, &overlapped);
  EXPECT_EQ(RequestOf(*d)->completionRoutine, &routine);
  // Every part inside the record's own block, right behind it.
  const char* block = reinterpret_cast<const char*>(d);
  const size_t size = sizeof(CapturedDatagram) + sizeof(DatagramRequest) + 3 * sizeof(DatagramBuffer) + 16 + 8;
  const char* inside[] = {reinterpret_cast<const char*>(d->buffers), d->destination, d->buffers[0].buf,
                          d->buffers[2].buf + 4};
  for (const char* part : inside) {
    EXPECT_GE(part, block);
    EXPECT_LT(part, block + size);
  }
  FreeCapturedDatagram(d);  // one free: the sanitizers see any part left over

  // No buffers and no destination: still one zeroed descriptor to hand on, not overlapped.
  CapturedDatagram* bare = NewCapturedDatagram(nullptr, 0, nullptr, 16, nullptr);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(bare->buffers, nullptr);
  EXPECT_EQ(bare->buffers[0].len, 0u);
  EXPECT_EQ(bare->destination, nullptr);
  EXPECT_EQ(bare->destinationLength, 0);
  EXPECT_EQ(RequestOf(*bare), nullptr);
  FreeCapturedDatagram(bare);

  // Sizes that do not add up in one count are refused before anything is read or allocated.
  const DatagramBuffer huge[] = {{0xFFFFFFFFu, nullptr}, {2, nullptr}};
  EXPECT_EQ(NewCapturedDatagram(huge, 2, nullptr, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace tarvelo
