#include "emulation/pump.h"

#include <algorithm>

#include "emulation/bandwidth.h"
#include "emulation/chance.h"
#include "emulation/condition_stages.h"
#include "emulation/retiming.h"

namespace tarvelo {
namespace {

constexpr TimeUs kUsPerMs = 1000;

// What one pass reads once: the settings and the extension change only on this thread,
// between passes.
struct PassConditions {
  EmulationSettings settings;
  SettingsExtension extension;
};

void Drop(EmulationState& state, const PumpHooks& hooks, CapturedDatagram* datagram, DropReason reason) {
  if (reason == DropReason::kQueueFull) state.queueDrops.Add(QueueDropCount::kDroppedAtFullQueue, datagram->totalBytes);
  if (hooks.drop != nullptr) {
    hooks.drop(hooks.context, datagram, reason);
  } else {
    FreeCapturedDatagram(datagram);
  }
}

// ---- The stages, in the order a datagram meets them -------------------------------------

// 1. Loss: the independent chance, then the two-state model (stepped for every datagram that
// reaches it, so its runs follow the traffic).
bool LossStage(EmulationState& state, RandomSource& random, const PassConditions& c) {
  const bool independent = DrawChance(random, c.settings.lossChance);
  const bool twoState = state.conditions.twoStateLoss.NextIsLost(random, c.extension);
  return independent || twoState;
}

// 2. Duplication: the copy goes back to the head of the intake and is taken next as a
// datagram of its own (its own gate charge, loss, corruption and ending), never duplicated
// again. Without memory for a copy the datagram is simply not duplicated.
void DuplicationStage(EmulationState& state, RandomSource& random, const PassConditions& c,
                      const CapturedDatagram& datagram) {
  if (datagram.isDuplicate || !DrawDuplicate(random, c.extension)) return;
  CapturedDatagram* copy = CloneForDuplicate(datagram);
  if (copy == nullptr) return;
  state.ReturnToIntakeFront(copy);
  CountDuplicated(state, *copy);
}

// 3. Corruption: one bit of the datagram's own copy.
void CorruptionStage(EmulationState& state, RandomSource& random, const PassConditions& c,
                     CapturedDatagram& datagram) {
  if (MaybeCorrupt(random, c.extension, datagram)) {
    CountCorrupted(state, datagram);
    datagram.isCorrupted = 1;
  }
}

// 4. Reordering: at a random position ahead of at least one held datagram when the reorder
// draw says so, at the newest end otherwise. False when there is no memory to hold it.
bool ReorderStage(EmulationState& state, RandomSource& random, const PassConditions& c, CapturedDatagram* datagram) {
  DatagramQueue& hold = state.holdQueue;
  if (DrawChance(random, c.settings.reorderChance) && !hold.IsEmpty()) {
    const uint32_t position = random.NextUint32() % hold.Count();
    return hold.InsertAt(datagram, position);
  }
  return hold.Push(datagram);
}

// 6. Delay, drawn at release: jitter on the latency, kept behind the socket's previous
// datagram unless jitter may reorder. The release queue is kept in due order (equal times in
// release order); a later latency or jitter lowered re-times it (retiming.h), a raised one
// leaves it as it is.
void DelayStage(EmulationState& state, RandomSource& random, const PassConditions& c, CapturedDatagram* datagram) {
  datagram->delayAdjustUs = 0;
  datagram->latencyMs = c.settings.latencyMs;
  if (c.extension.jitterMs != 0) {
    const TimeUs plain = datagram->releasedAtUs + TimeUs{datagram->latencyMs} * kUsPerMs;
    TimeUs due = JitteredDueUs(datagram->releasedAtUs, datagram->latencyMs,
                               state.conditions.jitter.NextOffsetUs(random, c.extension));
    if (c.extension.jitterReorders == 0) {
      due = state.conditions.socketOrder.OrderedDueUs(datagram->socket, due, state.releasedUpToUs);
    }
    datagram->delayAdjustUs = static_cast<int64_t>(due) - static_cast<int64_t>(plain);
  }
  DatagramQueue& release = state.releaseQueue;
  // After every datagram due no later (a binary search: a large burst with jitter free to
  // reorder must not cost a walk per datagram).
  const TimeUs key = ReleaseDueUs(*datagram);
  uint32_t low = 0, high = release.Count();
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (ReleaseDueUs(*release.At(middle)) <= key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const uint32_t position = low;
  release.InsertAt(datagram, position);  // room was reserved for the whole flush
}

// 5. Burst: once its deadline has come by `at`, everything held moves to the release queue,
// released at the deadline itself, through the delay stage. Room for the whole flush comes
// first, so no datagram is ever between the two queues; without it the flush waits.
void FlushHoldIfDue(EmulationState& state, RandomSource& random, const PassConditions& c, TimeUs at) {
  const TimeUs deadline = state.burstDeadlineUs.load(std::memory_order_relaxed);
  if (deadline == kNeverUs || at < deadline) return;
  DatagramQueue& hold = state.holdQueue;
  DatagramQueue& release = state.releaseQueue;
  if (!release.Reserve(release.Count() + hold.Count())) return;
  // A deadline moved earlier by a shorter interval may lie before the latest admission: the
  // burst then leaves at that admission (still no later than now), together, in its order.
  TimeUs releasedAt = deadline;
  for (uint32_t i = 0; i < hold.Count(); ++i) releasedAt = std::max(releasedAt, hold.At(i)->admittedAtUs);
  while (!hold.IsEmpty()) {
    CapturedDatagram* datagram = hold.Pop();
    datagram->releasedAtUs = releasedAt;
    DelayStage(state, random, c, datagram);
  }
  state.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  state.lastFlushUs = releasedAt;
}

// ---- The passes' three steps ----------------------------------------------------------------

// Intake: the oldest datagrams, each at the later of its capture and the gate's opening (and
// never before the one taken ahead of it), as long as that time has come; then the hold limit
// and the stages above, all at that admission time. Returns when the first one left behind is
// due (kNeverUs when the intake is empty; now when the pass's slice is used up).
TimeUs IntakeStage(EmulationState& state, RandomSource& random, const PassConditions& c, TimeUs now,
                   const PumpHooks& hooks) {
  const EmulationSettings& settings = c.settings;
  for (uint32_t taken = 0;; ++taken) {
    if (taken == kHandOffsPerPass) return now;
    const TimeUs gate = state.nextSendTimeUs.load(std::memory_order_relaxed);
    // Reset before the look: whatever a capture noted up to here was pushed before it, so it
    // is in the queue this stage works off (or behind a head the pump wakes for).
    state.intakeDepartureUs.store(kNeverUs, std::memory_order_seq_cst);
    const CapturedDatagram* oldest = state.intakeQueue.Front();
    if (oldest == nullptr) return kNeverUs;
    const TimeUs admittedAt = std::max({oldest->capturedAtUs, gate, state.lastAdmissionUs});
    if (admittedAt > now) return admittedAt;
    CapturedDatagram* datagram = state.PopIntake();
    state.lastAdmissionUs = admittedAt;

    // A burst whose deadline came before this admission has already left, and the hold limit
    // counts what was held then.
    FlushHoldIfDue(state, random, c, admittedAt);
    DatagramQueue& hold = state.holdQueue;
    bool admitted = false;
    DropReason reason = DropReason::kRefused;
    if (settings.holdLimit != 0 && static_cast<int64_t>(hold.Count()) >= settings.holdLimit) {
      reason = DropReason::kRefused;
    } else if (LossStage(state, random, c)) {
      reason = DropReason::kLost;
    } else {
      DuplicationStage(state, random, c, *datagram);
      CorruptionStage(state, random, c, *datagram);
      datagram->admittedAtUs = admittedAt;
      if (!state.TakeOutboundRoom(*datagram)) {
        // The process's queues are at their bound: dropped as a full router queue drops.
        reason = DropReason::kQueueFull;
      } else if (admittedAt < state.lastFlushUs) {
        // Captured before the last burst left but taken in after it: it leaves with that burst.
        admitted = state.releaseQueue.Reserve(state.releaseQueue.Count() + 1);
        if (admitted) {
          datagram->releasedAtUs = state.lastFlushUs;
          DelayStage(state, random, c, datagram);
        }
      } else {
        const bool wasEmpty = hold.IsEmpty();
        // Without memory to hold it the datagram is refused, like one over the hold limit.
        admitted = ReorderStage(state, random, c, datagram);
        if (admitted && wasEmpty) {
          state.holdStartUs = admittedAt;
          state.holdIntervalMs = settings.burstIntervalMs;
          state.burstDeadlineUs.store(admittedAt + TimeUs{settings.burstIntervalMs} * kUsPerMs,
                                      std::memory_order_relaxed);
        }
      }
      if (!admitted && reason != DropReason::kQueueFull) state.GiveOutboundRoom(*datagram);
    }

    // Every datagram taken is charged, whatever became of it, from its own admission: a
    // backlog leaves at the cap's rate, and a gate that was quiet gives no credit. A cap of 0
    // charges nothing (and the pass's re-timing has opened a gate an earlier cap charged).
    if (settings.outboundKbps != 0) {
      state.nextSendTimeUs.store(ChargeGate(admittedAt, datagram->totalBytes, settings.outboundKbps),
                                 std::memory_order_relaxed);
      state.gateKbps = settings.outboundKbps;
    }
    if (!admitted) Drop(state, hooks, datagram, reason);
  }
}

// Release: every datagram whose delay has run out since its release goes to delivery, in the
// queue's order. Returns when the first one left is due. The queue is kept in due order, so
// the stage stops at the first datagram not yet due; only while a re-timing could not sort it
// is the whole queue looked through. Past the pass's slice it stops and returns now.
TimeUs ReleaseStage(EmulationState& state, TimeUs now, const PumpHooks& hooks) {
  DatagramQueue& release = state.releaseQueue;
  if (release.IsEmpty()) state.releaseUnsorted = false;
  const bool wholeQueue = state.releaseUnsorted;
  TimeUs next = kNeverUs;
  uint32_t position = 0;
  uint32_t delivered = 0;
  while (position < release.Count()) {
    CapturedDatagram* datagram = release.At(position);
    const TimeUs due = ReleaseDueUs(*datagram);
    if (now >= due && delivered == kHandOffsPerPass) return now;  // not all up to now has left
    if (now < due) {
      next = std::min(next, due);
      if (!wholeQueue) break;
      ++position;
      continue;
    }
    release.EraseAt(position);
    state.GiveOutboundRoom(*datagram);
    hooks.deliver(hooks.context, datagram, now / kUsPerMs);
    ++delivered;
  }
  state.releasedUpToUs = now;
  return next;
}

// The most a jitter draw can move a datagram earlier than its latency.
TimeUs MaxEarlyJitterUs(const SettingsExtension& extension) {
  const double scale = static_cast<double>(extension.jitterMs) * static_cast<double>(kUsPerMs);
  return static_cast<TimeUs>(
      extension.jitterDistribution == static_cast<uint32_t>(JitterDistribution::kUniform) ? scale
                                                                                          : scale * kMaxJitterDraw);
}

}  // namespace

TimeUs RunPumpPass(EmulationState& state, RandomSource& random, TimeUs nowUs, const PumpHooks& hooks) {
  const PassConditions conditions{state.activeSettings.Load(), state.activeExtension.Load()};
  state.conditions.seed.Apply(random, conditions.extension.seed);
  state.SettleOutboundRoom();
  RetimeWaits(state, conditions.settings, conditions.extension, nowUs);
  const TimeUs intakeDue = IntakeStage(state, random, conditions, nowUs, hooks);
  FlushHoldIfDue(state, random, conditions, nowUs);
  const TimeUs releaseDue = ReleaseStage(state, nowUs, hooks);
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
  const TimeUs latency = TimeUs{settings.latencyMs} * kUsPerMs;
  const TimeUs early = MaxEarlyJitterUs(state.activeExtension.Load());
  return released + (latency > early ? latency - early : 0);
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
    // Either a capture noted its departure before this, and it is seen here, or it finds
    // the sleep published above and claims the wake itself.
    const TimeUs pending = state.intakeDepartureUs.load(std::memory_order_seq_cst);
    if (pending >= wakeUs) return wakeUs;
    wakeUs = pending;
  }
}

}  // namespace tarvelo
