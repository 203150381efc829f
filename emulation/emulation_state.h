#pragma once
// The process-wide emulation state: settings in force, the three datagram queues, the two
// meters, the gates, and the three locks. Created at module load, destroyed at unload; it
// outlives provider clean-up and serves the next start in the same process.

#include <atomic>

#include "common/critical_section.h"
#include "emulation/captured_datagram.h"
#include "emulation/emulation_settings.h"
#include "emulation/emulation_time.h"
#include "emulation/ring_queue.h"
#include "emulation/traffic_meter.h"

namespace tarvelo {

using DatagramQueue = RingQueue<CapturedDatagram*>;

struct EmulationState {
  ActiveSettings activeSettings;

  CriticalSection intakeLock;
  DatagramQueue intakeQueue;   // application threads push under intakeLock; the pump pops
  DatagramQueue holdQueue;     // window thread only
  DatagramQueue releaseQueue;  // window thread only

  CriticalSection sentMeterLock;
  TrafficMeter sentMeter;
  CriticalSection receivedMeterLock;
  TrafficMeter receivedMeter;

  // Window thread only.
  TimeMs nextSendTimeMs = 0;  // outbound gate: nothing leaves the intake queue before it
  TimeMs burstDeadlineMs = 0;
  bool burstArmed = false;
  TimeMs lastReportMs = 0;

  // Inbound gate: written by any receiving thread, read by any other, without a lock.
  std::atomic<TimeMs> nextReceiveTimeMs{0};

  // Gives every queue and meter its first storage; false when memory is short.
  bool Init();

  // Frees every datagram still queued (provider clean-up). The queues keep their storage.
  void FreeQueuedDatagrams();
};

// True when emulation has nothing to do: all three queues empty and every setting zero. Takes
// no lock; a stale answer only moves one datagram's choice of road by a moment.
bool IsEmulationIdle(const EmulationState& state);

// The process's one instance.
EmulationState& Emulation();

}  // namespace tarvelo
