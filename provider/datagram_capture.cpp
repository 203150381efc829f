// WSPSendTo (and WSPSend on a datagram socket): straight through while nothing acts on outgoing
// datagrams; otherwise the datagram is copied into the intake queue and the caller told at once
// that it was sent.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>

#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/pump.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/datagram_capture.h"
#include "provider/datagram_log_hooks.h"
#include "provider/outbound_rule.h"
#include "provider/pass_through_sends.h"
#include "provider/stream_send.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {
namespace {

static_assert(sizeof(WSABUF) == sizeof(DatagramBuffer) && offsetof(WSABUF, buf) == offsetof(DatagramBuffer, buf),
              "the caller's buffers are read as the record's descriptors");

// The record with copies of the buffers and destination, in one block; null when memory is
// short.
CapturedDatagram* Capture(SOCKET s, const WSABUF* buffers, DWORD count, DWORD flags, const sockaddr* to, int toLength,
                          LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                          const WSATHREADID* threadId) {
  const DatagramRequest request{overlapped, reinterpret_cast<void*>(routine)};
  CapturedDatagram* d = NewCapturedDatagram(reinterpret_cast<const DatagramBuffer*>(buffers), count, to,
                                            to != nullptr && toLength > 0 ? toLength : 0,
                                            overlapped != nullptr || routine != nullptr ? &request : nullptr);
  if (d == nullptr) return nullptr;
  d->socket = s;
  d->flags = flags;
  if (threadId != nullptr) {
    d->threadId.threadHandle = threadId->ThreadHandle;
    d->threadId.reserved = threadId->Reserved;
  }
  d->capturedAtUs = NowMicroseconds();
  return d;
}

// Queues the datagram for the pump; false when the intake is full (counted as dropped there).
bool PushToIntake(CapturedDatagram* d) {
  EmulationState& state = Emulation();
  const uint32_t slot = d->ruleSlot;
  const TimeUs departure =
      slot == kNoRuleSlot ? EarliestDepartureUs(state, state.activeSettings.Load(), d->capturedAtUs)
      : slot <= state.rules.Count()
          ? EarliestDepartureUs(state.Stages(slot), state.rules.Settings(slot), state.rules.Extension(slot),
                                d->capturedAtUs)
          : d->capturedAtUs;
  if (!state.PushIntake(d)) return false;
  NoteIntakeDeparture(state, departure);
  // Only a datagram due before the pump's next wake costs a signal: under any latency longer
  // than a pass, none does.
  if (ClaimPumpWake(state, departure)) WakeEmulationPump();
  return true;
}

// The bytes a send of these buffers carries, for a datagram that could not be copied.
uint32_t BytesOf(const WSABUF* buffers, DWORD count) {
  uint32_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += buffers[i].len;
  return total;
}

WSATHREADID ThreadIdOf(LPWSATHREADID threadId) { return threadId != nullptr ? *threadId : WSATHREADID{}; }

// Whether `length` bytes hold the whole address its family names: the system's catalog
// gives IPv4 16 bytes at least and IPv6 28 (its first, 24-byte form without the scope id is
// refused too). Other families are left to the next provider.
bool DestinationFits(const sockaddr* to, int length) {
  if (length < static_cast<int>(sizeof to->sa_family)) return false;
  u_short family;
  memcpy(&family, to, sizeof family);
  if (family == AF_INET) return length >= static_cast<int>(sizeof(sockaddr_in));
  if (family == AF_INET6) return length >= static_cast<int>(sizeof(sockaddr_in6));
  return true;
}

}  // namespace

int CaptureSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, bool connected,
                LPINT lpErrno, uint32_t ruleSlot) {
  if (dwBufferCount != 0 && lpBuffers == nullptr) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  // Too short for its address, the system refuses the send at once: told sent, it would fail
  // unseen at delivery.
  if (!connected && lpTo != nullptr && iTolen > 0 && !DestinationFits(lpTo, iTolen)) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  if (lpOverlapped != nullptr && !ResetCallerEvent(lpOverlapped, lpCompletionRoutine)) {
    *lpErrno = WSA_INVALID_PARAMETER;
    return SOCKET_ERROR;
  }
  // Before the push: from then on the pump may complete the request at any moment.
  if (lpOverlapped != nullptr) MarkInProgress(lpOverlapped);
  CapturedDatagram* d = Capture(s, lpBuffers, dwBufferCount, dwFlags, connected ? nullptr : lpTo,
                                connected ? 0 : iTolen, lpOverlapped, lpCompletionRoutine, lpThreadId);
  uint32_t total;
  bool queued = false;
  if (d == nullptr) {
    // No memory for the copy: lost as a router short of buffers would lose it, and counted.
    total = BytesOf(lpBuffers, dwBufferCount);
    Emulation().CountDroppedAtIntake(total, ruleSlot);
  } else {
    d->isConnected = connected ? 1 : 0;
    d->ruleSlot = static_cast<uint8_t>(ruleSlot);
    total = d->totalBytes;
    queued = PushToIntake(d);
    if (!queued) {
      LogOutboundEnd(*d, LogFate::kIntakeDropped);
      FreeCapturedDatagram(d);
    }
  }
  // Dropped at the intake: done, as far as the sender can tell.
  if (!queued && lpOverlapped != nullptr) {
    CompleteCallerRequest(s, lpOverlapped, lpCompletionRoutine, ThreadIdOf(lpThreadId), 0, total, 0);
  }
  // The overlapped caller learns the count from its completion.
  if (lpOverlapped == nullptr && lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = total;
  *lpErrno = 0;
  return 0;
}

int WSPAPI WSPSendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                     const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                     LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  const int transformed =
      Provider().bufferManager->TransformBuffers(lpBuffers, dwBufferCount, 0, 0xFFFFFFFF, lpBuffers, dwBufferCount, 0);
  if (transformed != 0) return transformed;
  if (dwBufferCount != 0 && lpBuffers == nullptr) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  // On a connected stream socket the address means nothing: the stream road's send.
  if (!c->isDatagram && StreamSendWanted(*c)) {
    return StreamSend(*c, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine,
                      lpThreadId, lpErrno);
  }
  // Only datagrams are captured: a stream's bytes taken as datagrams could be lost, and the
  // stream's order with them.
  if (c->isDatagram) {
    const OutboundRoad road = ChooseOutboundRoad(*c, lpTo, iTolen);
    if (road.captured) {
      return CaptureSend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                         lpCompletionRoutine, lpThreadId, false, lpErrno, road.ruleSlot);
    }
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, lpCompletionRoutine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    const int queued = QueueSendTo(manager, OverlappedSocketOf(*c), lpBuffers, dwBufferCount, dwFlags, lpTo, iTolen,
                                   lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
    if (c->isDatagram) CountPassThroughSend(lpBuffers, dwBufferCount, queued, lpErrno, nullptr, true);
    return queued;
  }
  BlockingCallScope blocking(c->lowerProvider);
  DWORD sent = 0;
  const int result = c->lowerProvider->procTable->lpWSPSendTo(c->lowerSocket, lpBuffers, dwBufferCount, &sent, dwFlags,
                                                              lpTo, iTolen, nullptr, lpCompletionRoutine, lpThreadId,
                                                              lpErrno);
  if (result == 0 && lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = sent;
  if (c->isDatagram) CountPassThroughSend(lpBuffers, dwBufferCount, result, lpErrno, &sent, false);
  return result;
}

}  // namespace tarvelo
