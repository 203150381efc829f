// The program's side of the stream road's sends: every form of WSPSend accepted into the
// connection's buffer, shutdown and close with bytes still held, and what the other calls
// ask of the road.

#include "provider/stream_send.h"

#include <cstdlib>
#include <new>

#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "provider/stream_connection.h"
#include "provider/stream_rules.h"
#include "provider/stream_send_thread.h"

namespace tarvelo {
namespace {

// A blocking send waiting for room looks at the socket's close this often.
constexpr DWORD kBlockedLookMs = 50;

WSATHREADID ThreadIdOf(LPWSATHREADID id) { return id != nullptr ? *id : WSATHREADID{}; }

DWORD TotalOf(const WSABUF* buffers, DWORD count) {
  DWORD total = 0;
  for (DWORD i = 0; i < count; ++i) total += buffers[i].len;
  return total;
}

// The send buffer's size below, at engaging: the road's bound is never smaller than it.
uint32_t LowerSendBufferBytes(SocketContext& c) {
  int size = 0;
  int length = sizeof size;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPGetSockOpt(c.lowerSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size),
                                                  &length, &error) != 0 ||
      size <= 0) {
    return 0;
  }
  return static_cast<uint32_t>(size);
}

bool IsConnectedBelow(SocketContext& c) {
  sockaddr_storage peer;
  int length = sizeof peer;
  int error = 0;
  return c.lowerProvider->procTable->lpWSPGetPeerName(c.lowerSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                                                      &error) == 0;
}

}  // namespace

StreamSender* EngageStreamSender(SocketContext& c) {
  StreamSender* s = SenderOf(c);
  if (s == nullptr) return nullptr;
  if (s->engaged.load(std::memory_order_acquire)) return s;
  if (c.stream.load(std::memory_order_acquire) == nullptr) {
    // A connection made without a blocking connect (non-blocking, or made before the road
    // came on): its clocks start at its first send on the road.
    if (!IsConnectedBelow(c)) return nullptr;
    NoteStreamConnected(c, false);
  }
  LockGuard guard(s->lock);
  if (s->engaged.load(std::memory_order_acquire)) return s;
  if (!s->lane.Open(LowerSendBufferBytes(c))) return nullptr;
  SetEngagedLocked(*s, true);
  s->latencySeenMs = StreamConditionsOf(c).streamLatencyMs;
  if (!ListStreamSender(*s)) {
    SetEngagedLocked(*s, false);
    return nullptr;
  }
  return s;
}

namespace {

int SendTimeoutMs(SocketContext& c) {
  DWORD timeout = 0;
  int length = sizeof timeout;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPGetSockOpt(c.lowerSocket, SOL_SOCKET, SO_SNDTIMEO,
                                                  reinterpret_cast<char*>(&timeout), &length, &error) != 0) {
    return 0;
  }
  return static_cast<int>(timeout);
}

int Fail(LPINT lpErrno, int error) {
  *lpErrno = error;
  return SOCKET_ERROR;
}

int OverlappedSend(SocketContext& c, StreamSender& s, LPWSABUF buffers, DWORD count, LPWSAOVERLAPPED overlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId, LPINT lpErrno) {
  if (!ResetCallerEvent(overlapped, routine)) return Fail(lpErrno, WSA_INVALID_PARAMETER);
  const DWORD total = TotalOf(buffers, count);
  LockGuard guard(s.lock);
  const TimeUs now = NowMicroseconds();
  if (const int refused = SendRefusalLocked(s, now)) return Fail(lpErrno, refused);
  MarkInProgress(overlapped);
  DWORD accepted = 0;
  if (s.pendingHead == nullptr) accepted = AcceptIntoLaneLocked(s, buffers, count, 0, now);
  if (accepted != 0) PokeStreamSend();
  if (accepted == total) {
    // Accepted whole: done, as far as the program can tell; told through its completion.
    CompleteCallerRequest(c.upperSocket, overlapped, routine, ThreadIdOf(threadId), 0, total, 0);
    return Fail(lpErrno, WSA_IO_PENDING);
  }
  const size_t size = sizeof(PendingStreamSend) + (count > 1 ? (count - 1) * sizeof(WSABUF) : 0);
  auto* pending = static_cast<PendingStreamSend*>(std::malloc(size));
  if (pending == nullptr) {
    // What was accepted is on its way; the rest could not be kept.
    CompleteCallerRequest(c.upperSocket, overlapped, routine, ThreadIdOf(threadId), accepted != 0 ? 0 : WSAENOBUFS,
                          accepted, 0);
    return Fail(lpErrno, WSA_IO_PENDING);
  }
  pending->next = nullptr;
  pending->overlapped = overlapped;
  pending->routine = routine;
  pending->threadId = ThreadIdOf(threadId);
  pending->bufferCount = count;
  pending->total = total;
  pending->accepted = accepted;
  for (DWORD i = 0; i < count; ++i) pending->buffers[i] = buffers[i];
  if (s.pendingTail != nullptr) {
    s.pendingTail->next = pending;
  } else {
    s.pendingHead = pending;
  }
  s.pendingTail = pending;
  return Fail(lpErrno, WSA_IO_PENDING);
}

int PlainSend(SocketContext& c, StreamSender& s, LPWSABUF buffers, DWORD count, LPDWORD sent, LPINT lpErrno) {
  const DWORD total = TotalOf(buffers, count);
  DWORD accepted = 0;
  const DWORD start = GetTickCount();
  int timeoutMs = -1;  // read when the send first has to wait
  for (bool waited = false;; waited = true) {
    // A send waiting for room when its socket is closed ends as a cancelled blocking call.
    if (waited && c.closing.load(std::memory_order_acquire)) return Fail(lpErrno, WSAEINTR);
    {
      LockGuard guard(s.lock);
      const TimeUs now = NowMicroseconds();
      if (const int refused = SendRefusalLocked(s, now)) {
        if (accepted == 0) return Fail(lpErrno, refused);
        break;  // what was accepted is the answer; the error comes at the next call
      }
      if (s.pendingHead == nullptr) {
        const DWORD taken = AcceptIntoLaneLocked(s, buffers, count, accepted, now);
        if (taken != 0) PokeStreamSend();
        accepted += taken;
      }
      if (accepted == total) break;
      if (c.nonBlocking.load(std::memory_order_acquire)) {
        if (accepted != 0) break;
        // As Winsock does: the refusal re-enables FD_WRITE for when room frees.
        s.writeNoticeOwed = true;
        return Fail(lpErrno, WSAEWOULDBLOCK);
      }
      ResetEvent(s.room);
    }
    if (timeoutMs < 0) timeoutMs = SendTimeoutMs(c);
    DWORD waitMs = kBlockedLookMs;
    if (timeoutMs > 0) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= static_cast<DWORD>(timeoutMs)) {
        if (accepted != 0) break;
        return Fail(lpErrno, WSAETIMEDOUT);
      }
      if (static_cast<DWORD>(timeoutMs) - spent < waitMs) waitMs = static_cast<DWORD>(timeoutMs) - spent;
    }
    WaitForSingleObject(s.room, waitMs);
  }
  if (sent != nullptr) *sent = accepted;
  *lpErrno = 0;
  return 0;
}

}  // namespace

StreamSender* SenderOf(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  s = new (std::nothrow) StreamSender;
  if (s == nullptr) return nullptr;
  s->owner = &c;
  s->room = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (s->room == nullptr) {
    delete s;
    return nullptr;
  }
  StreamSender* none = nullptr;
  if (!c.sender.compare_exchange_strong(none, s, std::memory_order_acq_rel)) {
    CloseHandle(s->room);
    delete s;
    return none;
  }
  return s;
}

bool StreamSendWanted(SocketContext& c) {
  if (c.isDatagram) return false;
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s != nullptr && s->engaged.load(std::memory_order_acquire)) return true;
  return StreamConditionsOn(c);
}

int StreamSend(SocketContext& c, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED overlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId, LPINT lpErrno) {
  // Out-of-band data and other flags are the next provider's to judge: they go below as
  // they are, ahead of what the road holds (as urgent data does).
  StreamSender* s = flags == 0 ? EngageStreamSender(c) : nullptr;
  if (s == nullptr) return ForwardStreamSend(c, buffers, count, sent, flags, overlapped, routine, threadId, lpErrno);
  if (buffers == nullptr && count != 0) return Fail(lpErrno, WSAEFAULT);
  if (overlapped != nullptr) return OverlappedSend(c, *s, buffers, count, overlapped, routine, threadId, lpErrno);
  return PlainSend(c, *s, buffers, count, sent, lpErrno);
}

bool StreamSendShutdown(SocketContext& c, int how, int* result, LPINT lpErrno) {
  if (how != SD_SEND && how != SD_BOTH) return false;
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr || !s->engaged.load(std::memory_order_acquire)) return false;
  {
    LockGuard guard(s->lock);
    if (!s->engaged.load(std::memory_order_acquire)) return false;
    if (!s->shutdownSent) {
      s->shutdownSent = true;
      s->finWanted = true;
      s->lane.DueBy(NowMicroseconds());
      FailPendingLocked(*s, WSAESHUTDOWN);
    }
  }
  PokeStreamSend();
  *result = 0;
  *lpErrno = 0;
  if (how == SD_BOTH) {
    *result = c.lowerProvider->procTable->lpWSPShutdown(c.lowerSocket, SD_RECEIVE, lpErrno);
  }
  return true;
}

bool StreamSendTakesClose(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr || !s->engaged.load(std::memory_order_acquire)) return false;
  {
    LockGuard guard(s->lock);
    if (!s->engaged.load(std::memory_order_acquire)) return false;
    FailPendingLocked(*s, WSA_OPERATION_ABORTED);
    SetEvent(s->room);
    const bool slowClose = StreamConditionsOf(c).streamSlowCloseMs != 0;
    const bool fateFell = s->faultDone;
    // Nothing held, no FIN to hold back: the close is the ordinary one.
    if (!s->inFlight && s->lane.IsEmpty() && (!slowClose || fateFell || s->finDone)) return false;
    const TimeUs now = NowMicroseconds();
    s->shutdownSent = true;
    s->finWanted = true;
    s->closeWanted = true;
    s->lane.DueBy(now);
    s->closeByUs = now + kStreamCloseBoundUs;
  }
  PokeStreamSend();
  return true;
}

bool StreamSendDrain(SocketContext& c, DWORD timeoutMs) {
  if (c.isDatagram) return true;
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  const DWORD start = GetTickCount();
  bool hurried = false;
  while (true) {
    {
      LockGuard guard(s->lock);
      if (!s->engaged.load(std::memory_order_acquire) || s->faultDone || s->brokenError != 0) return true;
      if (s->lane.IsEmpty() && !s->inFlight && s->pendingHead == nullptr) return true;
      // The held bytes keep their times while that fits the wait; past half of it they go now.
      if (!hurried && GetTickCount() - start >= timeoutMs / 2) hurried = true;
      if (hurried) s->lane.DueBy(NowMicroseconds());
    }
    PokeStreamSend();
    if (GetTickCount() - start >= timeoutMs) return false;
    Sleep(1);
  }
}

int TakeStreamSendError(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr) return 0;
  LockGuard guard(s->lock);
  if (s->brokenError == 0 || s->errorToldReceive) return 0;
  s->errorToldReceive = true;
  return s->brokenError;
}

int StreamSendBrokenError(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr) return 0;
  LockGuard guard(s->lock);
  return s->brokenError;
}

bool TakeStreamWriteNotice(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  LockGuard guard(s->lock);
  const bool owed = s->eventWriteNoticeOwed;
  s->eventWriteNoticeOwed = false;
  return owed;
}

bool StreamSendIsEngaged(SocketContext& c) {
  if (c.isDatagram) return false;
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  return s != nullptr && s->engaged.load(std::memory_order_acquire);
}

bool StreamSendHasRoom(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  if (s == nullptr) return true;
  LockGuard guard(s->lock);
  // A socket whose sends would fail at once is writable too: the send answers the error.
  return !s->engaged.load(std::memory_order_acquire) || SendRefusalLocked(*s, NowMicroseconds()) != 0 ||
         (s->pendingHead == nullptr && s->lane.Room() != 0);
}

HANDLE StreamSendRoomSignal(SocketContext& c) {
  StreamSender* s = c.sender.load(std::memory_order_acquire);
  return s != nullptr ? s->room : nullptr;
}

void FreeStreamSender(SocketContext& c) {
  StreamSender* s = c.sender.exchange(nullptr, std::memory_order_acq_rel);
  if (s == nullptr) return;
  {
    LockGuard guard(s->lock);
    while (PendingStreamSend* p = s->pendingHead) {
      s->pendingHead = p->next;
      std::free(p);
    }
  }
  CloseHandle(s->room);
  delete s;
}

}  // namespace tarvelo
