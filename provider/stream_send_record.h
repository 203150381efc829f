#pragma once
// A stream socket's send side while the stream road holds its bytes: the lane, the program's
// overlapped sends still waiting for room, what the program is owed (an error from below, an
// FD_WRITE), and where the connection's end stands. Inside the provider only; every field
// below the lock is under it.

#include <atomic>

#include "common/critical_section.h"
#include "emulation/stream_send_lane.h"
#include "provider/socket_context.h"

namespace tarvelo {

// How long a closed socket's held bytes may take to leave before its lower socket is closed
// all the same (a stall would otherwise keep it open for ever).
constexpr TimeUs kStreamCloseBoundUs = 5000000;

// An overlapped send of the program's that the buffer had no room for yet: its buffers stay
// the program's until it completes, as for any overlapped call.
struct PendingStreamSend {
  PendingStreamSend* next;
  LPWSAOVERLAPPED overlapped;
  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine;
  WSATHREADID threadId;
  DWORD bufferCount;
  DWORD total;     // bytes in all
  DWORD accepted;  // taken into the lane so far
  WSABUF buffers[1];  // bufferCount of them
};

struct StreamSender {
  CriticalSection lock;
  SocketContext* owner = nullptr;
  // The road holds the socket's sends; cleared (under the lock) when it leaves them to the
  // next provider again.
  std::atomic<bool> engaged{false};
  HANDLE room = nullptr;  // manual reset: set when room frees or the connection's end moves
  StreamSendLane lane;
  PendingStreamSend* pendingHead = nullptr;
  PendingStreamSend* pendingTail = nullptr;
  int brokenError = 0;        // from the next provider: every later send answers it
  bool errorToldReceive = false;
  bool writeNoticeOwed = false;       // a non-blocking send was refused for room
  bool eventWriteNoticeOwed = false;  // ... and WSPEnumNetworkEvents is to report it
  bool shutdownSent = false;          // the program shut its sending down (or closed)
  bool finWanted = false;             // the lower FIN follows the held bytes
  bool finDone = false;
  TimeUs finAtUs = kNeverUs;          // with a slow close: not before then
  bool closeWanted = false;           // the program closed: the provider closes the lower socket
  TimeUs closeByUs = kNeverUs;        // bounded: closed then whatever is still held
  bool faultDone = false;             // the lower socket's linger and shutdown at a fault
  uint32_t latencySeenMs = 0;         // the latency the waiting bytes were stamped under
  // The provider's own send below, one at a time, issued on the send thread.
  bool inFlight = false;
  uint32_t issued = 0;
  TimeUs issuedHandedUs = 0;  // for the datagram log: when its first byte was handed over ...
  TimeUs issuedAtUs = 0;      // ... and when it was sent below
  WSAOVERLAPPED sendOverlapped{};
  WSABUF sendBuffers[2]{};
  // The send thread's list, and its requests.
  bool listed = false;
  bool requested = false;
  StreamSender* nextListed = nullptr;
  StreamSender* nextRequested = nullptr;
};

// The send side of a socket, made on first need (null when memory is short).
StreamSender* SenderOf(SocketContext& c);

}  // namespace tarvelo
