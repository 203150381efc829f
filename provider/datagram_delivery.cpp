#include "provider/datagram_delivery.h"

#include "emulation/emulation_state.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_manager.h"
#include "overlapped/queue_operations.h"
#include "provider/blocking_slot.h"
#include "provider/datagram_log_hooks.h"
#include "provider/inbound_road.h"
#include "provider/queued_flush.h"
#include "provider/socket_context.h"
#include "provider/stream_send.h"

namespace tarvelo {
namespace {

void Count(DatagramCount kind, uint32_t bytes) { Emulation().counters.Add(kind, bytes); }
void Count(DatagramCount kind, const CapturedDatagram& d) {
  Count(kind, d.totalBytes);
  Emulation().rules.CountOutbound(d.ruleSlot, kind, d.totalBytes);
}

void RecordSent(uint32_t bytes, TimeMs now) {
  EmulationState& state = Emulation();
  LockGuard guard(state.sentMeterLock);
  state.sentMeter.Record(bytes, now);
}

WSATHREADID ThreadIdOf(const CapturedDatagram& d) {
  WSATHREADID id;
  id.ThreadHandle = d.threadId.threadHandle;
  id.Reserved = d.threadId.reserved;
  return id;
}

// Completes an overlapped caller whose datagram will not be handed to an operation, and
// frees the datagram.
void CompleteUnsent(CapturedDatagram* d, DWORD error, DWORD bytes) {
  if (d->isOverlapped) {
    const DatagramRequest* request = RequestOf(*d);
    CompleteCallerRequest(d->socket, static_cast<LPWSAOVERLAPPED>(request->overlapped),
                          reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(request->completionRoutine),
                          ThreadIdOf(*d), error, bytes, 0);
  }
  FreeCapturedDatagram(d);
}

// The operation referred to the datagram's copies until now.
void FreeAfterCompletion(void* context, DWORD error, DWORD) {
  auto* d = static_cast<CapturedDatagram*>(context);
  LogOutboundEnd(*d, error == 0 ? LogFate::kDelivered : LogFate::kFailed);
  FreeCapturedDatagram(d);
}

}  // namespace

namespace {

// The socket of the datagram the pump is handing to the next provider now (0: none), so that
// a close of that socket waits for the pump's pass to end before its lower socket goes.
std::atomic<uintptr_t> deliveringSocket{0};

void DeliverOne(void* pumpContext, CapturedDatagram* d, TimeMs now);

}  // namespace

bool IsDeliveringFor(uintptr_t upperSocket) {
  return deliveringSocket.load(std::memory_order_seq_cst) == upperSocket;
}

void DeliverDatagram(void* pumpContext, CapturedDatagram* d, TimeMs now) {
  deliveringSocket.store(d->socket, std::memory_order_seq_cst);
  DeliverOne(pumpContext, d, now);
  deliveringSocket.store(0, std::memory_order_seq_cst);
}

namespace {

void DeliverOne(void* pumpContext, CapturedDatagram* d, TimeMs now) {
  SocketContext* context = FindContextByUpperSocket(d->socket);
  if (context == nullptr) {
    // Closed since capture: as closing a socket does to its pending sends.
    Count(DatagramCount::kFailed, *d);
    LogOutboundEnd(*d, LogFate::kFailed);
    CompleteUnsent(d, WSA_OPERATION_ABORTED, 0);
    return;
  }
  if (d->isOverlapped) {
    const auto* delivery = static_cast<const DeliveryContext*>(pumpContext);
    OverlappedManager* manager = delivery != nullptr && delivery->stopRequested != nullptr
                                     ? GetOverlappedManagerUnless(*delivery->stopRequested)
                                     : GetOverlappedManager();
    if (manager == nullptr) {
      Count(DatagramCount::kFailed, *d);
      LogOutboundEnd(*d, LogFate::kFailed);
      CompleteUnsent(d, WSAENOBUFS, 0);
    } else {
      WSATHREADID threadId = ThreadIdOf(*d);
      int error = 0;
      const uint32_t total = d->totalBytes;
      const uint32_t slot = d->ruleSlot;  // the operation may free d once queued
      auto* buffers = reinterpret_cast<LPWSABUF>(d->buffers);
      const DatagramRequest* request = RequestOf(*d);
      auto* overlapped = static_cast<LPWSAOVERLAPPED>(request->overlapped);
      auto* routine = reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(request->completionRoutine);
      if (d->isConnected) {
        QueueSend(manager, OverlappedSocketOf(*context), buffers, d->bufferCount, d->flags, overlapped, routine,
                  &threadId, &error, &FreeAfterCompletion, d);
      } else {
        QueueSendTo(manager, OverlappedSocketOf(*context), buffers, d->bufferCount, d->flags,
                    reinterpret_cast<const sockaddr*>(d->destination), d->destinationLength, overlapped, routine,
                    &threadId, &error, &FreeAfterCompletion, d);
      }
      if (error == WSA_IO_PENDING) {
        Count(DatagramCount::kDelivered, total);  // the operation may have freed d by now
        Emulation().rules.CountOutbound(slot, DatagramCount::kDelivered, total);
        RecordSent(total, now);
      } else {
        Count(DatagramCount::kFailed, total);
        Emulation().rules.CountOutbound(slot, DatagramCount::kFailed, total);
        LogOutboundEnd(*d, LogFate::kFailed);
        CompleteUnsent(d, static_cast<DWORD>(error), 0);
      }
    }
    ReleaseSocketContext(context);
    return;
  }

  DWORD sent = 0;
  int error = 0;
  WSATHREADID threadId = ThreadIdOf(*d);
  int result;
  {
    BlockingCallScope blocking(context->lowerProvider);
    const WSPPROC_TABLE* next = context->lowerProvider->procTable;
    auto* buffers = reinterpret_cast<LPWSABUF>(d->buffers);
    // The routine the caller gave, if any, as it gave it.
    const DatagramRequest* request = RequestOf(*d);
    auto* routine = request != nullptr ? reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(request->completionRoutine)
                                       : nullptr;
    result = d->isConnected
                 ? next->lpWSPSend(context->lowerSocket, buffers, d->bufferCount, &sent, d->flags, nullptr, routine,
                                   &threadId, &error)
                 : next->lpWSPSendTo(context->lowerSocket, buffers, d->bufferCount, &sent, d->flags,
                                     reinterpret_cast<const sockaddr*>(d->destination), d->destinationLength,
                                     nullptr, routine, &threadId, &error);
  }
  ReleaseSocketContext(context);
  // A failed send put nothing on the wire, whatever count it left behind.
  Count(result == 0 ? DatagramCount::kDelivered : DatagramCount::kFailed, *d);
  RecordSent(result == 0 ? sent : 0, now);
  LogOutboundEnd(*d, result == 0 ? LogFate::kDelivered : LogFate::kFailed);
  FreeCapturedDatagram(d);
}

}  // namespace

void FinishSentDatagram(CapturedDatagram* d, int result, int error, DWORD sent, TimeMs now) {
  Count(result == 0 ? DatagramCount::kDelivered : DatagramCount::kFailed, *d);
  RecordSent(result == 0 ? sent : 0, now);
  LogOutboundEnd(*d, result == 0 ? LogFate::kDelivered : LogFate::kFailed);
  if (result == 0) {
    CompleteUnsent(d, 0, sent);
  } else {
    CompleteUnsent(d, static_cast<DWORD>(error), 0);
  }
}

void AbortDatagram(CapturedDatagram* d) {
  Count(DatagramCount::kFailed, *d);
  LogOutboundEnd(*d, LogFate::kFailed);
  CompleteUnsent(d, WSA_OPERATION_ABORTED, 0);
}

void AbortQueuedDatagrams() {
  EmulationState& state = Emulation();
  while (CapturedDatagram* d = state.PopIntake()) AbortDatagram(d);
  for (uint32_t slot = 0; slot <= kMaxRules; ++slot) {
    IntakeQueue& waiting = slot == 0 ? state.ownWaiting : state.ruleStages[slot - 1].waiting;
    while (CapturedDatagram* d = waiting.Pop()) AbortDatagram(d);
    OutboundStages& stages = state.Stages(slot);
    for (DatagramQueue* queue : {&stages.holdQueue, &stages.releaseQueue}) {
      while (!queue->IsEmpty()) {
        AbortDatagram(queue->Pop());
      }
    }
    stages.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  }
  state.ruleWaitingCount.store(0, std::memory_order_relaxed);
  state.ruleWaitingBytes.store(0, std::memory_order_relaxed);
  state.ruleStagesBusy.store(0, std::memory_order_relaxed);
}

void DropDatagram(void*, CapturedDatagram* d, DropReason reason) {
  Count(IsLoss(reason) ? DatagramCount::kLost : DatagramCount::kRefused, *d);
  LogOutboundEnd(*d, reason == DropReason::kLost           ? LogFate::kLost
                     : reason == DropReason::kLostInBurst ? LogFate::kLostInBurst
                     : reason == DropReason::kRefused     ? LogFate::kRefused
                                                          : LogFate::kQueueFull);
  CompleteUnsent(d, 0, d->totalBytes);
}

PumpHooks ProviderPumpHooks(void (*tick)(void*, TimeMs), DeliveryContext* context) {
  PumpHooks hooks{&DeliverDatagram, &DropDatagram, tick, context};
  hooks.inbound = [](void*, TimeUs now) {
    // Between passes, where the hold and release queues are this thread's: closing sockets
    // get their datagrams out of them.
    ServeSocketTakes();
    const TimeUs inbound = TakeInInboundArrivals(now);
    const TimeUs stream = TendStreamSockets(now);
    return stream < inbound ? stream : inbound;
  };
  return hooks;
}

}  // namespace tarvelo
