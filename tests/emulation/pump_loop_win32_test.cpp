// The Windows side of the engine: the process clock and the pump's loop on a real thread.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "emulation/clock.h"
#include "emulation/pump.h"
#include "emulation/pump_wait_win32.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

TEST(Win32Clock, LeavesTheCallersAffinityAsItWas) {
  HANDLE thread = GetCurrentThread();
  DWORD_PTR processMask = 0, systemMask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
  // Pin to the highest processor the process may use.
  DWORD_PTR mine = processMask;
  while (mine & (mine - 1)) mine &= mine - 1;
  const DWORD_PTR before = SetThreadAffinityMask(thread, mine);
  ASSERT_NE(before, 0u);
  NowMicroseconds();
  EXPECT_EQ(SetThreadAffinityMask(thread, before), mine);
}

TEST(Win32Clock, FollowsTheTickCount) {
  const uint64_t start = NowMicroseconds();
  const DWORD tickStart = GetTickCount();
  Sleep(200);
  const uint64_t elapsedMs = (NowMicroseconds() - start) / 1000;
  const DWORD ticks = GetTickCount() - tickStart;
  EXPECT_GE(elapsedMs + 20, 150u);
  EXPECT_LE(elapsedMs, static_cast<uint64_t>(ticks) + 200);
}

struct LoopRecord {
  std::atomic<int> delivered{0};
  std::atomic<int> ticks{0};
  std::atomic<uint32_t> stop{0};
};

void CountDelivery(void* context, CapturedDatagram* d, TimeMs) {
  static_cast<LoopRecord*>(context)->delivered++;
  FreeCapturedDatagram(d);
}
void CountTick(void* context, TimeMs) { static_cast<LoopRecord*>(context)->ticks++; }

std::atomic<int> windowMessages{0};
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP + 7) {
    windowMessages++;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST(EmulationPumpLoop, DeliversDispatchesAndStopsLeavingQueuedDatagrams) {
  EmulationState& state = Emulation();
  ASSERT_TRUE(state.Init());
  LoopRecord record;
  PumpHooks hooks{&CountDelivery, nullptr, &CountTick, &record};
  std::atomic<HWND> window{nullptr};

  std::thread pumpThread([&] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = CountingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "PumpLoopTestWindow";
    RegisterClassA(&wc);
    window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    EmulationPump(record.stop, hooks);
    DestroyWindow(window);
  });
  while (window.load() == nullptr) Sleep(1);
  ASSERT_NE(window.load(), HWND(nullptr));

  {
    state.intakeQueue.Push(testing::MakeDatagram({20}));
    state.intakeQueue.Push(testing::MakeDatagram({30}));
  }
  // Posted messages wake the loop and are dispatched; WM_QUIT does not end it.
  PostMessageA(window, WM_QUIT, 0, 0);
  for (int i = 0; i < 5; ++i) PostMessageA(window, WM_APP + 7, 0, 0);

  const DWORD deadline = GetTickCount() + 10000;
  while ((record.delivered < 2 || windowMessages < 5) && GetTickCount() < deadline) Sleep(5);
  EXPECT_EQ(record.delivered.load(), 2);
  EXPECT_EQ(windowMessages.load(), 5);
  EXPECT_GE(record.ticks.load(), 1) << "the first pass ticks";

  // Stop with a datagram held back by latency: it stays queued.
  state.activeSettings.Store({0, 0, 0, 0, 0, 60000, 0});
  {
    CapturedDatagram* held = testing::MakeDatagram({40});
    held->capturedAtUs = NowMicroseconds();  // its latency runs from now
    state.intakeQueue.Push(held);
  }
  while (state.releaseQueue.IsEmpty() && GetTickCount() < deadline) Sleep(5);
  record.stop = 1;
  PostMessageA(window, WM_NULL, 0, 0);
  pumpThread.join();
  EXPECT_EQ(state.releaseQueue.Count(), 1u);
  EXPECT_EQ(record.delivered.load(), 2);
  state.activeSettings.Clear();
  state.FreeQueuedDatagrams();
}

// The fallback road of the wait, for systems without a high-resolution timer: the system
// timer's resolution is raised only while emulation is active, and put back when idle and at
// the end.
struct FallbackPlatform {
  static HANDLE NoTimer() { return nullptr; }
  static bool Raise() {
    ++raised;
    return true;
  }
  static void Restore() { ++restored; }
  static inline int raised = 0;
  static inline int restored = 0;
};

TEST(PumpWait, FallbackRaisesTheTimerResolutionOnlyWhileActive) {
  const PumpWaitPlatform platform{&FallbackPlatform::NoTimer, &FallbackPlatform::Raise, &FallbackPlatform::Restore};
  FallbackPlatform::raised = FallbackPlatform::restored = 0;
  {
    PumpWait wait(platform);
    EXPECT_FALSE(wait.HasHighResolutionTimer());
    wait.Wait(2000, false, nullptr);
    EXPECT_EQ(FallbackPlatform::raised, 0) << "idle: the system timer is left alone";
    wait.Wait(2000, true, nullptr);
    wait.Wait(2000, true, nullptr);
    EXPECT_EQ(FallbackPlatform::raised, 1);
    EXPECT_TRUE(wait.ResolutionRaised());
    wait.Wait(2000, false, nullptr);
    EXPECT_EQ(FallbackPlatform::restored, 1);
    wait.Wait(2000, true, nullptr);
    EXPECT_EQ(FallbackPlatform::raised, 2);
  }
  EXPECT_EQ(FallbackPlatform::restored, 2) << "put back when the pump ends";
}

// Both roads sleep about as long as asked (never much less), and a wake signal or a message
// ends the sleep at once. Bounds are generous: a loaded machine oversleeps.
TEST(PumpWait, BothRoadsSleepTheirTimeAndEndEarlyOnAWakeOrAMessage) {
  const PumpWaitPlatform fallback{&FallbackPlatform::NoTimer, &FallbackPlatform::Raise, &FallbackPlatform::Restore};
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  for (const PumpWaitPlatform* platform : {&SystemPumpWaitPlatform(), &fallback}) {
    PumpWait wait(*platform);
    SCOPED_TRACE(wait.HasHighResolutionTimer() ? "high-resolution timer" : "fallback");
    uint64_t start = NowMicroseconds();
    wait.Wait(20000, true, event);
    const uint64_t slept = NowMicroseconds() - start;
    EXPECT_GE(slept, 19000u);
    EXPECT_LE(slept, 200000u);

    SetEvent(event);
    start = NowMicroseconds();
    wait.Wait(2000000, true, event);
    EXPECT_LE(NowMicroseconds() - start, 500000u) << "the wake signal ends it";

    PostThreadMessageA(GetCurrentThreadId(), WM_APP + 9, 0, 0);
    start = NowMicroseconds();
    wait.Wait(2000000, true, event);
    EXPECT_LE(NowMicroseconds() - start, 500000u) << "a message ends it";
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }

    // Waits something is due at the end of: once the timer's lateness is learnt, they still
    // never end early, whether the rest is yielded away or the whole wait is.
    for (int i = 0; i < 20; ++i) wait.Wait(3000, true, event, true);
    EXPECT_LE(wait.LeadUs(), WakeLead::kMaxLeadUs);
    for (TimeUs asked : {TimeUs{300}, TimeUs{2500}, TimeUs{12000}}) {
      start = NowMicroseconds();
      wait.Wait(asked, true, event, true);
      const uint64_t took = NowMicroseconds() - start;
      EXPECT_GE(took, asked) << asked << " µs asked";
      EXPECT_LE(took, asked + 200000u) << asked << " µs asked";
    }
    SetEvent(event);
    start = NowMicroseconds();
    wait.Wait(2000000, true, event, true);
    EXPECT_LE(NowMicroseconds() - start, 500000u) << "the wake signal ends a punctual wait";
    PostThreadMessageA(GetCurrentThreadId(), WM_APP + 9, 0, 0);
    start = NowMicroseconds();
    wait.Wait(1000, true, event, true);
    EXPECT_LE(NowMicroseconds() - start, 500000u) << "a message ends a punctual wait";
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  CloseHandle(event);
}

// The loop on a real clock: a latency is honoured from capture to the millisecond or two the
// platform allows (a polling pump added up to a whole pass), and a capture due at once wakes
// a pump that sleeps its idle half second.
struct TimedRecord {
  std::atomic<uint32_t> stop{0};
  std::vector<uint64_t> lateUs;  // window thread only until the stop
  uint64_t latencyUs = 0;
};

void RecordLateness(void* context, CapturedDatagram* d, TimeMs) {
  auto* record = static_cast<TimedRecord*>(context);
  record->lateUs.push_back(NowMicroseconds() - d->capturedAtUs - record->latencyUs);
  FreeCapturedDatagram(d);
}

void Capture(EmulationState& state, uintptr_t id) {
  CapturedDatagram* d = testing::MakeDatagram({10}, id);
  d->capturedAtUs = NowMicroseconds();
  const TimeUs departure = EarliestDepartureUs(state, state.activeSettings.Load(), d->capturedAtUs);
  {
    state.intakeQueue.Push(d);
    NoteIntakeDeparture(state, departure);
  }
  if (ClaimPumpWake(state, departure)) WakeEmulationPump();
}

TEST(EmulationPumpLoop, HonoursLatencyFromCaptureAndWakesForADueCapture) {
  EmulationState& state = Emulation();
  ASSERT_TRUE(state.Init());
  TimedRecord record;
  PumpHooks hooks{&RecordLateness, nullptr, nullptr, &record};
  std::atomic<DWORD> pumpThreadId{0};
  std::thread pumpThread([&] {
    pumpThreadId = GetCurrentThreadId();
    EmulationPump(record.stop, hooks);
  });

  record.latencyUs = 40000;
  state.activeSettings.Store({0, 0, 0, 0, 0, 40, 0});
  for (uintptr_t id = 1; id <= 9; ++id) {
    Capture(state, id);
    Sleep(13);
  }
  Sleep(150);
  state.activeSettings.Clear();
  Sleep(700);  // the pump falls back to its idle sleep
  record.latencyUs = 0;
  const size_t beforeIdle = 9;
  Capture(state, 10);
  Sleep(150);
  record.stop = 1;
  PostThreadMessageA(pumpThreadId, WM_NULL, 0, 0);
  pumpThread.join();

  ASSERT_EQ(record.lateUs.size(), 10u);
  std::vector<uint64_t> late(record.lateUs.begin(), record.lateUs.begin() + beforeIdle);
  std::sort(late.begin(), late.end());
  for (uint64_t l : late) EXPECT_LT(l, 1000000u) << "never early (a negative lateness wraps)";
  EXPECT_LE(late[late.size() / 2], 12000u) << "median lateness: a pass-polling pump shows 15 ms and more";
  EXPECT_LE(record.lateUs.back(), 100000u) << "an idle pump woke for the capture, not after its 500 ms";
  state.FreeQueuedDatagrams();
}

}  // namespace
}  // namespace tarvelo
