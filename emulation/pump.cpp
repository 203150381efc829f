#include "emulation/pump.h"

#include <algorithm>
#include <optional>

#include "emulation/bandwidth.h"
#include "emulation/chance.h"
#include "emulation/condition_stages.h"
#include "emulation/retiming.h"

namespace tarvelo {
namespace {

constexpr TimeUs kUsPerMs = 1000;

// One set of stages as a pass runs it: the process's own (slot 0) or a rule's. What it reads
// once per pass: the settings and the extension, which change only on this thread, between
// passes. `intake` is where its datagrams come from: the process's intake while no rule is in
// force (today's road), else the datagrams the pass sorted to the set.
struct StageSet {
  OutboundStages& stages;
  RandomSource& random;
  EmulationSettings settings;
  SettingsExtension extension;
  uint32_t slot;
  IntakeQueue& intake;
  bool sorted;  // intake is a waiting queue of sorted datagrams (its load is the state's ruleWaiting*)
};

// A sorted set's waiting datagrams go in and out of the load the intake's bound counts.
void AddWaiting(EmulationState& state, const CapturedDatagram& datagram) {
  state.ruleWaitingCount.fetch_add(1, std::memory_order_relaxed);
  state.ruleWaitingBytes.fetch_add(datagram.totalBytes, std::memory_order_relaxed);
}
void RemoveWaiting(EmulationState& state, const CapturedDatagram& datagram) {
  state.ruleWaitingCount.fetch_sub(1, std::memory_order_relaxed);
  state.ruleWaitingBytes.fetch_sub(datagram.totalBytes, std::memory_order_relaxed);
}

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
// reaches it, so its runs follow the traffic). Returns the reason it is lost, if it is: the
// independent draw comes first, so a datagram both say lost is kLost.
std::optional<DropReason> LossStage(const StageSet& c) {
  const bool independent = DrawChance(c.random, c.settings.lossChance);
  const bool twoState = c.stages.conditions.twoStateLoss.NextIsLost(c.random, c.extension);
  if (independent) return DropReason::kLost;
  if (twoState) return DropReason::kLostInBurst;
  return std::nullopt;
}

// 2. Duplication: the copy goes back to the head of the intake and is taken next as a
// datagram of its own (its own gate charge, loss, corruption and ending), never duplicated
// again. Without memory for a copy the datagram is simply not duplicated.
void DuplicationStage(EmulationState& state, const StageSet& c,
                      const CapturedDatagram& datagram) {
  if (datagram.isDuplicate || !DrawDuplicate(c.random, c.extension)) return;
  CapturedDatagram* copy = CloneForDuplicate(datagram);
  if (copy == nullptr) return;
  if (c.sorted) AddWaiting(state, *copy);
  c.intake.PushFront(copy);
  CountDuplicated(state, *copy);
}

// 3. Corruption: one bit of the datagram's own copy.
void CorruptionStage(EmulationState& state, const StageSet& c,
                     CapturedDatagram& datagram) {
  if (MaybeCorrupt(c.random, c.extension, datagram)) {
    CountCorrupted(state, datagram);
    datagram.isCorrupted = 1;
  }
}

// 4. Reordering: at a random position ahead of at least one held datagram when the reorder
// draw says so, at the newest end otherwise. False when there is no memory to hold it.
bool ReorderStage(const StageSet& c, CapturedDatagram* datagram) {
  DatagramQueue& hold = c.stages.holdQueue;
  if (DrawChance(c.random, c.settings.reorderChance) && !hold.IsEmpty()) {
    const uint32_t position = c.random.NextUint32() % hold.Count();
    return hold.InsertAt(datagram, position);
  }
  return hold.Push(datagram);
}

// 6. Delay, drawn at release: jitter on the latency, kept behind the socket's previous
// datagram unless jitter may reorder. The release queue is kept in due order (equal times in
// release order); a later latency or jitter lowered re-times it (retiming.h), a raised one
// leaves it as it is.
void DelayStage(const StageSet& c, CapturedDatagram* datagram) {
  OutboundStages& state = c.stages;
  datagram->delayAdjustUs = 0;
  datagram->latencyMs = c.settings.latencyMs;
  if (c.extension.jitterMs != 0) {
    const TimeUs plain = datagram->releasedAtUs + TimeUs{datagram->latencyMs} * kUsPerMs;
    TimeUs due = JitteredDueUs(datagram->releasedAtUs, datagram->latencyMs,
                               state.conditions.jitter.NextOffsetUs(c.random, c.extension));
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
void FlushHoldIfDue(const StageSet& c, TimeUs at) {
  OutboundStages& state = c.stages;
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
    DelayStage(c, datagram);
  }
  state.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  state.lastFlushUs = releasedAt;
}

// ---- The passes' three steps ----------------------------------------------------------------

// Intake: the oldest datagrams, each at the later of its capture and the gate's opening (and
// never before the one taken ahead of it), as long as that time has come; then the hold limit
// and the stages above, all at that admission time. Returns when the first one left behind is
// due (kNeverUs when the intake is empty; now when the pass's slice is used up).
TimeUs IntakeStage(EmulationState& state, const StageSet& c, TimeUs now, const PumpHooks& hooks) {
  OutboundStages& stages = c.stages;
  const EmulationSettings& settings = c.settings;
  for (uint32_t taken = 0;; ++taken) {
    if (taken == kHandOffsPerPass) return now;
    const TimeUs gate = stages.nextSendTimeUs.load(std::memory_order_relaxed);
    // Reset before the look: whatever a capture noted up to here was pushed before it, so it
    // is in the queue this stage works off (or behind a head the pump wakes for). A sorted
    // set's queue was filled by the sort, which reset it before its own look.
    if (!c.sorted) state.intakeDepartureUs.store(kNeverUs, std::memory_order_seq_cst);
    const CapturedDatagram* oldest = c.intake.Front();
    if (oldest == nullptr) return kNeverUs;
    const TimeUs admittedAt = std::max({oldest->capturedAtUs, gate, stages.lastAdmissionUs});
    if (admittedAt > now) return admittedAt;
    CapturedDatagram* datagram = c.intake.Pop();
    if (c.sorted) RemoveWaiting(state, *datagram);
    stages.lastAdmissionUs = admittedAt;

    // A burst whose deadline came before this admission has already left, and the hold limit
    // counts what was held then.
    FlushHoldIfDue(c, admittedAt);
    DatagramQueue& hold = stages.holdQueue;
    bool admitted = false;
    DropReason reason = DropReason::kRefused;
    if (settings.holdLimit != 0 && static_cast<int64_t>(hold.Count()) >= settings.holdLimit) {
      reason = DropReason::kRefused;
    } else if (const std::optional<DropReason> lost = LossStage(c)) {
      reason = *lost;
    } else {
      DuplicationStage(state, c, *datagram);
      CorruptionStage(state, c, *datagram);
      datagram->admittedAtUs = admittedAt;
      if (!state.TakeOutboundRoom(*datagram)) {
        // The process's queues are at their bound: dropped as a full router queue drops.
        reason = DropReason::kQueueFull;
      } else if (admittedAt < stages.lastFlushUs) {
        // Captured before the last burst left but taken in after it: it leaves with that burst.
        admitted = stages.releaseQueue.Reserve(stages.releaseQueue.Count() + 1);
        if (admitted) {
          datagram->releasedAtUs = stages.lastFlushUs;
          DelayStage(c, datagram);
        }
      } else {
        const bool wasEmpty = hold.IsEmpty();
        // Without memory to hold it the datagram is refused, like one over the hold limit.
        admitted = ReorderStage(c, datagram);
        if (admitted && wasEmpty) {
          stages.holdStartUs = admittedAt;
          stages.holdIntervalMs = settings.burstIntervalMs;
          stages.burstDeadlineUs.store(admittedAt + TimeUs{settings.burstIntervalMs} * kUsPerMs,
                                       std::memory_order_relaxed);
        }
      }
      if (!admitted && reason != DropReason::kQueueFull) state.GiveOutboundRoom(*datagram);
    }

    // Every datagram taken is charged, whatever became of it, from its own admission: a
    // backlog leaves at the cap's rate, and a gate that was quiet gives no credit. A cap of 0
    // charges nothing (and the pass's re-timing has opened a gate an earlier cap charged).
    if (settings.outboundKbps != 0) {
      stages.nextSendTimeUs.store(ChargeGate(admittedAt, datagram->totalBytes, settings.outboundKbps),
                                  std::memory_order_relaxed);
      stages.gateKbps = settings.outboundKbps;
    }
    if (!admitted) Drop(state, hooks, datagram, reason);
  }
}

// Release: every datagram whose delay has run out since its release goes to delivery, in the
// queue's order. Returns when the first one left is due. The queue is kept in due order, so
// the stage stops at the first datagram not yet due; only while a re-timing could not sort it
// is the whole queue looked through. Past the pass's slice it stops and returns now.
TimeUs ReleaseStage(EmulationState& state, OutboundStages& stages, TimeUs now, const PumpHooks& hooks) {
  DatagramQueue& release = stages.releaseQueue;
  if (release.IsEmpty()) stages.releaseUnsorted = false;
  const bool wholeQueue = stages.releaseUnsorted;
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
  stages.releasedUpToUs = now;
  return next;
}

// The most a jitter draw can move a datagram earlier than its latency.
TimeUs MaxEarlyJitterUs(const SettingsExtension& extension) {
  const double scale = static_cast<double>(extension.jitterMs) * static_cast<double>(kUsPerMs);
  return static_cast<TimeUs>(
      extension.jitterDistribution == static_cast<uint32_t>(JitterDistribution::kUniform) ? scale
                                                                                          : scale * kMaxJitterDraw);
}

// One set's pass: its waits re-timed to its conditions, then intake, burst and release.
// Returns when it has something to do next.
TimeUs RunStageSet(EmulationState& state, const StageSet& set, TimeUs nowUs, const PumpHooks& hooks) {
  set.stages.conditions.seed.Apply(set.random, set.extension.seed);
  RetimeWaits(set.stages, set.settings, set.extension, nowUs);
  const TimeUs intakeDue = IntakeStage(state, set, nowUs, hooks);
  FlushHoldIfDue(set, nowUs);
  const TimeUs releaseDue = ReleaseStage(state, set.stages, nowUs, hooks);
  return std::min({intakeDue, releaseDue, set.stages.burstDeadlineUs.load(std::memory_order_relaxed)});
}

// The queue of sorted datagrams for a slot: each rule's own, and the process's own beside them.
IntakeQueue& WaitingQueue(EmulationState& state, uint32_t slot) {
  return slot == kNoRuleSlot ? state.ownWaiting : state.ruleStages[slot - 1].waiting;
}

// While rules are in force (or their sets still hold datagrams), everything in the intake goes
// to its slot's waiting queue, so that each set takes in at its own gate: a capped rule's
// backlog never stands in front of another's datagrams. A slot beyond the rules now in force
// keeps its set, whose conditions are now zero, so what it holds leaves at once.
void SortIntake(EmulationState& state) {
  // Before the first datagram leaves the intake: the capture road's idle test sees either.
  state.ruleStagesBusy.store(1, std::memory_order_seq_cst);
  state.intakeDepartureUs.store(kNeverUs, std::memory_order_seq_cst);
  while (const CapturedDatagram* front = state.intakeQueue.Front()) {
    AddWaiting(state, *front);  // before it leaves the intake's load: the bound never opens
    CapturedDatagram* datagram = state.intakeQueue.Pop();
    const uint32_t slot = datagram->ruleSlot <= kMaxRules ? datagram->ruleSlot : kNoRuleSlot;
    WaitingQueue(state, slot).Push(datagram);
  }
}

// A rule's fixed default stream when its extension gives no seed: each rule draws its own.
constexpr uint32_t kRuleSeedBase = 0x5EED0000u;

// Another rule now holds the slot: its draws and the two-state and jitter memory start as a
// new rule's do, not where the slot's last rule left them (the queues and each socket's order
// stay, so nothing held is lost or overtaken).
void FollowSlotsRule(RuleStages& stages, uint32_t ruleId) {
  if (stages.ruleId == ruleId) return;
  stages.ruleId = ruleId;
  stages.conditions.jitter.Reset();
  stages.conditions.twoStateLoss.Reset();
  stages.conditions.seed = SeedStage{};  // the next pass reseeds the slot's stream
}

}  // namespace

TimeUs RunPumpPass(EmulationState& state, RandomSource& random, TimeUs nowUs, const PumpHooks& hooks) {
  state.SettleOutboundRoom();
  const uint32_t ruleCount = state.rules.Count();
  TimeUs due;
  if (ruleCount == 0 && state.ruleStagesBusy.load(std::memory_order_relaxed) == 0) {
    // No rules: the process's own set, off the intake itself, as it always was.
    const StageSet own{state, random, state.activeSettings.Load(), state.activeExtension.Load(),
                       kNoRuleSlot, state.intakeQueue, false};
    due = RunStageSet(state, own, nowUs, hooks);
  } else {
    SortIntake(state);
    const StageSet own{state, random, state.activeSettings.Load(), state.activeExtension.Load(),
                       kNoRuleSlot, state.ownWaiting, true};
    due = RunStageSet(state, own, nowUs, hooks);
    bool busy = !state.ownWaiting.IsEmpty();
    for (uint32_t slot = 1; slot <= kMaxRules; ++slot) {
      RuleStages& stages = state.ruleStages[slot - 1];
      const bool inForce = slot <= ruleCount;
      // A set out of use and empty has nothing to do, and its queues keep no memory.
      if (!inForce && stages.waiting.IsEmpty() && stages.QueuesEmpty()) continue;
      if (inForce) FollowSlotsRule(stages, state.rules.RuleId(slot));
      SettingsExtension extension = inForce ? state.rules.Extension(slot) : SettingsExtension{};
      if (extension.seed == 0) extension.seed = kRuleSeedBase + slot;
      const StageSet set{stages,    stages.random, inForce ? state.rules.Settings(slot) : EmulationSettings{},
                         extension, slot,          stages.waiting,
                         true};
      due = std::min(due, RunStageSet(state, set, nowUs, hooks));
      busy = busy || !stages.waiting.IsEmpty() || !stages.QueuesEmpty();
    }
    // Cleared once no waiting queue and no rule's set holds anything: then the process's own
    // set may take from the intake itself again, behind nothing it sorted.
    if (!busy) state.ruleStagesBusy.store(0, std::memory_order_seq_cst);
  }
  const TimeMs nowMs = nowUs / kUsPerMs;
  if (state.lastReportMs + kReportIntervalMs < nowMs) {
    // Stamped before the tick, so that a tick which waited long on its controller can move
    // the stamp on to its own end (and ordinary passes come before the next report).
    state.lastReportMs = nowMs;
    if (hooks.tick != nullptr) hooks.tick(hooks.context, nowMs);
  }
  return due;
}

TimeUs PumpWakeUs(TimeUs dueUs, TimeUs nowUs, bool active, TimeMs lastReportMs) {
  TimeUs wake = nowUs + (active ? kActiveSleepMs : kIdleSleepMs) * kUsPerMs;
  // The tick runs at the first pass more than the interval after the last one.
  if (active) wake = std::min(wake, (lastReportMs + kReportIntervalMs + 1) * kUsPerMs);
  wake = std::min(wake, dueUs);
  return std::max(wake, nowUs);
}

TimeUs EarliestDepartureUs(const EmulationState& state, const EmulationSettings& settings, TimeUs capturedAtUs) {
  return EarliestDepartureUs(state, settings, state.activeExtension.Load(), capturedAtUs);
}

TimeUs EarliestDepartureUs(const OutboundStages& state, const EmulationSettings& settings,
                           const SettingsExtension& extension, TimeUs capturedAtUs) {
  const TimeUs admitted = std::max(capturedAtUs, state.nextSendTimeUs.load(std::memory_order_relaxed));
  const TimeUs deadline = state.burstDeadlineUs.load(std::memory_order_relaxed);
  // Held before an armed deadline it leaves with that burst; otherwise it starts one.
  const TimeUs released =
      deadline != kNeverUs && admitted < deadline ? deadline : admitted + settings.burstIntervalMs * kUsPerMs;
  const TimeUs latency = TimeUs{settings.latencyMs} * kUsPerMs;
  const TimeUs early = MaxEarlyJitterUs(extension);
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
