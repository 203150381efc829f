#pragma once
// The record's inbound cap and the receive meter for a datagram receive that went to the next
// provider (WSPRecvFrom, and WSARecvMsg on a datagram socket): its bytes charged to the
// process-wide gate and metered.

#include <cstdint>

#include "common/winsock.h"
#include "emulation/emulation_time.h"

namespace tarvelo {

void ChargeAndMeter(uint32_t bytes, TimeUs nowUs);

// The same at an overlapped receive's completion, when its bytes exist (a completion hook).
void ChargeOnCompletion(void* context, DWORD error, DWORD bytes);

}  // namespace tarvelo
