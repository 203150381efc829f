#pragma once
// The inbound road of a datagram socket: while any inbound condition is set (or datagrams it
// took are still queued), the provider reads the socket's arriving datagrams from the next
// provider into an inbound queue of its own, stamped when they arrive, and serves the
// program's receives from that queue as each datagram comes due.

#include "common/winsock.h"
#include "emulation/emulation_time.h"

namespace tarvelo {

struct SocketContext;

// Whether this socket's receives are served from its inbound queue now.
bool InboundRoadIsActive(SocketContext& context);

// A non-overlapped WSPRecv (lpFrom null) or WSPRecvFrom served from the queue: blocking
// sockets wait for the next due datagram (ending on a cancelled blocking call, on close, or at
// SO_RCVTIMEO); non-blocking ones answer WSAEWOULDBLOCK until one is due. 0 or SOCKET_ERROR
// with *lpErrno, as the SPI call answers; *received is the count delivered.
int ReceiveFromInboundRoad(SocketContext& context, LPWSABUF buffers, DWORD bufferCount, DWORD* received,
                           LPDWORD flags, struct sockaddr* from, LPINT fromLength, LPINT lpErrno);

// Told of an overlapped receive's result as it completes (the receive meter's charge).
using InboundCompletionHook = void (*)(DWORD error, DWORD bytes);

// An overlapped WSPRecv (lpFrom null) or WSPRecvFrom under the road: completed when a
// datagram is due, in the order such receives were made, through the caller's event, routine
// or port; at once (0, the count in *received) when one is due already, else SOCKET_ERROR
// with WSA_IO_PENDING. Closing the socket completes those still waiting as aborted.
int QueueInboundReceive(SocketContext& context, SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD received,
                        LPDWORD flags, struct sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                        InboundCompletionHook onCompletion, LPINT lpErrno);

// Takes in what has arrived and says whether a datagram is due now, for select; *nextDueUs
// is when the head comes due (kNeverUs when nothing is queued or memory is short).
bool InboundDatagramIsDue(SocketContext& context, TimeUs* nextDueUs);

// FIONREAD under the road: takes in what has arrived and answers the bytes of the datagrams
// due (not of those held, nor of what the next provider holds).
uint64_t InboundDueBytes(SocketContext& context);

// The read notices of the program's registration (window message or event) under the road:
// one FD_READ when a datagram comes due, given again after the program's next receive, as
// Winsock re-enables it. A new registration arms it afresh.
void RearmInboundReadNotice(SocketContext& context);
// The next provider's FD_READ for the socket: what arrived is taken in, and the program told
// at once if a datagram is already due.
void TakeInForReadNotice(SocketContext& context);
// For WSPEnumNetworkEvents: whether an FD_READ of the road is to be reported (and then no
// longer).
bool TakeInboundReadNotice(SocketContext& context);

// The window thread's pass: takes in what has arrived on every socket whose road is active
// and says when it should look again (kNeverUs while no road is active); tells the program of
// datagrams come due.
TimeUs TakeInInboundArrivals(TimeUs nowUs);

// At close: the queued datagrams are discarded (and counted so).
void DiscardInboundRoad(SocketContext& context);
// When the context itself is freed.
void FreeInboundRoad(SocketContext& context);

}  // namespace tarvelo
