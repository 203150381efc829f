#include "provider/stream_receive.h"

#include <cstdlib>

#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "provider/datagram_log_hooks.h"
#include "provider/inbound_take_in.h"
#include "provider/provider_state.h"
#include "provider/stream_connection.h"
#include "provider/stream_receive_record.h"
#include "provider/stream_rules.h"
#include "provider/stream_send.h"

namespace tarvelo {

using namespace inbound;

namespace {

// The error the send side kept from the next provider after it had accepted bytes, answered
// by the next receive as the system would (handed out once, to a send or a receive).
int TakeKeptSendError(SocketContext& c) { return TakeStreamSendError(c); }

// What one receive gets now.
struct StreamAnswer {
  bool ready = false;  // answered (bytes, the end, an error); else it waits
  int error = 0;
  DWORD bytes = 0;
  bool stalled = false;
  TimeUs changeUs = kNeverUs;  // while waiting: when time alone may answer it
};

// The caller's buffers as a MSG_WAITALL receive fills them: a copy of the array whose first
// entry moves on past what was received.
struct WaitAllView {
  static constexpr DWORD kMaxBuffers = 16;
  WSABUF array[kMaxBuffers];
  WSABUF* buffers = array;
  DWORD count = 0;
  // False (an ordinary receive) for more buffers than kept here, or none with room.
  bool Start(const WSABUF* from, DWORD n) {
    if (n == 0 || n > kMaxBuffers) return false;
    for (DWORD i = 0; i < n; ++i) array[i] = from[i];
    count = n;
    return Advance(0);
  }
  // Moves past `bytes`; false once no room is left.
  bool Advance(DWORD bytes) {
    while (count != 0 && bytes >= buffers[0].len) {
      bytes -= buffers[0].len;
      ++buffers;
      --count;
    }
    if (count == 0) return false;
    buffers[0].buf += bytes;
    buffers[0].len -= bytes;
    return true;
  }
};

bool FateFell(StreamFate fate) { return fate == StreamFate::kClosed || fate == StreamFate::kReset; }

// `takeKept`: the send side's kept error may be answered (not by a receive that already has
// bytes to answer, which would lose it).
StreamAnswer AnswerLocked(SocketContext& c, InboundRoad& road, const WSABUF* buffers, DWORD bufferCount, DWORD flags,
                          TimeUs now, bool takeKept = true) {
  StreamAnswer answer;
  const StreamFaultVerdict verdict = JudgeStream(c, now);
  if (FateFell(verdict.fate)) {
    // What is held can never move now.
    if (verdict.fate == StreamFate::kReset && road.streamQueue.HeldBytes() != 0) {
      LogStreamChunk(c, true, nullptr, 0, static_cast<uint32_t>(road.streamQueue.HeldBytes()),
                     road.streamQueue.FirstArrivedUs(), 0, LogFate::kReset);
    }
    road.streamQueue.Clear();
    answer.ready = true;
    answer.error = verdict.fate == StreamFate::kReset ? WSAECONNRESET : 0;
    return answer;
  }
  if (verdict.fate == StreamFate::kStalled) {
    answer.stalled = true;
    answer.changeUs = verdict.nextChangeUs;
    return answer;
  }
  if (road.streamQueue.DueBytes(now) != 0 && verdict.bytesAllowed != 0) {
    const bool peek = (flags & MSG_PEEK) != 0;
    answer.ready = true;
    const TimeUs arrivedUs = DatagramLogIsOn() ? road.streamQueue.FirstArrivedUs() : 0;
    answer.bytes = road.streamQueue.Read(now, buffers, bufferCount, verdict.bytesAllowed, peek);
    if (!peek && answer.bytes != 0) {
      CountStreamMoved(c, answer.bytes);
      LogStreamChunk(c, true, buffers, bufferCount, answer.bytes, arrivedUs, 0, LogFate::kDelivered);
      if (road.streamWantsRoom) {
        road.streamWantsRoom = false;
        PokeTakeIn();  // room again: the take-in reads below once more
      }
    }
    return answer;
  }
  switch (road.streamQueue.DueMark(now)) {
    case StreamMark::kEnd:
      answer.ready = true;
      return answer;
    case StreamMark::kError:
      answer.ready = true;
      answer.error = road.streamQueue.MarkError();
      return answer;
    case StreamMark::kNone:
      break;
  }
  if (const int kept = takeKept ? TakeKeptSendError(c) : 0) {
    answer.ready = true;
    answer.error = kept;
    return answer;
  }
  const TimeUs due = road.streamQueue.NextDueUs();
  answer.changeUs = due < verdict.nextChangeUs ? due : verdict.nextChangeUs;
  return answer;
}

bool ByEvent(const SocketContext& c, long event) { return c.eventObject != nullptr && (c.eventMask & event) != 0; }
bool ByWindow(const SocketContext& c, long event) { return c.asyncWindow != nullptr && (c.asyncEvents & event) != 0; }

// The road of a stream socket, engaged while a stream condition is set.
InboundRoad* StreamRoadOf(SocketContext& c) {
  if (StreamIsConnected(c) && StreamConditionsOn(c)) {
    RegisterStreamReceiveWake();
    return EngageRoad(c);
  }
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  return road != nullptr && road->engaged.load(std::memory_order_acquire) ? road : nullptr;
}

// Told by whatever keeps time for the stream road when the connection's fate changed: the
// waiting receives and the registration are answered now.
void WakeStreamReceives(SocketContext& c) {
  if (c.closing.load(std::memory_order_acquire)) return;
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr || !road->engaged.load(std::memory_order_acquire)) road = EngageRoad(c);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  ServeStreamPendingLocked(c, *road);
  NotifyStreamLocked(c, *road);
  SignalArrivalLocked(*road);
}

}  // namespace

bool StreamIsConnected(SocketContext& c) {
  if (c.stream.load(std::memory_order_acquire) != nullptr) return true;
  // A connection made without its record yet (or a record short of memory): its peer's
  // address says it is connected; a listening or unconnected socket has none.
  sockaddr_storage peer;
  int length = sizeof peer;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPGetPeerName(c.lowerSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                                                   &error) != 0) {
    return false;
  }
  MarkStreamConnected(c, NowMicroseconds());
  return true;
}

namespace inbound {

bool StreamRoadWanted(SocketContext& c) { return StreamConditionsOn(c); }

void RegisterStreamReceiveWake() { RegisterStreamWake(StreamSide::kReceive, &WakeStreamReceives); }

void NotifyStreamLocked(SocketContext& c, InboundRoad& road) {
  const TimeUs now = NowMicroseconds();
  const StreamFaultVerdict verdict = JudgeStream(c, now);
  const bool fell = FateFell(verdict.fate);
  if (fell) road.streamQueue.Clear();
  if (road.readNoticeArmed && verdict.fate == StreamFate::kOpen && road.streamQueue.DueBytes(now) != 0) {
    if (ByEvent(c, FD_READ)) {
      road.eventReadPending = true;
      road.readNoticeArmed = false;
      SetEvent(c.eventObject);
    } else if (ByWindow(c, FD_READ)) {
      road.readNoticeArmed = false;
      Upcalls().lpWPUPostMessage(c.asyncWindow, c.asyncMessage, c.upperSocket, WSAMAKESELECTREPLY(FD_READ, 0));
    }
  }
  if (road.closeNoticeSent || verdict.fate == StreamFate::kStalled) return;
  const StreamMark mark = fell ? StreamMark::kNone : road.streamQueue.DueMark(now);
  if (!fell && mark == StreamMark::kNone) return;
  const int error = verdict.fate == StreamFate::kReset ? WSAECONNRESET
                    : mark == StreamMark::kError     ? road.streamQueue.MarkError()
                                                     : 0;
  if (ByEvent(c, FD_CLOSE)) {
    road.closeNoticeSent = true;
    road.eventClosePending = true;
    road.closeNoticeError = error;
    SetEvent(c.eventObject);
  } else if (ByWindow(c, FD_CLOSE)) {
    road.closeNoticeSent = true;
    Upcalls().lpWPUPostMessage(c.asyncWindow, c.asyncMessage, c.upperSocket,
                               WSAMAKESELECTREPLY(FD_CLOSE, static_cast<WORD>(error)));
  }
}

void ServeStreamPendingLocked(SocketContext& c, InboundRoad& road) {
  while (road.pendingHead != nullptr) {
    PendingReceive* op = road.pendingHead;
    const StreamAnswer answer = AnswerLocked(c, road, op->buffers, op->bufferCount, op->flags, NowMicroseconds());
    if (!answer.ready) return;
    PopPendingLocked(road);
    if (op->onCompletion != nullptr) op->onCompletion(nullptr, static_cast<DWORD>(answer.error), answer.bytes);
    CompleteCallerRequest(op->upperSocket, op->overlapped, op->routine, op->threadId,
                          static_cast<DWORD>(answer.error), answer.bytes, 0);
    std::free(op);
  }
}

void TakeInStreamReadLocked(SocketContext& c, InboundRoad& road, const char* data, DWORD bytes, DWORD error,
                            TimeUs arrivedUs) {
  if (error == WSA_OPERATION_ABORTED || error == WSAEINTR) return;  // the provider's own read ended
  // A fault that fell discards what arrives after it.
  if (FateFell(JudgeStream(c, arrivedUs).fate)) return;
  const SettingsExtension extension = StreamConditionsOf(c);
  if (error != 0) {
    road.streamQueue.TakeMark(StreamMark::kError, static_cast<int>(error), arrivedUs, extension);
    road.streamReadDone = true;
    return;
  }
  if (bytes == 0) {
    road.streamQueue.TakeMark(StreamMark::kEnd, 0, arrivedUs, extension);
    road.streamReadDone = true;
    return;
  }
  InboundStages& stages = Stages();
  const uint32_t slot = StreamSlotsOf(c).receiving;
  LockGuard stagesGuard(stages.lock);
  // Each rule's connections share their own downlink and draw from the rule's own random
  // stream; those no rule holds share the process's.
  RandomSource* random = &stages.random;
  if (slot != kNoRuleSlot) {
    const ActiveRules& rules = Emulation().rules;
    random = &stages.rules.For(slot, rules.RuleId(slot), rules.Extension(slot)).random;
  } else if (stages.seed != extension.seed) {
    stages.seed = extension.seed;
    stages.random.Reseed(extension.seed);
  }
  if (!road.streamQueue.TakeIn(data, bytes, arrivedUs, extension, *random, stages.streamGates[slot])) {
    // No memory for what was read: the connection fails visibly after the bytes before,
    // rather than lose bytes in its middle.
    road.streamQueue.TakeMark(StreamMark::kError, WSAENOBUFS, arrivedUs, extension);
    road.streamReadDone = true;
  }
}

bool StreamReadWantedLocked(SocketContext& c, InboundRoad& road) {
  if (road.streamReadDone || !StreamRoadWanted(c)) return false;
  if (FateFell(JudgeStream(c, NowMicroseconds()).fate)) return false;
  if (road.streamQueue.Room() == 0) {
    road.streamWantsRoom = true;
    return false;
  }
  return true;
}

}  // namespace inbound

bool StreamReceiveIsActive(SocketContext& c) {
  if (c.closing.load(std::memory_order_acquire)) return false;
  // Only a connection's bytes take the road: a listening socket's readiness stays below.
  if (StreamConditionsOn(c)) return StreamIsConnected(c);
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  return road != nullptr && road->engaged.load(std::memory_order_acquire);
}

int ReceiveFromStreamRoad(SocketContext& c, LPWSABUF buffers, DWORD bufferCount, DWORD* received, LPDWORD flags,
                          LPINT lpErrno) {
  *received = 0;
  if (flags == nullptr || (bufferCount != 0 && buffers == nullptr)) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  if ((*flags & MSG_OOB) != 0) return kLeftInboundRoad;  // urgent data is not of the stream's order
  InboundRoad* road = StreamRoadOf(c);
  if (road == nullptr) {
    if (!StreamConditionsOn(c)) return kLeftInboundRoad;
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  ReferenceHold hold(c);  // a close on another thread leaves the context to this call
  const bool blocking = !c.nonBlocking.load(std::memory_order_acquire);
  // MSG_WAITALL on a blocking socket: the receive waits until its buffers are full (or the
  // stream ends, fails or times out, when what came so far is answered).
  WaitAllView view;
  const bool waitAll = blocking && (*flags & (MSG_WAITALL | MSG_PEEK)) == MSG_WAITALL && view.Start(buffers, bufferCount);
  if (waitAll) {
    buffers = view.buffers;
    bufferCount = view.count;
  }
  DWORD total = 0;
  TimeUs timeoutUs = kNeverUs;  // read when the call first has to wait
  const TimeUs startUs = NowMicroseconds();
  bool poked = false;
  for (;;) {
    if (c.closing.load(std::memory_order_acquire)) {
      *received = total;
      *lpErrno = total != 0 ? 0 : kClosedWhileWaiting;
      return total != 0 ? 0 : SOCKET_ERROR;
    }
    StreamAnswer answer;
    {
      LockGuard guard(road->lock);
      road->readNoticeArmed = true;  // any receive re-enables FD_READ, as Winsock does
      const TimeUs now = NowMicroseconds();
      answer = AnswerLocked(c, *road, buffers, bufferCount, *flags & ~static_cast<DWORD>(MSG_WAITALL), now, total == 0);
      if (answer.ready && waitAll && answer.error == 0 && answer.bytes != 0) {
        total += answer.bytes;
        if (view.Advance(answer.bytes)) {
          buffers = view.buffers;
          bufferCount = view.count;
          answer.ready = false;  // room left: wait for more
        } else {
          answer.bytes = 0;
        }
      }
      if (answer.ready && total != 0) {
        // What came before the end, an error or the full buffers is answered; an end or an
        // error stays for the next receive.
        answer.error = 0;
        answer.bytes = total;
      }
      if (answer.ready) {
        NotifyStreamLocked(c, *road);
        // More due for a receive waiting on another thread.
        if (road->streamQueue.DueBytes(now) != 0) SignalArrivalLocked(*road);
        *received = answer.bytes;
        if (answer.error != 0) {
          *lpErrno = answer.error;
          return SOCKET_ERROR;
        }
        *lpErrno = 0;
        return 0;
      }
      if (!road->engaged.load(std::memory_order_acquire) && road->streamQueue.IsEmpty()) return kLeftInboundRoad;
      if (NeedsThreadAtDueLocked(c, *road) && !road->streamQueue.IsEmpty()) PokeTakeIn();
      if (blocking) {
        RearmArrivalLocked(*road);  // under the lock: a take-in after this sets it again
        if (answer.changeUs != road->dueTimerUs) {
          road->dueTimerUs = answer.changeUs;
          SetTimerFor(road->dueTimer, answer.changeUs, now);
        }
      }
    }
    if (!blocking) {
      *lpErrno = WSAEWOULDBLOCK;
      return SOCKET_ERROR;
    }
    if (!poked) {
      poked = true;
      PokeTakeIn();  // a socket connected since the thread's last look is read from now
    }
    if (timeoutUs == kNeverUs) timeoutUs = ReceiveTimeoutUs(c);
    const TimeUs now = NowMicroseconds();
    TimeUs untilUs = now + kWaitStepUs;
    if (answer.changeUs < untilUs) untilUs = answer.changeUs;
    if (timeoutUs != 0) {
      const TimeUs endUs = startUs + timeoutUs;
      if (now >= endUs) {
        *received = total;
        *lpErrno = total != 0 ? 0 : WSAETIMEDOUT;
        return total != 0 ? 0 : SOCKET_ERROR;
      }
      if (endUs < untilUs) untilUs = endUs;
    }
    if (untilUs > now) {
      HANDLE signals[2] = {road->arrival, road->dueTimer};
      WaitForMultipleObjects(2, signals, FALSE, WaitMs(now, untilUs));
    }
  }
}

int QueueStreamReceive(SocketContext& c, SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD received,
                       LPDWORD flags, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                       LPWSATHREADID threadId, InboundCompletionHook onCompletion, LPINT lpErrno) {
  if (flags == nullptr || (bufferCount != 0 && buffers == nullptr)) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  if ((*flags & MSG_OOB) != 0) return kLeftInboundRoad;
  InboundRoad* road = StreamRoadOf(c);
  if (road == nullptr) {
    if (!StreamConditionsOn(c)) return kLeftInboundRoad;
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
  op->flags = *flags;
  op->from = nullptr;
  op->fromLength = nullptr;
  op->onCompletion = onCompletion;
  op->receiveFrom = onCompletion != nullptr;
  op->bufferCount = bufferCount;
  for (DWORD i = 0; i < bufferCount; ++i) op->buffers[i] = buffers[i];
  LockGuard guard(road->lock);
  if (!road->engaged.load(std::memory_order_acquire) && road->streamQueue.IsEmpty() && road->pendingHead == nullptr) {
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
  StreamAnswer answer;
  if (road->pendingHead == nullptr) answer = AnswerLocked(c, *road, op->buffers, bufferCount, op->flags, NowMicroseconds());
  if (answer.ready) {
    // Served at once, as a receive that finds its data completes: 0 with the count, and its
    // completion all the same through the caller's event, routine or port.
    if (onCompletion != nullptr) onCompletion(nullptr, static_cast<DWORD>(answer.error), answer.bytes);
    CompleteCallerRequest(s, overlapped, routine, op->threadId, static_cast<DWORD>(answer.error), answer.bytes, 0);
    std::free(op);
    NotifyStreamLocked(c, *road);
    if (answer.error == 0) {
      if (received != nullptr) *received = answer.bytes;
      *lpErrno = 0;
      return 0;
    }
  } else {
    *road->pendingTail = op;
    road->pendingTail = &op->next;
    Stages().pending.fetch_add(1, std::memory_order_relaxed);
    PokeTakeIn();  // the thread completes it when its bytes come due
  }
  *lpErrno = WSA_IO_PENDING;
  return SOCKET_ERROR;
}

bool StreamIsReadable(SocketContext& c, TimeUs* nextDueUs, bool rearm) {
  *nextDueUs = kNeverUs;
  InboundRoad* road = StreamRoadOf(c);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  const TimeUs now = NowMicroseconds();
  const StreamFaultVerdict verdict = JudgeStream(c, now);
  // A fault that fell makes the socket readable: the receive then answers it.
  if (FateFell(verdict.fate)) return true;
  const bool readable = verdict.fate == StreamFate::kOpen &&
                        (road->streamQueue.DueBytes(now) != 0 || road->streamQueue.DueMark(now) != StreamMark::kNone);
  if (rearm && !readable) RearmArrivalLocked(*road);
  const TimeUs due = verdict.fate == StreamFate::kStalled ? kNeverUs : road->streamQueue.NextDueUs();
  *nextDueUs = due < verdict.nextChangeUs ? due : verdict.nextChangeUs;
  return readable;
}

bool StreamWaitSignals(SocketContext& c, HANDLE* arrival, HANDLE* due) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return false;
  LockGuard guard(road->lock);
  const TimeUs now = NowMicroseconds();
  const StreamFaultVerdict verdict = JudgeStream(c, now);
  TimeUs at = verdict.fate == StreamFate::kStalled ? kNeverUs : road->streamQueue.NextDueUs();
  if (verdict.nextChangeUs < at) at = verdict.nextChangeUs;
  if (at != road->dueTimerUs) {
    road->dueTimerUs = at;
    SetTimerFor(road->dueTimer, at, now);
  }
  *arrival = road->arrival;
  *due = road->dueTimer;
  return true;
}

uint64_t StreamDueBytes(SocketContext& c) {
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return 0;
  LockGuard guard(road->lock);
  const TimeUs now = NowMicroseconds();
  const StreamFaultVerdict verdict = JudgeStream(c, now);
  if (verdict.fate != StreamFate::kOpen) return 0;
  const uint64_t due = road->streamQueue.DueBytes(now);
  return due < verdict.bytesAllowed ? due : verdict.bytesAllowed;
}

void TakeStreamCloseNotice(SocketContext& c, LPWSANETWORKEVENTS events) {
  events->lNetworkEvents &= ~FD_CLOSE;
  InboundRoad* road = c.inbound.load(std::memory_order_acquire);
  if (road == nullptr) return;
  LockGuard guard(road->lock);
  NotifyStreamLocked(c, *road);
  if (!road->eventClosePending) return;
  road->eventClosePending = false;
  events->lNetworkEvents |= FD_CLOSE;
  events->iErrorCode[FD_CLOSE_BIT] = road->closeNoticeError;
}

}  // namespace tarvelo
