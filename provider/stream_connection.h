#pragma once
// A stream socket's connection record: when it was made and what its faults have done,
// shared by the send side and the receive side of the stream road, each of which judges it
// under the record's lock before it moves bytes and counts what it moved. Inside the
// provider only.

#include "common/critical_section.h"
#include "emulation/stream_faults.h"
#include "provider/socket_context.h"

namespace tarvelo {

struct StreamConnection {
  CriticalSection lock;
  StreamFaultState faults;
  std::atomic<StreamFate> lastFate{StreamFate::kOpen};  // what the sides were last woken for
  // The rule slots its two directions matched, and under which generation (stream_rules.h).
  std::atomic<uint64_t> ruleMatch{0};
};

// The connection was made (connect or ConnectEx answered success, an accepted socket was
// wrapped): the fault clocks start. Once per socket; false when memory is short (the
// socket then runs without faults, never with wrong ones).
bool MarkStreamConnected(SocketContext& context, TimeUs nowUs);

// The faults' verdict now, under the settings in force; a stream socket never connected (or
// whose record could not be made) is open with nothing allowed to fall.
StreamFaultVerdict JudgeStream(SocketContext& context, TimeUs nowUs);

// Bytes moved: handed on to the next provider (outbound) or delivered to the program
// (inbound).
void CountStreamMoved(SocketContext& context, uint64_t bytes);

// Each side's wake-up: told when a connection's fate changed (a stall began or ended, a
// close or reset fell) so that it looks again at its waiters. Each side registers its own at
// start-up; an unregistered side is not called.
using StreamWake = void (*)(SocketContext& context);
enum class StreamSide { kSend = 0, kReceive = 1 };
void RegisterStreamWake(StreamSide side, StreamWake wake);

// Judges the connection and wakes both sides if its fate is not the one they were last
// woken for; what the verdict was. Called by whatever keeps time for the stream road.
StreamFaultVerdict TendStreamConnection(SocketContext& context, TimeUs nowUs);

// The error a call ended below should answer once a close or reset fell on the connection
// (WSAECONNRESET, WSAECONNABORTED), read without a lock; 0 while it stands.
int FallenStreamError(SocketContext& context);

// When the context itself is freed.
void FreeStreamConnection(SocketContext& context);

}  // namespace tarvelo
