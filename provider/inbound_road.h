#pragma once
// The inbound road of a datagram socket: while any inbound condition is set, the provider
// keeps an overlapped receive of its own outstanding on the next provider's socket, issued by
// and completed on a take-in thread of the provider, so each datagram is stamped as it
// arrives and queued; the program's receives are served from that queue as each datagram
// comes due. Settings lowered or cleared re-time what is queued (sooner, never later); once
// the conditions are off and the queue is empty the road disengages and the receives go
// straight to the next provider again. A stream socket's calls here are handed to its stream
// road (provider/stream_receive.h), which shares the record and the take-in thread.

#include "common/winsock.h"
#include "emulation/emulation_time.h"

namespace tarvelo {

struct SocketContext;

// Whether this socket's receives are served from its inbound queue now (engaging the road
// while an inbound condition is set).
bool InboundRoadIsActive(SocketContext& context);

// What ReceiveFromInboundRoad and QueueInboundReceive answer when the road disengaged under
// the call: nothing was done, and the receive goes to the next provider.
constexpr int kLeftInboundRoad = 1;

// A non-overlapped WSPRecv (lpFrom null) or WSPRecvFrom served from the queue: blocking
// sockets wait for the next due datagram (ending on close or at SO_RCVTIMEO); non-blocking
// ones answer WSAEWOULDBLOCK until one is due. 0 or SOCKET_ERROR with *lpErrno, as the SPI
// call answers; *received is the count delivered, *slot (where given) the rule the datagram
// went by; kLeftInboundRoad when the road disengaged.
int ReceiveFromInboundRoad(SocketContext& context, LPWSABUF buffers, DWORD bufferCount, DWORD* received,
                           LPDWORD flags, struct sockaddr* from, LPINT fromLength, LPINT lpErrno,
                           uint32_t* slot = nullptr);

// Told of an overlapped receive's result as it completes (the receive meter's charge); the
// overlapped machinery's hook shape, so that a receive handed on to the next provider keeps it.
// On the road its context is the slot the datagram went by (const uint32_t*), or null.
using InboundCompletionHook = void (*)(void* context, DWORD error, DWORD bytes);

// An overlapped WSPRecv (lpFrom null) or WSPRecvFrom under the road: completed when a
// datagram is due, in the order such receives were made, through the caller's event, routine
// or port; at once (0, the count in *received) when one is due already, else SOCKET_ERROR
// with WSA_IO_PENDING. Closing the socket completes those still waiting as aborted.
int QueueInboundReceive(SocketContext& context, SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD received,
                        LPDWORD flags, struct sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                        InboundCompletionHook onCompletion, LPINT lpErrno);

// Whether a datagram is due now, for select; *nextDueUs is when the head comes due (kNeverUs
// when nothing is queued). With `rearm` the socket's arrival signal is reset first, so a
// later wait on InboundArrivalSignal ends at the next arrival.
bool InboundDatagramIsDue(SocketContext& context, TimeUs* nextDueUs, bool rearm = false);
// What a wait for the road waits on: *arrival, set when a datagram is taken in or the road
// disengages, and *due, set when the head comes due (armed by this call); false when the
// socket has no road.
bool InboundWaitSignals(SocketContext& context, HANDLE* arrival, HANDLE* due);

// FIONREAD under the road: the bytes of the datagrams due (not of those held, nor of what
// the next provider holds).
uint64_t InboundDueBytes(SocketContext& context);

// The read notices of the program's registration (window message or event) under the road:
// one FD_READ when a datagram comes due, given again after the program's next receive, as
// Winsock re-enables it. A new registration arms it afresh.
void RearmInboundReadNotice(SocketContext& context);
// The next provider's FD_READ for the socket: the road is engaged (the take-in thread reads
// what arrived), and the program told at once if a datagram is already due.
void TakeInForReadNotice(SocketContext& context);
// For WSPEnumNetworkEvents: whether an FD_READ of the road is to be reported (and then no
// longer).
bool TakeInboundReadNotice(SocketContext& context);
// The same once the road has disengaged: a datagram that waited below while it was engaged
// is reported once.
bool TakeOwedReadNotice(SocketContext& context);

// The pump's pass: while an inbound condition is set, engages the road of every datagram
// socket (one opened since is seen at the next pass) and tells the take-in thread of new
// settings; says when it should look again (kNeverUs while no condition is set).
TimeUs TakeInInboundArrivals(TimeUs nowUs);

// The last clean-up, after every socket is closed: ends the take-in thread (bounded wait).
void StopInboundTakeIn();

// At close: the queued datagrams are discarded (and counted so).
void DiscardInboundRoad(SocketContext& context);
// When the context itself is freed.
void FreeInboundRoad(SocketContext& context);

}  // namespace tarvelo
