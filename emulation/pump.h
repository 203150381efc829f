#pragma once
// The emulation pump: moves captured datagrams from the intake queue through the hold queue
// to the release queue and on to delivery, applying in order the outbound gate, the hold
// limit, loss (independent and two-state), duplication, corruption, reordering, the burst
// interval and the latency with its jitter (condition_stages.h names each stage's unit). Every datagram is stamped with
// the times its conditions give (admitted when the gate let it through, released at the burst
// deadline, due when its latency has run from there), so a pass that comes late never adds to
// a datagram's delay; each pass also says when the next thing is due, and the Windows loop
// around it sleeps until then. While rules are in force each datagram goes through the stages
// of its rule (outbound_stages.h), sorted out of the one intake at each pass, so that one
// rule's cap or hold never holds back another's datagrams.

#include <atomic>
#include <cstdint>

#include "emulation/emulation_state.h"
#include "emulation/emulation_time.h"
#include "emulation/random_source.h"

namespace tarvelo {

// How a datagram left the pump without being delivered.
enum class DropReason : uint8_t {
  kRefused,    // hold limit reached (or no memory to hold it)
  kLost,       // the independent loss draw
  kQueueFull,  // the queue bound had no room for it (counted as refused)
  kLostInBurst,  // the two-state (burst) loss model; counted as lost, told apart in the log
};

inline bool IsLoss(DropReason reason) { return reason == DropReason::kLost || reason == DropReason::kLostInBurst; }

struct PumpHooks {
  // Takes over a due datagram: sends or discards it, and frees it (or hands it on).
  void (*deliver)(void* context, CapturedDatagram* datagram, TimeMs now);
  // Takes over a refused or lost datagram and frees it; null frees it at once.
  void (*drop)(void* context, CapturedDatagram* datagram, DropReason reason);
  // The controller-link tick, run at the first pass more than 250 ms after the previous one.
  void (*tick)(void* context, TimeMs now);
  void* context;
  // The receiving side's pass, run by the Windows loop after each pump pass: takes in what has
  // arrived for the inbound queues and returns when it should run again (kNeverUs: no need).
  // Null: none.
  TimeUs (*inbound)(void* context, TimeUs now) = nullptr;
};

constexpr TimeMs kReportIntervalMs = 250;
// The longest sleeps between passes: while anything is set or queued, and while idle.
constexpr uint32_t kActiveSleepMs = 30;
constexpr uint32_t kIdleSleepMs = 500;
// The most datagrams one stage hands on (delivered or dropped) in a pass. A cleared latency
// can make 64 MiB due at once, and where each send costs a system call that is seconds of
// work: in slices, the loop between them still takes messages and reports on time.
constexpr uint32_t kHandOffsPerPass = 512;

// One pass at `nowUs`: intake (gate, hold limit, loss, reordering), burst, release, the
// controller-link tick. Returns the earliest time at which a stage has something to do next
// (kNeverUs when nothing is queued; `nowUs` when a stage stopped at its slice with more due);
// captures that arrive later are not in it.
TimeUs RunPumpPass(EmulationState& state, RandomSource& random, TimeUs nowUs, const PumpHooks& hooks);

// When the loop wakes after a pass at nowUs whose stages are next due at dueUs: then, or at
// the next report tick while active, but never later than the longest sleep (30 ms active,
// 500 ms idle) and never before now.
TimeUs PumpWakeUs(TimeUs dueUs, TimeUs nowUs, bool active, TimeMs lastReportMs);

// The earliest time a datagram captured at capturedAtUs can leave, from what the pump has
// published (gate, burst deadline) and the settings: later conditions only delay it.
TimeUs EarliestDepartureUs(const EmulationState& state, const EmulationSettings& settings, TimeUs capturedAtUs);
// The same for one set of stages (a rule's) under its own settings and extension.
TimeUs EarliestDepartureUs(const OutboundStages& stages, const EmulationSettings& settings,
                           const SettingsExtension& extension, TimeUs capturedAtUs);

// A capture's side of the wake, after its push: notes the datagram's earliest departure for
// the pump's next sleep.
inline void NoteIntakeDeparture(EmulationState& state, TimeUs departureUs) {
  TimeUs noted = state.intakeDepartureUs.load(std::memory_order_seq_cst);
  while (departureUs < noted &&
         !state.intakeDepartureUs.compare_exchange_weak(noted, departureUs, std::memory_order_seq_cst)) {
  }
}

// After the push and the note: true when the pump sleeps past departureUs and this
// caller is the one to wake it. The sleep is moved to departureUs, so captures due no earlier
// send no further signal.
bool ClaimPumpWake(EmulationState& state, TimeUs departureUs);

// The pump's side: publishes that it sleeps until wakeUs and returns the time it may really
// sleep until, which is earlier when a capture it has not seen is due before then.
TimeUs PublishPumpSleep(EmulationState& state, TimeUs wakeUs);

// The pump is awake (or stopped): captures need not wake it.
inline void PublishPumpAwake(EmulationState& state) {
  state.pumpSleepUntilUs.store(0, std::memory_order_seq_cst);
}

#ifdef _WIN32
// Runs passes on the calling (window) thread until stopRequested is nonzero. Between passes it
// takes the thread's messages, so settings sent to the hidden window arrive there.
void EmulationPump(const std::atomic<uint32_t>& stopRequested, const PumpHooks& hooks);

// Wakes a sleeping pump at once (a capture that claimed the wake calls it).
void WakeEmulationPump();
#endif

}  // namespace tarvelo
