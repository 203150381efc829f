#pragma once
// Where a datagram ends, one call each: its record for the datagram log, with its socket's
// addresses. While the log is off a call costs one relaxed load.

#include "emulation/captured_datagram.h"
#include "emulation/log_batch.h"

namespace tarvelo {

// An outgoing datagram's end (`datagram` still whole: call before it is freed).
void LogOutboundEnd(const CapturedDatagram& datagram, LogFate fate);

}  // namespace tarvelo
