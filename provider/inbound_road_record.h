#pragma once
// The inbound road's record of one socket and the helpers that the serving of receives
// (provider/inbound_road.cpp) and the take-in thread (provider/inbound_take_in.cpp) share.
// Inside the provider only.

#include <atomic>

#include "common/critical_section.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/inbound_queue.h"
#include "emulation/inbound_receive.h"
#include "emulation/inbound_rules.h"
#include "emulation/random_source.h"
#include "emulation/stream_receive_queue.h"
#include "provider/inbound_road.h"
#include "provider/socket_context.h"

namespace tarvelo {

// An overlapped receive waiting for a due datagram, with a copy of the caller's buffer array
// (the buffers themselves, the address and its length stay the caller's until completion).
struct PendingReceive {
  PendingReceive* next;
  SOCKET upperSocket;
  LPWSAOVERLAPPED overlapped;
  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine;
  WSATHREADID threadId;
  DWORD flags;
  sockaddr* from;
  LPINT fromLength;
  InboundCompletionHook onCompletion;
  bool receiveFrom;  // made by WSPRecvFrom (else WSPRecv): the call it becomes if handed on
  DWORD bufferCount;
  WSABUF buffers[1];  // bufferCount of them
};

// One socket's queue and what its take-in needs. The lock covers the queue, the pending
// receives and errors, and the notice flags; it is taken before the process-wide stages
// lock, never after it. The read fields belong to the take-in thread alone.
struct InboundRoad {
  CriticalSection lock;
  // Within the per-socket bound and the process's bound for every queue after the intake.
  InboundQueue queue{&Emulation().inboundCounters, &Emulation().queueBudget, &Emulation().rules};
  // Receives are served here (set on engaging, cleared under the lock once the conditions
  // are off, the queue is empty and the provider's own receive is over).
  std::atomic<bool> engaged{false};
  // Manual reset: set at each take-in and when the road disengages; a waiting receive or
  // select resets it under the lock before it looks at the queue.
  HANDLE arrival = nullptr;
  bool arrivalSet = false;  // its state, so that a receive finding data makes no call on it
  // Manual reset, set for when the head comes due (a wait in whole milliseconds would be up
  // to one late); dueTimerUs is the time it is set for.
  HANDLE dueTimer = nullptr;
  TimeUs dueTimerUs = kNeverUs;
  // An error the next provider answered a read with (a port unreachable, say): given to the
  // next receive that finds nothing due, as the socket would have given it.
  int pendingError = 0;
  // The program's read notice: may one go out (armed), and is an event's FD_READ waiting for
  // WSPEnumNetworkEvents.
  bool readNoticeArmed = true;
  bool eventReadPending = false;
  // An FD_READ of the next provider's, for a datagram that waited below while the road was
  // engaged, still to be reported once it has disengaged.
  bool readNoticeOwed = false;
  // Overlapped receives in the order they were made; served before any other receive.
  PendingReceive* pendingHead = nullptr;
  PendingReceive** pendingTail = &pendingHead;

  // A stream socket's road (provider/stream_receive.h): its bytes wait in streamQueue (the
  // datagram queue stays empty), the end or an error met below ends the reads, and its
  // registration gets FD_CLOSE once, after the bytes before it.
  bool isStream = false;
  StreamReceiveQueue streamQueue;
  bool streamReadDone = false;   // the end or an error was read below: nothing more is
  bool streamWantsRoom = false;  // the take-in found the queue full: told when a read frees room
  bool closeNoticeSent = false;
  bool eventClosePending = false;  // an event's FD_CLOSE waiting for WSPEnumNetworkEvents
  int closeNoticeError = 0;

  // The take-in thread's: its list, its receive outstanding below, and what it is read into.
  SocketContext* owner = nullptr;
  InboundRoad* nextListed = nullptr;
  InboundRoad* nextRequested = nullptr;
  bool requested = false;  // waiting in the thread's request list (under its lock)
  bool listed = false;
  bool reading = false;
  bool cancelling = false;
  char* readBuffer = nullptr;
  sockaddr_storage source{};
  int sourceLength = 0;
  // With rules in force, the slot the last source matched under `ruleGeneration`: a
  // connected socket's peer is matched once per connection and again when the rules change.
  sockaddr_storage ruleSource{};
  int ruleSourceLength = 0;
  uint32_t ruleSlot = 0;
  uint32_t ruleGeneration = 0;
  DWORD readFlags = 0;
  WSAOVERLAPPED readOverlapped{};
  // The drain's read of what is there already: completes at once, its event (low bit set:
  // no completion-port packet) never waited on.
  WSAOVERLAPPED drainOverlapped{};
  HANDLE drainEvent = nullptr;
  ~InboundRoad() {
    if (drainEvent != nullptr) CloseHandle(drainEvent);
    if (arrival != nullptr) CloseHandle(arrival);
    if (dueTimer != nullptr) CloseHandle(dueTimer);
    std::free(readBuffer);
  }
};

namespace inbound {

constexpr DWORD kReadBufferBytes = 65536;  // any datagram
// A stream socket's reads below: each engaged connection keeps one buffer this large, so
// that a process with many connections does not hold 64 KiB for each.
constexpr DWORD kStreamReadBufferBytes = 16384;

// The process-wide part of the inbound stages: the shared cap and the random source of the
// loss and jitter draws, under one lock.
struct InboundStages {
  CriticalSection lock;
  InboundCap cap;
  // The inbound stream cap: one for the connections of each rule slot (0: no rule's).
  StreamDownGate streamGates[kMaxRules + 1];
  RandomSource random;
  InboundRuleStageSet rules;  // each rule's own cap, loss and jitter memory and random stream
  uint32_t rulesGenerationSeen = 0;  // the take-in thread's: rules it last re-timed queues for
  uint32_t seed = 0;
  std::atomic<uint64_t> queued{0};   // datagrams in every socket's queue
  std::atomic<uint64_t> pending{0};  // overlapped receives waiting in them
};

InboundStages& Stages();

// Whether receives of datagram sockets are to be taken through the road: the process's own
// inbound conditions are set, or those of a rule in force. With no rules, one load more than
// the process's conditions alone.
bool DatagramInboundIsOn();
bool DatagramInboundIsOn(const SettingsExtension& processExtension);

// The slot the datagram in the road's read buffer goes by (its source matched against the
// rules in force, the last source's answer kept). The caller holds the road's lock.
uint32_t RuleSlotOfSourceLocked(InboundRoad& road);

// Keeps the process-wide count in step with one queue's change.
class QueuedCount {
 public:
  explicit QueuedCount(const InboundQueue& queue) : queue_(queue), before_(queue.Count()) {}
  ~QueuedCount() {
    const uint32_t after = queue_.Count();
    if (after > before_) Stages().queued.fetch_add(after - before_, std::memory_order_relaxed);
    if (after < before_) Stages().queued.fetch_sub(before_ - after, std::memory_order_relaxed);
  }
  QueuedCount(const QueuedCount&) = delete;
  QueuedCount& operator=(const QueuedCount&) = delete;

 private:
  const InboundQueue& queue_;
  uint32_t before_;
};

// The socket's road, made on first need; null when memory is short.
InboundRoad* RoadOf(SocketContext& c);

// Sets a waitable timer for `dueUs` (relative, in the timer's 100 ns units); kNeverUs sets it
// far off, which also takes back a signal it gave for an earlier time.
void SetTimerFor(HANDLE timer, TimeUs dueUs, TimeUs nowUs);

// The road's due timer set for its head, if it is not already. The caller holds the lock.
void ArmDueTimerLocked(InboundRoad& road, TimeUs nowUs);

// Tells the program's registration, once, that a datagram is due. The caller holds the road's
// lock; posting and setting an event never wait.
void NotifyDueLocked(SocketContext& c, InboundRoad& road);

// Serves one overlapped receive from the due head, completes it and frees it.
InboundReceiveAnswer CompleteFromHeadLocked(InboundRoad& road, PendingReceive* op, const InboundDatagram& head);

// Takes the oldest overlapped receive off the road; there is one.
PendingReceive* PopPendingLocked(InboundRoad& road);

// Completes the overlapped receives that a due datagram can serve, oldest first. Completing
// never waits (an APC or the host's completion), so it is done under the road's lock.
void ServePendingLocked(InboundRoad& road);

// Every overlapped receive still waiting ends as aborted (the socket closes).
void AbortPendingLocked(InboundRoad& road);

// The arrival signal set and taken back, each only when it is not so already. The caller
// holds the road's lock.
void SignalArrivalLocked(InboundRoad& road);
void RearmArrivalLocked(InboundRoad& road);

// Whether a datagram coming due on the road needs the take-in thread then: an overlapped
// receive waits for it, or a read notice is to go out.
bool NeedsThreadAtDueLocked(const SocketContext& c, const InboundRoad& road);

// A datagram taken in (or an error met) on the road: the waiting overlapped receives, the
// read notice and any receive waiting on the arrival signal are served at once.
void AfterTakeInLocked(SocketContext& c, InboundRoad& road);

// When the road's head comes due (the datagram's, or the stream's next bytes or mark).
TimeUs NextDueLocked(const InboundRoad& road);

// A wait from `nowUs` to `untilUs` in whole milliseconds, rounded up.
DWORD WaitMs(TimeUs nowUs, TimeUs untilUs);

// What a blocking receive served from the road (datagrams or a stream) waits with: at most
// this long per step, so that a close is seen; a close ends it as Winsock's does.
constexpr TimeUs kWaitStepUs = 20000;
constexpr int kClosedWhileWaiting = WSAEINTR;

// A reference kept on the context for the length of a call that may wait.
struct ReferenceHold {
  explicit ReferenceHold(SocketContext& c) : context(c) { c.references.fetch_add(1, std::memory_order_relaxed); }
  ~ReferenceHold() { ReleaseSocketContext(&context); }
  ReferenceHold(const ReferenceHold&) = delete;
  ReferenceHold& operator=(const ReferenceHold&) = delete;
  SocketContext& context;
};

// SO_RCVTIMEO of the socket in microseconds; 0 when none.
TimeUs ReceiveTimeoutUs(SocketContext& c);

}  // namespace inbound
}  // namespace tarvelo
