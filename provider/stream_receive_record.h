#pragma once
// What the inbound road's record and its take-in thread ask of a stream socket's road
// (provider/stream_receive.cpp). The caller holds the road's lock. Inside the provider only.

#include "provider/inbound_road_record.h"

namespace tarvelo {
namespace inbound {

// The registration told of due bytes (FD_READ, once until the next receive) and of the end,
// an error or a fault (FD_CLOSE, once, after the bytes before it).
void NotifyStreamLocked(SocketContext& c, InboundRoad& road);

// Completes the waiting overlapped receives that can be answered now, oldest first.
void ServeStreamPendingLocked(SocketContext& c, InboundRoad& road);

// What the take-in read below: bytes, the end of the stream (0 bytes, no error) or an error.
void TakeInStreamReadLocked(SocketContext& c, InboundRoad& road, const char* data, DWORD bytes, DWORD error,
                            TimeUs arrivedUs);

// Whether the road is to read below now: the stream road is on, nothing ended the reads, no
// fault fell and the queue has room (else streamWantsRoom is set, for a read to tell).
bool StreamReadWantedLocked(SocketContext& c, InboundRoad& road);

// Whether the stream road is to take in this socket's bytes now (a stream condition is set).
bool StreamRoadWanted(SocketContext& c);

// The receive side's wake (RegisterStreamWake), registered before a road is first engaged.
void RegisterStreamReceiveWake();

}  // namespace inbound
}  // namespace tarvelo
