#include "provider/inbound_road.h"

#include <cstdlib>
#include <new>

#include "common/critical_section.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/inbound_queue.h"
#include "emulation/inbound_receive.h"
#include "emulation/random_source.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "provider/blocking_slot.h"
#include "provider/provider_state.h"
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
  uint32_t flags;
  sockaddr* from;
  LPINT fromLength;
  InboundCompletionHook onCompletion;
  DWORD bufferCount;
  WSABUF buffers[1];  // bufferCount of them
};

// One socket's queue and what its take-in needs. The lock covers the queue, the pending
// receives and errors, and the notice flags; it is taken before the process-wide inbound
// lock, never after it.
struct InboundRoad {
  CriticalSection lock;
  InboundQueue queue{&Emulation().inboundCounters};
  // An error the next provider answered a read with (a port unreachable, say): given to the
  // next receive that finds nothing due, as the socket would have given it.
  int pendingError = 0;
  // Receives waiting in the next provider's select: while there are any they take in what
  // arrives themselves, and the window thread leaves the socket alone.
  std::atomic<int> waiters{0};
  // The program's read notice: may one go out (armed), and is an event's FD_READ waiting for
  // WSPEnumNetworkEvents.
  bool readNoticeArmed = true;
  bool eventReadPending = false;
  // Overlapped receives in the order they were made; served before any other receive.
  PendingReceive* pendingHead = nullptr;
  PendingReceive** pendingTail = &pendingHead;
};

namespace {

constexpr DWORD kReadBufferBytes = 65536;  // any datagram
// Reads per take-in: a flood cannot keep one call inside the next provider for long.
constexpr int kMaxReadsPerTakeIn = 64;
// How often the window thread looks for arrivals while a road is active and no receive waits,
// and the longest one step of a blocking receive's wait (for close and cancel to be seen).
constexpr TimeUs kArrivalPollUs = 2000;
constexpr TimeUs kWaitStepUs = 20000;
// Sockets the window thread takes from the list at a time.
constexpr size_t kMaxVisitedSockets = 256;

// The process-wide part of the inbound stages: the shared cap, the random source of the loss
// and jitter draws, and the one buffer every socket's datagrams are read into (one per
// socket would cost 64 KiB each), under one lock. It is held across a read of the next
// provider only once its select has said a datagram is there, so the read never waits.
struct InboundStages {
  CriticalSection lock;
  InboundCap cap;
  RandomSource random;
  uint32_t seed = 0;
  char* readBuffer = nullptr;  // kReadBufferBytes, made on first need, freed at unload
  ~InboundStages() { std::free(readBuffer); }
  std::atomic<uint64_t> queued{0};   // datagrams in every socket's queue
  std::atomic<uint64_t> pending{0};  // overlapped receives waiting in them
};

InboundStages& Stages() {
  static InboundStages stages;
  return stages;
}

// The socket's road, made on first need; null when memory is short.
InboundRoad* RoadOf(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road != nullptr) return road;
  auto* made = new (std::nothrow) InboundRoad;
  if (made == nullptr) return nullptr;
  if (!c.inbound.compare_exchange_strong(road, made, std::memory_order_acq_rel)) {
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

// Whether the next provider has a datagram for the socket, waiting up to waitUs; a negative
// answer carries the select's error.
int LowerReadable(SocketContext& c, TimeUs waitUs, int* error) {
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = c.lowerSocket;
  timeval timeout{static_cast<long>(waitUs / 1000000), static_cast<long>(waitUs % 1000000)};
  *error = 0;
  const int result = c.lowerProvider->procTable->lpWSPSelect(0, &readable, nullptr, nullptr, &timeout, error);
  if (result == SOCKET_ERROR) return -1;
  return result > 0 && readable.fd_count != 0 ? 1 : 0;
}

// Reads what the next provider holds for the socket into its queue, each datagram stamped
// with the time it was read. The caller holds the road's lock.
void ReadArrivalsLocked(SocketContext& c, InboundRoad& road) {
  const SettingsExtension extension = Emulation().activeExtension.Load();
  QueuedCount count(road.queue);
  for (int i = 0; i < kMaxReadsPerTakeIn; ++i) {
    int error = 0;
    if (LowerReadable(c, 0, &error) <= 0) return;
    InboundStages& stages = Stages();
    LockGuard guard(stages.lock);
    if (stages.readBuffer == nullptr) stages.readBuffer = static_cast<char*>(std::malloc(kReadBufferBytes));
    if (stages.readBuffer == nullptr) return;  // left below for a later take-in
    WSABUF buffer{kReadBufferBytes, stages.readBuffer};
    DWORD got = 0, flags = 0;
    sockaddr_storage source{};
    int sourceLength = sizeof source;
    WSATHREADID thread{};
    if (c.lowerProvider->procTable->lpWSPRecvFrom(c.lowerSocket, &buffer, 1, &got, &flags,
                                                   reinterpret_cast<sockaddr*>(&source), &sourceLength, nullptr,
                                                   nullptr, &thread, &error) != 0) {
      if (error != WSAEWOULDBLOCK) road.pendingError = error;
      return;
    }
    const TimeUs arrived = NowMicroseconds();
    if (stages.seed != extension.seed) {
      stages.seed = extension.seed;
      stages.random.Reseed(extension.seed);
    }
    road.queue.TakeIn(stages.readBuffer, got, &source, sourceLength, arrived, stages.random, extension, stages.cap);
  }
}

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
  if (op->onCompletion != nullptr) op->onCompletion(static_cast<DWORD>(answer.error), answer.bytes);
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

// Takes in what has arrived and serves the overlapped receives that can be served.
void TakeInLocked(SocketContext& c, InboundRoad& road) {
  ReadArrivalsLocked(c, road);
  ServePendingLocked(road);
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

struct WaiterMark {
  explicit WaiterMark(InboundRoad& r) : road(r) { road.waiters.fetch_add(1, std::memory_order_acq_rel); }
  ~WaiterMark() { road.waiters.fetch_sub(1, std::memory_order_acq_rel); }
  WaiterMark(const WaiterMark&) = delete;
  WaiterMark& operator=(const WaiterMark&) = delete;
  InboundRoad& road;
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
  if (!c.isDatagram) return false;
  if (InboundIsOn(Emulation().activeExtension.Load())) return true;
  // Switched off with datagrams still held (or overlapped receives waiting for them): they
  // are served first, in their order and at their times, so nothing taken in is lost or
  // overtaken.
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  return !road->queue.IsEmpty() || road->pendingHead != nullptr;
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
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) {
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  ReferenceHold hold(c);  // a close on another thread leaves the context to this call
  const bool blocking = !c.nonBlocking.load(std::memory_order_acquire);
  const TimeUs timeoutUs = blocking ? ReceiveTimeoutUs(c) : 0;
  const TimeUs startUs = NowMicroseconds();
  for (;;) {
    if (c.closing.load(std::memory_order_acquire)) {
      *lpErrno = kClosedWhileWaiting;
      return SOCKET_ERROR;
    }
    TimeUs nextDue;
    {
      LockGuard guard(road->lock);
      TakeInLocked(c, *road);
      if (c.closing.load(std::memory_order_acquire)) {
        *lpErrno = kClosedWhileWaiting;
        return SOCKET_ERROR;
      }
      // Any receive re-enables the read notice; one left due is told again at once.
      road->readNoticeArmed = true;
      const TimeUs now = NowMicroseconds();
      if (const InboundDatagram* head = road->queue.DueHead(now)) {
        const InboundReceiveAnswer answer = AnswerReceive(*head, request);
        if (answer.consumes) {
          QueuedCount count(road->queue);
          road->queue.PopDelivered();
        }
        NotifyDueLocked(c, *road);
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
      nextDue = road->queue.NextDueUs();
    }
    if (!blocking) {
      *lpErrno = WSAEWOULDBLOCK;
      return SOCKET_ERROR;
    }
    const TimeUs now = NowMicroseconds();
    TimeUs waitUs = kWaitStepUs;
    if (nextDue != kNeverUs) waitUs = nextDue > now ? (nextDue - now < waitUs ? nextDue - now : waitUs) : 0;
    if (timeoutUs != 0) {
      const TimeUs endUs = startUs + timeoutUs;
      if (now >= endUs) {
        *lpErrno = WSAETIMEDOUT;
        return SOCKET_ERROR;
      }
      if (endUs - now < waitUs) waitUs = endUs - now;
    }
    if (waitUs == 0) continue;
    int selectError = 0;
    int readable;
    {
      WaiterMark waiting(*road);
      BlockingCallScope blockingCall(c.lowerProvider);
      readable = LowerReadable(c, waitUs, &selectError);
    }
    if (readable < 0) {
      if (c.closing.load(std::memory_order_acquire)) continue;  // answered at the loop's top
      *lpErrno = selectError;  // WSAEINTR when the blocking call was cancelled
      return SOCKET_ERROR;
    }
  }
}

bool InboundDatagramIsDue(SocketContext& c, TimeUs* nextDueUs) {
  *nextDueUs = kNeverUs;
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  TakeInLocked(c, *road);
  *nextDueUs = road->queue.NextDueUs();
  // An error waiting to be answered makes the socket readable, as it would below.
  return road->queue.DueHead(NowMicroseconds()) != nullptr || road->pendingError != 0;
}

uint64_t InboundDueBytes(SocketContext& c) {
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) return 0;
  LockGuard guard(road->lock);
  TakeInLocked(c, *road);
  return road->queue.DueBytes(NowMicroseconds());
}

void RearmInboundReadNotice(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  road->readNoticeArmed = true;
  road->eventReadPending = false;
}

void TakeInForReadNotice(SocketContext& c) {
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  TakeInLocked(c, *road);
  NotifyDueLocked(c, *road);
}

bool TakeInboundReadNotice(SocketContext& c) {
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  TakeInLocked(c, *road);
  NotifyDueLocked(c, *road);
  const bool pending = road->eventReadPending;
  road->eventReadPending = false;
  return pending;
}

namespace {

// The window thread's work on one socket: take in (unless a receive waiting below does),
// serve waiting overlapped receives, tell the registration; lowers *next to when the socket
// needs a look again.
void VisitRoad(SocketContext& c, bool on, TimeUs nowUs, TimeUs* next) {
  InboundRoad* road = on ? RoadOf(c) : c.inbound.load(std::memory_order_acquire);
  if (road == nullptr || c.closing.load(std::memory_order_acquire)) return;
  LockGuard guard(road->lock);
  if (road->waiters.load(std::memory_order_acquire) == 0) ReadArrivalsLocked(c, *road);
  ServePendingLocked(*road);
  NotifyDueLocked(c, *road);
  const TimeUs due = road->queue.NextDueUs();
  if (due < *next) *next = due;
  if (on || !road->queue.IsEmpty() || road->pendingHead != nullptr) {
    const TimeUs poll = nowUs + kArrivalPollUs;
    if (poll < *next) *next = poll;
  }
}

}  // namespace

TimeUs TakeInInboundArrivals(TimeUs nowUs) {
  const bool on = InboundIsOn(Emulation().activeExtension.Load());
  if (!on && Stages().queued.load(std::memory_order_relaxed) == 0 &&
      Stages().pending.load(std::memory_order_relaxed) == 0) {
    return kNeverUs;
  }
  SocketContext* contexts[kMaxVisitedSockets];
  TimeUs next = kNeverUs;
  // In batches, so that every socket is visited however many there are (one opened or closed
  // meanwhile may be seen twice, or missed until the next pass).
  for (size_t skip = 0;; skip += kMaxVisitedSockets) {
    const size_t count = TakeDatagramContexts(contexts, kMaxVisitedSockets, skip);
    for (size_t i = 0; i < count; ++i) {
      VisitRoad(*contexts[i], on, nowUs, &next);
      ReleaseSocketContext(contexts[i]);
    }
    if (count < kMaxVisitedSockets) return next;
  }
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
  if (!ResetCallerEvent(overlapped, routine)) {
    *lpErrno = WSA_INVALID_PARAMETER;
    return SOCKET_ERROR;
  }
  InboundRoad* road = RoadOf(c);
  const size_t size = sizeof(PendingReceive) + (bufferCount > 1 ? bufferCount - 1 : 0) * sizeof(WSABUF);
  auto* op = road != nullptr ? static_cast<PendingReceive*>(std::malloc(size)) : nullptr;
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
  op->bufferCount = bufferCount;
  for (DWORD i = 0; i < bufferCount; ++i) op->buffers[i] = buffers[i];
  MarkInProgress(overlapped);
  LockGuard guard(road->lock);
  // The older receives first: what this take-in finds due serves them before this one.
  TakeInLocked(c, *road);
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
