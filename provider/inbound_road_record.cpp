#include "provider/inbound_road_record.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "overlapped/operation_execution.h"
#include "provider/datagram_log_hooks.h"
#include "provider/provider_state.h"
#include "provider/stream_receive_record.h"

namespace tarvelo {
namespace inbound {

InboundStages& Stages() {
  static InboundStages stages;
  return stages;
}

namespace {

// Whether any rule in force holds datagrams on the way in, worked out once per generation:
// the generation, shifted, with a bit for "worked out" and one for the answer.
std::atomic<uint64_t> anyRuleInboundOn{0};

bool AnyRuleInboundIsOn() {
  const ActiveRules& rules = Emulation().rules;
  const uint32_t generation = rules.Generation();
  const uint64_t cached = anyRuleInboundOn.load(std::memory_order_acquire);
  if ((cached & 2) != 0 && (cached >> 2) == generation) return (cached & 1) != 0;
  bool on = false;
  const uint32_t count = rules.Count();
  for (uint32_t slot = 1; slot <= count && slot <= kMaxRules && !on; ++slot) {
    on = RuleInboundIsOn(rules.Settings(slot), rules.Extension(slot));
  }
  // Read while a store was under way, or overtaken by one: answered, not kept.
  if (generation % 2 == 0 && rules.Generation() == generation) {
    anyRuleInboundOn.store((static_cast<uint64_t>(generation) << 2) | 2 | (on ? 1 : 0), std::memory_order_release);
  }
  return on;
}

}  // namespace

bool DatagramInboundIsOn(const SettingsExtension& processExtension) {
  if (InboundIsOn(processExtension)) return true;
  return Emulation().rules.Count() != 0 && AnyRuleInboundIsOn();
}

bool DatagramInboundIsOn() { return DatagramInboundIsOn(Emulation().activeExtension.Load()); }

uint32_t RuleSlotOfSourceLocked(InboundRoad& road) {
  const ActiveRules& rules = Emulation().rules;
  const uint32_t generation = rules.Generation();
  if (road.ruleSourceLength != 0 && road.ruleGeneration == generation && road.ruleSourceLength == road.sourceLength &&
      std::memcmp(&road.ruleSource, &road.source, static_cast<size_t>(road.sourceLength)) == 0) {
    return road.ruleSlot;
  }
  RuleSubject subject;
  uint32_t slot = kNoRuleSlot;
  uint32_t matchedGeneration = generation;
  if (RuleSubjectOfAddress(&road.source, road.sourceLength, kRuleUdp, kRuleInbound, &subject)) {
    slot = rules.Match(subject, &matchedGeneration);
  }
  const int length = road.sourceLength > 0 && road.sourceLength <= static_cast<int>(sizeof road.ruleSource)
                         ? road.sourceLength
                         : 0;
  if (length != 0) std::memcpy(&road.ruleSource, &road.source, static_cast<size_t>(length));
  road.ruleSourceLength = length;
  road.ruleSlot = slot;
  road.ruleGeneration = matchedGeneration;
  return slot;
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
  made->isStream = !c.isDatagram;
  if (made->arrival == nullptr || made->dueTimer == nullptr || made->drainEvent == nullptr || !c.inbound.compare_exchange_strong(road, made, std::memory_order_acq_rel)) {
    delete made;
    return road;
  }
  return made;
}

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
  const TimeUs due = NextDueLocked(road);
  if (due == road.dueTimerUs) return;
  road.dueTimerUs = due;
  SetTimerFor(road.dueTimer, due, nowUs);
}

// Tells the program's registration, once, that a datagram is due. The caller holds the road's
// lock; posting and setting an event never wait.
void NotifyDueLocked(SocketContext& c, InboundRoad& road) {
  if (road.isStream) return NotifyStreamLocked(c, road);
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
  uint32_t slot = head.slot;  // read before the pop frees the datagram
  if (answer.consumes) {
    LogInboundEnd(*road.owner, head, LogFate::kDelivered);
    QueuedCount count(road.queue);
    road.queue.PopDelivered();
  }
  if (op->onCompletion != nullptr) op->onCompletion(&slot, static_cast<DWORD>(answer.error), answer.bytes);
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
  if (road.isStream) return ServeStreamPendingLocked(*road.owner, road);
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
  if (road.isStream && !road.closeNoticeSent &&
      ((c.eventObject != nullptr && (c.eventMask & FD_CLOSE) != 0) ||
       (c.asyncWindow != nullptr && (c.asyncEvents & FD_CLOSE) != 0))) {
    return true;
  }
  return road.pendingHead != nullptr ||
         (road.readNoticeArmed && ((c.eventObject != nullptr && (c.eventMask & FD_READ) != 0) ||
                                   (c.asyncWindow != nullptr && (c.asyncEvents & FD_READ) != 0)));
}
// A datagram taken in (or an error met) on the road: the waiting overlapped receives, the
// read notice and any receive waiting on the arrival signal are served at once.
void AfterTakeInLocked(SocketContext& c, InboundRoad& road) {
  ServePendingLocked(road);
  NotifyDueLocked(c, road);
  SignalArrivalLocked(road);
}

TimeUs NextDueLocked(const InboundRoad& road) {
  return road.isStream ? road.streamQueue.NextDueUs() : road.queue.NextDueUs();
}

DWORD WaitMs(TimeUs nowUs, TimeUs untilUs) {
  if (untilUs <= nowUs) return 0;
  const TimeUs us = untilUs - nowUs;
  return static_cast<DWORD>((us + 999) / 1000);
}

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

}  // namespace inbound
}  // namespace tarvelo
