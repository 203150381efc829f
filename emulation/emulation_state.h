#pragma once
// The process-wide emulation state: settings in force, the three datagram queues, the two
// meters, the gates, and the meters' locks. Created at module load, destroyed at unload; it
// outlives provider clean-up and serves the next start in the same process.

#include <atomic>

#include "common/critical_section.h"
#include "emulation/bandwidth.h"
#include "emulation/captured_datagram.h"
#include "emulation/condition_state.h"
#include "emulation/datagram_counters.h"
#include "emulation/emulation_settings.h"
#include "emulation/emulation_time.h"
#include "emulation/inbound_counters.h"
#include "emulation/intake_queue.h"
#include "emulation/pass_through_meter.h"
#include "emulation/queue_budget.h"
#include "emulation/ring_queue.h"
#include "emulation/rules_state.h"
#include "emulation/settings_extension.h"
#include "emulation/stream_faults.h"
#include "emulation/traffic_meter.h"

namespace tarvelo {

using DatagramQueue = RingQueue<CapturedDatagram*>;

// The intake is bounded as a router's buffer is: far above what a hold limit or any sane
// latency needs, so a program sending far beyond its cap cannot run its process out of memory.
// A datagram captured beyond either bound is dropped at once, as the path would drop it.
constexpr uint32_t kMaxIntakeDatagrams = 262144;
constexpr uint64_t kMaxIntakeBytes = 64ull * 1024 * 1024;

struct EmulationState {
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
  ConditionState conditions;  // window thread only: the newer stages' memory

  // Application threads push without a lock; the pump takes. Its count and bytes are what
  // bound it (a sender far above the cap would otherwise queue without end).
  IntakeQueue intakeQueue;
  DatagramQueue holdQueue;     // window thread only
  DatagramQueue releaseQueue;  // window thread only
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

  // Written by the window thread only; application threads read the two gate times (with
  // relaxed loads) to tell whether a new datagram is due before the pump next wakes.
  std::atomic<TimeUs> nextSendTimeUs{0};  // outbound gate: nothing is admitted before it
  // The hold queue's release time, from the first held datagram's admission; kNeverUs while
  // nothing is held.
  std::atomic<TimeUs> burstDeadlineUs{kNeverUs};
  TimeMs lastReportMs = 0;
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

  bool BurstArmed() const { return burstDeadlineUs.load(std::memory_order_relaxed) != kNeverUs; }

  // Capture's push, from any thread: counts the datagram as captured, and returns false, with
  // nothing queued and the datagram counted as dropped at the intake, when the intake's bound
  // leaves no room for it.
  bool PushIntake(CapturedDatagram* datagram);
  // A datagram captured but not queued (the intake full, or no memory for its copy): counted
  // as captured and dropped at the intake, so that every send is accounted for.
  void CountDroppedAtIntake(uint32_t totalBytes);
  // The pump's pop of the oldest intake datagram (null when none).
  CapturedDatagram* PopIntake() { return intakeQueue.Pop(); }
  // The pump puts a duplicate back at the intake's head, to be taken next as a datagram of its
  // own (not counted as captured, and never refused by the bound: it is one, and due now).
  void ReturnToIntakeFront(CapturedDatagram* datagram) { intakeQueue.PushFront(datagram); }
};

// True when emulation has nothing to do: all three queues empty and every setting zero. Takes
// no lock; a stale answer only moves one datagram's choice of road by a moment.
bool IsEmulationIdle(const EmulationState& state);

// True when outgoing datagrams have nothing to go through: all three queues empty and every
// setting that acts on them zero (an inbound cap alone leaves the send road direct).
bool IsOutboundIdle(const EmulationState& state);

// The process's one instance.
EmulationState& Emulation();

}  // namespace tarvelo
