#include "provider/inbound_road.h"

#include <cstdlib>

#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "provider/datagram_log_hooks.h"
#include "provider/inbound_road_record.h"
#include "provider/inbound_take_in.h"
#include "provider/stream_receive.h"

namespace tarvelo {

using namespace inbound;

namespace {

// The socket's road, engaged while its conditions are set (the datagram or the stream ones).
InboundRoad* RoadFor(SocketContext& c) {
  const SettingsExtension extension = Emulation().activeExtension.Load();
  const bool on = c.isDatagram ? DatagramInboundIsOn(extension) : StreamIsOn(extension);
  return on ? EngageRoad(c) : c.inbound.load(std::memory_order_acquire);
}

}  // namespace

bool InboundRoadIsActive(SocketContext& c) {
  if (!c.isDatagram) return StreamReceiveIsActive(c);
  if (c.closing.load(std::memory_order_acquire)) return false;
  if (DatagramInboundIsOn()) return true;
  // Switched off with datagrams still queued (or the provider's receive not yet over): they
  // are served first, in their order, so nothing taken in is lost or overtaken.
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  return road != nullptr && road->engaged.load(std::memory_order_acquire);
}

int ReceiveFromInboundRoad(SocketContext& c, LPWSABUF buffers, DWORD bufferCount, DWORD* received, LPDWORD flags,
                           struct sockaddr* from, LPINT fromLength, LPINT lpErrno, uint32_t* slot) {
  if (slot != nullptr) *slot = kNoRuleSlot;
  if (!c.isDatagram) return ReceiveFromStreamRoad(c, buffers, bufferCount, received, flags, lpErrno);
  *received = 0;
  const InboundReceiveRequest<WSABUF> request{buffers, bufferCount, flags != nullptr ? *flags : 0, from,
                                              reinterpret_cast<int32_t*>(fromLength)};
  int error = flags == nullptr ? WSAEFAULT : CheckReceiveArguments(request);
  if (error != 0) {
    *lpErrno = error;
    return SOCKET_ERROR;
  }
  InboundRoad* road = RoadFor(c);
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
        if (slot != nullptr) *slot = head->slot;
        if (answer.consumes) {
          LogInboundEnd(c, *head, LogFate::kDelivered);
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
  if (!c.isDatagram) return StreamIsReadable(c, nextDueUs, rearm);
  *nextDueUs = kNeverUs;
  InboundRoad* road = RoadFor(c);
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
  if (!c.isDatagram) return StreamWaitSignals(c, arrival, due);
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  ArmDueTimerLocked(*road, NowMicroseconds());
  *arrival = road->arrival;
  *due = road->dueTimer;
  return true;
}

uint64_t InboundDueBytes(SocketContext& c) {
  if (!c.isDatagram) return StreamDueBytes(c);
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
  if (road->isStream) {
    // A new registration is told afresh of what is due, the close included.
    road->closeNoticeSent = false;
    road->eventClosePending = false;
    if (road->engaged.load(std::memory_order_acquire)) NotifyDueLocked(c, *road);
    return;
  }
  if (!road->queue.IsEmpty()) PokeTakeIn();
}

void TakeInForReadNotice(SocketContext& c) {
  InboundRoad* road = RoadFor(c);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  NotifyDueLocked(c, *road);
}

bool TakeInboundReadNotice(SocketContext& c) {
  InboundRoad* road = RoadFor(c);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  NotifyDueLocked(c, *road);
  const bool pending = road->eventReadPending;
  road->eventReadPending = false;
  return pending;
}

int QueueInboundReceive(SocketContext& c, SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD received,
                        LPDWORD flags, struct sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                        InboundCompletionHook onCompletion, LPINT lpErrno) {
  if (!c.isDatagram) {
    return QueueStreamReceive(c, s, buffers, bufferCount, received, flags, overlapped, routine, threadId, onCompletion,
                              lpErrno);
  }
  const InboundReceiveRequest<WSABUF> request{buffers, bufferCount, flags != nullptr ? *flags : 0, from,
                                              reinterpret_cast<int32_t*>(fromLength)};
  const int error = flags == nullptr ? WSAEFAULT : CheckReceiveArguments(request);
  if (error != 0) {
    *lpErrno = error;
    return SOCKET_ERROR;
  }
  InboundRoad* road = RoadFor(c);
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
  road->queue.ForEachHeld([&c](const InboundDatagram& d) { LogInboundEnd(c, d, LogFate::kFailed); });
  road->queue.Clear();
  road->streamQueue.Clear();  // a closed socket's held bytes go with it
  SignalArrivalLocked(*road);
}

void FreeInboundRoad(SocketContext& c) {
  InboundRoad* road = c.inbound.exchange(nullptr, std::memory_order_acq_rel);
  if (road == nullptr) return;
  {
    LockGuard guard(road->lock);
    AbortPendingLocked(*road);
    QueuedCount count(road->queue);
    road->queue.ForEachHeld([&c](const InboundDatagram& d) { LogInboundEnd(c, d, LogFate::kFailed); });
    road->queue.Clear();
  }
  delete road;
}

}  // namespace tarvelo
