#include "provider/queued_flush.h"

#include <atomic>
#include <new>

#include "common/critical_section.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "emulation/pump.h"
#include "emulation/queue_drain.h"
#include "provider/datagram_delivery.h"
#include "provider/socket_context.h"

namespace tarvelo {
namespace {

// A batch of datagrams on their way out, shared by the thread that sends them and the caller
// that waits for it; the last of the two to let go frees it. Once the caller has stopped
// waiting (abandoned), nothing more is sent: the socket or the provider is closing.
struct FlushJob {
  CriticalSection lock;
  DatagramQueue batch;
  bool abandoned = false;
  std::atomic<long> owners{2};
  std::atomic<uint32_t> sends{0};  // returned from the next provider, for the waiter's stall test
};

void ReleaseJob(FlushJob* job) {
  if (job->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Only the waiting caller can leave datagrams behind (no thread could be started).
  while (!job->batch.IsEmpty()) AbortDatagram(job->batch.Pop());
  delete job;
}

// What one send needs of its socket, copied while the socket is known to be open: the next
// provider's send calls, pinned in memory for the length of the call.
struct SendTarget {
  LPWSPSEND send;
  LPWSPSENDTO sendTo;
  SOCKET lowerSocket;
  HMODULE pinned;
};

constexpr uintptr_t kNoTarget = ~uintptr_t{0};

bool FindTarget(const CapturedDatagram& d, SendTarget* target) {
  SocketContext* context = FindContextByUpperSocket(d.socket);
  if (context == nullptr) return false;
  const WSPPROC_TABLE* next = context->lowerProvider->procTable;
  target->send = next->lpWSPSend;
  target->sendTo = next->lpWSPSendTo;
  target->lowerSocket = context->lowerSocket;
  ReleaseSocketContext(context);
  // The provider's clean-up may unload the next provider while a stalled send is in it.
  target->pinned = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(target->sendTo)), &target->pinned);
  return true;
}

void SendNow(const SendTarget& target, CapturedDatagram* d) {
  WSATHREADID threadId;
  threadId.ThreadHandle = d->threadId.threadHandle;
  threadId.Reserved = d->threadId.reserved;
  auto* buffers = reinterpret_cast<LPWSABUF>(d->buffers);
  DWORD sent = 0;
  int error = 0;
  // Without the caller's overlapped structure: the send is done when the call returns, and
  // the caller is completed from its outcome.
  const int result =
      d->isConnected ? target.send(target.lowerSocket, buffers, d->bufferCount, &sent, d->flags, nullptr, nullptr,
                                   &threadId, &error)
                     : target.sendTo(target.lowerSocket, buffers, d->bufferCount, &sent, d->flags,
                                     reinterpret_cast<const sockaddr*>(d->destination), d->destinationLength, nullptr,
                                     nullptr, &threadId, &error);
  FinishSentDatagram(d, result, result == 0 ? 0 : (error != 0 ? error : WSAENETDOWN), sent,
                     NowMicroseconds() / 1000);
}

void RunJob(FlushJob* job) {
  // Kept from one datagram to the next of the same socket: a batch is mostly one socket's.
  SendTarget target{};
  uintptr_t targetSocket = kNoTarget;
  for (;;) {
    CapturedDatagram* d;
    {
      LockGuard guard(job->lock);
      if (job->batch.IsEmpty()) break;
      d = job->batch.Pop();
      if (job->abandoned) {
        AbortDatagram(d);
        continue;
      }
      if (d->socket != targetSocket) {
        if (target.pinned != nullptr) FreeLibrary(target.pinned);
        target = SendTarget{};
        targetSocket = FindTarget(*d, &target) ? d->socket : kNoTarget;
      }
      if (targetSocket == kNoTarget) {
        AbortDatagram(d);  // its socket is gone already
        continue;
      }
    }
    SendNow(target, d);
    job->sends.fetch_add(1, std::memory_order_relaxed);
  }
  if (target.pinned != nullptr) FreeLibrary(target.pinned);
}

DWORD WINAPI FlushThreadMain(LPVOID parameter) {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&FlushThreadMain), &self);
  auto* job = static_cast<FlushJob*>(parameter);
  RunJob(job);
  ReleaseJob(job);
  FreeLibraryAndExitThread(self, 0);
}

// Sends the job's batch on a thread of its own and waits for it while its sends return, at
// most waitMs in all; then lets go of the job (what has not gone by then is counted as failed).
void RunJobBounded(FlushJob* job, DWORD waitMs) {
  if (job->batch.IsEmpty()) {
    delete job;
    return;
  }
  HANDLE thread = CreateThread(nullptr, 0, &FlushThreadMain, job, 0, nullptr);
  if (thread == nullptr) {
    // No thread to spare: sent from here, unbounded, rather than lost.
    RunJob(job);
    delete job;
    return;
  }
  const DWORD start = GetTickCount();
  DWORD progressAt = start;
  uint32_t seen = 0;
  while (WaitForSingleObject(thread, 20) != WAIT_OBJECT_0) {
    const DWORD now = GetTickCount();
    const uint32_t sends = job->sends.load(std::memory_order_relaxed);
    if (sends != seen) {
      seen = sends;
      progressAt = now;
    }
    if (now - start >= waitMs || now - progressAt >= kFlushStallMs) {
      // The rest are told now, while their sockets are open to complete them; only the send
      // in the next provider's hands ends when it returns.
      LockGuard guard(job->lock);
      job->abandoned = true;
      while (!job->batch.IsEmpty()) AbortDatagram(job->batch.Pop());
      break;
    }
  }
  CloseHandle(thread);
  ReleaseJob(job);
}

// A close waiting for the pump to take its socket's datagrams out of the queues. It lives on
// the closing thread's stack: the pump serves it, and the close withdraws it, only under
// takeLock, and the close leaves only once it is served or withdrawn.
struct SocketTake {
  uintptr_t socket;
  FlushJob* job;
  std::atomic<bool> served{false};
  SocketTake* next = nullptr;
};

struct SocketTakes {
  CriticalSection lock;
  std::atomic<SocketTake*> pending{nullptr};
  std::atomic<DWORD> pumpThread{0};
};

SocketTakes& Takes() {
  static SocketTakes takes;
  return takes;
}

bool AnythingQueued(const EmulationState& state) {
  return !state.intakeQueue.IsEmpty() || !state.QueuesEmpty() || !state.RuleQueuesEmpty();
}

// The last pump thread is still running: the clean-up's wait for it ran out (it is stuck in a
// report or a send), and its queues are not the clean-up's to take.
bool PumpStillRunning() {
  const DWORD id = Takes().pumpThread.load(std::memory_order_relaxed);
  if (id == 0) return false;
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) return false;  // gone
  const bool running = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  CloseHandle(thread);
  return running;
}

// Has the pump take the socket's datagrams into the job; false when it did not within the wait.
bool TakeThroughPump(uintptr_t socket, FlushJob* job) {
  SocketTakes& takes = Takes();
  if (takes.pumpThread.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
    TakeQueuedDatagrams(Emulation(), socket, job->batch);
    return true;
  }
  SocketTake take;
  take.socket = socket;
  take.job = job;
  {
    LockGuard guard(takes.lock);
    take.next = takes.pending.load(std::memory_order_relaxed);
    takes.pending.store(&take, std::memory_order_release);
  }
  WakeEmulationPump();
  const DWORD start = GetTickCount();
  while (!take.served.load(std::memory_order_acquire) && GetTickCount() - start < kCloseTakeWaitMs) Sleep(1);
  LockGuard guard(takes.lock);
  if (take.served.load(std::memory_order_acquire)) return true;
  // Not served: withdrawn. Its datagrams stay queued and count as failed when they come due.
  SocketTake* previous = nullptr;
  for (SocketTake* t = takes.pending.load(std::memory_order_relaxed); t != nullptr; previous = t, t = t->next) {
    if (t != &take) continue;
    if (previous == nullptr) {
      takes.pending.store(t->next, std::memory_order_relaxed);
    } else {
      previous->next = t->next;
    }
    break;
  }
  return false;
}

}  // namespace

void ServeSocketTakes() {
  SocketTakes& takes = Takes();
  takes.pumpThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
  if (takes.pending.load(std::memory_order_acquire) == nullptr) return;
  LockGuard guard(takes.lock);
  for (SocketTake* t = takes.pending.load(std::memory_order_relaxed); t != nullptr;) {
    SocketTake* next = t->next;  // t may be gone once served
    TakeQueuedDatagrams(Emulation(), t->socket, t->job->batch);
    t->served.store(true, std::memory_order_release);
    t = next;
  }
  takes.pending.store(nullptr, std::memory_order_relaxed);
}

void FlushSocketDatagrams(SocketContext& context) {
  // While emulation acts, the pump may hold the socket's datagrams or be handing one on, even
  // where the queues look empty for a moment: then the close waits for the pass to end.
  if (IsOutboundIdle(Emulation()) && !IsDeliveringFor(context.upperSocket)) return;
  auto* job = new (std::nothrow) FlushJob;
  if (job == nullptr) return;  // they stay queued, and count as failed when they come due
  const DWORD start = GetTickCount();
  if (!TakeThroughPump(context.upperSocket, job)) {
    delete job;
    return;
  }
  const DWORD spent = GetTickCount() - start;
  RunJobBounded(job, spent < kCloseFlushMs ? kCloseFlushMs - spent : 0);
}

void FlushAllQueuedDatagrams() {
  EmulationState& state = Emulation();
  if (!AnythingQueued(state) || PumpStillRunning()) return;
  auto* job = new (std::nothrow) FlushJob;
  if (job == nullptr) return;  // the clean-up aborts them, counted
  TakeQueuedDatagrams(state, kAnySocket, job->batch);
  RunJobBounded(job, kCleanupFlushMs);
}

}  // namespace tarvelo
