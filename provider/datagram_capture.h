#pragma once
// The capture road of an outgoing datagram, shared by WSPSendTo and by WSPSend on a datagram
// socket.

#include "common/winsock.h"

namespace tarvelo {

// Copies the datagram into the intake queue and answers as the send's caller must see it: 0
// with the byte count (non-overlapped), or 0 with the request in progress until delivery
// completes it (overlapped). A connected send keeps no destination and is delivered through
// the next provider's WSPSend. Errors: 10014 (no buffers), 87 (event not reset); nothing is
// queued then. A datagram that finds the intake full, or no memory for its copy, is counted as
// dropped at the intake and the send succeeds, as a router's full buffer loses it. `ruleSlot`:
// the rule it goes by (provider/outbound_rule.h), 0 for the process's own conditions.
int CaptureSend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, bool connected,
                LPINT lpErrno, uint32_t ruleSlot = 0);

}  // namespace tarvelo
