/*
 * Bounds the process's outgoing datagram queues and accounts for what enters them. Capturing
 * threads push into the intake, which counts a datagram before queueing it; the window thread
 * moves it on to hold and release queues, whose room comes from a shared budget. Clean-up empties
 * the queues first and settles that budget afterwards in one sum. The idle tests combine queue and
 * settings checks to tell whether traffic has anything to go through.
 */
#include "emulation/emulation_state.h"

namespace tarvelo {

bool EmulationState::Init() {
  return holdQueue.Init() && releaseQueue.Init() && sentMeter.Init() && receivedMeter.Init();
}

static uint32_t FreeAll(DatagramQueue& queue) {
  uint32_t freed = 0;
  for (; !queue.IsEmpty(); ++freed) FreeCapturedDatagram(queue.Pop());
  return freed;
}

bool EmulationState::PushIntake(CapturedDatagram* datagram) {
  // Counted first: once pushed, the pump may take, deliver and free it at any moment.
  const uint32_t bytes = datagram->totalBytes;
  counters.Add(DatagramCount::kCaptured, bytes);
  rules.CountOutbound(datagram->ruleSlot, DatagramCount::kCaptured, bytes);
  // What the pump sorted to the rules' stages is still the intake's, as far as its bound goes.
  const uint32_t waitingCount = ruleWaitingCount.load(std::memory_order_relaxed);
  const uint64_t waitingBytes = ruleWaitingBytes.load(std::memory_order_relaxed);
  // The comparisons come before the subtractions because both sides are unsigned: a waiting load
  // past the bound would otherwise wrap into a huge allowance. With 1,000 datagrams waiting, the
  // intake is held to 262,144 - 1,000 = 261,144.
  const bool pushed =
      waitingCount == 0
          ? intakeQueue.PushWithin(datagram, kMaxIntakeDatagrams, kMaxIntakeBytes)
          : waitingCount < kMaxIntakeDatagrams && waitingBytes < kMaxIntakeBytes &&
                intakeQueue.PushWithin(datagram, kMaxIntakeDatagrams - waitingCount, kMaxIntakeBytes - waitingBytes);
  if (pushed) return true;
  // Nothing here frees the refused datagram: it stays with the caller.
  counters.Add(DatagramCount::kDroppedAtIntake, bytes);
  rules.CountOutbound(datagram->ruleSlot, DatagramCount::kDroppedAtIntake, bytes);
  return false;
}

void EmulationState::CountDroppedAtIntake(uint32_t totalBytes, uint32_t ruleSlot) {
  counters.Add(DatagramCount::kCaptured, totalBytes);
  counters.Add(DatagramCount::kDroppedAtIntake, totalBytes);
  rules.CountOutbound(ruleSlot, DatagramCount::kCaptured, totalBytes);
  rules.CountOutbound(ruleSlot, DatagramCount::kDroppedAtIntake, totalBytes);
}

// Only settings and their outcomes are reset. Datagrams already queued stay, so IsEmulationIdle
// remains false until they are gone.
void EmulationState::ClearSettings() {
  activeSettings.Clear();
  activeExtension.Clear();
  extendedSettingsReceived.store(0, std::memory_order_relaxed);
  lastExtensionOutcome.store(0, std::memory_order_relaxed);
  rules.Clear();
  lastRulesOutcome.store(0, std::memory_order_relaxed);
  // The controller went: the next one counts its reset generations from its own start, and
  // its first is no reset.
  streamResetGenerations.heard = false;
}

uint64_t EmulationState::FreeQueuedDatagrams() {
  uint64_t freed = 0;
  for (uint32_t slot = 0; slot <= kMaxRules; ++slot) {
    OutboundStages& stages = Stages(slot);
    freed += FreeAll(stages.holdQueue) + FreeAll(stages.releaseQueue);
    stages.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  }
  for (RuleStages& stages : ruleStages) {
    for (; CapturedDatagram* datagram = stages.waiting.Pop(); ++freed) FreeCapturedDatagram(datagram);
  }
  for (; CapturedDatagram* datagram = ownWaiting.Pop(); ++freed) FreeCapturedDatagram(datagram);
  // Must be zero before SettleOutboundRoom runs: RuleQueuesEmpty looks at this count first, and a
  // leftover value would keep the budget from being returned.
  ruleWaitingCount.store(0, std::memory_order_relaxed);
  ruleWaitingBytes.store(0, std::memory_order_relaxed);
  ruleStagesBusy.store(0, std::memory_order_relaxed);
  for (; CapturedDatagram* datagram = intakeQueue.Pop(); ++freed) FreeCapturedDatagram(datagram);
  // FreeAll gives no room back as it frees, so the whole sum is returned here, once the queues are
  // empty.
  SettleOutboundRoom();
  return freed;
}

bool EmulationState::TakeOutboundRoom(const CapturedDatagram& datagram) {
  if (!queueBudget.TryTake(datagram.totalBytes)) return false;
  ++outboundRoomDatagrams;
  outboundRoomBytes += datagram.totalBytes;
  return true;
}

void EmulationState::GiveOutboundRoom(const CapturedDatagram& datagram) {
  if (outboundRoomDatagrams == 0) return;  // settled already
  queueBudget.Give(datagram.totalBytes);
  --outboundRoomDatagrams;
  // Clamped because the subtraction is unsigned: giving back 1,500 bytes with 1,200 on record
  // leaves 0, not a wrapped value.
  outboundRoomBytes = datagram.totalBytes < outboundRoomBytes ? outboundRoomBytes - datagram.totalBytes : 0;
}

bool EmulationState::RuleQueuesEmpty() const {
  if (ruleWaitingCount.load(std::memory_order_relaxed) != 0) return false;
  for (const RuleStages& stages : ruleStages) {
    if (!stages.QueuesEmpty()) return false;
  }
  return true;
}

void EmulationState::SettleOutboundRoom() {
  if (!QueuesEmpty() || !RuleQueuesEmpty()) return;
  if (outboundRoomDatagrams != 0) queueBudget.Give(outboundRoomBytes, outboundRoomDatagrams);
  outboundRoomDatagrams = 0;
  outboundRoomBytes = 0;
}

static bool QueuesAreEmpty(const EmulationState& state) {
  return state.intakeQueue.IsEmpty() && state.QueuesEmpty() &&
         state.ruleStagesBusy.load(std::memory_order_relaxed) == 0;
}

bool IsEmulationIdle(const EmulationState& state) {
  return QueuesAreEmpty(state) && state.rules.Count() == 0 && SettingsAreZero(state.activeSettings.Load()) &&
         !ExtensionNeedsCapture(state.activeExtension.Load());
}

bool IsOutboundIdle(const EmulationState& state) {
  if (!QueuesAreEmpty(state) || ExtensionNeedsCapture(state.activeExtension.Load())) return false;
  EmulationSettings settings = state.activeSettings.Load();
  // Changes a local copy, not the settings in force. A receive cap of 500 with every other field
  // zero therefore still counts as idle for sending.
  settings.inboundKbps = 0;
  return SettingsAreZero(settings);
}

EmulationState& Emulation() {
  // Built on the first call; the language makes other threads calling at that moment wait until
  // construction is done.
  static EmulationState state;
  return state;
}

}  // namespace tarvelo
