// The last clean-up under traffic, and start and stop cycles, in one process each time.
//
// Application threads keep calling while the last WSPCleanup runs. The host lets a call and
// the clean-up overlap only as ws2_32 does: each call holds a reference that the clean-up
// waits for (a shared lock here), so the clean-up meets datagrams in every queue, overlapped
// operations in the next provider's hands, completion APCs on their way and a pump in the
// middle of its work, but no call half inside the provider. Calls after it must be refused
// cleanly, nothing may run on after it, and no thread of the provider may be left.

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "tests/reliability/support/process_figures.h"
#include "tests/reliability/support/provider_session.h"
#include "tests/reliability/support/quiet_controller.h"

namespace tarvelo::reliability {
namespace {

constexpr DWORD kCleanupBoundMs = 3000;

struct Slot {
  WSAOVERLAPPED overlapped;  // first: a completion routine finds the slot from it
  volatile LONG routineCalls;
};

void CALLBACK RoutineDone(DWORD, DWORD, LPWSAOVERLAPPED overlapped, DWORD) {
  InterlockedIncrement(&reinterpret_cast<Slot*>(overlapped)->routineCalls);
}

// ws2_32's hold on a provider during a call, as a reader-writer lock.
class CallGate {
 public:
  template <typename Call>
  auto Enter(Call call) {
    AcquireSRWLockShared(&lock_);
    auto result = call();
    ReleaseSRWLockShared(&lock_);
    return result;
  }
  void Close() { AcquireSRWLockExclusive(&lock_); }
  void Open() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class ProviderCycles : public ProviderSession {
 protected:
  const char* NextProvider() const override { return testhost::FakeProvider::kDllName; }

  // Settings that keep every queue busy for a few passes.
  EmulationSettings CycleSettings(int cycle) {
    static const EmulationSettings kChoices[] = {
        {0, 0, 0.2f, 0.0f, 0, 20, 0},      {0, 50000, 0.0f, 0.5f, 100, 10, 10},
        {1000, 0, 0.0f, 0.0f, 0, 0, 30},   {0, 20000, 0.1f, 1.0f, 0, 5, 0},
        {0, 0, 0.0f, 0.0f, 20, 40, 20},
    };
    return kChoices[cycle % (sizeof kChoices / sizeof kChoices[0])];
  }

  QuietController controller_;
};

TEST_F(ProviderCycles, LastCleanupUnderTrafficLeavesNothingRunning) {
  constexpr int kCycles = 200;
  constexpr uint32_t kSlots = 3000;
  std::mt19937 random(7);
  // Taken after the first cycle: the system starts a thread or two of its own on first use.
  size_t baselineThreads = 0;
  CallGate gate;
  size_t completionsSeen = 0;
  DWORD longestCleanupMs = 0;
  uint64_t callsMade = 0;
  int cyclesWithOperationsOutstanding = 0;
  HWND lastHidden = nullptr;
  int settingsChanges = 0;

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    // Now and then the next provider keeps receives for good: the clean-up finds them in its
    // hands (and gives them a bounded wait).
    const bool keepReceives = cycle % 50 == 49;
    fake_.Slot(testhost::FakeSlot::RecvFrom).overlapped =
        keepReceives ? testhost::OverlappedMode::NeverComplete : testhost::OverlappedMode::CompleteLater;
    cyclesWithOperationsOutstanding += keepReceives;
    ASSERT_EQ(Start(), 0);
    const SOCKET plain = NewSocket();
    const SOCKET overlapped = NewSocket();
    if (cycle == 0) {
      ASSERT_TRUE(controller_.WaitForReports(1, 3000));
      controller_.SendSettings(controller_.LatestHiddenWindow(), CycleSettings(0));
    }

    std::vector<Slot> routineSlots(kSlots), hostSlots(kSlots);
    std::atomic<uint64_t> calls{0};
    std::atomic<int> lastErrors[3] = {};
    std::vector<std::thread> threads;
    // Plain sends, captured or straight through.
    threads.emplace_back([&] {
      for (uint32_t i = 0;; ++i) {
        DWORD sent = 0;
        const int result = gate.Enter([&] { return SendTagged(plain, i, 8 + i % 200, nullptr, nullptr, nullptr, &sent); });
        ++calls;
        if (result != 0) {
          lastErrors[0] = result;
          return;
        }
      }
    });
    // Overlapped sends completed by routines on this thread.
    threads.emplace_back([&] {
      WSATHREADID thread = OpenThreadId();
      for (uint32_t i = 0; i < kSlots; ++i) {
        const int result = gate.Enter(
            [&] { return SendTagged(overlapped, i, 64, &routineSlots[i].overlapped, &RoutineDone, &thread); });
        ++calls;
        if (result != 0 && result != WSA_IO_PENDING && result != WSAENOBUFS) {
          lastErrors[1] = result;
          break;
        }
        SleepEx(0, TRUE);
      }
      SleepEx(0, TRUE);
      CloseThreadId(thread);
    });
    // Overlapped sends and receives completed through the host.
    threads.emplace_back([&] {
      char buffer[256];
      for (uint32_t i = 0; i + 1 < kSlots; i += 2) {
        int result = gate.Enter([&] { return SendTagged(plain, i, 100, &hostSlots[i].overlapped); });
        if (result == 0 || result == WSA_IO_PENDING || result == WSAENOBUFS) {
          result = gate.Enter([&] {
            WSABUF into{sizeof buffer, buffer};
            DWORD flags = 0;
            int error = 0;
            WSATHREADID thread = {};
            return table_.lpWSPRecvFrom(overlapped, &into, 1, nullptr, &flags, nullptr, nullptr,
                                        &hostSlots[i + 1].overlapped, nullptr, &thread, &error) == 0
                       ? 0
                       : error;
          });
        }
        calls += 2;
        if (result != 0 && result != WSA_IO_PENDING && result != WSAENOBUFS) {
          lastErrors[2] = result;
          break;
        }
      }
    });

    // The settings outlive each clean-up while the controller stays; they change whenever a
    // report names a new window thread.
    const DWORD trafficMs = 5 + random() % 35;
    const DWORD trafficStart = GetTickCount();
    while (GetTickCount() - trafficStart < trafficMs) {
      const HWND hidden = controller_.LatestHiddenWindow();
      if (hidden != lastHidden) {
        controller_.SendSettings(hidden, CycleSettings(++settingsChanges));
        lastHidden = hidden;
      }
      Sleep(2);
    }
    gate.Close();
    const DWORD cleanupStart = GetTickCount();
    const int cleaned = Cleanup();
    const DWORD cleanupMs = GetTickCount() - cleanupStart;
    const size_t completionsAtCleanup = host_.Completions().size();
    const int sendsAtCleanup = fake_.Calls(testhost::FakeSlot::SendTo);
    gate.Open();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(cleaned, 0);
    EXPECT_LT(cleanupMs, kCleanupBoundMs);
    longestCleanupMs = std::max(longestCleanupMs, cleanupMs);
    callsMade += calls.load();

    // Calls after the clean-up are refused as calls on sockets that are gone.
    for (int k = 0; k < 3; ++k) {
      if (lastErrors[k] != 0) {
        EXPECT_EQ(lastErrors[k].load(), WSAENOTSOCK) << "thread " << k;
      }
    }
    // Nothing of the provider runs on: no completion, no send, no thread.
    Sleep(20);
    EXPECT_EQ(host_.Completions().size(), completionsAtCleanup) << "a completion after the last clean-up";
    EXPECT_EQ(fake_.Calls(testhost::FakeSlot::SendTo), sendsAtCleanup) << "a send after the last clean-up";
    if (cycle == 0) baselineThreads = WaitForThreadCountAtMost(0, 200);
    EXPECT_LE(WaitForThreadCountAtMost(baselineThreads, 2000), baselineThreads) << "a provider thread is left";
    EXPECT_EQ(fake_.ActiveStarts(), 0) << "the next provider was not cleaned up";
    EXPECT_FALSE(fake_.IsLoaded());
    completionsSeen = completionsAtCleanup;
    if (HasFatalFailure() || HasFailure()) break;
  }
  std::printf("%d last clean-ups under traffic (%d with receives kept by the next provider, %d settings "
              "changes): %llu calls, %zu completions, longest clean-up %lu ms\n",
              kCycles, cyclesWithOperationsOutstanding, settingsChanges, static_cast<unsigned long long>(callsMade),
              completionsSeen, longestCleanupMs);
}

TEST_F(ProviderCycles, StartTrafficCleanupCyclesReturnToTheBaseline) {
  // Loading a DLL with a static C++ runtime (the fake) leaves about 19 KB of heap behind under
  // Wine each time it is unloaded. The test holds the fake loaded, so that what is measured is
  // the provider's own start and stop; the fake's WSPStartup and WSPCleanup still run each
  // cycle.
  HMODULE pinnedNextProvider = LoadLibraryA(testhost::BuiltFile(testhost::FakeProvider::kDllName).c_str());
  ASSERT_NE(pinnedNextProvider, nullptr);
  constexpr int kWarmUp = 20;
  constexpr int kCycles = 1000;
  constexpr int kSends = 10;
  std::vector<ProcessFigures> samples;
  ProcessFigures baseline{};
  char buffer[128];
  WSATHREADID thread = OpenThreadId();
  for (int cycle = 0; cycle < kWarmUp + kCycles; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    ASSERT_EQ(Start(), 0);
    const SOCKET s = NewSocket();
    if (cycle == 0) {
      // The settings outlive each clean-up while the controller stays: every cycle's sends are
      // captured, and some of them are still queued when it ends.
      ASSERT_TRUE(controller_.WaitForReports(1, 3000));
      controller_.SendSettings(controller_.LatestHiddenWindow(), {0, 0, 0.3f, 0.3f, 0, 0, 0});
    }
    // Completion routines rather than host completions: the host keeps a record of each of
    // those, which would grow the heap being measured.
    Slot slots[kSends] = {};
    for (int i = 0; i < kSends; ++i) {
      EXPECT_EQ(SendTagged(s, i, 50), 0);
      const int result = SendTagged(s, i, 50, &slots[i].overlapped, &RoutineDone, &thread);
      EXPECT_TRUE(result == 0 || result == WSA_IO_PENDING) << result;
    }
    WSABUF into{sizeof buffer, buffer};
    DWORD received = 0, flags = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPRecvFrom(s, &into, 1, &received, &flags, nullptr, nullptr, nullptr, nullptr, &thread, &error),
              0);
    auto allCompleted = [&] {
      SleepEx(0, TRUE);
      for (const Slot& slot : slots) {
        if (slot.routineCalls != 1) return false;
      }
      return true;
    };
    if (cycle % 2 == 0) {
      // Closed by the application once its sends are done (the fake next provider answers a
      // send on a socket closed under it as pending and never completes it, where a real one
      // refuses it); the other half is closed by the clean-up with sends still queued.
      EXPECT_TRUE(WaitUntil(allCompleted, 2000));
      EXPECT_EQ(CloseSocket(s), 0);
    }
    ASSERT_EQ(Cleanup(), 0);
    // Every request completes: delivered, dropped, or aborted by the clean-up.
    EXPECT_TRUE(WaitUntil(allCompleted, 2000));
    if (cycle + 1 == kWarmUp) {
      WaitForThreadCountAtMost(0, 200);
      baseline = Figures();
    }
    if (cycle >= kWarmUp && (cycle - kWarmUp) % 100 == 99) {
      WaitForThreadCountAtMost(baseline.threads, 2000);
      samples.push_back(Figures());
    }
  }
  std::printf("%d start / traffic / clean-up cycles after %d to warm up:\n", kCycles, kWarmUp);
  std::printf("  %6s %8s %8s %12s\n", "cycles", "threads", "handles", "heap bytes");
  std::printf("  %6s %8zu %8lu %12zu\n", "base", baseline.threads, baseline.handles, baseline.heapBytes);
  for (size_t i = 0; i < samples.size(); ++i) {
    std::printf("  %6zu %8zu %8lu %12zu\n", (i + 1) * 100, samples[i].threads, samples[i].handles,
                samples[i].heapBytes);
  }
  CloseThreadId(thread);
  FreeLibrary(pinnedNextProvider);
  ASSERT_FALSE(samples.empty());
  const ProcessFigures& end = samples.back();
  EXPECT_LE(end.threads, baseline.threads);
  EXPECT_LE(end.handles, baseline.handles + 8);
  // The host's handle table keeps an entry for every socket handle it ever made (about 60 bytes
  // with its index), and its list of closed sockets one word per close: that much growth is
  // the test's own.
  const size_t hostRecords = static_cast<size_t>(kCycles) * 96;
  EXPECT_LE(end.heapBytes, baseline.heapBytes + hostRecords + 64 * 1024);
}

}  // namespace
}  // namespace tarvelo::reliability
