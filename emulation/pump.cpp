#include "emulation/pump.h"

#include <algorithm>

#include "emulation/bandwidth.h"

namespace tarvelo {
namespace {

constexpr TimeUs kUsPerMs = 1000;

// A chance draw says yes when r <= chance, and also when the comparison is unordered (NaN).
bool DrawSaysYes(RandomSource& random, float chance) {
  const float r = random.NextUnitFloat();
  return !(r > chance);
}

void Drop(const PumpHooks& hooks, CapturedDatagram* datagram, DropReason reason) {
  if (hooks.drop != nullptr) {
    hooks.drop(hooks.context, datagram, reason);
  } else {
    FreeCapturedDatagram(datagram);
  }
}

// Places an admitted datagram in the hold queue: at a random position ahead of at least one
// held datagram when the reorder draw says so, at the newest end otherwise.
bool PlaceInHoldQueue(EmulationState& state, RandomSource& random, const EmulationSettings& settings,
                      CapturedDatagram* datagram) {
  DatagramQueue& hold = state.holdQueue;
  if (settings.reorderChance != 0.0f && DrawSaysYes(random, settings.reorderChance) &&
      !hold.IsEmpty()) {
    const uint32_t position = random.NextUint32() % hold.Count();
    return hold.InsertAt(datagram, position);
  }
  return hold.Push(datagram);
}

// Burst: once its deadline has come by `at`, everything held moves to the release queue,
// released at the deadline itself. Room for the whole flush comes first, so no datagram is
// ever between the two queues; without it the flush waits for a later pass.
void FlushHoldIfDue(EmulationState& state, TimeUs at) {
  const TimeUs deadline = state.burstDeadlineUs.load(std::memory_order_relaxed);
  if (deadline == kNeverUs || at < deadline) return;
  DatagramQueue& hold = state.holdQueue;
  DatagramQueue& release = state.releaseQueue;
  if (!release.Reserve(release.Count() + hold.Count())) return;
  while (!hold.IsEmpty()) {
    CapturedDatagram* datagram = hold.Pop();
    datagram->releasedAtUs = deadline;
    release.Push(datagram);
  }
  state.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
}

// Intake: the oldest datagrams, each at the later of its capture and the gate's opening (and
// never before the one taken ahead of it), as long as that time has come. Returns when the first one left behind is due (kNeverUs when
// the intake is empty).
TimeUs IntakeStage(EmulationState& state, RandomSource& random, const EmulationSettings& settings, TimeUs now,
                   const PumpHooks& hooks) {
  for (;;) {
    const TimeUs gate = state.nextSendTimeUs.load(std::memory_order_relaxed);
    CapturedDatagram* datagram;
    TimeUs admittedAt;
    {
      LockGuard guard(state.intakeLock);
      // Whatever a capture noted up to here is in the queue this stage works off (or behind
      // a gate the pump wakes for).
      state.intakeDepartureUs = kNeverUs;
      if (state.intakeQueue.IsEmpty()) return kNeverUs;
      admittedAt = std::max({state.intakeQueue.At(0)->capturedAtUs, gate, state.lastAdmissionUs});
      if (admittedAt > now) return admittedAt;
      datagram = state.PopIntakeLocked();
    }
    state.lastAdmissionUs = admittedAt;

    // The stages after the gate act at the admission time: a burst whose deadline came
    // before it has already left, and the hold limit counts what was held then.
    FlushHoldIfDue(state, admittedAt);
    DatagramQueue& hold = state.holdQueue;
    bool admitted = false;
    DropReason reason = DropReason::kRefused;
    if (settings.holdLimit != 0 && static_cast<int64_t>(hold.Count()) >= settings.holdLimit) {
      reason = DropReason::kRefused;
    } else if (settings.lossChance != 0.0f && DrawSaysYes(random, settings.lossChance)) {
      reason = DropReason::kLost;
    } else {
      datagram->admittedAtUs = admittedAt;
      const bool wasEmpty = hold.IsEmpty();
      // Without memory to hold it the datagram is refused, like one over the hold limit.
      admitted = PlaceInHoldQueue(state, random, settings, datagram);
      if (admitted && wasEmpty) {
        state.burstDeadlineUs.store(admittedAt + settings.burstIntervalMs * kUsPerMs, std::memory_order_relaxed);
      }
    }

    // Every datagram taken is charged, whatever became of it, from its own admission: a
    // backlog leaves at the cap's rate, and a gate that was quiet gives no credit. A cap of 0
    // leaves an earlier charge in force.
    if (settings.outboundKbps != 0) {
      state.nextSendTimeUs.store(ChargeGate(admittedAt, datagram->totalBytes, settings.outboundKbps),
                                 std::memory_order_relaxed);
    }
    if (!admitted) Drop(hooks, datagram, reason);
  }
}

// Release: every datagram whose latency (read live) has run out since its release goes to
// delivery. Returns when the first one left is due.
TimeUs ReleaseStage(EmulationState& state, const EmulationSettings& settings, TimeUs now, const PumpHooks& hooks) {
  DatagramQueue& release = state.releaseQueue;
  const TimeUs latency = settings.latencyMs * kUsPerMs;
  TimeUs next = kNeverUs;
  uint32_t position = 0;
  while (position < release.Count()) {
    CapturedDatagram* datagram = release.At(position);
    const TimeUs due = datagram->releasedAtUs + latency;
    if (now < due) {
      next = std::min(next, due);
      ++position;
      continue;
    }
    release.EraseAt(position);
    hooks.deliver(hooks.context, datagram, now / kUsPerMs);
  }
  return next;
}

}  // namespace

TimeUs RunPumpPass(EmulationState& state, RandomSource& random, TimeUs nowUs, const PumpHooks& hooks) {
  // Settings change only on this thread, between passes' stages, so one copy serves the pass.
  const EmulationSettings settings = state.activeSettings.Load();
  const TimeUs intakeDue = IntakeStage(state, random, settings, nowUs, hooks);
  FlushHoldIfDue(state, nowUs);
  const TimeUs releaseDue = ReleaseStage(state, settings, nowUs, hooks);
  const TimeMs nowMs = nowUs / kUsPerMs;
  if (state.lastReportMs + kReportIntervalMs < nowMs) {
    // Stamped before the tick, so that a tick which waited long on its controller can move
    // the stamp on to its own end (and ordinary passes come before the next report).
    state.lastReportMs = nowMs;
    if (hooks.tick != nullptr) hooks.tick(hooks.context, nowMs);
  }
  return std::min({intakeDue, releaseDue, state.burstDeadlineUs.load(std::memory_order_relaxed)});
}

TimeUs PumpWakeUs(TimeUs dueUs, TimeUs nowUs, bool active, TimeMs lastReportMs) {
  TimeUs wake = nowUs + (active ? kActiveSleepMs : kIdleSleepMs) * kUsPerMs;
  // The tick runs at the first pass more than the interval after the last one.
  if (active) wake = std::min(wake, (lastReportMs + kReportIntervalMs + 1) * kUsPerMs);
  wake = std::min(wake, dueUs);
  return std::max(wake, nowUs);
}

TimeUs EarliestDepartureUs(const EmulationState& state, const EmulationSettings& settings, TimeUs capturedAtUs) {
  const TimeUs admitted = std::max(capturedAtUs, state.nextSendTimeUs.load(std::memory_order_relaxed));
  const TimeUs deadline = state.burstDeadlineUs.load(std::memory_order_relaxed);
  // Held before an armed deadline it leaves with that burst; otherwise it starts one.
  const TimeUs released =
      deadline != kNeverUs && admitted < deadline ? deadline : admitted + settings.burstIntervalMs * kUsPerMs;
  return released + settings.latencyMs * kUsPerMs;
}

bool ClaimPumpWake(EmulationState& state, TimeUs departureUs) {
  TimeUs sleeping = state.pumpSleepUntilUs.load(std::memory_order_seq_cst);
  while (sleeping != 0 && departureUs < sleeping) {
    if (state.pumpSleepUntilUs.compare_exchange_weak(sleeping, departureUs, std::memory_order_seq_cst)) return true;
  }
  return false;
}

TimeUs PublishPumpSleep(EmulationState& state, TimeUs wakeUs) {
  for (;;) {
    // A wake of 0 would read as "awake"; no real sleep ends at time 0.
    if (wakeUs == 0) wakeUs = 1;
    state.pumpSleepUntilUs.store(wakeUs, std::memory_order_seq_cst);
    TimeUs pending;
    {
      // Either a capture noted its departure before this, and it is seen here, or it finds
      // the sleep published above and claims the wake itself.
      LockGuard guard(state.intakeLock);
      pending = state.intakeDepartureUs;
    }
    if (pending >= wakeUs) return wakeUs;
    wakeUs = pending;
  }
}

}  // namespace tarvelo
