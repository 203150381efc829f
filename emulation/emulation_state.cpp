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
  if (intakeQueue.PushWithin(datagram, kMaxIntakeDatagrams, kMaxIntakeBytes)) return true;
  counters.Add(DatagramCount::kDroppedAtIntake, bytes);
  return false;
}

void EmulationState::CountDroppedAtIntake(uint32_t totalBytes) {
  counters.Add(DatagramCount::kCaptured, totalBytes);
  counters.Add(DatagramCount::kDroppedAtIntake, totalBytes);
}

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
  uint64_t freed = FreeAll(holdQueue) + FreeAll(releaseQueue);
  for (; CapturedDatagram* datagram = intakeQueue.Pop(); ++freed) FreeCapturedDatagram(datagram);
  burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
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
  outboundRoomBytes = datagram.totalBytes < outboundRoomBytes ? outboundRoomBytes - datagram.totalBytes : 0;
}

void EmulationState::SettleOutboundRoom() {
  if (!holdQueue.IsEmpty() || !releaseQueue.IsEmpty()) return;
  if (outboundRoomDatagrams != 0) queueBudget.Give(outboundRoomBytes, outboundRoomDatagrams);
  outboundRoomDatagrams = 0;
  outboundRoomBytes = 0;
}

static bool QueuesAreEmpty(const EmulationState& state) {
  return state.intakeQueue.IsEmpty() && state.holdQueue.IsEmpty() && state.releaseQueue.IsEmpty();
}

bool IsEmulationIdle(const EmulationState& state) {
  return QueuesAreEmpty(state) && SettingsAreZero(state.activeSettings.Load()) &&
         !ExtensionNeedsCapture(state.activeExtension.Load());
}

bool IsOutboundIdle(const EmulationState& state) {
  if (!QueuesAreEmpty(state) || ExtensionNeedsCapture(state.activeExtension.Load())) return false;
  EmulationSettings settings = state.activeSettings.Load();
  settings.inboundKbps = 0;
  return SettingsAreZero(settings);
}

EmulationState& Emulation() {
  static EmulationState state;
  return state;
}

}  // namespace tarvelo
