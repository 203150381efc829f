#pragma once
// One datagram socket's inbound queue: the datagrams the provider took from the next provider,
// each stamped with the time it becomes due to the program by the inbound stages, in a fixed
// order: loss (independent, then two-state), delay with jitter (keeping the socket's order),
// then the inbound cap's pacing. Due times never decrease along the queue, so its head is
// always the next datagram due. A datagram that goes by a rule (its slot, rules_state.h) is
// stamped under that rule's conditions and stage memory and may come due before one of
// another slot that arrived earlier; the datagrams of one slot keep their order.
//
// Bounded as the outbound intake is: a datagram that does not fit is dropped and counted, as
// a full socket buffer drops it. Not thread-safe: its socket holds a lock around it. The clock
// and the random source are given by the caller.

#include <cstdint>

#include "emulation/bandwidth.h"
#include "emulation/inbound_cap.h"
#include "emulation/inbound_counters.h"
#include "emulation/inbound_rules.h"
#include "emulation/queue_budget.h"
#include "emulation/jitter.h"
#include "emulation/random_source.h"
#include "emulation/ring_queue.h"
#include "emulation/rules_state.h"
#include "emulation/settings_extension.h"
#include "emulation/two_state_loss.h"

namespace tarvelo {

// Bounds of one socket's queue: far above what a sane latency needs at a program's receive
// rate, small enough that a flood cannot run the process out of memory.
constexpr uint32_t kMaxInboundDatagrams = 8192;
constexpr uint64_t kMaxInboundBytes = 16ull * 1024 * 1024;
// Room for any socket address (the size of SOCKADDR_STORAGE).
constexpr int32_t kMaxSourceAddressBytes = 128;

// One taken datagram, in one allocation: the record, then its data.
struct InboundDatagram {
  uint32_t length;
  int32_t sourceLength;  // 0 when the next provider gave none
  unsigned char source[kMaxSourceAddressBytes];
  TimeUs arrivedUs;
  TimeUs dueUs;
  int64_t jitterUs;   // the offset drawn for it, kept so a re-timing can use it again
  uint32_t jitterMs;  // the jitter scale it was drawn at
  uint32_t slot;      // the rule it went by (kNoRuleSlot: the process's own conditions)
  char* Data() { return reinterpret_cast<char*>(this + 1); }
  const char* Data() const { return reinterpret_cast<const char*>(this + 1); }
};

// The inbound fields seen as the outbound ones, so that the jitter and two-state units serve
// both directions unchanged.
SettingsExtension InboundStageView(const SettingsExtension& extension);

enum class InboundIntake { kQueued, kLost, kDropped };

// Whether new settings shorten inbound waits (so that what is queued is to be re-timed): a
// lower latency or jitter, or a cap made faster or cleared. A slower cap or a longer
// latency applies to what arrives after.
bool InboundWaitsShorten(const SettingsExtension& before, const SettingsExtension& after);
// Whether the cap itself was made faster or cleared (its pacing is then started afresh).
bool InboundCapLoosened(const SettingsExtension& before, const SettingsExtension& after);

class InboundQueue {
 public:
  // With a budget, what the queue keeps also counts against that bound shared with the
  // process's other queues (queue_budget.h); a datagram it has no room for is dropped. With
  // rules, a datagram that went by one is counted for its slot there too.
  explicit InboundQueue(InboundCounters* counters, QueueBudget* budget = nullptr, ActiveRules* rules = nullptr)
      : counters_(counters), budget_(budget), rules_(rules) {}
  ~InboundQueue() { Clear(); }
  InboundQueue(const InboundQueue&) = delete;
  InboundQueue& operator=(const InboundQueue&) = delete;

  // Takes one datagram that arrived at `arrivedUs` through the stages: queued (with its due
  // time), lost, or dropped for want of room. Copies `data` and the source address (cut to
  // kMaxSourceAddressBytes). Counted as taken in and by its outcome.
  InboundIntake TakeIn(const void* data, uint32_t length, const void* source, int32_t sourceLength, TimeUs arrivedUs,
                       RandomSource& random, const SettingsExtension& extension, InboundCap& cap);
  // The same for a datagram that went by the rule in `slot` (1 to kMaxRules): under the
  // rule's `conditions` (RuleInboundConditions) with the rule's own stage memory.
  InboundIntake TakeInByRule(const void* data, uint32_t length, const void* source, int32_t sourceLength,
                             TimeUs arrivedUs, uint32_t slot, InboundRuleStages& stages,
                             const SettingsExtension& conditions);

  // The next datagram when it is due at `nowUs`, else null. It stays queued (a peek).
  const InboundDatagram* DueHead(TimeUs nowUs) const;
  // Bytes of every datagram due at `nowUs` (what FIONREAD reports for a datagram socket).
  uint64_t DueBytes(TimeUs nowUs) const;
  // When the head becomes due; kNeverUs while empty.
  TimeUs NextDueUs() const;
  // Removes the head, counted as delivered to the program. The caller made sure there is one.
  void PopDelivered();

  uint32_t Count() const { return queue_.Count(); }
  uint64_t Bytes() const { return bytes_; }
  bool IsEmpty() const { return queue_.IsEmpty(); }

  // New inbound settings for what is already queued: each datagram's due time is worked out
  // again from its arrival under `extension` (its jitter draw kept, scaled to the new
  // jitter; the cap's pacing run afresh along the queue) and kept where that is sooner. A wait gets
  // shorter, never longer, and the order stays; all-zero settings make everything due at
  // its arrival. A raised value applies to what arrives after. Only the datagrams of `slot`
  // are re-timed; one made due sooner may then come before another slot's.
  void Retime(const SettingsExtension& extension, uint32_t slot = kNoRuleSlot);

  // Each held datagram, head first (to tell of them before a Clear).
  template <class Visit>
  void ForEachHeld(Visit visit) const {
    for (uint32_t i = 0; i < queue_.Count(); ++i) visit(*static_cast<const InboundDatagram*>(queue_.At(i)));
  }

  // Frees every queued datagram, counted as discarded, and forgets the stages' memory.
  void Clear();

 private:
  struct Stages {
    RandomSource& random;
    InboundCap& cap;
    JitterStage& jitter;
    TwoStateLoss& twoState;
  };
  InboundIntake Take(const void* data, uint32_t length, const void* source, int32_t sourceLength, TimeUs arrivedUs,
                     uint32_t slot, const Stages& stages, const SettingsExtension& extension);
  void Count(InboundCount kind, uint32_t slot, uint64_t bytes);
  // Moves the datagram at `position` towards the head past those due after it.
  void SinkToDueOrder(uint32_t position);

  InboundCounters* counters_;
  QueueBudget* budget_;
  ActiveRules* rules_;
  RingQueue<InboundDatagram*> queue_;
  uint64_t bytes_ = 0;
  TimeUs lastDueUs_[kMaxRules + 1] = {};  // by slot: keeps the socket's order under jitter
  JitterStage jitter_;
  TwoStateLoss twoState_;
};

}  // namespace tarvelo
