// WSPSend, and WSPGetOverlappedResult, which answers from the caller's structure alone.
// A datagram socket's sends take the capture road of WSPSendTo while outgoing datagrams are
// emulated: a connected UDP socket would otherwise escape every condition.

#include "emulation/emulation_state.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/datagram_capture.h"
#include "provider/outbound_rule.h"
#include "provider/pass_through_sends.h"
#include "provider/socket_context.h"
#include "provider/spi.h"
#include "provider/stream_send.h"

namespace tarvelo {

// The buffers are transformed once, here; ForwardStreamSend does not do it again. After that a
// datagram may be captured, a stream may join its road, and whatever is left goes to the next
// provider.
int WSPAPI WSPSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                   LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   LPWSATHREADID lpThreadId, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  const int transformed =
      Provider().bufferManager->TransformBuffers(lpBuffers, dwBufferCount, 0, 0xFFFFFFFF, lpBuffers, dwBufferCount, 0);
  if (transformed != 0) return transformed;
  if (c->isDatagram) {
    // WSPSend names no destination, so with rules in force the null address makes the choice go by
    // the socket's peer.
    const OutboundRoad road = ChooseOutboundRoad(*c, nullptr, 0);
    if (road.captured) {
      // The true marks the datagram as connected: it has no address of its own and must later
      // leave through lpWSPSend rather than lpWSPSendTo.
      return CaptureSend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, nullptr, 0, lpOverlapped,
                         lpCompletionRoutine, lpThreadId, true, lpErrno, road.ruleSlot);
    }
  }
  if (!c->isDatagram && StreamSendWanted(*c)) {
    return StreamSend(*c, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine,
                      lpThreadId, lpErrno);
  }
  return ForwardStreamSend(*c, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped,
                           lpCompletionRoutine, lpThreadId, lpErrno);
}

// The send as it always went, datagram or stream: to the next provider.
int ForwardStreamSend(SocketContext& context, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                      DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) {
  SocketContext* c = &context;
  // The overlapped road does not write lpNumberOfBytesSent; the count reaches the caller through
  // the overlapped structure.
  if (lpOverlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(lpOverlapped, lpCompletionRoutine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    const int queued = QueueSend(manager, OverlappedSocketOf(*c), lpBuffers, dwBufferCount, dwFlags, lpOverlapped,
                                 lpCompletionRoutine, lpThreadId, lpErrno);
    if (c->isDatagram) CountPassThroughSend(lpBuffers, dwBufferCount, queued, lpErrno, nullptr, true);
    return queued;
  }
  BlockingCallScope blocking(c->lowerProvider);
  // Kept locally so that the meter has the figure even when the caller passed no count, and so
  // that the caller's count is written only on success.
  DWORD sent = 0;
  const int result = c->lowerProvider->procTable->lpWSPSend(c->lowerSocket, lpBuffers, dwBufferCount, &sent, dwFlags,
                                                            nullptr, lpCompletionRoutine, lpThreadId, lpErrno);
  if (result == 0 && lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = sent;
  if (c->isDatagram) CountPassThroughSend(lpBuffers, dwBufferCount, result, lpErrno, &sent, false);
  return result;
}

// Reads the outcome from four fields: Internal tells whether the operation is still running,
// InternalHigh holds the bytes, OffsetHigh the flags and Offset the Winsock error. With
// InternalHigh 512 and Offset 0 it returns TRUE and 512 bytes.
WINBOOL WSPAPI WSPGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer, WINBOOL fWait,
                                      LPDWORD lpdwFlags, LPINT lpErrno) {
  (void)s;
  if (lpOverlapped == nullptr) {
    *lpErrno = WSAEFAULT;
    return FALSE;
  }
  if (lpOverlapped->Internal == WSS_OPERATION_IN_PROGRESS) {
    // Without fWait an unfinished operation answers at once, and the caller's byte count and flags
    // stay as they were. With it, Internal is read again after the wait, since a signalled event
    // alone does not prove completion.
    if (!fWait) {
      *lpErrno = WSA_IO_INCOMPLETE;
      return FALSE;
    }
    // A caller without an event (completion routine or port) has nothing to wait on: the wait
    // itself fails.
    if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) != WAIT_OBJECT_0 ||
        lpOverlapped->Internal == WSS_OPERATION_IN_PROGRESS) {
      *lpErrno = WSASYSCALLFAILURE;
      return FALSE;
    }
  }
  // Bytes and flags are written for a failed operation as well, before the error decides the
  // return value.
  if (lpcbTransfer != nullptr) *lpcbTransfer = static_cast<DWORD>(lpOverlapped->InternalHigh);
  if (lpdwFlags != nullptr) *lpdwFlags = lpOverlapped->OffsetHigh;
  *lpErrno = static_cast<int>(lpOverlapped->Offset);
  return lpOverlapped->Offset == 0 ? TRUE : FALSE;
}

}  // namespace tarvelo
