#pragma once
// Nothing queued is lost when a socket or the provider closes: what the pump still holds for
// it is handed on at once through the next provider, ignoring the latency, burst and cap left,
// within a bounded time; what cannot go by then is counted as failed.

#include "common/winsock.h"

namespace tarvelo {

struct SocketContext;

// The bounds. A close is often made on a program's main thread, and a process that is ending
// waits in its last clean-up: past a second or two either reads as a hang to the user. Both
// are far above what a full queue takes on a working next provider (loopback sends run at
// tens of thousands a second), so only a stalled next provider ever reaches them.
constexpr DWORD kCloseFlushMs = 1000;
constexpr DWORD kCleanupFlushMs = 2000;
// Of a close's bound, the most it waits for the pump to take the socket's datagrams out of
// its queues (a pass, or the report it is making to the controller).
constexpr DWORD kCloseTakeWaitMs = 500;

// closesocket, before the lower socket closes: every datagram queued for the socket is sent
// now, in order, through the context's next provider.
void FlushSocketDatagrams(SocketContext& context);

// The last clean-up, with the pump stopped and every socket still open: every queued datagram
// of every socket is sent now, in order.
void FlushAllQueuedDatagrams();

// The pump's side, between passes: takes the queued datagrams of each socket a close is
// waiting for out of the queues and hands them to that close.
void ServeSocketTakes();

}  // namespace tarvelo
