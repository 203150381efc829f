#pragma once
// The stream road's send thread: it hands each engaged connection's bytes on to the next
// provider with its own overlapped sends, issued on it so their completion routines run on
// it; serves the program's sends waiting for room as room frees; does a fault's linger and
// shutdown, the FIN after the held bytes and the close of a socket the program closed; and
// leaves a connection to the next provider once the road is off and it is empty. Inside
// the provider only.

#include "provider/stream_send_record.h"

namespace tarvelo {

// The socket's sender engaged on the road (stream_send.cpp); null when the socket is not
// connected or memory or a thread is short.
StreamSender* EngageStreamSender(SocketContext& c);

// Marks the sender on the road or off it; the caller holds its lock.
void SetEngagedLocked(StreamSender& s, bool engaged);

// Hands the sender to the thread (started if it is not running); false when no thread could
// be had.
bool ListStreamSender(StreamSender& s);

// What the program-facing calls and the thread share. The caller holds the sender's lock.
// Accepts what fits from the buffers past `skip` bytes, stamped now; how many bytes.
DWORD AcceptIntoLaneLocked(StreamSender& s, const WSABUF* buffers, DWORD count, DWORD skip, TimeUs nowUs);
// Completes and frees every waiting overlapped send with `error`.
void FailPendingLocked(StreamSender& s, DWORD error);
// The error a send answers now (0: it may go on): a fate fallen, an error from below, a
// shutdown.
int SendRefusalLocked(StreamSender& s, TimeUs nowUs);

}  // namespace tarvelo
