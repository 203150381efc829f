#pragma once
// Taking datagrams out of the pump's queues at once, ahead of their time: what a closing
// socket or the last clean-up hands on without waiting for latency, burst or cap.

#include <cstdint>

#include "emulation/emulation_state.h"

namespace tarvelo {

// Every socket, for TakeQueuedDatagrams.
constexpr uintptr_t kAnySocket = ~uintptr_t{0};

// Moves every queued datagram of `socket` (kAnySocket: of every socket) onto the end of `out`,
// in the order they would have left: the release queue in due order, then the hold queue,
// then the intake in capture order. The rest keep their places and order. Runs where the
// hold and release queues may be touched: on the pump's thread, or with the pump stopped;
// the intake is taken by its one taking side, which is the same. A datagram `out` has no
// room for stays queued.
// Returns how many were moved.
uint32_t TakeQueuedDatagrams(EmulationState& state, uintptr_t socket, DatagramQueue& out);

}  // namespace tarvelo
