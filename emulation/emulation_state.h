#pragma once
// The process-wide emulation state: settings in force, the three datagram queues, the two
// meters, the gates, and the meters' locks. Created at module load, destroyed at unload; it
// outlives provider clean-up and serves the next start in the same process.

#include <atomic>

#include "common/critical_section.h"
#include "emulation/bandwidth.h"
#include "emulation/captured_datagram.h"
#include "emulation/datagram_counters.h"
#include "emulation/emulation_settings.h"
#include "emulation/emulation_time.h"
#include "emulation/inbound_counters.h"
#include "emulation/intake_queue.h"
#include "emulation/outbound_stages.h"
#include "emulation/pass_through_meter.h"
#include "emulation/queue_budget.h"
#include "emulation/rules_state.h"
#include "emulation/settings_extension.h"
#include "emulation/stream_faults.h"
#include "emulation/traffic_meter.h"

namespace tarvelo {

// The intake is bounded as a router's buffer is: far above what a hold limit or any sane
// latency needs, so a program sending far beyond its cap cannot run its process out of memory.
// A datagram captured beyond either bound is dropped at once, as the path would drop it.
constexpr uint32_t kMaxIntakeDatagrams = 262144;
constexpr uint64_t kMaxIntakeBytes = 64ull * 1024 * 1024;

// The process's own stages (slot 0) are the state's base; each rule's are in ruleStages.
struct EmulationState : OutboundStages {
  ActiveSettings activeSettings;
  // The settings extension in force, beside activeSettings and under the same rules.
  ActiveExtension activeExtension;
  // Window thread writes, any thread reads. Whether the controller found at the last tick sent
  // an extension (known magic and version): only then does the extended report go out. And
  // what became of the last settings message's extension (an ExtensionOutcome).
  std::atomic<uint32_t> extendedSettingsReceived{0};
  std::atomic<uint32_t> lastExtensionOutcome{0};
  // The rules of the last settings message (rules_state.h) and what became of its rules block
  // (a RulesOutcome).
  ActiveRules rules;
  std::atomic<uint32_t> lastRulesOutcome{0};
  // Settings messages taken so far (window thread writes): a "no controller" found by the
  // report thread zeroes only settings older than its report.
  std::atomic<uint32_t> settingsMessages{0};
  // The reset generations heard (window thread only) and the epoch they make, which any
  // thread reads: a connection made in an earlier epoch is reset.
  StreamResetGenerations streamResetGenerations;
  std::atomic<uint32_t> streamResetEpoch{0};
  DatagramCounters counters;
  QueueDropCounters queueDrops;  // window thread counts, any thread reads
  InboundCounters inboundCounters;  // the inbound queues' datagrams

  // Application threads push without a lock; the pump takes. Its count and bytes are what
  // bound it (a sender far above the cap would otherwise queue without end).
  IntakeQueue intakeQueue;
  // Slots 1 to kMaxRules: each rule's stages. Window thread only, but for the two gate times
  // and the waiting queues' load, which captures read.
  RuleStages ruleStages[kMaxRules];
  // While rules are in force: the process's own datagrams sorted out of the intake (window
  // thread only, counted in ruleWaiting* like the rules' waiting queues).
  IntakeQueue ownWaiting;
  // What the rules' waiting queues hold, in IntakeQueue's count and bytes: the intake's bound
  // takes it in, so sorting a datagram to its rule does not make room for more.
  std::atomic<uint32_t> ruleWaitingCount{0};
  std::atomic<uint64_t> ruleWaitingBytes{0};
  // Nonzero while any rule's stages hold a datagram (the pump sets it before it sorts one to
  // them, and clears it after a pass that leaves them all empty): the idle test's one look.
  std::atomic<uint32_t> ruleStagesBusy{0};
  // The bound shared by the hold, release and inbound queues (queue_budget.h).
  QueueBudget queueBudget{kMaxQueuedDatagrams, kMaxQueuedBytes};
  // Window thread only: what the hold and release queues have taken of queueBudget.
  uint32_t outboundRoomDatagrams = 0;
  uint64_t outboundRoomBytes = 0;

  CriticalSection sentMeterLock;
  TrafficMeter sentMeter;
  // Sends that went straight through, counted by their own threads: the sent figure is both.
  PassThroughMeter passThroughMeter;
  CriticalSection receivedMeterLock;
  TrafficMeter receivedMeter;

  TimeMs lastReportMs = 0;

  // The pump's sleep: the time it sleeps until, 0 while it is awake (or not running). A
  // capture due before it lowers it and wakes the pump, so only one wake is ever signalled for
  // one earlier time.
  std::atomic<TimeUs> pumpSleepUntilUs{0};
  // The earliest departure among datagrams captured since the pump last looked at the intake:
  // captures lower it after their push, the pump resets it before it looks and reads it after
  // it has published its sleep, so a capture that saw it awake is never missed.
  std::atomic<TimeUs> intakeDepartureUs{kNeverUs};

  // Inbound gate: written by any receiving thread, read by any other, without a lock.
  std::atomic<TimeUs> nextReceiveTimeUs{0};

  // Gives every queue and meter its first storage; false when memory is short.
  bool Init();

  // No controller: every setting goes to zero, the extension too, and the extended report stops.
  void ClearSettings();

  // Frees every datagram still queued (provider clean-up) and says how many. The queues keep
  // their storage.
  uint64_t FreeQueuedDatagrams();

  // Window thread: room in queueBudget for a datagram going into the hold or release queue
  // (false when the bound leaves none), and its return when the datagram leaves them.
  bool TakeOutboundRoom(const CapturedDatagram& datagram);
  void GiveOutboundRoom(const CapturedDatagram& datagram);
  // Window thread: with the hold and release queues empty, gives back whatever they still had
  // (emptied by a clean-up that frees or aborts what was queued).
  void SettleOutboundRoom();

  // The stages a datagram of this slot goes through (0: the process's own).
  OutboundStages& Stages(uint32_t slot) {
    return slot == 0 ? *this : static_cast<OutboundStages&>(ruleStages[slot - 1]);
  }
  const OutboundStages& Stages(uint32_t slot) const {
    return slot == 0 ? *this : static_cast<const OutboundStages&>(ruleStages[slot - 1]);
  }
  // Whether any queue of a rule's stages (its waiting datagrams included) holds anything.
  bool RuleQueuesEmpty() const;

  // Capture's push, from any thread: counts the datagram as captured, and returns false, with
  // nothing queued and the datagram counted as dropped at the intake, when the intake's bound
  // leaves no room for it.
  bool PushIntake(CapturedDatagram* datagram);
  // A datagram captured but not queued (the intake full, or no memory for its copy): counted
  // as captured and dropped at the intake, so that every send is accounted for.
  void CountDroppedAtIntake(uint32_t totalBytes, uint32_t ruleSlot = 0);
  // The pump's pop of the oldest intake datagram (null when none).
  CapturedDatagram* PopIntake() { return intakeQueue.Pop(); }
  // The pump puts a duplicate back at the intake's head, to be taken next as a datagram of its
  // own (not counted as captured, and never refused by the bound: it is one, and due now).
  void ReturnToIntakeFront(CapturedDatagram* datagram) { intakeQueue.PushFront(datagram); }
};

// True when emulation has nothing to do: every queue empty, every setting zero and no rule. Takes
// no lock; a stale answer only moves one datagram's choice of road by a moment.
bool IsEmulationIdle(const EmulationState& state);

// True when outgoing datagrams have nothing to go through: all three queues empty and every
// setting that acts on them zero (an inbound cap alone leaves the send road direct).
bool IsOutboundIdle(const EmulationState& state);

// The process's one instance.
EmulationState& Emulation();

}  // namespace tarvelo
