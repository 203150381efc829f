// The receives of the program. On a datagram socket whose inbound road is active they are
// served from the provider's inbound queue (provider/inbound_road.h), on a connected stream
// socket under the stream conditions from its held bytes (provider/stream_receive.h);
// otherwise they go to the next provider. The record's inbound cap: WSPRecvFrom charges what it receives to a
// process-wide gate time and meters it; WSPRecv answers zero bytes while that gate lies ahead.
// The extension's inbound cap, where set, paces the inbound queue instead, and the gate stays
// open.

#include "emulation/bandwidth.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/inbound_road.h"
#include "provider/receive_charge.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {

void ChargeAndMeter(uint32_t bytes, TimeUs nowUs) {
  EmulationState& state = Emulation();
  const int32_t kbps = state.activeSettings.Load().inboundKbps;
  if (kbps != 0 && state.activeExtension.Load().inboundCapKbps == 0) {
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
void ChargeOnCompletion(void*, DWORD error, DWORD bytes) {
  if (error == 0) ChargeAndMeter(bytes, NowMicroseconds());
}

namespace {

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
                       struct sockaddr* from, LPINT fromLength, LPINT lpErrno, DWORD* delivered) {
  const int result = ReceiveFromInboundRoad(c, buffers, count, delivered, flags, from, fromLength, lpErrno);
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
  if (c->isDatagram && GateIsClosed()) {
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
  if (result != 0) return result;
  const DWORD received = lpNumberOfBytesRecvd != nullptr ? *lpNumberOfBytesRecvd : 0;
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
                         lpCompletionRoutine, lpThreadId, lpBuffers, dwBufferCount, lpErrno, &ChargeOnCompletion,
                         nullptr);
  }
  if (lpOverlapped == nullptr && InboundRoadIsActive(*c)) {
    DWORD delivered = 0;
    const int result = ReceiveThroughRoad(*c, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom,
                                          lpFromlen, lpErrno, &delivered);
    // Metered (and charged to the record's gate) when a datagram was handed over, at the
    // time it was: a wait in the call is not the datagram's.
    if (result == 0) ChargeAndMeter(delivered, NowMicroseconds());
    if (result != kLeftInboundRoad) return result;
  }
  int result;
  {
    BlockingCallScope blocking(c->lowerProvider);
    result = c->lowerProvider->procTable->lpWSPRecvFrom(c->lowerSocket, lpBuffers, dwBufferCount,
                                                        lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen, nullptr,
                                                        lpCompletionRoutine, lpThreadId, lpErrno);
  }
  if (result != 0) return result;
  const DWORD received = lpNumberOfBytesRecvd != nullptr ? *lpNumberOfBytesRecvd : 0;
  Provider().bufferManager->TransformBuffers(lpBuffers, dwBufferCount, 0, received, lpBuffers, dwBufferCount, 0);
  ChargeAndMeter(received, now);
  return 0;
}

}  // namespace tarvelo
