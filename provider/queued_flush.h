#pragma once
// Nothing queued is lost when a socket or the provider closes: what the pump still holds for
// it is handed on at once through the next provider, ignoring the latency, burst and cap left,
// within a bounded time; what cannot go by then is counted as failed.

#include "common/winsock.h"

namespace tarvelo {

struct SocketContext;

// The bounds. A flush goes on while the next provider takes the datagrams, and ends when no
// send has returned for kFlushStallMs (a stalled next provider) or its whole time is spent.
// The whole time is what a large queue needs at a working next provider's rate (measured under
// Wine on a loaded machine: 10,000-20,000 loopback datagrams of 1,400 bytes a second, so
// 60,000 of them in about 4 s), held to what a user would not read as a hang: a close is often made on a program's main thread (2 s), and the last clean-up runs
// while the process ends and already allows the window thread 5 s to leave.
constexpr DWORD kFlushStallMs = 500;
constexpr DWORD kCloseFlushMs = 2000;
constexpr DWORD kCleanupFlushMs = 5000;
// Of a close's bound, the most it waits for the pump to take the socket's datagrams out of
// its queues: a pass, or a report the pump is making to a controller that does not answer
// (bounded at 1 s).
constexpr DWORD kCloseTakeWaitMs = 1500;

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
