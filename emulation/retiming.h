#pragma once
// A wait never outlives the setting that made it. Before each pass's stages the waits under way
// are set against the settings now in force: a cap, burst interval, latency or jitter scale that
// was lowered or cleared re-times what is already waiting to the new value (it may leave sooner,
// never later); a raised one only reaches what comes after. With every setting zero, everything
// queued is due at once, in its order.

#include "emulation/emulation_state.h"

namespace tarvelo {

// When a released datagram is due: its own latency and adjustment from its release, never
// before the release.
inline TimeUs ReleaseDueUs(const CapturedDatagram& datagram) {
  const int64_t delay = static_cast<int64_t>(datagram.latencyMs) * 1000 + datagram.delayAdjustUs;
  return delay <= 0 ? datagram.releasedAtUs : datagram.releasedAtUs + static_cast<TimeUs>(delay);
}

// Window thread, at the start of a pass at `nowUs`:
//  - the outbound gate, charged with an earlier cap: a cleared cap opens it now, a faster one
//    scales what is left of the charge by old / new;
//  - the burst deadline: a shorter interval moves it to the hold's first admission plus the new
//    interval (a cleared one: that admission, so the hold leaves now);
//  - the release queue: each datagram's latency lowered to the setting, and the part of its
//    jitter that made it later scaled by new / old scale (cleared: none); then the queue is put
//    back in due order and each socket's last due time taken afresh from it.
void RetimeWaits(OutboundStages& state, const EmulationSettings& settings, const SettingsExtension& extension,
                 TimeUs nowUs);

// Puts the release queue in due order (equal times keep theirs). False, queue unchanged, when
// there is no memory for it.
bool SortReleaseQueue(DatagramQueue& release);

}  // namespace tarvelo
