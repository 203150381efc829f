#include "emulation/emulation_state.h"

namespace tarvelo {

bool EmulationState::Init() {
  return intakeQueue.Init() && holdQueue.Init() && releaseQueue.Init() && sentMeter.Init() &&
         receivedMeter.Init();
}

static void FreeAll(DatagramQueue& queue) {
  while (!queue.IsEmpty()) FreeCapturedDatagram(queue.Pop());
}

bool EmulationState::DropsAtFullIntakeLocked(const CapturedDatagram& datagram) {
  if (!IntakeIsFullFor(datagram)) return false;
  counters.Add(DatagramCount::kCaptured, datagram.totalBytes);
  counters.Add(DatagramCount::kDroppedAtIntake, datagram.totalBytes);
  return true;
}

bool EmulationState::PushIntakeLocked(CapturedDatagram* datagram) {
  if (IntakeIsFullFor(*datagram) || !intakeQueue.Push(datagram)) return false;
  intakeBytes += datagram->totalBytes;
  counters.Add(DatagramCount::kCaptured, datagram->totalBytes);
  return true;
}

void EmulationState::ClearSettings() {
  activeSettings.Clear();
  activeExtension.Clear();
  extendedSettingsReceived.store(0, std::memory_order_relaxed);
  lastExtensionOutcome.store(0, std::memory_order_relaxed);
}

bool EmulationState::ReturnToIntakeFrontLocked(CapturedDatagram* datagram) {
  if (!intakeQueue.InsertAt(datagram, 0)) return false;
  intakeBytes += datagram->totalBytes;
  return true;
}

CapturedDatagram* EmulationState::PopIntakeLocked() {
  CapturedDatagram* datagram = intakeQueue.Pop();
  intakeBytes = datagram->totalBytes < intakeBytes ? intakeBytes - datagram->totalBytes : 0;
  return datagram;
}

void EmulationState::FreeQueuedDatagrams() {
  {
    LockGuard guard(intakeLock);
    FreeAll(intakeQueue);
    intakeBytes = 0;
  }
  FreeAll(holdQueue);
  FreeAll(releaseQueue);
  burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  SettleOutboundRoom();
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
