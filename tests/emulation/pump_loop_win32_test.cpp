// The Windows side of the engine: the process clock and the pump's loop on a real thread.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emulation/clock.h"
#include "emulation/pump.h"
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
    LockGuard guard(state.intakeLock);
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
    LockGuard guard(state.intakeLock);
    state.intakeQueue.Push(testing::MakeDatagram({40}));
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

}  // namespace
}  // namespace tarvelo
