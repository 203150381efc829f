#include "provider/inbound_road.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/critical_section.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/inbound_queue.h"
#include "emulation/inbound_receive.h"
#include "emulation/random_source.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/overlapped_manager.h"
#include "overlapped/queue_operations.h"
#include "provider/provider_state.h"
#include "provider/socket_context.h"

namespace tarvelo {

// An overlapped receive waiting for a due datagram, with a copy of the caller's buffer array
// (the buffers themselves, the address and its length stay the caller's until completion).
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
  InboundQueue queue{&Emulation().inboundCounters};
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

namespace {

constexpr DWORD kReadBufferBytes = 65536;  // any datagram
// The longest one step of a blocking receive's wait (for close to be seen), and of a select
// that waits on the next provider for other sockets while roads are among its read set.
constexpr TimeUs kWaitStepUs = 20000;
constexpr TimeUs kMixedSelectStepUs = 1000;
// The take-in thread's longest sleep: settings changed without its being told are seen
// within it.
constexpr TimeUs kTakeInBackstopUs = 50000;
// While a condition is set the pump engages sockets opened since its last pass this often.
constexpr TimeUs kEngagePassUs = 50000;
// Sockets the pump takes from the list at a time.
constexpr size_t kMaxVisitedSockets = 256;
// The last clean-up's wait for the thread, and the thread's for its receives to end.
constexpr DWORD kStopWaitMs = 3000;
constexpr DWORD kAbortWaitMs = 1000;
// Datagrams read at once after a completion before the next receive is issued: a flood on
// one socket leaves the thread to the others between.
constexpr int kMaxDrainReads = 64;

// The process-wide part of the inbound stages: the shared cap and the random source of the
// loss and jitter draws, under one lock.
struct InboundStages {
  CriticalSection lock;
  InboundCap cap;
  RandomSource random;
  uint32_t seed = 0;
  std::atomic<uint64_t> queued{0};   // datagrams in every socket's queue
  std::atomic<uint64_t> pending{0};  // overlapped receives waiting in them
};

InboundStages& Stages() {
  static InboundStages stages;
  return stages;
}

// The take-in thread: it issues the provider's own receives, so their completion routines
// run on it as it waits alertably; it also completes waiting overlapped receives and sends
// read notices as datagrams come due, re-times queues on new settings and disengages roads.
struct TakeIn {
  CriticalSection lock;  // the fields below, the request list
  HANDLE thread = nullptr;
  HANDLE wake = nullptr;  // auto reset
  HANDLE dueTimer = nullptr;  // the thread's next look, to the microsecond
  bool running = false;
  std::atomic<uint32_t> stop{0};
  InboundRoad* requests = nullptr;  // roads to start on, each holding a context reference
  SettingsExtension toldExtension{};  // what the pump last told the thread of (pump only)
};

TakeIn& TakeInState() {
  static TakeIn state;
  return state;
}

// The socket's road, made on first need; null when memory is short.
InboundRoad* RoadOf(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road != nullptr) return road;
  auto* made = new (std::nothrow) InboundRoad;
  if (made == nullptr) return nullptr;
  made->arrival = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  made->dueTimer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  made->drainEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  made->owner = &c;
  if (made->arrival == nullptr || made->dueTimer == nullptr || made->drainEvent == nullptr || !c.inbound.compare_exchange_strong(road, made, std::memory_order_acq_rel)) {
    delete made;
    return road;
  }
  return made;
}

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

// Sets a waitable timer for `dueUs` (relative, in the timer's 100 ns units); kNeverUs sets it
// far off, which also takes back a signal it gave for an earlier time.
void SetTimerFor(HANDLE timer, TimeUs dueUs, TimeUs nowUs) {
  constexpr TimeUs kFarUs = 3600ll * 1000000;
  const TimeUs inUs = dueUs == kNeverUs ? kFarUs : dueUs > nowUs ? dueUs - nowUs : 0;
  LARGE_INTEGER relative;
  relative.QuadPart = -static_cast<LONGLONG>(inUs) * 10;
  if (relative.QuadPart == 0) relative.QuadPart = -1;
  SetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE);
}

// The road's due timer set for its head, if it is not already. The caller holds the lock.
void ArmDueTimerLocked(InboundRoad& road, TimeUs nowUs) {
  const TimeUs due = road.queue.NextDueUs();
  if (due == road.dueTimerUs) return;
  road.dueTimerUs = due;
  SetTimerFor(road.dueTimer, due, nowUs);
}

bool SameExtension(const SettingsExtension& a, const SettingsExtension& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Tells the program's registration, once, that a datagram is due. The caller holds the road's
// lock; posting and setting an event never wait.
void NotifyDueLocked(SocketContext& c, InboundRoad& road) {
  if (!road.readNoticeArmed || road.queue.DueHead(NowMicroseconds()) == nullptr) return;
  if (c.eventObject != nullptr && (c.eventMask & FD_READ) != 0) {
    road.eventReadPending = true;
    road.readNoticeArmed = false;
    SetEvent(c.eventObject);
  } else if (c.asyncWindow != nullptr && (c.asyncEvents & FD_READ) != 0) {
    road.readNoticeArmed = false;
    Upcalls().lpWPUPostMessage(c.asyncWindow, c.asyncMessage, c.upperSocket, WSAMAKESELECTREPLY(FD_READ, 0));
  }
}

// Serves one overlapped receive from the due head, completes it and frees it.
InboundReceiveAnswer CompleteFromHeadLocked(InboundRoad& road, PendingReceive* op, const InboundDatagram& head) {
  const InboundReceiveRequest<WSABUF> request{op->buffers, op->bufferCount, op->flags, op->from,
                                              reinterpret_cast<int32_t*>(op->fromLength)};
  const InboundReceiveAnswer answer = AnswerReceive(head, request);
  if (answer.consumes) {
    QueuedCount count(road.queue);
    road.queue.PopDelivered();
  }
  if (op->onCompletion != nullptr) op->onCompletion(nullptr, static_cast<DWORD>(answer.error), answer.bytes);
  CompleteCallerRequest(op->upperSocket, op->overlapped, op->routine, op->threadId, static_cast<DWORD>(answer.error),
                        answer.bytes, 0);
  std::free(op);
  return answer;
}

PendingReceive* PopPendingLocked(InboundRoad& road) {
  Stages().pending.fetch_sub(1, std::memory_order_relaxed);
  PendingReceive* op = road.pendingHead;
  road.pendingHead = op->next;
  if (road.pendingHead == nullptr) road.pendingTail = &road.pendingHead;
  return op;
}

// Completes the overlapped receives that a due datagram can serve, oldest first. Completing
// never waits (an APC or the host's completion), so it is done under the road's lock.
void ServePendingLocked(InboundRoad& road) {
  while (road.pendingHead != nullptr) {
    const InboundDatagram* head = road.queue.DueHead(NowMicroseconds());
    if (head == nullptr) return;
    CompleteFromHeadLocked(road, PopPendingLocked(road), *head);
  }
}

// Every overlapped receive still waiting ends as aborted (the socket closes).
void AbortPendingLocked(InboundRoad& road) {
  while (road.pendingHead != nullptr) {
    PendingReceive* op = PopPendingLocked(road);
    CompleteCallerRequest(op->upperSocket, op->overlapped, op->routine, op->threadId, WSA_OPERATION_ABORTED, 0, 0);
    std::free(op);
  }
}

// The overlapped receives still waiting when the road disengages go to the next provider as
// the program made them, in their order; one that cannot be queued there completes with
// that error rather than wait for ever.
void HandOnPendingLocked(SocketContext& c, InboundRoad& road) {
  while (road.pendingHead != nullptr) {
    PendingReceive* op = PopPendingLocked(road);
    int error = 0;
    OverlappedManager* manager = GetOverlappedManagerUnless(TakeInState().stop);
    if (manager == nullptr) {
      error = WSAENOBUFS;
    } else if (op->receiveFrom) {
      QueueRecvFrom(manager, OverlappedSocketOf(c), op->buffers, op->bufferCount, &op->flags, op->from, op->fromLength,
                    op->overlapped, op->routine, &op->threadId, op->buffers, op->bufferCount, &error, op->onCompletion,
                    nullptr);
    } else {
      QueueRecv(manager, OverlappedSocketOf(c), op->buffers, op->bufferCount, &op->flags, op->overlapped, op->routine,
                &op->threadId, op->buffers, op->bufferCount, &error, op->onCompletion, nullptr);
    }
    if (error != WSA_IO_PENDING) {
      CompleteCallerRequest(op->upperSocket, op->overlapped, op->routine, op->threadId,
                            static_cast<DWORD>(error != 0 ? error : WSAENOBUFS), 0, 0);
    }
    std::free(op);
  }
}

// The arrival signal set and taken back, each only when it is not so already. The caller
// holds the road's lock.
void SignalArrivalLocked(InboundRoad& road) {
  if (road.arrivalSet) return;
  road.arrivalSet = true;
  SetEvent(road.arrival);
}
void RearmArrivalLocked(InboundRoad& road) {
  if (!road.arrivalSet) return;
  road.arrivalSet = false;
  ResetEvent(road.arrival);
}

// Whether a datagram coming due on the road needs the take-in thread then: an overlapped
// receive waits for it, or a read notice is to go out.
bool NeedsThreadAtDueLocked(const SocketContext& c, const InboundRoad& road) {
  return road.pendingHead != nullptr ||
         (road.readNoticeArmed && ((c.eventObject != nullptr && (c.eventMask & FD_READ) != 0) ||
                                   (c.asyncWindow != nullptr && (c.asyncEvents & FD_READ) != 0)));
}

// Has the take-in thread look again now (a receive or registration that waits for a held
// datagram, which it is to serve when due).
void PokeTakeIn() {
  TakeIn& t = TakeInState();
  LockGuard guard(t.lock);
  if (t.running && t.wake != nullptr) SetEvent(t.wake);
}

// A datagram taken in (or an error met) on the road: the waiting overlapped receives, the
// read notice and any receive waiting on the arrival signal are served at once.
void AfterTakeInLocked(SocketContext& c, InboundRoad& road) {
  ServePendingLocked(road);
  NotifyDueLocked(c, road);
  SignalArrivalLocked(road);
}

// --- the take-in thread ----------------------------------------------------------------------

WSATHREADID& TakeInThreadId() {
  static WSATHREADID id{};
  return id;
}

// What the completion routines tell the thread's loop (both run on the thread): the time of
// its next pass, lowered when a datagram taken in comes due sooner, and whether a pass is
// needed at once (a receive that could not be issued again, a road to leave).
struct NextLook {
  TimeUs atUs = kNeverUs;
  bool now = false;
};
NextLook& ThreadNextLook() {
  static NextLook next;
  return next;
}

void CALLBACK ReadCompleted(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD flags);

// Issues the provider's own receive on the socket; false when the next provider refused it
// at once (its error kept for the program when it is the socket's).
bool IssueRead(SocketContext& c, InboundRoad& road) {
  road.readOverlapped = WSAOVERLAPPED{};
  road.readFlags = 0;
  road.sourceLength = sizeof road.source;
  WSABUF buffer{kReadBufferBytes, road.readBuffer};
  DWORD got = 0;
  int error = 0;
  road.reading = true;
  if (c.lowerProvider->procTable->lpWSPRecvFrom(c.lowerSocket, &buffer, 1, &got, &road.readFlags,
                                                reinterpret_cast<sockaddr*>(&road.source), &road.sourceLength,
                                                &road.readOverlapped, &ReadCompleted, &TakeInThreadId(),
                                                &error) == 0 ||
      error == WSA_IO_PENDING) {
    return true;  // its routine runs on this thread, at once or later
  }
  road.reading = false;
  // An unbound socket (WSAEINVAL) is tried again at the next pass; it is not the program's.
  if (error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSA_OPERATION_ABORTED && error != WSAEINVAL) {
    LockGuard guard(road.lock);
    road.pendingError = error;
    AfterTakeInLocked(c, road);
  }
  return false;
}

// Stamps and queues what the provider read into the road's buffer. The caller holds the
// road's lock.
void TakeInReadLocked(InboundRoad& road, DWORD bytes, TimeUs arrived) {
  // Taken under the settings of now: switched off meanwhile, it is due at once, behind
  // whatever is still held.
  const SettingsExtension extension = Emulation().activeExtension.Load();
  QueuedCount count(road.queue);
  InboundStages& stages = Stages();
  LockGuard stagesGuard(stages.lock);
  if (stages.seed != extension.seed) {
    stages.seed = extension.seed;
    stages.random.Reseed(extension.seed);
  }
  road.queue.TakeIn(road.readBuffer, bytes, &road.source, road.sourceLength, arrived, stages.random, extension,
                    stages.cap);
}

// Reads one datagram the next provider holds already, at once, on the thread (an overlapped
// receive and its completion routine cost several times a plain receive). False when none
// is there. Should another reader take it first, the receive issued is cancelled (this
// thread issued it) and its result taken, so the thread never waits on it.
bool DrainOne(SocketContext& c, InboundRoad& road) {
  WSPPROC_TABLE& next = *c.lowerProvider->procTable;
  u_long waiting = 0;
  DWORD returned = 0;
  int error = 0;
  if (next.lpWSPIoctl(c.lowerSocket, FIONREAD, nullptr, 0, &waiting, sizeof waiting, &returned, nullptr, nullptr,
                      nullptr, &error) != 0 ||
      waiting == 0) {
    return false;
  }
  road.drainOverlapped = WSAOVERLAPPED{};
  road.drainOverlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(road.drainEvent) | 1);
  road.readFlags = 0;
  road.sourceLength = sizeof road.source;
  WSABUF buffer{kReadBufferBytes, road.readBuffer};
  DWORD got = 0;
  int result = next.lpWSPRecvFrom(c.lowerSocket, &buffer, 1, &got, &road.readFlags,
                                  reinterpret_cast<sockaddr*>(&road.source), &road.sourceLength,
                                  &road.drainOverlapped, nullptr, &TakeInThreadId(), &error);
  if (result != 0 && error == WSA_IO_PENDING) {
    CancelIo(reinterpret_cast<HANDLE>(c.lowerSocket));
    DWORD flags = 0;
    const DWORD start = GetTickCount();
    for (;;) {
      if (next.lpWSPGetOverlappedResult(c.lowerSocket, &road.drainOverlapped, &got, FALSE, &flags, &error)) {
        result = 0;
        break;
      }
      if (error != WSA_IO_INCOMPLETE || GetTickCount() - start > kAbortWaitMs) return false;
      Sleep(1);
    }
  }
  if (result != 0) return false;  // an error is the routine read's to meet and keep
  const TimeUs arrived = NowMicroseconds();
  LockGuard guard(road.lock);
  TakeInReadLocked(road, got, arrived);
  return true;
}

bool ReadWanted(SocketContext& c) {
  return TakeInState().stop.load(std::memory_order_acquire) == 0 && !c.closing.load(std::memory_order_acquire) &&
         InboundIsOn(Emulation().activeExtension.Load());
}

void CALLBACK ReadCompleted(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD) {
  InboundRoad& road = *reinterpret_cast<InboundRoad*>(reinterpret_cast<char*>(overlapped) -
                                                      offsetof(InboundRoad, readOverlapped));
  SocketContext& c = *road.owner;
  road.reading = false;
  const TimeUs arrived = NowMicroseconds();
  if (!c.closing.load(std::memory_order_acquire)) {
    {
      LockGuard guard(road.lock);
      if (error == 0) {
        TakeInReadLocked(road, bytes, arrived);
      } else if (error != WSA_OPERATION_ABORTED && error != WSAEINTR) {
        road.pendingError = static_cast<int>(error);
      }
      AfterTakeInLocked(c, road);
    }
    // What came meanwhile is read at once, each served as it is taken in.
    for (int i = 0; error == 0 && i < kMaxDrainReads && ReadWanted(c) && DrainOne(c, road); ++i) {
      LockGuard guard(road.lock);
      AfterTakeInLocked(c, road);
    }
    LockGuard guard(road.lock);
    // What is due already was served just now; one held is the thread's to serve when due,
    // if anything waits for it there (an overlapped receive, a read notice).
    const TimeUs due = road.queue.NextDueUs();
    if (due > NowMicroseconds() && due < ThreadNextLook().atUs && NeedsThreadAtDueLocked(c, road)) ThreadNextLook().atUs = due;
  }
  // Refused at once: tried again at the thread's next pass rather than in a loop here. Not
  // wanted any more: the pass ends or disengages the road.
  if (!ReadWanted(c) || !IssueRead(c, road)) ThreadNextLook().now = true;
  if (ReadWanted(c)) road.cancelling = false;
}

// Ends the provider's receive on the socket: it was issued on this thread, so this thread's
// CancelIo reaches it. A next provider whose socket is no handle of the system keeps it
// until a datagram comes, which is then served as due.
void CancelRead(SocketContext& c, InboundRoad& road) {
  if (!road.reading || road.cancelling) return;
  road.cancelling = true;
  CancelIo(reinterpret_cast<HANDLE>(c.lowerSocket));
}

// Once the road disengages, the program's registration is told of a datagram already
// waiting below: the next provider told it (or the road) before, so it would not again.
// The caller holds the road's lock.
void TellWhatWaitsBelowLocked(SocketContext& c, InboundRoad& road) {
  const bool byEvent = c.eventObject != nullptr && (c.eventMask & FD_READ) != 0;
  const bool byWindow = c.asyncWindow != nullptr && (c.asyncEvents & FD_READ) != 0;
  if (!byEvent && !byWindow) return;
  u_long waiting = 0;
  DWORD returned = 0;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPIoctl(c.lowerSocket, FIONREAD, nullptr, 0, &waiting, sizeof waiting, &returned,
                                             nullptr, nullptr, nullptr, &error) != 0 ||
      waiting == 0) {
    return;
  }
  if (byEvent) {
    road.readNoticeOwed = true;  // WSPEnumNetworkEvents reports it
    SetEvent(c.eventObject);
  } else {
    Upcalls().lpWPUPostMessage(c.asyncWindow, c.asyncMessage, c.upperSocket, WSAMAKESELECTREPLY(FD_READ, 0));
  }
}

// One listed road at a pass: re-timed on new settings, served, its read kept going or
// ended, and disengaged once nothing is left. False when it left the list.
bool VisitListed(InboundRoad& road, bool on, bool retime, const SettingsExtension& extension, TimeUs* next) {
  SocketContext& c = *road.owner;
  const bool closing = c.closing.load(std::memory_order_acquire);
  if (on && !closing && !road.reading) IssueRead(c, road);
  if ((!on || closing) && road.reading) CancelRead(c, road);
  LockGuard guard(road.lock);
  if (retime && !closing) {
    road.queue.Retime(extension);
    AfterTakeInLocked(c, road);
  }
  ServePendingLocked(road);
  NotifyDueLocked(c, road);
  if (road.reading || (on && !closing) || (!closing && !road.queue.IsEmpty())) {
    // Due ones were served above; a held one needs this thread when it comes due only if
    // something waits for it here.
    const TimeUs due = road.queue.NextDueUs();
    if (due != kNeverUs && due > NowMicroseconds() && due < *next && NeedsThreadAtDueLocked(c, road)) *next = due;
    return true;
  }
  // Nothing of the road's left (or the socket is closing): receives go below again.
  if (!closing) HandOnPendingLocked(c, road);
  // Its buffer goes back until the road is engaged again (one is 64 KiB).
  std::free(road.readBuffer);
  road.readBuffer = nullptr;
  road.engaged.store(false, std::memory_order_release);
  road.listed = false;
  SignalArrivalLocked(road);
  if (!closing) TellWhatWaitsBelowLocked(c, road);
  return false;
}

DWORD WaitMs(TimeUs nowUs, TimeUs untilUs) {
  if (untilUs <= nowUs) return 0;
  const TimeUs us = untilUs - nowUs;
  return static_cast<DWORD>((us + 999) / 1000);
}

void RunTakeIn() {
  TakeIn& t = TakeInState();
  int error = 0;
  Upcalls().lpWPUOpenCurrentThread(&TakeInThreadId(), &error);
  InboundRoad* listed = nullptr;
  SettingsExtension seen = Emulation().activeExtension.Load();
  for (;;) {
    const bool stopping = t.stop.load(std::memory_order_acquire) != 0;
    InboundRoad* requests;
    {
      LockGuard guard(t.lock);
      requests = t.requests;
      t.requests = nullptr;
      for (InboundRoad* r = requests; r != nullptr; r = r->nextRequested) r->requested = false;
      if (requests == nullptr && listed == nullptr) {
        t.running = false;
        break;
      }
    }
    while (requests != nullptr) {
      InboundRoad* road = requests;
      requests = road->nextRequested;
      if (road->listed) {
        ReleaseSocketContext(road->owner);  // already held by the list
        continue;
      }
      road->listed = true;
      road->nextListed = listed;
      listed = road;
    }
    const SettingsExtension extension = Emulation().activeExtension.Load();
    const bool on = InboundIsOn(extension) && !stopping;
    // Waits made shorter re-time what is queued; longer ones apply to what comes after.
    const bool retime = InboundWaitsShorten(seen, extension);
    if (InboundCapLoosened(seen, extension)) {
      LockGuard guard(Stages().lock);
      Stages().cap.Reset();  // paced afresh along each queue from here
    }
    seen = extension;
    TimeUs now = NowMicroseconds();
    TimeUs next = now + kTakeInBackstopUs;
    for (InboundRoad** link = &listed; *link != nullptr;) {
      InboundRoad* road = *link;
      if (VisitListed(*road, on, retime, extension, &next)) {
        link = &road->nextListed;
      } else {
        *link = road->nextListed;
        ReleaseSocketContext(road->owner);
      }
    }
    if (stopping && listed != nullptr) {
      // The last clean-up: every socket is closed, so the receives end; their routines run
      // in this wait. One the next provider never ends is left (its road with it).
      const DWORD start = GetTickCount();
      while (GetTickCount() - start < kAbortWaitMs) {
        bool anyReading = false;
        for (InboundRoad* r = listed; r != nullptr; r = r->nextListed) anyReading = anyReading || r->reading;
        if (!anyReading) break;
        SleepEx(10, TRUE);
      }
      while (listed != nullptr) {
        InboundRoad* road = listed;
        listed = road->nextListed;
        road->listed = false;
        road->engaged.store(false, std::memory_order_release);
        if (!road->reading) ReleaseSocketContext(road->owner);
      }
      continue;
    }
    // Completions run inside this wait and serve what they took in themselves; the loop
    // makes a pass when woken, when something comes due, or when a completion asks.
    NextLook& look = ThreadNextLook();
    look.atUs = next;
    look.now = false;
    TimeUs timerUs = kNeverUs;
    for (;;) {
      now = NowMicroseconds();
      if (look.now || now >= look.atUs) break;
      if (look.atUs != timerUs) {
        timerUs = look.atUs;
        SetTimerFor(t.dueTimer, timerUs, now);
      }
      HANDLE signals[2] = {t.wake, t.dueTimer};
      if (WaitForMultipleObjectsEx(2, signals, FALSE, WaitMs(now, look.atUs) + 1, TRUE) != WAIT_IO_COMPLETION) break;
    }
  }
  Upcalls().lpWPUCloseThread(&TakeInThreadId(), &error);
}

DWORD WINAPI TakeInThreadMain(LPVOID) {
  // Keeps this module loaded while the thread runs, whatever name it was loaded under.
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&TakeInThreadMain), &self);
  RunTakeIn();
  FreeLibraryAndExitThread(self, 0);
}

// Hands the road to the take-in thread (started if it is not running); false when no
// thread could be had.
bool RequestTakeIn(SocketContext& c, InboundRoad& road) {
  TakeIn& t = TakeInState();
  LockGuard guard(t.lock);
  if (t.stop.load(std::memory_order_acquire) != 0) return false;
  if (t.wake == nullptr) t.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (t.dueTimer == nullptr) t.dueTimer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  if (t.wake == nullptr || t.dueTimer == nullptr) return false;
  if (!t.running) {
    if (t.thread != nullptr) {
      // The one before has left its loop; its handle is done with.
      WaitForSingleObject(t.thread, kStopWaitMs);
      CloseHandle(t.thread);
      t.thread = nullptr;
    }
    t.thread = CreateThread(nullptr, 0, &TakeInThreadMain, nullptr, 0, nullptr);
    if (t.thread == nullptr) return false;
    t.running = true;
  }
  if (!road.requested) {
    road.requested = true;
    c.references.fetch_add(1, std::memory_order_relaxed);
    road.nextRequested = t.requests;
    t.requests = &road;
  }
  SetEvent(t.wake);
  return true;
}

// The road engaged (or already so): null when memory or a thread is short.
InboundRoad* EngageRoad(SocketContext& c) {
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) return nullptr;
  if (road->engaged.load(std::memory_order_acquire)) return road;
  LockGuard guard(road->lock);
  if (road->engaged.load(std::memory_order_acquire)) return road;
  if (road->readBuffer == nullptr) road->readBuffer = static_cast<char*>(std::malloc(kReadBufferBytes));
  if (road->readBuffer == nullptr) return nullptr;
  // Engaged before the thread sees it, so that a thread finding the conditions off again
  // disengages it rather than leave it engaged with nobody reading.
  road->engaged.store(true, std::memory_order_release);
  if (!RequestTakeIn(c, *road)) {
    road->engaged.store(false, std::memory_order_release);
    return nullptr;
  }
  return road;
}

// A blocking receive whose socket is closed under it ends as Winsock's does.
constexpr int kClosedWhileWaiting = WSAEINTR;

struct ReferenceHold {
  explicit ReferenceHold(SocketContext& c) : context(c) { c.references.fetch_add(1, std::memory_order_relaxed); }
  ~ReferenceHold() { ReleaseSocketContext(&context); }
  ReferenceHold(const ReferenceHold&) = delete;
  ReferenceHold& operator=(const ReferenceHold&) = delete;
  SocketContext& context;
};

// SO_RCVTIMEO of the socket in microseconds; 0 when none.
TimeUs ReceiveTimeoutUs(SocketContext& c) {
  DWORD ms = 0;
  int length = sizeof ms;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPGetSockOpt(c.lowerSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms),
                                                  &length, &error) != 0) {
    return 0;
  }
  return static_cast<TimeUs>(ms) * 1000;
}

}  // namespace

bool InboundRoadIsActive(SocketContext& c) {
  if (!c.isDatagram || c.closing.load(std::memory_order_acquire)) return false;
  if (InboundIsOn(Emulation().activeExtension.Load())) return true;
  // Switched off with datagrams still queued (or the provider's receive not yet over): they
  // are served first, in their order, so nothing taken in is lost or overtaken.
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  return road != nullptr && road->engaged.load(std::memory_order_acquire);
}

int ReceiveFromInboundRoad(SocketContext& c, LPWSABUF buffers, DWORD bufferCount, DWORD* received, LPDWORD flags,
                           struct sockaddr* from, LPINT fromLength, LPINT lpErrno) {
  *received = 0;
  const InboundReceiveRequest<WSABUF> request{buffers, bufferCount, flags != nullptr ? *flags : 0, from,
                                              reinterpret_cast<int32_t*>(fromLength)};
  int error = flags == nullptr ? WSAEFAULT : CheckReceiveArguments(request);
  if (error != 0) {
    *lpErrno = error;
    return SOCKET_ERROR;
  }
  InboundRoad* road = InboundIsOn(Emulation().activeExtension.Load()) ? EngageRoad(c)
                                                                       : c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) {
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  ReferenceHold hold(c);  // a close on another thread leaves the context to this call
  const bool blocking = !c.nonBlocking.load(std::memory_order_acquire);
  TimeUs timeoutUs = kNeverUs;  // read when the call first has to wait
  const TimeUs startUs = NowMicroseconds();
  for (;;) {
    if (c.closing.load(std::memory_order_acquire)) {
      *lpErrno = kClosedWhileWaiting;
      return SOCKET_ERROR;
    }
    TimeUs nextDue;
    {
      LockGuard guard(road->lock);
      // Any receive re-enables the read notice; one left due is told again at once, one held
      // by the thread when it comes due.
      if (!road->readNoticeArmed) {
        road->readNoticeArmed = true;
        if (!road->queue.IsEmpty() && NeedsThreadAtDueLocked(c, *road)) PokeTakeIn();
      }
      const TimeUs now = NowMicroseconds();
      if (const InboundDatagram* head = road->queue.DueHead(now)) {
        const InboundReceiveAnswer answer = AnswerReceive(*head, request);
        if (answer.consumes) {
          QueuedCount count(road->queue);
          road->queue.PopDelivered();
        }
        NotifyDueLocked(c, *road);
        // Another due one is there for a receive waiting on another thread.
        if (road->queue.DueHead(now) != nullptr) SignalArrivalLocked(*road);
        *received = answer.bytes;
        if (answer.error != 0) {
          *lpErrno = answer.error;
          return SOCKET_ERROR;
        }
        return 0;
      }
      if (road->pendingError != 0) {
        *lpErrno = road->pendingError;
        road->pendingError = 0;
        return SOCKET_ERROR;
      }
      if (!road->engaged.load(std::memory_order_acquire) && road->queue.IsEmpty()) return kLeftInboundRoad;
      nextDue = road->queue.NextDueUs();
      if (blocking) {
        RearmArrivalLocked(*road);  // under the lock: a take-in after this sets it again
        ArmDueTimerLocked(*road, now);
      }
    }
    if (!blocking) {
      *lpErrno = WSAEWOULDBLOCK;
      return SOCKET_ERROR;
    }
    if (timeoutUs == kNeverUs) timeoutUs = ReceiveTimeoutUs(c);
    const TimeUs now = NowMicroseconds();
    TimeUs untilUs = now + kWaitStepUs;
    if (nextDue < untilUs) untilUs = nextDue;
    if (timeoutUs != 0) {
      const TimeUs endUs = startUs + timeoutUs;
      if (now >= endUs) {
        *lpErrno = WSAETIMEDOUT;
        return SOCKET_ERROR;
      }
      if (endUs < untilUs) untilUs = endUs;
    }
    if (untilUs > now) {
      // The due timer ends the wait at the head's time exactly; the step only bounds it.
      HANDLE signals[2] = {road->arrival, road->dueTimer};
      WaitForMultipleObjects(2, signals, FALSE, WaitMs(now, untilUs));
    }
  }
}

bool InboundDatagramIsDue(SocketContext& c, TimeUs* nextDueUs, bool rearm) {
  *nextDueUs = kNeverUs;
  InboundRoad* road = InboundIsOn(Emulation().activeExtension.Load()) ? EngageRoad(c)
                                                                       : c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  if (rearm && road->queue.DueHead(NowMicroseconds()) == nullptr && road->pendingError == 0) {
    RearmArrivalLocked(*road);
  }
  *nextDueUs = road->queue.NextDueUs();
  // An error waiting to be answered makes the socket readable, as it would below.
  return road->queue.DueHead(NowMicroseconds()) != nullptr || road->pendingError != 0;
}

bool InboundWaitSignals(SocketContext& c, HANDLE* arrival, HANDLE* due) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  ArmDueTimerLocked(*road, NowMicroseconds());
  *arrival = road->arrival;
  *due = road->dueTimer;
  return true;
}

uint64_t InboundDueBytes(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return 0;
  LockGuard guard(road->lock);
  return road->queue.DueBytes(NowMicroseconds());
}

bool TakeOwedReadNotice(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  const bool owed = road->readNoticeOwed;
  road->readNoticeOwed = false;
  return owed;
}

void RearmInboundReadNotice(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  road->readNoticeArmed = true;
  road->eventReadPending = false;
  if (!road->queue.IsEmpty()) PokeTakeIn();
}

void TakeInForReadNotice(SocketContext& c) {
  InboundRoad* road = InboundIsOn(Emulation().activeExtension.Load()) ? EngageRoad(c)
                                                                       : c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  NotifyDueLocked(c, *road);
}

bool TakeInboundReadNotice(SocketContext& c) {
  InboundRoad* road = InboundIsOn(Emulation().activeExtension.Load()) ? EngageRoad(c)
                                                                       : c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  NotifyDueLocked(c, *road);
  const bool pending = road->eventReadPending;
  road->eventReadPending = false;
  return pending;
}

TimeUs TakeInInboundArrivals(TimeUs nowUs) {
  const SettingsExtension extension = Emulation().activeExtension.Load();
  TakeIn& t = TakeInState();
  if (!SameExtension(extension, t.toldExtension)) {
    // New settings: the thread re-times what is queued now, not at its next look.
    t.toldExtension = extension;
    LockGuard guard(t.lock);
    if (t.running && t.wake != nullptr) SetEvent(t.wake);
  }
  if (!InboundIsOn(extension)) return kNeverUs;
  SocketContext* contexts[kMaxVisitedSockets];
  // In batches, so that every socket is visited however many there are (one opened or closed
  // meanwhile may be seen twice, or missed until the next pass).
  for (size_t skip = 0;; skip += kMaxVisitedSockets) {
    const size_t count = TakeDatagramContexts(contexts, kMaxVisitedSockets, skip);
    for (size_t i = 0; i < count; ++i) {
      if (!contexts[i]->closing.load(std::memory_order_acquire)) EngageRoad(*contexts[i]);
      ReleaseSocketContext(contexts[i]);
    }
    if (count < kMaxVisitedSockets) return nowUs + kEngagePassUs;
  }
}

void StopInboundTakeIn() {
  TakeIn& t = TakeInState();
  HANDLE thread;
  {
    LockGuard guard(t.lock);
    t.stop.store(1, std::memory_order_release);
    if (t.wake != nullptr) SetEvent(t.wake);
    thread = t.thread;
    t.thread = nullptr;
  }
  if (thread != nullptr) {
    WaitForSingleObject(thread, kStopWaitMs);
    CloseHandle(thread);
  }
  LockGuard guard(t.lock);
  t.running = false;
  t.stop.store(0, std::memory_order_release);  // a later start takes in again
}

int QueueInboundReceive(SocketContext& c, SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD received,
                        LPDWORD flags, struct sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                        InboundCompletionHook onCompletion, LPINT lpErrno) {
  const InboundReceiveRequest<WSABUF> request{buffers, bufferCount, flags != nullptr ? *flags : 0, from,
                                              reinterpret_cast<int32_t*>(fromLength)};
  const int error = flags == nullptr ? WSAEFAULT : CheckReceiveArguments(request);
  if (error != 0) {
    *lpErrno = error;
    return SOCKET_ERROR;
  }
  InboundRoad* road = InboundIsOn(Emulation().activeExtension.Load()) ? EngageRoad(c)
                                                                       : c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) {
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  const size_t size = sizeof(PendingReceive) + (bufferCount > 1 ? bufferCount - 1 : 0) * sizeof(WSABUF);
  auto* op = static_cast<PendingReceive*>(std::malloc(size));
  if (op == nullptr) {
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  op->next = nullptr;
  op->upperSocket = s;
  op->overlapped = overlapped;
  op->routine = routine;
  op->threadId = threadId != nullptr ? *threadId : WSATHREADID{};
  op->flags = request.flags;
  op->from = from;
  op->fromLength = fromLength;
  op->onCompletion = onCompletion;
  op->receiveFrom = onCompletion != nullptr;
  op->bufferCount = bufferCount;
  for (DWORD i = 0; i < bufferCount; ++i) op->buffers[i] = buffers[i];
  LockGuard guard(road->lock);
  if (!road->engaged.load(std::memory_order_acquire) && road->queue.IsEmpty() && road->pendingHead == nullptr) {
    std::free(op);
    return kLeftInboundRoad;
  }
  if (!ResetCallerEvent(overlapped, routine)) {
    std::free(op);
    *lpErrno = WSA_INVALID_PARAMETER;
    return SOCKET_ERROR;
  }
  MarkInProgress(overlapped);
  road->readNoticeArmed = true;
  const InboundDatagram* head = road->pendingHead == nullptr ? road->queue.DueHead(NowMicroseconds()) : nullptr;
  if (head != nullptr) {
    // Served at once, as a receive that finds its data completes: 0 with the count, and its
    // completion all the same through the caller's event, routine or port.
    const InboundReceiveAnswer answer = CompleteFromHeadLocked(*road, op, *head);
    NotifyDueLocked(c, *road);
    if (answer.error == 0) {
      if (received != nullptr) *received = answer.bytes;
      *lpErrno = 0;
      return 0;
    }
  } else {
    *road->pendingTail = op;
    road->pendingTail = &op->next;
    Stages().pending.fetch_add(1, std::memory_order_relaxed);
    // Held datagrams: the thread completes this one when the head comes due.
    if (!road->queue.IsEmpty()) PokeTakeIn();
  }
  *lpErrno = WSA_IO_PENDING;
  return SOCKET_ERROR;
}

void DiscardInboundRoad(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  AbortPendingLocked(*road);
  QueuedCount count(road->queue);
  road->queue.Clear();
  SignalArrivalLocked(*road);
}

void FreeInboundRoad(SocketContext& c) {
  InboundRoad* road = c.inbound.exchange(nullptr, std::memory_order_acq_rel);
  if (road == nullptr) return;
  {
    LockGuard guard(road->lock);
    AbortPendingLocked(*road);
    QueuedCount count(road->queue);
    road->queue.Clear();
  }
  delete road;
}

}  // namespace tarvelo
