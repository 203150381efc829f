#include "emulation/pump.h"

#include "emulation/bandwidth.h"

namespace tarvelo {
namespace {

// How far behind `now` a gate may lie and still be charged from its own time.
constexpr TimeUs kGateCarryUs = 2 * kActiveSleepMs * 1000;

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

void IntakeStage(EmulationState& state, RandomSource& random, const EmulationSettings& settings,
                 TimeMs now, const PumpHooks& hooks) {
  const TimeUs nowUs = now * 1000;
  while (state.nextSendTimeUs <= nowUs) {
    CapturedDatagram* datagram;
    {
      LockGuard guard(state.intakeLock);
      if (state.intakeQueue.IsEmpty()) return;
      datagram = state.PopIntakeLocked();
    }

    bool admitted = false;
    DropReason reason = DropReason::kRefused;
    if (settings.holdLimit != 0 &&
        static_cast<int64_t>(state.holdQueue.Count()) >= settings.holdLimit) {
      reason = DropReason::kRefused;
    } else if (settings.lossChance != 0.0f && DrawSaysYes(random, settings.lossChance)) {
      reason = DropReason::kLost;
    } else {
      datagram->admittedAtMs = now;
      // Without memory to hold it the datagram is refused, like one over the hold limit.
      admitted = PlaceInHoldQueue(state, random, settings, datagram);
    }

    // Every datagram taken is charged, whatever became of it. A cap of 0 leaves an earlier
    // charge in force. A gate that came due within the last pass or two goes on from where it
    // stood, so one pass takes every datagram whose turn has come and a backlog leaves at the
    // cap's rate, not at one datagram per pass; after a quiet spell it starts from now.
    if (settings.outboundKbps != 0) {
      const TimeUs from = nowUs - state.nextSendTimeUs <= kGateCarryUs ? state.nextSendTimeUs : nowUs;
      state.nextSendTimeUs = ChargeGate(from, datagram->totalBytes, settings.outboundKbps);
    }
    if (!admitted) Drop(hooks, datagram, reason);
  }
}

void BurstStage(EmulationState& state, const EmulationSettings& settings, TimeMs now) {
  DatagramQueue& hold = state.holdQueue;
  if (hold.IsEmpty()) {
    state.burstArmed = false;
    return;
  }
  if (!state.burstArmed) {
    state.burstDeadlineMs = now + settings.burstIntervalMs;
    state.burstArmed = true;
  }
  if (now < state.burstDeadlineMs) return;
  // Room for the whole flush first, so no datagram is ever between the two queues; without
  // it the flush waits for a later pass.
  DatagramQueue& release = state.releaseQueue;
  if (!release.Reserve(release.Count() + hold.Count())) return;
  while (!hold.IsEmpty()) {
    CapturedDatagram* datagram = hold.Pop();
    datagram->releasedAtMs = now;
    release.Push(datagram);
  }
  state.burstArmed = false;
}

void ReleaseStage(EmulationState& state, const EmulationSettings& settings, TimeMs now,
                  const PumpHooks& hooks) {
  DatagramQueue& release = state.releaseQueue;
  uint32_t position = 0;
  while (position < release.Count()) {
    CapturedDatagram* datagram = release.At(position);
    if (now < datagram->releasedAtMs + settings.latencyMs) {
      ++position;
      continue;
    }
    release.EraseAt(position);
    hooks.deliver(hooks.context, datagram, now);
  }
}

}  // namespace

void RunPumpPass(EmulationState& state, RandomSource& random, TimeMs now, const PumpHooks& hooks) {
  // Settings change only on this thread, between passes' stages, so one copy serves the pass.
  const EmulationSettings settings = state.activeSettings.Load();
  IntakeStage(state, random, settings, now, hooks);
  BurstStage(state, settings, now);
  ReleaseStage(state, settings, now, hooks);
  if (state.lastReportMs + kReportIntervalMs < now) {
    // Stamped before the tick, so that a tick which waited long on its controller can move
    // the stamp on to its own end (and ordinary passes come before the next report).
    state.lastReportMs = now;
    if (hooks.tick != nullptr) hooks.tick(hooks.context, now);
  }
}

}  // namespace tarvelo
