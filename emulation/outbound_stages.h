#pragma once
// One set of outbound stages: the queues and the memory the gate, hold limit, loss,
// duplication, corruption, reordering, burst and delay keep between datagrams. The process's
// own conditions have one (EmulationState itself, slot 0); each rule in force has its own, so
// that a rule's cap, hold and latency act on its datagrams alone.

#include <atomic>

#include "emulation/captured_datagram.h"
#include "emulation/condition_state.h"
#include "emulation/emulation_time.h"
#include "emulation/intake_queue.h"
#include "emulation/random_source.h"
#include "emulation/ring_queue.h"

namespace tarvelo {

using DatagramQueue = RingQueue<CapturedDatagram*>;

struct OutboundStages {
  DatagramQueue holdQueue;     // window thread only
  DatagramQueue releaseQueue;  // window thread only
  ConditionState conditions;   // window thread only: the newer stages' memory

  // Written by the window thread only; application threads read the two gate times (with
  // relaxed loads) to tell whether a new datagram is due before the pump next wakes.
  std::atomic<TimeUs> nextSendTimeUs{0};  // outbound gate: nothing is admitted before it
  // The hold queue's release time, from the first held datagram's admission; kNeverUs while
  // nothing is held.
  std::atomic<TimeUs> burstDeadlineUs{kNeverUs};
  // Window thread only: the latest admission, so that admissions keep intake order even where
  // captures on several threads reached the lock out of their clock order.
  TimeUs lastAdmissionUs = 0;
  // Window thread only: every datagram due at or before this has left (the time of the last
  // release stage), which is what lets the socket-order table free its places.
  TimeUs releasedUpToUs = 0;
  // Window thread only: the deadline of the last burst released. A datagram admitted before it
  // (captured then, but taken in after the flush) belonged to that burst and is released with it.
  TimeUs lastFlushUs = 0;
  // Window thread only: what the waits under way were computed with, so that a setting lowered
  // or cleared re-times them (a wait never outlives the setting that made it). The cap the gate
  // was last charged with; the first admission of what is held and the burst interval its
  // deadline was armed with; the latency and the jitter scale of the last pass.
  int32_t gateKbps = 0;
  TimeUs holdStartUs = 0;
  uint32_t holdIntervalMs = 0;
  uint32_t releaseLatencyMs = 0;
  uint32_t releaseJitterMs = 0;
  // Window thread only: the release queue is out of due order (a re-timing found no memory to
  // sort it), so the release stage looks through all of it until it is empty.
  bool releaseUnsorted = false;

  bool BurstArmed() const { return burstDeadlineUs.load(std::memory_order_relaxed) != kNeverUs; }
  bool QueuesEmpty() const { return holdQueue.IsEmpty() && releaseQueue.IsEmpty(); }
};

// A rule's stages, with what only a rule's set needs: the datagrams the pump has sorted to it
// and not yet taken in (its own intake, window thread only), and its own random stream. The
// queues take no memory until the rule's first datagram.
struct RuleStages : OutboundStages {
  IntakeQueue waiting;
  RandomSource random;
  // Window thread only: the rule the memory above belongs to (0 before its first pass). The
  // rules state is the source: another rule in the slot starts the memory afresh.
  uint32_t ruleId = 0;
};

}  // namespace tarvelo
