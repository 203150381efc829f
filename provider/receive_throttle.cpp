// The receives of the program. On a datagram socket whose inbound road is active they are
// served from the provider's inbound queue (provider/inbound_road.h), on a connected stream
// socket under the stream conditions from its held bytes (provider/stream_receive.h);
// otherwise they go to the next provider. The record's inbound cap: WSPRecvFrom charges what it receives to a
// process-wide gate time and meters it; WSPRecv answers zero bytes while that gate lies ahead.
// The extension's inbound cap, where set, paces the inbound queue instead, and the gate stays
// open. With rules in force the gate is the process's own conditions, for what no rule
// matches: a datagram from a rule's source is metered but not charged, and a socket connected
// to such a peer is not held.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "emulation/bandwidth.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/rule_match.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/inbound_road.h"
#include "provider/receive_charge.h"
#include "provider/socket_context.h"
#include "provider/stream_connection.h"
#include "provider/spi.h"

namespace tarvelo {

namespace {

// The record's inbound cap, where it gates receives (an extension's cap paces the inbound
// queue instead); 0: no gate.
int32_t GateKbps(const EmulationState& state) {
  const int32_t kbps = state.activeSettings.Load().inboundKbps;
  return kbps != 0 && state.activeExtension.Load().inboundCapKbps == 0 ? kbps : 0;
}

// The address lengths a source of each family is read with.
int SourceLength(const void* from) {
  if (from == nullptr) return 0;
  u_short family;
  std::memcpy(&family, from, sizeof family);
  if (family == AF_INET) return static_cast<int>(sizeof(sockaddr_in));
  if (family == AF_INET6) return static_cast<int>(sizeof(sockaddr_in6));
  return 0;
}

}  // namespace

bool ReceiveGateInUse() { return GateKbps(Emulation()) != 0; }

bool ReceivedByRule(const void* from, int length) {
  const ActiveRules& rules = Emulation().rules;
  if (rules.Count() == 0) return false;
  RuleSubject subject;
  if (!RuleSubjectOfAddress(from, length, kRuleUdp, kRuleInbound, &subject)) return false;
  uint32_t generation = 0;
  return rules.Match(subject, &generation) != kNoRuleSlot;
}

void ChargeAndMeter(uint32_t bytes, TimeUs nowUs, bool byRule) {
  EmulationState& state = Emulation();
  const int32_t kbps = GateKbps(state);
  if (kbps != 0 && !byRule) {
    // Charged on from the previous charge while that lies close, as the outbound gate is; a
    // compare-and-swap, so receives on several threads each add their bytes.
    TimeUs gate = state.nextReceiveTimeUs.load(std::memory_order_relaxed);
    while (!state.nextReceiveTimeUs.compare_exchange_weak(gate, ChargeGate(CarriedChargeStart(gate, nowUs), bytes, kbps),
                                                          std::memory_order_relaxed)) {
    }
  }
  LockGuard guard(state.receivedMeterLock);
  state.receivedMeter.Record(bytes, nowUs / 1000);
}

// An overlapped receive is charged when its bytes exist: at completion.
void ChargeOnCompletion(void* context, DWORD error, DWORD bytes) {
  if (error != 0) return;
  const bool byRule = context != nullptr && *static_cast<const uint32_t*>(context) != kNoRuleSlot;
  ChargeAndMeter(bytes, NowMicroseconds(), byRule);
}

void ChargeFromOnCompletion(void* context, DWORD error, DWORD bytes) {
  if (error != 0) return;
  // The source is looked at only where it decides anything. A receive that filled it
  // succeeded, so the caller's buffer holds the whole address of its family.
  const bool byRule = GateKbps(Emulation()) != 0 && ReceivedByRule(context, SourceLength(context));
  ChargeAndMeter(bytes, NowMicroseconds(), byRule);
}

namespace {

// Whether a connected datagram socket's peer goes by a rule on the way in: then what it
// receives meets the rule's conditions alone, and the process's gate does not hold it.
bool PeerGoesByRule(SocketContext& c) {
  if (Emulation().rules.Count() == 0) return false;
  sockaddr_storage peer{};
  int length = sizeof peer;
  int error = 0;
  if (c.lowerProvider->procTable->lpWSPGetPeerName(c.lowerSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                                                   &error) != 0) {
    return false;  // not connected: its sources are not known before they arrive
  }
  return ReceivedByRule(&peer, length);
}

bool GateIsClosed() {
  // A gate never charged is open: no clock reading for processes without an inbound cap.
  const TimeUs gate = Emulation().nextReceiveTimeUs.load(std::memory_order_relaxed);
  if (gate == 0) return false;
  if (Emulation().activeExtension.Load().inboundCapKbps != 0) return false;  // replaced by the queue's pacing
  // A cap cleared leaves nothing held by what the old one charged.
  if (Emulation().activeSettings.Load().inboundKbps == 0) return false;
  return gate > NowMicroseconds();
}

// The inbound road's answer, with the byte count where the caller asked for it.
int ReceiveThroughRoad(SocketContext& c, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                       struct sockaddr* from, LPINT fromLength, LPINT lpErrno, DWORD* delivered,
                       uint32_t* slot = nullptr) {
  const int result = ReceiveFromInboundRoad(c, buffers, count, delivered, flags, from, fromLength, lpErrno, slot);
  if (received != nullptr) *received = *delivered;
  if (result == 0) {
    Provider().bufferManager->TransformBuffers(buffers, count, 0, *delivered, buffers, count, 0);
    *lpErrno = 0;
  }
  return result;
}

}  // namespace

int WSPAPI WSPRecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   LPWSATHREADID lpThreadId, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  if (c->isDatagram && GateIsClosed() && !PeerGoesByRule(*c)) {
    // Held back: a completed receive of zero bytes; the data stays below for a later call.
    if (lpNumberOfBytesRecvd != nullptr) *lpNumberOfBytesRecvd = 0;
    if (lpOverlapped != nullptr) {
      // Completed like any receive that finishes at once, so a caller waiting on its event,
      // routine or port is not left waiting.
      if (!ResetCallerEvent(lpOverlapped, lpCompletionRoutine)) {
        *lpErrno = WSA_INVALID_PARAMETER;
        return SOCKET_ERROR;
      }
      MarkInProgress(lpOverlapped);
      WSATHREADID threadId = lpThreadId != nullptr ? *lpThreadId : WSATHREADID{};
      CompleteCallerRequest(s, lpOverlapped, lpCompletionRoutine, threadId, 0, 0, 0);
    }
    return 0;
  }
  // A road that disengages under the call (kLeftInboundRoad) leaves the receive to the next
  // provider, below.
  if (lpOverlapped == nullptr && InboundRoadIsActive(*c)) {
    DWORD delivered = 0;
    const int result = ReceiveThroughRoad(*c, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, nullptr,
                                          nullptr, lpErrno, &delivered);
    if (result != kLeftInboundRoad) return result;
  }
  if (lpOverlapped != nullptr && InboundRoadIsActive(*c)) {
    const int result = QueueInboundReceive(*c, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, nullptr,
                                           nullptr, lpOverlapped, lpCompletionRoutine, lpThreadId, nullptr, lpErrno);
    if (result != kLeftInboundRoad) return result;
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, lpCompletionRoutine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    return QueueRecv(manager, OverlappedSocketOf(*c), lpBuffers, dwBufferCount, lpFlags, lpOverlapped, lpCompletionRoutine, lpThreadId,
                     lpBuffers, dwBufferCount, lpErrno);
  }
  int result;
  {
    BlockingCallScope blocking(c->lowerProvider);
    result = c->lowerProvider->procTable->lpWSPRecv(c->lowerSocket, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd,
                                                    lpFlags, nullptr, lpCompletionRoutine, lpThreadId, lpErrno);
  }
  if (result != 0) {
    // A fault that fell while the receive waited below ended it: the program sees the fault.
    if (!c->isDatagram) {
      if (const int fallen = FallenStreamError(*c)) *lpErrno = fallen;
    }
    return result;
  }
  const DWORD received = lpNumberOfBytesRecvd != nullptr ? *lpNumberOfBytesRecvd : 0;
  if (received == 0 && !c->isDatagram && FallenStreamError(*c) == WSAECONNRESET) {
    *lpErrno = WSAECONNRESET;  // the end of the stream a reset's shutdown made below
    return SOCKET_ERROR;
  }
  Provider().bufferManager->TransformBuffers(lpBuffers, dwBufferCount, 0, received, lpBuffers, dwBufferCount, 0);
  return 0;
}

int WSPAPI WSPRecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                       LPDWORD lpFlags, struct sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                       LPINT lpErrno) {
  // One reading: the time of the sample and the base of the charge, however long the call.
  // An overlapped receive is charged at its completion (ChargeOnCompletion) and needs none.
  const TimeUs now = lpOverlapped == nullptr ? NowMicroseconds() : 0;
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  if (lpOverlapped != nullptr && InboundRoadIsActive(*c)) {
    const int result = QueueInboundReceive(*c, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom,
                                           lpFromlen, lpOverlapped, lpCompletionRoutine, lpThreadId,
                                           &ChargeOnCompletion, lpErrno);
    if (result != kLeftInboundRoad) return result;
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, lpCompletionRoutine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    return QueueRecvFrom(manager, OverlappedSocketOf(*c), lpBuffers, dwBufferCount, lpFlags, lpFrom, lpFromlen, lpOverlapped,
                         lpCompletionRoutine, lpThreadId, lpBuffers, dwBufferCount, lpErrno, &ChargeFromOnCompletion,
                         lpFrom);
  }
  if (lpOverlapped == nullptr && InboundRoadIsActive(*c)) {
    DWORD delivered = 0;
    uint32_t slot = kNoRuleSlot;
    const int result = ReceiveThroughRoad(*c, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom,
                                          lpFromlen, lpErrno, &delivered, &slot);
    // Metered (and charged to the record's gate, unless it went by a rule) when a datagram
    // was handed over, at the time it was: a wait in the call is not the datagram's.
    if (result == 0) ChargeAndMeter(delivered, NowMicroseconds(), slot != kNoRuleSlot);
    if (result != kLeftInboundRoad) return result;
  }
  // While the record's gate is in use with rules in force, the source decides whether the
  // datagram is charged: asked for below where the caller asks for none.
  sockaddr_storage source{};
  int sourceLength = sizeof source;
  const bool needSource = GateKbps(Emulation()) != 0 && Emulation().rules.Count() != 0;
  const bool ownSource = needSource && (lpFrom == nullptr || lpFromlen == nullptr);
  int result;
  {
    BlockingCallScope blocking(c->lowerProvider);
    result = c->lowerProvider->procTable->lpWSPRecvFrom(
        c->lowerSocket, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags,
        ownSource ? reinterpret_cast<sockaddr*>(&source) : lpFrom, ownSource ? &sourceLength : lpFromlen, nullptr,
        lpCompletionRoutine, lpThreadId, lpErrno);
  }
  if (result != 0) return result;
  const DWORD received = lpNumberOfBytesRecvd != nullptr ? *lpNumberOfBytesRecvd : 0;
  Provider().bufferManager->TransformBuffers(lpBuffers, dwBufferCount, 0, received, lpBuffers, dwBufferCount, 0);
  const bool byRule = needSource && (ownSource ? ReceivedByRule(&source, sourceLength)
                                               : ReceivedByRule(lpFrom, *lpFromlen));
  ChargeAndMeter(received, now, byRule);
  return 0;
}

}  // namespace tarvelo
