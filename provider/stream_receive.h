#pragma once
// The receive side of a stream socket's road: while a stream condition is set (or a fault
// fell on the connection) the inbound road's take-in thread reads what arrives below and
// holds it (emulation/stream_receive_queue.h); the program's receives of every form, select,
// FIONREAD and its registration's FD_READ and FD_CLOSE see the bytes only when they are due,
// and the peer's close, a reset below and the faults after the bytes before them. The inbound
// road's entry points (provider/inbound_road.h) hand a stream socket's calls here.

#include "common/winsock.h"
#include "emulation/emulation_time.h"
#include "provider/inbound_road.h"

namespace tarvelo {

struct SocketContext;

// Whether the socket's receives are served here now: a stream condition is set, or the road
// is still engaged (bytes held, a fault that fell).
bool StreamReceiveIsActive(SocketContext& context);

// Whether the socket is connected (its record made, or made now for a connection found
// without one); a listening or unconnected socket is not.
bool StreamIsConnected(SocketContext& context);

// A non-overlapped receive: due bytes at once (partial reads, MSG_PEEK); else a blocking
// socket waits (ending on close or at SO_RCVTIMEO) and a non-blocking one answers
// WSAEWOULDBLOCK. 0 bytes read is the end of the stream. kLeftInboundRoad when the road
// disengaged under the call or the receive is not the stream's (MSG_OOB).
int ReceiveFromStreamRoad(SocketContext& context, LPWSABUF buffers, DWORD bufferCount, DWORD* received, LPDWORD flags,
                          LPINT lpErrno);

// An overlapped receive: completed when bytes (or the end, an error) are due, in the order
// such receives were made; at once when they are due already.
int QueueStreamReceive(SocketContext& context, SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD received,
                       LPDWORD flags, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
                       LPWSATHREADID threadId, InboundCompletionHook onCompletion, LPINT lpErrno);

// Select's readability: due bytes, the end or an error due, a fault that fell. *nextDueUs is
// when that may change by time alone. With `rearm` the arrival signal is reset first.
bool StreamIsReadable(SocketContext& context, TimeUs* nextDueUs, bool rearm);
// What a wait for the road waits on (InboundWaitSignals for a stream socket).
bool StreamWaitSignals(SocketContext& context, HANDLE* arrival, HANDLE* due);

// FIONREAD: the bytes due (none while stalled or after a fault fell).
uint64_t StreamDueBytes(SocketContext& context);

// For WSPEnumNetworkEvents under the road: the next provider's FD_CLOSE is replaced by the
// road's, reported once it is due (with its error).
void TakeStreamCloseNotice(SocketContext& context, LPWSANETWORKEVENTS events);

}  // namespace tarvelo
