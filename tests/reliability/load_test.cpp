// Accounting under load: eight threads send tagged overlapped datagrams through the DLL while
// the settings change every 10 ms (as fast as the pump takes them) and the controller window
// comes and goes. Every datagram
// must end in exactly one known way, seen from outside the provider:
//   delivered  it reached the next provider once (the tally counts it) and completed as sent;
//   dropped    lost or refused on the way: completed as sent, never reached the next provider;
//   failed     completed with an error (no operation record free at delivery), never reached
//              the next provider;
//   refused    the call itself failed (no operation record for a direct overlapped send), and
//              nothing was captured or completed.
// Half of the threads are completed through the host (as an event or port would be), half
// through completion routines run as APCs on the sending thread.

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tests/reliability/support/provider_session.h"
#include "tests/reliability/support/quiet_controller.h"

namespace tarvelo::reliability {
namespace {

constexpr int kThreads = 8;
constexpr uint32_t kPerThread = 20000;
constexpr uint32_t kTotal = kThreads * kPerThread;
// The drain is bounded by progress, not by a total: under Wine each completion costs a few
// server calls, so 160,000 of them take a minute or two on a small machine. A stretch this
// long with none completing is a datagram held or a completion lost.
constexpr DWORD kDrainStallMs = 30000;

struct SendSlot {
  WSAOVERLAPPED overlapped;  // first: a completion routine finds the slot from it
  uint32_t length;
  int call;  // 0 captured, 997 queued straight through, anything else: the call failed
  volatile LONG routineCalls;
  DWORD routineError;
  DWORD routineBytes;
};

void CALLBACK RoutineDone(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD) {
  auto* slot = reinterpret_cast<SendSlot*>(overlapped);
  slot->routineError = error;
  slot->routineBytes = bytes;
  InterlockedIncrement(&slot->routineCalls);
}

bool UsesRoutine(int thread) { return thread % 2 == 1; }

bool Completed(const SendSlot& slot, bool routine) {
  if (slot.call != 0 && slot.call != WSA_IO_PENDING) return true;  // nothing to wait for
  if (routine) return slot.routineCalls != 0;
  return *static_cast<volatile const ULONG_PTR*>(&slot.overlapped.Internal) != WSS_OPERATION_IN_PROGRESS;
}

// A settings record drawn from values that make every stage act now and then.
EmulationSettings DrawSettings(std::mt19937& random) {
  auto pick = [&random](std::initializer_list<double> values) {
    return *(values.begin() + random() % values.size());
  };
  EmulationSettings s;
  s.inboundKbps = static_cast<int32_t>(pick({0, 0, 5000}));
  s.outboundKbps = static_cast<int32_t>(pick({0, 0, 0, 20000, 80000}));
  s.lossChance = static_cast<float>(pick({0, 0, 0.05, 0.3, 1.0}));
  s.reorderChance = static_cast<float>(pick({0, 0.2, 1.0}));
  s.holdLimit = static_cast<int32_t>(pick({0, 0, 5, 50, 500}));
  s.latencyMs = static_cast<uint32_t>(pick({0, 0, 5, 20, 60}));
  s.burstIntervalMs = static_cast<uint32_t>(pick({0, 0, 10, 40}));
  return s;
}

class AccountingUnderLoad : public ProviderSession {};

TEST_F(AccountingUnderLoad, EveryDatagramEndsOnceAsDeliveredDroppedOrRefused) {
  std::vector<LONG> arrivals(kTotal, 0);
  tally_.Attach(arrivals.data(), kTotal);
  ASSERT_EQ(Start(), 0);
  SOCKET sockets[kThreads];
  for (SOCKET& s : sockets) s = NewSocket();
  std::vector<SendSlot> slots(kTotal);

  auto controller = std::make_unique<QuietController>();
  ASSERT_TRUE(controller->WaitForReports(1, 5000));
  const HWND hidden = controller->LatestHiddenWindow();
  ASSERT_NE(hidden, nullptr);

  std::atomic<int> sendersDone{0};
  std::atomic<bool> stopWaiting{false};
  std::vector<std::thread> senders;
  const DWORD started = GetTickCount();
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      WSATHREADID thread = OpenThreadId();
      const bool routine = UsesRoutine(t);
      for (uint32_t i = 0; i < kPerThread; ++i) {
        const uint32_t id = static_cast<uint32_t>(t) * kPerThread + i;
        SendSlot& slot = slots[id];
        slot.length = kTagBytes + (i * 37) % 120;
        slot.call = SendTagged(sockets[t], id, slot.length, &slot.overlapped, routine ? &RoutineDone : nullptr,
                               &thread);
        if (routine && i % 32 == 0) SleepEx(0, TRUE);
      }
      ++sendersDone;
      // Completion routines run only while this thread waits alertably.
      while (routine && !stopWaiting.load()) SleepEx(20, TRUE);
      CloseThreadId(thread);
    });
  }

  // The controller sends new settings every 10 ms (or as soon as the pump takes the last ones:
  // the window thread takes messages between its passes), goes away after 250 ms and comes
  // back 100 ms later.
  std::mt19937 random(20240601);
  int settingsSent = 0;
  uint32_t failedSettings = 0;
  int controllerCycles = 0;
  DWORD toggledAt = GetTickCount();
  while (sendersDone.load() < kThreads) {
    const DWORD sinceToggle = GetTickCount() - toggledAt;
    if (controller->IsOpen() && sinceToggle >= 250) {
      failedSettings += controller->FailedSends();
      controller->Close();
      ++controllerCycles;
      toggledAt = GetTickCount();
    } else if (!controller->IsOpen() && sinceToggle >= 100) {
      controller = std::make_unique<QuietController>();
      toggledAt = GetTickCount();
    }
    if (controller->IsOpen()) {
      controller->SendSettings(hidden, DrawSettings(random));
      ++settingsSent;
    }
    Sleep(10);
  }
  const DWORD sendingMs = GetTickCount() - started;

  // Without a controller the settings go to zero and the queues drain.
  failedSettings += controller->FailedSends();
  controller->Close();
  const auto incomplete = [&] {
    uint32_t left = 0;
    for (uint32_t id = 0; id < kTotal; ++id) {
      if (!Completed(slots[id], UsesRoutine(static_cast<int>(id / kPerThread)))) ++left;
    }
    return left;
  };
  const DWORD drainStarted = GetTickCount();
  uint32_t left = incomplete();
  DWORD progressAt = GetTickCount();
  while (left != 0 && GetTickCount() - progressAt < kDrainStallMs) {
    Sleep(50);
    const uint32_t now = incomplete();
    if (now < left) progressAt = GetTickCount();
    left = now;
  }
  const DWORD drainMs = GetTickCount() - drainStarted;
  stopWaiting = true;
  for (std::thread& sender : senders) sender.join();
  if (left != 0) {
    uint32_t first = 0;
    while (Completed(slots[first], UsesRoutine(static_cast<int>(first / kPerThread)))) ++first;
    const int firstCall = slots[first].call;
    // The provider may still complete them: what it writes to must outlive the test.
    tally_.Attach(nullptr, 0);
    new std::vector<SendSlot>(std::move(slots));
    FAIL() << left << " datagrams not completed, none for " << kDrainStallMs << " ms (after " << drainMs
           << " ms of draining); the first is " << first << " (call result " << firstCall << ", "
           << (UsesRoutine(static_cast<int>(first / kPerThread)) ? "routine" : "host") << ")";
  }

  // Host completions by the caller's structure.
  std::map<const WSAOVERLAPPED*, std::vector<testhost::CompletionCall>> byOverlapped;
  for (const testhost::CompletionCall& call : host_.Completions()) byOverlapped[call.overlapped].push_back(call);

  uint32_t delivered = 0, dropped = 0, failed = 0, refused = 0;
  for (uint32_t id = 0; id < kTotal; ++id) {
    const SendSlot& slot = slots[id];
    const bool routine = UsesRoutine(static_cast<int>(id / kPerThread));
    const auto found = byOverlapped.find(&slot.overlapped);
    const size_t hostCompletions = found == byOverlapped.end() ? 0 : found->second.size();
    SCOPED_TRACE(testing::Message() << "datagram " << id);
    ASSERT_LE(arrivals[id], 1) << "reached the next provider more than once";
    if (slot.call != 0 && slot.call != WSA_IO_PENDING) {
      ASSERT_EQ(slot.call, WSAENOBUFS) << "the only refusal of a well-formed send";
      ASSERT_EQ(arrivals[id], 0);
      ASSERT_EQ(hostCompletions + slot.routineCalls, 0u);
      ++refused;
      continue;
    }
    DWORD error, bytes;
    if (routine) {
      ASSERT_EQ(slot.routineCalls, 1);
      ASSERT_EQ(hostCompletions, 0u);
      error = slot.routineError;
      bytes = slot.routineBytes;
    } else {
      ASSERT_EQ(hostCompletions, 1u) << "completed exactly once";
      error = found->second[0].error;
      bytes = found->second[0].bytes;
    }
    if (arrivals[id] == 1) {
      ASSERT_EQ(error, 0u);
      ASSERT_EQ(bytes, slot.length);
      ++delivered;
    } else if (error == 0) {
      ASSERT_EQ(bytes, slot.length) << "a dropped datagram completes as sent";
      ++dropped;
    } else {
      ASSERT_EQ(error, static_cast<DWORD>(WSAENOBUFS));
      ASSERT_EQ(bytes, 0u);
      ++failed;
    }
  }
  const TallyFigures figures = tally_.Figures();
  EXPECT_EQ(delivered + dropped + failed + refused, kTotal);
  EXPECT_EQ(static_cast<uint32_t>(figures.sends), delivered) << "nothing else reached the next provider";
  EXPECT_EQ(figures.untagged + figures.outOfRange, 0);
  EXPECT_EQ(static_cast<uint32_t>(fake_.Calls(testhost::FakeSlot::SendTo)), delivered);
  EXPECT_GT(delivered, 0u);
  EXPECT_GT(dropped, 0u) << "the settings should have dropped some";
  std::printf("accounted %u datagrams in %lu ms of sending: %u delivered, %u dropped (lost or refused), "
              "%u failed at delivery, %u refused at the call; %d settings messages (%u not taken within 5 s), "
              "%d controller closings; drained in %lu ms\n",
              kTotal, sendingMs, delivered, dropped, failed, refused, settingsSent, failedSettings, controllerCycles, drainMs);

  for (SOCKET s : sockets) EXPECT_EQ(CloseSocket(s), 0);
  EXPECT_EQ(Cleanup(), 0);
  tally_.Attach(nullptr, 0);
}

}  // namespace
}  // namespace tarvelo::reliability
