#pragma once
// The last step of a captured datagram: sent through the next provider (directly, or as an
// overlapped operation that completes the caller's request), counted, and freed.

#include "emulation/captured_datagram.h"
#include "emulation/emulation_time.h"
#include "emulation/pump.h"

namespace tarvelo {

// The pump's deliver hook.
void DeliverDatagram(void* context, CapturedDatagram* datagram, TimeMs now);

// The pump's drop hook: a datagram lost or refused on the way. A real network reports such a
// send as done, so an overlapped caller is completed as sent.
void DropDatagram(void* context, CapturedDatagram* datagram, DropReason reason);

// Last clean-up: every datagram still queued is freed, and an overlapped caller told its send
// was aborted rather than left waiting.
void AbortQueuedDatagrams();

// The pump hooks of the window thread, with the given tick.
PumpHooks ProviderPumpHooks(void (*tick)(void*, TimeMs), void* tickContext);

}  // namespace tarvelo
