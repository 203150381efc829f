#pragma once
// Counts since start of what became of the datagrams the provider took in from the next
// provider for its inbound queues, for the extended report. Relaxed 64-bit atomics, as the
// outbound counters: taken in on completion threads, delivered on the receiving threads.
//
// Accounting: takenIn = delivered + lost + droppedAtFullQueue + discarded + what is still
// queued.

#include <cstdint>

#include "emulation/count_pairs.h"

namespace tarvelo {

enum class InboundCount : uint32_t {
  kTakenIn = 0,           // received from the next provider into an inbound queue
  kDelivered,             // handed to a receive of the program
  kLost,                  // dropped by a loss draw (independent or two-state)
  kDroppedAtFullQueue,    // no room in the socket's queue (or no memory for the copy)
  kDiscarded,             // still queued when its socket closed or the road was switched off
};
constexpr uint32_t kInboundCountKinds = 5;

using InboundCounters = CountPairs<InboundCount, kInboundCountKinds>;

}  // namespace tarvelo
