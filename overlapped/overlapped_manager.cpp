#include "overlapped/overlapped_manager.h"

#include <new>

#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_host.h"
#include "overlapped/overlapped_platform.h"

namespace tarvelo {
namespace {

constexpr ULONG_PTR kStopKey = 0xFFFFFFFF;
// How long the last clean-up waits for workers and for operations still in the next
// provider's hands before it gives up on them (and then keeps their memory rather than free
// it under them).
constexpr DWORD kWorkerExitWaitMs = 5000;
constexpr DWORD kOutstandingWaitMs = 1000;

OverlappedManager* const kNotTried = reinterpret_cast<OverlappedManager*>(~uintptr_t{0});
std::atomic<OverlappedManager*> overlappedManager{kNotTried};
WSAOVERLAPPED stopPacketOverlapped = {};

HANDLE CreatePort() { return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }
DWORD ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}
const OverlappedPlatform kWin32Platform = {&CreatePort, &ProcessorCount};

void CALLBACK EventCompletion(PVOID overlapped, BOOLEAN) {
  CompleteOperation(WSA_IO_PENDING, 0, static_cast<LPWSAOVERLAPPED>(overlapped), 0);
}

// TransmitFile, AcceptEx, ConnectEx, DisconnectEx and TransmitPackets take no completion
// routine, and in semaphore mode there is no port the next provider could post to: an event in
// the record's own overlapped structure, waited on by the thread pool, brings their completion
// back instead of leaving it pending forever.
void ExecuteWithEventWait(OverlappedOperation* record, LPWSATHREADID threadId) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE wait = nullptr;
  if (event == nullptr ||
      !RegisterWaitForSingleObject(&wait, event, &EventCompletion, &record->lowerOverlapped, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    if (event != nullptr) CloseHandle(event);
    FinishOperation(record, WSAENOBUFS, 0, 0);
    return;
  }
  record->lowerOverlapped.hEvent = event;
  record->completionEvent = event;
  record->completionWait = wait;
  ExecuteOperation(record, nullptr, threadId);
}

void RunWorkerLoop(OverlappedManager* manager) {
  WSATHREADID workerThreadId = {};
  int error = 0;
  overlappedHost->openCurrentThread(&workerThreadId, &error);
  while (manager->stopRequested.load(std::memory_order_acquire) == 0) {
    if (manager->completionPort != nullptr) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED overlapped = nullptr;
      GetQueuedCompletionStatus(manager->completionPort, &bytes, &key, &overlapped, INFINITE);
      if (manager->stopRequested.load(std::memory_order_acquire) != 0) break;
      if (key == kStopKey || overlapped == nullptr) continue;
      CompleteOperation(WSA_IO_PENDING, bytes, reinterpret_cast<LPWSAOVERLAPPED>(overlapped), 0);
    } else {
      const DWORD wait = WaitForSingleObjectEx(manager->semaphore, INFINITE, TRUE);
      if (manager->stopRequested.load(std::memory_order_acquire) != 0) break;
      if (wait != WAIT_OBJECT_0) continue;
      OverlappedOperation* record = nullptr;
      {
        LockGuard guard(manager->lock);
        if (!manager->pendingList.IsEmpty()) {
          ListLinks* links = manager->pendingList.next;
          links->Unlink();
          record = reinterpret_cast<OverlappedOperation*>(reinterpret_cast<char*>(links) -
                                                          offsetof(OverlappedOperation, pendingLink));
        }
      }
      if (record == nullptr) continue;
      if ((record->type & kEventCompletedTypes) != 0) {
        ExecuteWithEventWait(record, &workerThreadId);
      } else {
        ExecuteOperation(record, &CompleteOperation, &workerThreadId);
      }
    }
  }
  overlappedHost->closeThread(&workerThreadId, &error);
}

DWORD WINAPI WorkerThreadMain(LPVOID parameter) {
  // Keeps this module loaded while the thread runs, whatever name it was loaded under.
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&WorkerThreadMain), &self);
  RunWorkerLoop(static_cast<OverlappedManager*>(parameter));
  FreeLibraryAndExitThread(self, 0);
}

int StartOverlappedManager(OverlappedManager* manager) {
  const OverlappedPlatform& platform = *overlappedPlatform;
  DWORD workers = 1;
  manager->completionPort = platform.createPort();
  if (manager->completionPort == nullptr) {
    manager->semaphore = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (manager->semaphore == nullptr) return WSAENOBUFS;
    workers = platform.processorCount();
    if (workers == 0) workers = 1;
    if (workers > kMaxWorkers) workers = kMaxWorkers;
  }
  const int poolResult = manager->pool.Allocate();
  if (poolResult != 0) return poolResult;
  manager->threadCount = 0;
  while (manager->threadCount < workers) {
    HANDLE thread = CreateThread(nullptr, 0, &WorkerThreadMain, manager, 0, nullptr);
    if (thread == nullptr) break;
    manager->threads[manager->threadHandles++] = thread;
    ++manager->threadCount;
  }
  return manager->threadCount > 0 ? 0 : WSAENOBUFS;
}

// Frees the manager once no worker can touch it; a manager whose workers did not leave in
// time is kept (never freed under a running thread).
void Release(OverlappedManager* manager) {
  bool workersGone = true;
  for (uint32_t i = 0; i < manager->threadHandles; ++i) {
    if (WaitForSingleObject(manager->threads[i], kWorkerExitWaitMs) != WAIT_OBJECT_0) workersGone = false;
    CloseHandle(manager->threads[i]);
  }
  manager->threadHandles = 0;
  if (!workersGone) return;

  // Requests never issued: their callers are told they were aborted rather than left waiting.
  for (;;) {
    OverlappedOperation* record = nullptr;
    {
      LockGuard guard(manager->lock);
      if (manager->pendingList.IsEmpty()) break;
      ListLinks* links = manager->pendingList.next;
      links->Unlink();
      record = reinterpret_cast<OverlappedOperation*>(reinterpret_cast<char*>(links) -
                                                      offsetof(OverlappedOperation, pendingLink));
    }
    FinishOperation(record, WSA_OPERATION_ABORTED, 0, 0);
  }
  // Operations still in the next provider's hands: their sockets are closed by now, so their
  // completions are on their way to the port; take them here.
  if (manager->completionPort != nullptr) {
    const DWORD deadline = GetTickCount() + kOutstandingWaitMs;
    while (manager->pool.InUse() != 0) {
      const DWORD now = GetTickCount();
      if (static_cast<LONG>(deadline - now) <= 0) break;
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED overlapped = nullptr;
      GetQueuedCompletionStatus(manager->completionPort, &bytes, &key, &overlapped, deadline - now);
      if (overlapped == nullptr || key == kStopKey) continue;
      CompleteOperation(WSA_IO_PENDING, bytes, reinterpret_cast<LPWSAOVERLAPPED>(overlapped), 0);
    }
    CloseHandle(manager->completionPort);
    manager->completionPort = nullptr;
  }
  if (manager->semaphore != nullptr) {
    CloseHandle(manager->semaphore);
    manager->semaphore = nullptr;
  }
  // A record still out keeps the block alive: the next provider may yet write into it.
  if (!manager->pool.TearDown()) return;
  delete manager;
}

}  // namespace

const OverlappedPlatform* overlappedPlatform = &kWin32Platform;
const OverlappedHost* overlappedHost = nullptr;

// Makes the manager; the caller holds the host's manager lock.
static OverlappedManager* MakeManagerLocked() {
  OverlappedManager* manager = overlappedManager.load(std::memory_order_acquire);
  if (manager != kNotTried) return manager;
  manager = new (std::nothrow) OverlappedManager;
  if (manager == nullptr) return nullptr;
  if (StartOverlappedManager(manager) != 0) {
    StopOverlappedManager(manager);
    Release(manager);
    manager = nullptr;
  }
  overlappedManager.store(manager, std::memory_order_release);
  return manager;
}

OverlappedManager* GetOverlappedManager() {
  OverlappedManager* manager = overlappedManager.load(std::memory_order_acquire);
  if (manager != kNotTried) return manager;
  LockGuard guard(overlappedHost->managerLock());
  return MakeManagerLocked();
}

OverlappedManager* GetOverlappedManagerUnless(const std::atomic<uint32_t>& stop) {
  OverlappedManager* manager = overlappedManager.load(std::memory_order_acquire);
  if (manager != kNotTried) return manager;
  CriticalSection& lock = overlappedHost->managerLock();
  while (!lock.TryEnter()) {
    if (stop.load(std::memory_order_acquire) != 0) return nullptr;
    Sleep(1);
  }
  manager = MakeManagerLocked();
  lock.Leave();
  return manager;
}

OverlappedManager* CurrentOverlappedManager() {
  OverlappedManager* manager = overlappedManager.load(std::memory_order_acquire);
  return manager == kNotTried ? nullptr : manager;
}

OperationPool* CurrentOperationPool() {
  OverlappedManager* manager = CurrentOverlappedManager();
  return manager != nullptr ? &manager->pool : nullptr;
}

void StopOverlappedManager(OverlappedManager* manager) {
  if (manager == nullptr || manager->threadCount == 0) return;
  manager->stopRequested.store(1, std::memory_order_release);
  if (manager->completionPort != nullptr) {
    PostQueuedCompletionStatus(manager->completionPort, 0, kStopKey,
                               reinterpret_cast<LPOVERLAPPED>(&stopPacketOverlapped));
  } else {
    ReleaseSemaphore(manager->semaphore, static_cast<LONG>(manager->threadCount), nullptr);
  }
  manager->threadCount = 0;
}

void DestroyOverlappedManager() {
  OverlappedManager* manager = overlappedManager.load(std::memory_order_acquire);
  if (manager != kNotTried && manager != nullptr) Release(manager);
  overlappedManager.store(kNotTried, std::memory_order_release);
}

void SubmitOperation(OverlappedManager* manager, const OverlappedSocket& socket, OverlappedOperation* record) {
  if (manager->completionPort != nullptr) {
    // Each socket is tied once; a failed tie still issues the call.
    if (*socket.completionKey == kNoCompletionKey) {
      CreateIoCompletionPort(reinterpret_cast<HANDLE>(record->lowerSocket), manager->completionPort,
                             static_cast<ULONG_PTR>(record->upperSocket), 0);
      *socket.completionKey = static_cast<ULONG_PTR>(record->upperSocket);
    }
    ExecuteOperation(record, nullptr, &record->callerThreadId);
    return;
  }
  {
    LockGuard guard(manager->lock);
    record->pendingLink.InsertBefore(&manager->pendingList);
  }
  ReleaseSemaphore(manager->semaphore, 1, nullptr);
}

}  // namespace tarvelo
