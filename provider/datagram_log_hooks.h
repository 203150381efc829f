#pragma once
// Where a datagram ends, one call each: its record for the datagram log, with its socket's
// addresses. While the log is off a call costs one relaxed load.

#include "common/winsock.h"
#include "emulation/captured_datagram.h"
#include "emulation/datagram_log.h"
#include "emulation/inbound_queue.h"
#include "emulation/log_batch.h"

namespace tarvelo {

struct SocketContext;

// For a caller that would gather something for a record first: the same one relaxed load.
inline bool DatagramLogIsOn() { return ProcessDatagramLog().IsOn(); }

// An outgoing datagram's end (`datagram` still whole: call before it is freed).
void LogOutboundEnd(const CapturedDatagram& datagram, LogFate fate);

// An incoming datagram the inbound road of `c` took in at `arrivedUs` and that ended there
// (lost, or no room to hold it): `source` as the next provider gave it, `slot` the rule it
// went by (kNoRuleSlot none).
void LogInboundEnd(SocketContext& c, const void* data, uint32_t length, const void* source, int32_t sourceLength,
                   uint32_t slot, TimeUs arrivedUs, LogFate fate);
// A held one that ends (handed to the program, or discarded with its socket): admitted when
// the stages stamped it, released when it came due.
void LogInboundEnd(SocketContext& c, const InboundDatagram& datagram, LogFate fate);

// A chunk of a conditioned stream: one the road passed on (a send handed to the next
// provider, a receive handed to the program; kDelivered), or the `length` bytes a reset
// dropped (kReset). `buffers` hold its first bytes (none: bufferCount 0). Handed over when
// the program sent it (or it arrived from below), released when the road let it go.
void LogStreamChunk(SocketContext& c, bool inbound, const WSABUF* buffers, uint32_t bufferCount, uint32_t length,
                    TimeUs handedOverUs, TimeUs releasedUs, LogFate fate);

}  // namespace tarvelo
