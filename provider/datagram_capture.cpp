// WSPSendTo (and WSPSend on a datagram socket): straight through while nothing acts on outgoing
// datagrams; otherwise the datagram is copied into the intake queue and the caller told at once
// that it was sent.

#include <cstdlib>
#include <cstring>

#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/pump.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/datagram_capture.h"
#include "provider/pass_through_sends.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {
namespace {

// Every copy the record owns, or null (with nothing left allocated) when memory is short:
// a partly filled record is never queued.
CapturedDatagram* Capture(SOCKET s, const WSABUF* buffers, DWORD count, DWORD flags, const sockaddr* to, int toLength,
                          LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                          const WSATHREADID* threadId) {
  auto* d = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  if (d == nullptr) return nullptr;
  d->socket = s;
  d->bufferCount = count;
  d->buffers = static_cast<DatagramBuffer*>(std::calloc(count == 0 ? 1 : count, sizeof(DatagramBuffer)));
  if (d->buffers == nullptr) {
    FreeCapturedDatagram(d);
    return nullptr;
  }
  for (DWORD i = 0; i < count; ++i) {
    const uint32_t length = buffers[i].len;
    d->buffers[i].buf = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
    if (d->buffers[i].buf == nullptr) {
      FreeCapturedDatagram(d);
      return nullptr;
    }
    if (length != 0) std::memcpy(d->buffers[i].buf, buffers[i].buf, length);
    d->buffers[i].len = length;
    d->totalBytes += length;
  }
  if (to != nullptr && toLength > 0) {
    d->destination = static_cast<char*>(std::malloc(static_cast<size_t>(toLength)));
    if (d->destination == nullptr) {
      FreeCapturedDatagram(d);
      return nullptr;
    }
    std::memcpy(d->destination, to, static_cast<size_t>(toLength));
    d->destinationLength = toLength;
  }
  d->flags = flags;
  d->overlapped = overlapped;
  d->isOverlapped = overlapped != nullptr ? 1 : 0;
  d->completionRoutine = reinterpret_cast<void*>(routine);
  if (threadId != nullptr) {
    d->threadId.threadHandle = threadId->ThreadHandle;
    d->threadId.reserved = threadId->Reserved;
  }
  d->capturedAtUs = NowMicroseconds();
  return d;
}

enum class Intake { kQueued, kFull, kNoMemory };

Intake PushToIntake(CapturedDatagram* d) {
  EmulationState& state = Emulation();
  const TimeUs departure = EarliestDepartureUs(state, state.activeSettings.Load(), d->capturedAtUs);
  {
    LockGuard guard(state.intakeLock);
    if (state.DropsAtFullIntakeLocked(*d)) return Intake::kFull;
    if (!state.PushIntakeLocked(d)) return Intake::kNoMemory;
    NoteIntakeDepartureLocked(state, departure);
  }
  // Only a datagram due before the pump's next wake costs a signal: under any latency longer
  // than a pass, none does.
  if (ClaimPumpWake(state, departure)) WakeEmulationPump();
  return Intake::kQueued;
}

WSATHREADID ThreadIdOf(LPWSATHREADID threadId) { return threadId != nullptr ? *threadId : WSATHREADID{}; }

}  // namespace

int CaptureSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, bool connected,
                LPINT lpErrno) {
  if (dwBufferCount != 0 && lpBuffers == nullptr) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  if (lpOverlapped != nullptr && !ResetCallerEvent(lpOverlapped, lpCompletionRoutine)) {
    *lpErrno = WSA_INVALID_PARAMETER;
    return SOCKET_ERROR;
  }
  CapturedDatagram* d = Capture(s, lpBuffers, dwBufferCount, dwFlags, connected ? nullptr : lpTo,
                                connected ? 0 : iTolen, lpOverlapped, lpCompletionRoutine, lpThreadId);
  if (d == nullptr) {
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  d->isConnected = connected ? 1 : 0;
  // Before the push: from then on the pump may complete the request at any moment.
  if (lpOverlapped != nullptr) MarkInProgress(lpOverlapped);
  const uint32_t total = d->totalBytes;
  const Intake intake = PushToIntake(d);
  if (intake != Intake::kQueued) {
    FreeCapturedDatagram(d);
    if (intake == Intake::kNoMemory) {
      *lpErrno = WSAENOBUFS;
      return SOCKET_ERROR;
    }
    // Dropped at a full intake: done, as far as the sender can tell.
    if (lpOverlapped != nullptr) {
      CompleteCallerRequest(s, lpOverlapped, lpCompletionRoutine, ThreadIdOf(lpThreadId), 0, total, 0);
    }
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
  if (!IsOutboundIdle(Emulation())) {
    return CaptureSend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                       lpCompletionRoutine, lpThreadId, false, lpErrno);
  }
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, lpCompletionRoutine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    const int queued = QueueSendTo(manager, OverlappedSocketOf(*c), lpBuffers, dwBufferCount, dwFlags, lpTo, iTolen,
                                   lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
    CountPassThroughSend(lpBuffers, dwBufferCount, queued, lpErrno, nullptr, true);
    return queued;
  }
  BlockingCallScope blocking(c->lowerProvider);
  DWORD sent = 0;
  const int result = c->lowerProvider->procTable->lpWSPSendTo(c->lowerSocket, lpBuffers, dwBufferCount, &sent, dwFlags,
                                                              lpTo, iTolen, nullptr, lpCompletionRoutine, lpThreadId,
                                                              lpErrno);
  if (result == 0 && lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = sent;
  CountPassThroughSend(lpBuffers, dwBufferCount, result, lpErrno, &sent, false);
  return result;
}

}  // namespace tarvelo
