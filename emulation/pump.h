#pragma once
// The emulation pump: moves captured datagrams from the intake queue through the hold queue
// to the release queue and on to delivery, applying in order the outbound gate, the hold
// limit, loss, reordering, the burst interval and the latency. One pass decides everything
// against one time, `now`; the Windows loop around it adds messages, sleep and stop tests.

#include <atomic>
#include <cstdint>

#include "emulation/emulation_state.h"
#include "emulation/emulation_time.h"
#include "emulation/random_source.h"

namespace tarvelo {

// How a datagram left the pump without being delivered.
enum class DropReason : uint8_t {
  kRefused,  // hold limit reached (or no room to hold it)
  kLost,     // loss draw
};

struct PumpHooks {
  // Takes over a due datagram: sends or discards it, and frees it (or hands it on).
  void (*deliver)(void* context, CapturedDatagram* datagram, TimeMs now);
  // Takes over a refused or lost datagram and frees it; null frees it at once.
  void (*drop)(void* context, CapturedDatagram* datagram, DropReason reason);
  // The controller-link tick, run at the first pass more than 250 ms after the previous one.
  void (*tick)(void* context, TimeMs now);
  void* context;
};

constexpr TimeMs kReportIntervalMs = 250;
constexpr uint32_t kActiveSleepMs = 30;
constexpr uint32_t kIdleSleepMs = 500;

// One pass of stages: intake, burst, release, controller-link tick.
void RunPumpPass(EmulationState& state, RandomSource& random, TimeMs now, const PumpHooks& hooks);

// How long the loop sleeps after a pass.
inline uint32_t PumpSleepMs(const EmulationState& state) {
  return IsEmulationIdle(state) ? kIdleSleepMs : kActiveSleepMs;
}

#ifdef _WIN32
// Runs passes on the calling (window) thread until stopRequested is nonzero. Between passes it
// takes the thread's messages, so settings sent to the hidden window arrive there.
void EmulationPump(const std::atomic<uint32_t>& stopRequested, const PumpHooks& hooks);
#endif

}  // namespace tarvelo
