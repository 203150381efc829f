#pragma once
// The last step of a captured datagram: sent through the next provider (directly, or as an
// overlapped operation that completes the caller's request), counted, and freed.

#include <atomic>

#include "emulation/captured_datagram.h"
#include "emulation/emulation_time.h"
#include "emulation/pump.h"
#include "common/winsock.h"

namespace tarvelo {

// What the delivery hooks need of their pump's context: the flag that ends the pump (an
// overlapped delivery gives up waiting for the provider lock once it is set).
struct DeliveryContext {
  const std::atomic<uint32_t>* stopRequested;
};

// The pump's deliver hook; context is a DeliveryContext (or a struct that begins with one).
void DeliverDatagram(void* context, CapturedDatagram* datagram, TimeMs now);

// Whether the pump is handing a datagram of this (upper) socket to the next provider now.
bool IsDeliveringFor(uintptr_t upperSocket);

// The pump's drop hook: a datagram lost or refused on the way. A real network reports such a
// send as done, so an overlapped caller is completed as sent.
void DropDatagram(void* context, CapturedDatagram* datagram, DropReason reason);

// A datagram handed on at once by a synchronous send through the next provider (a close or the
// last clean-up): counted as delivered or failed by `result`, its overlapped caller completed
// with the send's outcome, and freed.
void FinishSentDatagram(CapturedDatagram* datagram, int result, int error, DWORD sent, TimeMs now);

// A datagram that could not go before its socket or the provider closed: counted as failed,
// its overlapped caller told the send was aborted, and freed.
void AbortDatagram(CapturedDatagram* datagram);

// Last clean-up: every datagram still queued is freed, and an overlapped caller told its send
// was aborted rather than left waiting.
void AbortQueuedDatagrams();

// The pump hooks of the window thread: delivery, drop, and the given tick, all with the same
// context, which begins with a DeliveryContext.
PumpHooks ProviderPumpHooks(void (*tick)(void*, TimeMs), DeliveryContext* context);

}  // namespace tarvelo
