#include "provider/stream_send_thread.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/jitter.h"
#include "emulation/random_source.h"
#include "emulation/stream_rules.h"
#include "overlapped/operation_execution.h"
#include "provider/datagram_log_hooks.h"
#include "provider/provider_state.h"
#include "provider/stream_connection.h"
#include "provider/stream_rules.h"
#include "provider/stream_send.h"

namespace tarvelo {
namespace {

// The thread's longest sleep: settings changed without its being told are seen within it.
constexpr TimeUs kBackstopUs = 50000;
// A send the next provider refused for want of buffers is tried again this soon.
constexpr TimeUs kRetryUs = 2000;
// At the last clean-up: how long closed sockets' bytes may still take, and the wait for the
// thread to leave.
constexpr TimeUs kStopBoundUs = 1000000;
constexpr DWORD kStopWaitMs = 3000;

struct SendThread {
  CriticalSection lock;  // the fields below
  HANDLE thread = nullptr;
  HANDLE wake = nullptr;      // auto reset
  HANDLE dueTimer = nullptr;  // the next look, to the microsecond
  bool running = false;
  std::atomic<uint32_t> stop{0};
  StreamSender* requests = nullptr;  // each holding a context reference
};

SendThread& ThreadState() {
  static SendThread state;
  return state;
}

WSATHREADID& SendThreadId() {
  static WSATHREADID id{};
  return id;
}

// The outbound gate of the connections of each rule slot (0: those no rule holds): the thread
// alone charges them.
StreamSendGate& Gate(uint32_t slot) {
  static StreamSendGate gates[kMaxRules + 1];
  return gates[slot <= kMaxRules ? slot : 0];
}

// The jitter's draws, taken on the program's threads as they send: a rule's connections from
// the rule's own stream, the others from the process's.
struct StreamJitter {
  CriticalSection lock;
  StreamJitterStreams streams;
};
StreamJitter& Jitter() {
  static StreamJitter jitter;
  return jitter;
}

// `slot`: the rule the connection's sends go by (kNoRuleSlot: none), whose seed `e` carries.
int64_t JitterOffsetUs(const SettingsExtension& e, uint32_t slot) {
  if (e.streamJitterMs == 0) return 0;
  const uint32_t ruleId = slot != kNoRuleSlot ? Emulation().rules.RuleId(slot) : 0;
  StreamJitter& j = Jitter();
  LockGuard guard(j.lock);
  double draw = StandardNormalDraw(j.streams.For(slot, ruleId, e.seed));
  if (draw > kMaxJitterDraw) draw = kMaxJitterDraw;
  if (draw < -kMaxJitterDraw) draw = -kMaxJitterDraw;
  return std::llround(draw * static_cast<double>(e.streamJitterMs) * 1000.0);
}

// What the completion routine tells the loop (both run on the thread).
struct NextLook {
  TimeUs atUs = kNeverUs;
  bool now = false;
};
NextLook& ThreadNextLook() {
  static NextLook next;
  return next;
}

void SetTimer(HANDLE timer, TimeUs dueUs, TimeUs nowUs) {
  LARGE_INTEGER relative;
  const TimeUs waitUs = dueUs > nowUs ? dueUs - nowUs : 0;
  relative.QuadPart = -static_cast<LONGLONG>(waitUs * 10);  // 100 ns units, relative
  SetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE);
}

DWORD WaitMsUntil(TimeUs nowUs, TimeUs untilUs) {
  if (untilUs <= nowUs) return 0;
  const TimeUs ms = (untilUs - nowUs + 999) / 1000;
  return ms > 60000 ? 60000 : static_cast<DWORD>(ms);
}

void TellWriteLocked(StreamSender& s) {
  SocketContext& c = *s.owner;
  if (!s.writeNoticeOwed || c.closing.load(std::memory_order_acquire)) return;
  s.writeNoticeOwed = false;
  if (c.eventObject != nullptr && (c.eventMask & FD_WRITE) != 0) {
    s.eventWriteNoticeOwed = true;  // WSPEnumNetworkEvents reports it
    SetEvent(c.eventObject);
  } else if (c.asyncWindow != nullptr && (c.asyncEvents & FD_WRITE) != 0) {
    Upcalls().lpWPUPostMessage(c.asyncWindow, c.asyncMessage, c.upperSocket, WSAMAKESELECTREPLY(FD_WRITE, 0));
  }
}

// Room freed: the waiting overlapped sends take it in their order, then blocked sends and
// the registration are told.
void AfterRoomLocked(StreamSender& s, TimeUs nowUs) {
  while (PendingStreamSend* p = s.pendingHead) {
    p->accepted += AcceptIntoLaneLocked(s, p->buffers, p->bufferCount, p->accepted, nowUs);
    if (p->accepted != p->total) break;
    s.pendingHead = p->next;
    if (s.pendingHead == nullptr) s.pendingTail = nullptr;
    CompleteCallerRequest(s.owner->upperSocket, p->overlapped, p->routine, p->threadId, 0, p->total, 0);
    std::free(p);
  }
  if (s.pendingHead == nullptr && s.lane.Room() != 0) {
    SetEvent(s.room);
    TellWriteLocked(s);
  }
}

// The next provider failed the connection after bytes were accepted: the program hears it
// at its next call; what is held cannot leave any more.
void BreakLocked(StreamSender& s, int error) {
  if (s.brokenError == 0) s.brokenError = error;
  s.lane.DropWaiting();
  FailPendingLocked(s, static_cast<DWORD>(error));
  SetEvent(s.room);
}

// A reset or a close after bytes fell: once per connection, the held bytes go, the waiting
// sends fail, and the peer sees the end of the stream (a reset's close is abortive).
void FaultLocked(StreamSender& s, StreamFate fate) {
  s.faultDone = true;
  SocketContext& c = *s.owner;
  if (fate == StreamFate::kReset && s.lane.Waiting() != 0) {
    StreamSpan spans[2];
    WSABUF first[2];
    const size_t count = s.lane.WaitingSpans(s.lane.Waiting(), spans);
    for (size_t i = 0; i < count; ++i) first[i] = WSABUF{spans[i].bytes, const_cast<char*>(spans[i].data)};
    LogStreamChunk(c, false, first, static_cast<uint32_t>(count), s.lane.Waiting(), s.lane.FirstHandedUs(), 0,
                   LogFate::kReset);
  }
  s.lane.DropWaiting();
  FailPendingLocked(s, fate == StreamFate::kReset ? WSAECONNRESET : WSAECONNABORTED);
  WSPPROC_TABLE& next = *c.lowerProvider->procTable;
  int error = 0;
  if (fate == StreamFate::kReset) {
    LINGER linger{1, 0};
    next.lpWSPSetSockOpt(c.lowerSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger,
                         &error);
  }
  next.lpWSPShutdown(c.lowerSocket, SD_BOTH, &error);
  // A receive of the program's already waiting below would otherwise wait on (a shutdown
  // does not end it everywhere): cancelled, it ends and answers the fault (WSPRecv).
  CancelIoEx(reinterpret_cast<HANDLE>(c.lowerSocket), nullptr);
  SetEvent(s.room);
}

void CALLBACK SendCompleted(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD) {
  StreamSender& s = *reinterpret_cast<StreamSender*>(reinterpret_cast<char*>(overlapped) -
                                                     offsetof(StreamSender, sendOverlapped));
  ThreadNextLook().now = true;
  LockGuard guard(s.lock);
  s.inFlight = false;
  const uint32_t taken = error == 0 ? bytes : 0;
  s.lane.FinishHanded(s.issued, taken);
  if (taken != 0) {
    CountStreamMoved(*s.owner, taken);
    LogStreamChunk(*s.owner, false, s.sendBuffers, 2, taken, s.issuedHandedUs, s.issuedAtUs, LogFate::kDelivered);
  }
  if (error != 0 && !s.owner->closing.load(std::memory_order_acquire)) BreakLocked(s, static_cast<int>(error));
  AfterRoomLocked(s, NowMicroseconds());
}

// Issues the provider's send of the bytes the lane lets leave now.
void IssueLocked(StreamSender& s, uint32_t bytes, TimeUs* next) {
  SocketContext& c = *s.owner;
  StreamSpan spans[2];
  const size_t count = s.lane.WaitingSpans(bytes, spans);
  s.sendBuffers[1] = WSABUF{};
  for (size_t i = 0; i < count; ++i) s.sendBuffers[i] = WSABUF{spans[i].bytes, const_cast<char*>(spans[i].data)};
  s.sendOverlapped = WSAOVERLAPPED{};
  s.issuedHandedUs = s.issuedAtUs = 0;  // a log turned on meanwhile tells no stale times
  if (DatagramLogIsOn()) {
    s.issuedHandedUs = s.lane.FirstHandedUs();
    s.issuedAtUs = NowMicroseconds();
  }
  s.lane.MarkHanded(bytes);
  s.issued = bytes;
  s.inFlight = true;
  DWORD sent = 0;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPSend(c.lowerSocket, s.sendBuffers, static_cast<DWORD>(count), &sent, 0,
                                            &s.sendOverlapped, &SendCompleted, &SendThreadId(), &error) == 0 ||
      error == WSA_IO_PENDING) {
    return;  // its routine runs on this thread
  }
  s.inFlight = false;
  s.lane.FinishHanded(bytes, 0);
  if (error == WSAEWOULDBLOCK || error == WSAENOBUFS || error == WSAEINTR) {
    const TimeUs retry = NowMicroseconds() + kRetryUs;
    if (retry < *next) *next = retry;
    return;
  }
  BreakLocked(s, error);
}

// One listed sender at a pass; false when it leaves the list.
bool Visit(StreamSender& s, bool stopping, TimeUs* next) {
  SocketContext& c = *s.owner;
  // The connection's own conditions (matching may ask below: read before the lock).
  const SettingsExtension extension = StreamConditionsOf(c);
  const uint32_t gateSlot = StreamSlotsOf(c).sending;
  LockGuard guard(s.lock);
  const TimeUs now = NowMicroseconds();
  if (c.closing.load(std::memory_order_acquire) && !s.closeWanted) {
    // Closed the ordinary way (nothing was held): its lower socket is gone already.
    FailPendingLocked(s, WSA_OPERATION_ABORTED);
    if (s.inFlight) return true;
    SetEngagedLocked(s, false);
    return false;
  }
  if (stopping && s.closeWanted && s.closeByUs > now + kStopBoundUs) s.closeByUs = now + kStopBoundUs;
  const StreamFaultVerdict verdict = JudgeStream(c, now);
  if ((verdict.fate == StreamFate::kReset || verdict.fate == StreamFate::kClosed) && !s.faultDone) {
    FaultLocked(s, verdict.fate);
  }
  if (extension.streamLatencyMs < s.latencySeenMs) {
    s.lane.ShortenTo(static_cast<TimeUs>(extension.streamLatencyMs) * 1000);
  }
  s.latencySeenMs = extension.streamLatencyMs;
  if (s.closeWanted && now >= s.closeByUs) {
    // Bounded: what a stall still holds is not waited for any longer.
    s.lane.DropWaiting();
    s.finDone = true;
  }
  if (verdict.fate == StreamFate::kOpen && !s.inFlight && s.lane.Waiting() != 0) {
    TimeUs due = kNeverUs;
    const uint32_t leaving = s.lane.Leaving(now, Gate(gateSlot), extension.streamUpKbps, verdict.bytesAllowed, &due);
    if (leaving != 0) IssueLocked(s, leaving, next);
    if (due < *next) *next = due;
  }
  if (verdict.nextChangeUs < *next) *next = verdict.nextChangeUs;
  if (s.finWanted && !s.finDone && !s.inFlight && s.lane.IsEmpty()) {
    if (s.finAtUs == kNeverUs) s.finAtUs = now + static_cast<TimeUs>(extension.streamSlowCloseMs) * 1000;
    if (now >= s.finAtUs || s.faultDone || stopping) {
      int error = 0;
      if (!s.faultDone) c.lowerProvider->procTable->lpWSPShutdown(c.lowerSocket, SD_SEND, &error);
      s.finDone = true;
    } else if (s.finAtUs < *next) {
      *next = s.finAtUs;
    }
  }
  if (s.closeWanted) {
    if (s.closeByUs < *next) *next = s.closeByUs;
    if (!s.finDone || s.inFlight) return true;
    int error = 0;
    CloseLowerSocket(c.lowerSocket, &error);
    SetEngagedLocked(s, false);
    return false;
  }
  const bool idle = !s.inFlight && s.lane.IsEmpty() && s.pendingHead == nullptr && !s.faultDone &&
                    s.brokenError == 0 && (!s.finWanted || s.finDone) && verdict.fate == StreamFate::kOpen;
  if (stopping) {
    FailPendingLocked(s, WSA_OPERATION_ABORTED);
    if (s.inFlight) return true;
  } else if (!idle || StreamIsOn(extension)) {
    return true;
  }
  // Off and empty: the socket's sends go to the next provider again.
  SetEngagedLocked(s, false);
  return false;
}

void RunSendThread() {
  SendThread& t = ThreadState();
  int error = 0;
  Upcalls().lpWPUOpenCurrentThread(&SendThreadId(), &error);
  // Bytes leave on time only if the thread wakes on time: above the program's threads. It
  // lives only while a connection is on the road.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  StreamSender* listed = nullptr;
  DWORD stoppedAt = 0;
  for (;;) {
    const bool stopping = t.stop.load(std::memory_order_acquire) != 0;
    if (stopping && stoppedAt == 0) stoppedAt = GetTickCount() | 1;
    StreamSender* requests;
    {
      LockGuard guard(t.lock);
      requests = t.requests;
      t.requests = nullptr;
      for (StreamSender* r = requests; r != nullptr; r = r->nextRequested) r->requested = false;
      if (requests == nullptr && listed == nullptr) {
        t.running = false;
        break;
      }
    }
    while (requests != nullptr) {
      StreamSender* s = requests;
      requests = s->nextRequested;
      if (s->listed) {
        ReleaseSocketContext(s->owner);  // already held by the list
        continue;
      }
      s->listed = true;
      s->nextListed = listed;
      listed = s;
    }
    TimeUs next = NowMicroseconds() + kBackstopUs;
    for (StreamSender** link = &listed; *link != nullptr;) {
      StreamSender* s = *link;
      if (Visit(*s, stopping, &next)) {
        link = &s->nextListed;
      } else {
        *link = s->nextListed;
        s->listed = false;
        ReleaseSocketContext(s->owner);
      }
    }
    if (stopping && listed != nullptr && GetTickCount() - stoppedAt > kStopWaitMs - 500) {
      // A send the next provider never ends: its socket is left (with its context).
      break;
    }
    NextLook& look = ThreadNextLook();
    look.atUs = next;
    look.now = false;
    TimeUs timerUs = kNeverUs;
    for (;;) {
      const TimeUs now = NowMicroseconds();
      if (look.now || now >= look.atUs) break;
      if (look.atUs != timerUs) {
        timerUs = look.atUs;
        SetTimer(t.dueTimer, timerUs, now);
      }
      HANDLE signals[2] = {t.wake, t.dueTimer};
      if (WaitForMultipleObjectsEx(2, signals, FALSE, WaitMsUntil(now, look.atUs) + 1, TRUE) != WAIT_IO_COMPLETION) {
        break;
      }
    }
  }
  {
    LockGuard guard(t.lock);
    t.running = false;
  }
  Upcalls().lpWPUCloseThread(&SendThreadId(), &error);
}

DWORD WINAPI SendThreadMain(LPVOID) {
  // Keeps this module loaded while the thread runs, whatever name it was loaded under.
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&SendThreadMain), &self);
  RunSendThread();
  FreeLibraryAndExitThread(self, 0);
}

}  // namespace

namespace {
std::atomic<long> engagedSenders{0};
}  // namespace

void SetEngagedLocked(StreamSender& s, bool engaged) {
  if (s.engaged.exchange(engaged, std::memory_order_acq_rel) == engaged) return;
  engagedSenders.fetch_add(engaged ? 1 : -1, std::memory_order_relaxed);
}

bool AnyStreamSenderEngaged() { return engagedSenders.load(std::memory_order_relaxed) != 0; }

bool ListStreamSender(StreamSender& s) {
  SendThread& t = ThreadState();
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
    t.thread = CreateThread(nullptr, 0, &SendThreadMain, nullptr, 0, nullptr);
    if (t.thread == nullptr) return false;
    t.running = true;
  }
  if (!s.requested) {
    s.requested = true;
    s.owner->references.fetch_add(1, std::memory_order_relaxed);
    s.nextRequested = t.requests;
    t.requests = &s;
  }
  SetEvent(t.wake);
  return true;
}

void PokeStreamSend() {
  SendThread& t = ThreadState();
  LockGuard guard(t.lock);
  if (t.running && t.wake != nullptr) SetEvent(t.wake);
}

void StopStreamSend() {
  SendThread& t = ThreadState();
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
  t.stop.store(0, std::memory_order_release);  // a later start sends again
}

DWORD AcceptIntoLaneLocked(StreamSender& s, const WSABUF* buffers, DWORD count, DWORD skip, TimeUs nowUs) {
  if (s.lane.Room() == 0) return 0;
  const SettingsExtension extension = StreamConditionsOf(*s.owner);
  const uint32_t slot = Emulation().rules.Count() != 0 ? StreamSlotsOf(*s.owner).sending : kNoRuleSlot;
  const TimeUs due = JitteredDueUs(nowUs, extension.streamLatencyMs, JitterOffsetUs(extension, slot));
  DWORD taken = 0;
  for (DWORD i = 0; i < count && s.lane.Room() != 0; ++i) {
    const ULONG length = buffers[i].len;
    if (skip >= length) {
      skip -= length;
      continue;
    }
    const uint32_t want = length - skip;
    const uint32_t got = s.lane.Accept(buffers[i].buf + skip, want, nowUs, due);
    taken += got;
    skip = 0;
    if (got != want) break;
  }
  return taken;
}

void FailPendingLocked(StreamSender& s, DWORD error) {
  while (PendingStreamSend* p = s.pendingHead) {
    s.pendingHead = p->next;
    CompleteCallerRequest(s.owner->upperSocket, p->overlapped, p->routine, p->threadId, error, p->accepted, 0);
    std::free(p);
  }
  s.pendingTail = nullptr;
}

int SendRefusalLocked(StreamSender& s, TimeUs nowUs) {
  SocketContext& c = *s.owner;
  if (c.closing.load(std::memory_order_acquire)) return WSAENOTSOCK;
  if (s.brokenError != 0) return s.brokenError;
  const StreamFaultVerdict verdict = JudgeStream(c, nowUs);
  if (verdict.fate == StreamFate::kReset) return WSAECONNRESET;
  if (verdict.fate == StreamFate::kClosed) return WSAECONNABORTED;
  if (s.shutdownSent) return WSAESHUTDOWN;
  return 0;
}

}  // namespace tarvelo
