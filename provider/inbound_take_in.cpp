#include "provider/inbound_take_in.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_manager.h"
#include "overlapped/queue_operations.h"
#include "provider/datagram_log_hooks.h"
#include "provider/inbound_road.h"
#include "provider/provider_state.h"
#include "provider/stream_connection.h"
#include "provider/stream_receive.h"
#include "provider/stream_receive_record.h"
#include "provider/stream_rules.h"

namespace tarvelo {
namespace inbound {
namespace {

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
  uint32_t toldRulesGeneration = 0;   // and the rules (pump only)
};

TakeIn& TakeInState() {
  static TakeIn state;
  return state;
}

bool SameExtension(const SettingsExtension& a, const SettingsExtension& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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

// A stream socket's read: as much as its queue has room for; the end of the stream or an
// error met at once is kept as the queue's mark.
bool IssueStreamRead(SocketContext& c, InboundRoad& road) {
  DWORD room;
  {
    LockGuard guard(road.lock);
    if (!StreamReadWantedLocked(c, road)) return false;
    room = road.streamQueue.Room();
  }
  road.readOverlapped = WSAOVERLAPPED{};
  road.readFlags = 0;
  WSABUF buffer{room < kStreamReadBufferBytes ? room : kStreamReadBufferBytes, road.readBuffer};
  DWORD got = 0;
  int error = 0;
  road.reading = true;
  if (c.lowerProvider->procTable->lpWSPRecv(c.lowerSocket, &buffer, 1, &got, &road.readFlags, &road.readOverlapped,
                                            &ReadCompleted, &TakeInThreadId(), &error) == 0 ||
      error == WSA_IO_PENDING) {
    // The connection was made before this read (an accepted or connected socket whose
    // record was not made yet): its fault clocks start no later than now.
    if (c.stream.load(std::memory_order_acquire) == nullptr) MarkStreamConnected(c, NowMicroseconds());
    return true;
  }
  road.reading = false;
  // Not connected yet (or listening): tried again at the next pass; not the program's.
  if (error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSA_OPERATION_ABORTED && error != WSAEINVAL &&
      error != WSAENOTCONN) {
    LockGuard guard(road.lock);
    TakeInStreamReadLocked(c, road, nullptr, 0, static_cast<DWORD>(error), NowMicroseconds());
    AfterTakeInLocked(c, road);
  }
  return false;
}

// Issues the provider's own receive on the socket; false when the next provider refused it
// at once (its error kept for the program when it is the socket's).
bool IssueRead(SocketContext& c, InboundRoad& road) {
  if (road.isStream) return IssueStreamRead(c, road);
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

// A datagram that ended as it was taken in, in the datagram log.
void LogTakeIn(InboundRoad& road, InboundIntake intake, DWORD bytes, uint32_t slot, TimeUs arrived) {
  if (intake == InboundIntake::kQueued) return;
  LogInboundEnd(*road.owner, road.readBuffer, bytes, &road.source, road.sourceLength, slot, arrived,
                intake == InboundIntake::kLost ? LogFate::kLost : LogFate::kQueueFull);
}

// Stamps and queues what the provider read into the road's buffer. The caller holds the
// road's lock.
void TakeInReadLocked(InboundRoad& road, DWORD bytes, TimeUs arrived) {
  QueuedCount count(road.queue);
  InboundStages& stages = Stages();
  ActiveRules& rules = Emulation().rules;
  if (rules.Count() != 0) {
    const uint32_t slot = RuleSlotOfSourceLocked(road);
    if (slot != kNoRuleSlot) {
      const SettingsExtension conditions = RuleInboundConditions(rules.Settings(slot), rules.Extension(slot));
      const uint32_t ruleId = rules.RuleId(slot);
      LockGuard stagesGuard(stages.lock);
      LogTakeIn(road, road.queue.TakeInByRule(road.readBuffer, bytes, &road.source, road.sourceLength, arrived, slot,
                                              stages.rules.For(slot, ruleId, conditions), conditions),
                bytes, slot, arrived);
      return;
    }
  }
  // Taken under the settings of now: switched off meanwhile, it is due at once, behind
  // whatever is still held.
  const SettingsExtension extension = Emulation().activeExtension.Load();
  LockGuard stagesGuard(stages.lock);
  if (stages.seed != extension.seed) {
    stages.seed = extension.seed;
    stages.random.Reseed(extension.seed);
  }
  LogTakeIn(road,
            road.queue.TakeIn(road.readBuffer, bytes, &road.source, road.sourceLength, arrived, stages.random,
                              extension, stages.cap),
            bytes, kNoRuleSlot, arrived);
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

bool ReadWanted(SocketContext& c, InboundRoad& road) {
  if (TakeInState().stop.load(std::memory_order_acquire) != 0 || c.closing.load(std::memory_order_acquire)) {
    return false;
  }
  if (!road.isStream) return DatagramInboundIsOn();
  LockGuard guard(road.lock);
  return StreamReadWantedLocked(c, road);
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
      if (road.isStream) {
        TakeInStreamReadLocked(c, road, road.readBuffer, bytes, error, arrived);
      } else if (error == 0) {
        TakeInReadLocked(road, bytes, arrived);
      } else if (error != WSA_OPERATION_ABORTED && error != WSAEINTR) {
        road.pendingError = static_cast<int>(error);
      }
      AfterTakeInLocked(c, road);
    }
    // What came meanwhile is read at once, each served as it is taken in.
    for (int i = 0; !road.isStream && error == 0 && i < kMaxDrainReads && ReadWanted(c, road) && DrainOne(c, road);
         ++i) {
      LockGuard guard(road.lock);
      AfterTakeInLocked(c, road);
    }
    LockGuard guard(road.lock);
    // What is due already was served just now; one held is the thread's to serve when due,
    // if anything waits for it there (an overlapped receive, a read notice).
    const TimeUs due = NextDueLocked(road);
    if (due > NowMicroseconds() && due < ThreadNextLook().atUs && NeedsThreadAtDueLocked(c, road)) ThreadNextLook().atUs = due;
  }
  // Refused at once: tried again at the thread's next pass rather than in a loop here. Not
  // wanted any more: the pass ends or disengages the road.
  if (!ReadWanted(c, road) || !IssueRead(c, road)) ThreadNextLook().now = true;
  if (ReadWanted(c, road)) road.cancelling = false;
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

// The rules' conditions as the thread last saw them, by slot, and which of them shorten the
// waits of what is queued under them (a rule gone: its datagrams are due at their arrival).
struct RuleRetime {
  SettingsExtension conditions[kMaxRules] = {};
  bool slots[kMaxRules] = {};
  bool any = false;
  bool changed = false;  // the rules changed since the pass before
};

// One listed road at a pass: re-timed on new settings, served, its read kept going or
// ended, and disengaged once nothing is left. False when it left the list.
bool VisitListed(InboundRoad& road, bool on, bool streamOn, bool retime, const SettingsExtension& extension,
                 const RuleRetime& ruleRetime, TimeUs* next) {
  SocketContext& c = *road.owner;
  const bool closing = c.closing.load(std::memory_order_acquire);
  bool fell = false;
  if (road.isStream) {
    on = streamOn && StreamConditionsOn(c);
    if (!closing) {
      // Time alone makes a stream fault fall: the connection is judged here too, and both
      // sides woken at a change.
      const StreamFaultVerdict verdict = TendStreamConnection(c, NowMicroseconds());
      fell = verdict.fate == StreamFate::kClosed || verdict.fate == StreamFate::kReset;
      if (verdict.nextChangeUs < *next) *next = verdict.nextChangeUs;
    }
  }
  if (on && !closing && !road.reading) IssueRead(c, road);
  if ((!on || closing) && road.reading) CancelRead(c, road);
  // Read before the lock: matching a connection may ask below.
  const SettingsExtension streamConditions =
      road.isStream && Emulation().rules.Count() != 0 ? StreamConditionsOf(c) : extension;
  LockGuard guard(road.lock);
  if (road.isStream && ruleRetime.changed && !closing) {
    // New rules: the connection's own conditions, matched again, for what it holds.
    road.streamQueue.Retime(streamConditions);
    AfterTakeInLocked(c, road);
  } else if (retime && !closing) {
    if (road.isStream) {
      road.streamQueue.Retime(streamConditions);
    } else {
      road.queue.Retime(extension);
    }
    AfterTakeInLocked(c, road);
  }
  if (ruleRetime.any && !closing && !road.isStream && !road.queue.IsEmpty()) {
    for (uint32_t slot = 1; slot <= kMaxRules; ++slot) {
      if (ruleRetime.slots[slot - 1]) road.queue.Retime(ruleRetime.conditions[slot - 1], slot);
    }
    AfterTakeInLocked(c, road);
  }
  ServePendingLocked(road);
  NotifyDueLocked(c, road);
  // A stream road stays while a fault that fell is to be answered, and while it holds bytes
  // or a mark not yet due (one due is what the next provider answers too).
  const bool holds = road.isStream ? fell || road.streamQueue.HeldBytes() != 0 ||
                                         (road.streamQueue.HasMark() &&
                                          road.streamQueue.DueMark(NowMicroseconds()) == StreamMark::kNone)
                                   : !road.queue.IsEmpty();
  if (road.reading || (on && !closing) || (!closing && holds)) {
    // Due ones were served above; a held one needs this thread when it comes due only if
    // something waits for it here.
    const TimeUs due = NextDueLocked(road);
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

void SeeRules(RuleRetime& seen) {
  ActiveRules& rules = Emulation().rules;
  InboundStages& stages = Stages();
  seen.any = false;
  seen.changed = false;
  const uint32_t generation = rules.Generation();
  if (generation == stages.rulesGenerationSeen) return;
  seen.changed = true;
  stages.rulesGenerationSeen = generation;
  const uint32_t count = rules.Count();
  for (uint32_t slot = 1; slot <= kMaxRules; ++slot) {
    const SettingsExtension now =
        slot <= count ? RuleInboundConditions(rules.Settings(slot), rules.Extension(slot)) : SettingsExtension{};
    SettingsExtension& before = seen.conditions[slot - 1];
    seen.slots[slot - 1] = InboundWaitsShorten(before, now);
    seen.any = seen.any || seen.slots[slot - 1];
    if (InboundCapLoosened(before, now)) {
      LockGuard guard(stages.lock);
      stages.rules.LoosenCap(slot);
    }
    before = now;
  }
}

void RunTakeIn() {
  TakeIn& t = TakeInState();
  int error = 0;
  Upcalls().lpWPUOpenCurrentThread(&TakeInThreadId(), &error);
  // Stamps are only as good as the thread's wake at an arrival: above the program's threads,
  // which may keep every core busy. The thread lives only while a road is engaged.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  InboundRoad* listed = nullptr;
  SettingsExtension seen = Emulation().activeExtension.Load();
  static RuleRetime ruleRetime;  // the thread's alone (one runs at a time); 3 KiB off its stack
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
    const bool on = DatagramInboundIsOn(extension) && !stopping;
    SeeRules(ruleRetime);
    const bool streamOn = AnyStreamConditionsOn(extension) && !stopping;
    // Waits made shorter re-time what is queued; longer ones apply to what comes after.
    const bool retime = InboundWaitsShorten(seen, extension) || StreamInboundWaitsShorten(seen, extension);
    if (InboundCapLoosened(seen, extension)) {
      LockGuard guard(Stages().lock);
      Stages().cap.Reset();  // paced afresh along each queue from here
    }
    if (StreamDownCapLoosened(seen, extension)) {
      LockGuard guard(Stages().lock);
      Stages().streamGates[kNoRuleSlot].Reset();
    }
    seen = extension;
    TimeUs now = NowMicroseconds();
    TimeUs next = now + kTakeInBackstopUs;
    for (InboundRoad** link = &listed; *link != nullptr;) {
      InboundRoad* road = *link;
      if (VisitListed(*road, on, streamOn, retime, extension, ruleRetime, &next)) {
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

}  // namespace

// Has the take-in thread look again now (a receive or registration that waits for a held
// datagram, which it is to serve when due).
void PokeTakeIn() {
  TakeIn& t = TakeInState();
  LockGuard guard(t.lock);
  if (t.running && t.wake != nullptr) SetEvent(t.wake);
}

// The road engaged (or already so): null when memory or a thread is short.
InboundRoad* EngageRoad(SocketContext& c) {
  InboundRoad* road = RoadOf(c);
  if (road == nullptr) return nullptr;
  if (road->engaged.load(std::memory_order_acquire)) return road;
  LockGuard guard(road->lock);
  if (road->engaged.load(std::memory_order_acquire)) return road;
  if (road->readBuffer == nullptr) {
    road->readBuffer = static_cast<char*>(std::malloc(road->isStream ? kStreamReadBufferBytes : kReadBufferBytes));
  }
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

}  // namespace inbound

using namespace inbound;

TimeUs TakeInInboundArrivals(TimeUs nowUs) {
  const SettingsExtension extension = Emulation().activeExtension.Load();
  TakeIn& t = TakeInState();
  const uint32_t rulesGeneration = Emulation().rules.Generation();
  if (!SameExtension(extension, t.toldExtension) || rulesGeneration != t.toldRulesGeneration) {
    // New settings: the thread re-times what is queued now, not at its next look.
    t.toldExtension = extension;
    t.toldRulesGeneration = rulesGeneration;
    LockGuard guard(t.lock);
    if (t.running && t.wake != nullptr) SetEvent(t.wake);
  }
  const bool datagramsOn = DatagramInboundIsOn(extension);
  const bool streamsOn = AnyStreamConditionsOn(extension);
  if (!datagramsOn && !streamsOn) return kNeverUs;
  if (streamsOn) RegisterStreamReceiveWake();
  SocketContext* contexts[kMaxVisitedSockets];
  for (int kind = 0; kind < 2; ++kind) {
    if (kind == 0 ? !datagramsOn : !streamsOn) continue;
    // In batches, so that every socket is visited however many there are (one opened or
    // closed meanwhile may be seen twice, or missed until the next pass).
    for (size_t skip = 0;; skip += kMaxVisitedSockets) {
      const size_t count = kind == 0 ? TakeDatagramContexts(contexts, kMaxVisitedSockets, skip)
                                     : TakeStreamContexts(contexts, kMaxVisitedSockets, skip);
      for (size_t i = 0; i < count; ++i) {
        SocketContext& c = *contexts[i];
        if (!c.closing.load(std::memory_order_acquire) && (kind == 0 || (StreamIsConnected(c) && StreamConditionsOn(c)))) {
          EngageRoad(c);
        }
        ReleaseSocketContext(&c);
      }
      if (count < kMaxVisitedSockets) break;
    }
  }
  return nowUs + kEngagePassUs;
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

}  // namespace tarvelo
