#pragma once
// The stream road's send side: while a stream condition is set (or a fault fell) a stream
// socket's sends are accepted into its connection's bounded buffer and handed on to the next
// provider by the provider's send thread as they come due. With nothing set every stream
// call is forwarded as it always was. Inside the provider only.

#include "emulation/emulation_time.h"
#include "provider/socket_context.h"

namespace tarvelo {

// Whether the socket's sends take the road now: one relaxed look while nothing is set.
bool StreamSendWanted(SocketContext& c);

// WSPSend (and WSPSendTo on a connected stream socket) on the road; the arguments as the
// program gave them. Forwards to the next provider when the road cannot take the socket.
int StreamSend(SocketContext& c, LPWSABUF buffers, DWORD bufferCount, LPDWORD sent, DWORD flags,
               LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
               LPINT lpErrno);

// The send as it always went: to the next provider (overlapped_calls.cpp).
int ForwardStreamSend(SocketContext& c, LPWSABUF buffers, DWORD bufferCount, LPDWORD sent, DWORD flags,
                      LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                      LPINT lpErrno);

// WSPShutdown: true when the road took it (its answer in *result and *lpErrno): the held
// bytes are handed on at once and the lower shutdown follows them.
bool StreamSendShutdown(SocketContext& c, int how, int* result, LPINT lpErrno);

// closesocket: true when the road keeps the lower socket to hand its held bytes on (the
// provider closes it after them, bounded); the program's close then goes on at once without
// closing it. The program's overlapped sends not yet accepted complete as aborted.
bool StreamSendTakesClose(SocketContext& c);

// For the receive side: the error the next provider gave after the program's bytes were
// accepted, told once (0: none).
int TakeStreamSendError(SocketContext& c);
// A stream call that goes below beside the road (TransmitFile, TransmitPackets, a message
// with control data) must not overtake the bytes the road holds: this waits until they are
// handed on at their times (past half of `timeoutMs`, at once), at most `timeoutMs` (false
// then: nothing has gone below, and the caller fails the call). True at once when the road
// holds nothing, and when a fault or an error below means nothing more will move.
constexpr DWORD kStreamDrainWaitMs = 10000;
bool StreamSendDrain(SocketContext& c, DWORD timeoutMs);

// Whether the connection's send side met an error below (sticky; 0: none).
int StreamSendBrokenError(SocketContext& c);

// WSPEnumNetworkEvents: an FD_WRITE the road owes the program's event registration.
bool TakeStreamWriteNotice(SocketContext& c);

// Whether any socket's sends are on the road now (one relaxed look).
bool AnyStreamSenderEngaged();

// WSPSelect: whether the socket's writability is the road's, and then whether it has room.
bool StreamSendIsEngaged(SocketContext& c);
bool StreamSendHasRoom(SocketContext& c);
// Set while the socket's writability may have changed (a wait for it looks again).
HANDLE StreamSendRoomSignal(SocketContext& c);

// A connection made: its fault clocks start; a blocking connect (blockingWait) under stream
// latencies then waits out the round trip.
void NoteStreamConnected(SocketContext& c, bool blockingWait);
// ConnectEx with an overlapped structure under stream latencies: true when the road took the
// call (its error in *error, WSA_IO_PENDING while it runs); the caller's request completes a
// round trip after the connection was made.
bool StreamConnectExDelayed(SocketContext& c, const sockaddr* name, int namelen, PVOID sendBuffer, DWORD sendLength,
                            LPOVERLAPPED overlapped, int* error);
// The round trip a connect to `peer` waits under the settings now, in milliseconds (0: none).
uint32_t StreamConnectRoundTripMs(const sockaddr* peer, int length);
// The same under a connection's own conditions, once it is made (its peer known).
uint32_t StreamConnectRoundTripMs(SocketContext& c);

// The pump pass: tends every connected stream socket while the road is on or the reset epoch
// moved; when it should run again (kNeverUs: no need).
TimeUs TendStreamSockets(TimeUs nowUs);

// The send thread: asked to look again now; stopped at the last clean-up (held bytes are
// handed on at once, bounded, and the lower sockets it kept are closed).
void PokeStreamSend();
void StopStreamSend();

// When the context itself is freed.
void FreeStreamSender(SocketContext& c);

}  // namespace tarvelo
