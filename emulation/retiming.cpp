#include "emulation/retiming.h"

#include <algorithm>
#include <cstdlib>

namespace tarvelo {
namespace {

constexpr TimeUs kUsPerMs = 1000;

void RetimeGate(OutboundStages& state, int32_t kbps, TimeUs now) {
  const TimeUs gate = state.nextSendTimeUs.load(std::memory_order_relaxed);
  const int32_t charged = state.gateKbps;
  if (gate <= now || charged <= 0 || (kbps > 0 && kbps <= charged)) return;
  TimeUs retimed = now;
  if (kbps > 0) {
    // In floating point: a backlog far ahead times a large cap would not fit 64 bits.
    const double left = static_cast<double>(gate - now) * static_cast<double>(charged) / static_cast<double>(kbps);
    retimed = now + static_cast<TimeUs>(left);
  }
  state.nextSendTimeUs.store(std::min(retimed, gate), std::memory_order_relaxed);
  state.gateKbps = kbps > 0 ? kbps : 0;
}

void RetimeBurst(OutboundStages& state, uint32_t intervalMs) {
  if (intervalMs >= state.holdIntervalMs) return;
  state.holdIntervalMs = intervalMs;
  const TimeUs deadline = state.burstDeadlineUs.load(std::memory_order_relaxed);
  if (deadline == kNeverUs) return;
  const TimeUs retimed = state.holdStartUs + TimeUs{intervalMs} * kUsPerMs;
  if (retimed < deadline) state.burstDeadlineUs.store(retimed, std::memory_order_relaxed);
}

void RetimeRelease(OutboundStages& state, uint32_t latencyMs, uint32_t jitterMs) {
  const bool lowerLatency = latencyMs < state.releaseLatencyMs;
  const bool lowerJitter = jitterMs < state.releaseJitterMs;
  const double jitterScale =
      lowerJitter ? static_cast<double>(jitterMs) / static_cast<double>(state.releaseJitterMs) : 1.0;
  state.releaseLatencyMs = latencyMs;
  state.releaseJitterMs = jitterMs;
  DatagramQueue& release = state.releaseQueue;
  if ((!lowerLatency && !lowerJitter) || release.IsEmpty()) return;
  const uint32_t count = release.Count();
  for (uint32_t i = 0; i < count; ++i) {
    CapturedDatagram* datagram = release.At(i);
    if (datagram->latencyMs > latencyMs) datagram->latencyMs = latencyMs;
    // Truncated toward zero: never later than before.
    if (lowerJitter && datagram->delayAdjustUs > 0) {
      datagram->delayAdjustUs = static_cast<int64_t>(static_cast<double>(datagram->delayAdjustUs) * jitterScale);
    }
  }
  if (!SortReleaseQueue(release)) state.releaseUnsorted = true;
  // Each socket's later datagrams queue behind its re-timed ones, not behind the old times. The
  // re-timing keeps each socket's order, so the queue in due order gives each its last time.
  state.conditions.socketOrder.Reset();
  for (uint32_t i = 0; i < count; ++i) {
    const CapturedDatagram* datagram = release.At(i);
    state.conditions.socketOrder.OrderedDueUs(datagram->socket, ReleaseDueUs(*datagram), state.releasedUpToUs);
  }
}

}  // namespace

bool SortReleaseQueue(DatagramQueue& release) {
  const uint32_t count = release.Count();
  if (count < 2) return true;
  auto* datagrams = static_cast<CapturedDatagram**>(std::malloc(sizeof(CapturedDatagram*) * count));
  if (datagrams == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) datagrams[i] = release.Pop();
  // Stable: equal times leave in release order. Without memory for its buffer it sorts in place.
  std::stable_sort(datagrams, datagrams + count, [](const CapturedDatagram* a, const CapturedDatagram* b) {
    return ReleaseDueUs(*a) < ReleaseDueUs(*b);
  });
  for (uint32_t i = 0; i < count; ++i) release.Push(datagrams[i]);  // the storage is there: no allocation
  std::free(datagrams);
  return true;
}

void RetimeWaits(OutboundStages& state, const EmulationSettings& settings, const SettingsExtension& extension,
                 TimeUs nowUs) {
  RetimeGate(state, settings.outboundKbps, nowUs);
  RetimeBurst(state, settings.burstIntervalMs);
  RetimeRelease(state, settings.latencyMs, extension.jitterMs);
}

}  // namespace tarvelo
