#pragma once
// The record's inbound cap and the receive meter for a datagram receive that went to the next
// provider or the inbound road (WSPRecvFrom, and WSARecvMsg on a datagram socket): its bytes
// metered, and charged to the process-wide gate unless the datagram went by a rule.

#include <cstdint>

#include "common/winsock.h"
#include "emulation/emulation_time.h"

namespace tarvelo {

// `byRule`: the datagram went by a rule, whose own conditions (its inbound cap, on the inbound
// road) are all it meets: metered, never charged to the process's gate.
void ChargeAndMeter(uint32_t bytes, TimeUs nowUs, bool byRule = false);

// Whether the record's inbound cap gates receives now (an extension's cap paces the inbound
// queue instead).
bool ReceiveGateInUse();

// Whether a datagram from `from` (`length` bytes; null: unknown) goes by a rule: rules are in
// force and its source matches one. Asked only while the gate is in use.
bool ReceivedByRule(const void* from, int length);

// The same at an overlapped receive's completion, when its bytes exist (completion hooks).
// ChargeOnCompletion's context: null, or the slot the inbound road's datagram went by
// (const uint32_t*). ChargeFromOnCompletion's: the caller's source buffer (null: none), which
// the receive has filled by then.
void ChargeOnCompletion(void* context, DWORD error, DWORD bytes);
void ChargeFromOnCompletion(void* context, DWORD error, DWORD bytes);

}  // namespace tarvelo
