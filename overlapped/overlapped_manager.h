#pragma once
// The overlapped manager: issues operation records to the next provider and receives their
// completions, in completion-port mode (issue on the caller's thread, one worker on the port)
// or, when no port can be made, semaphore mode (one worker per processor issues from a list
// and gets completions as APCs).

#include <atomic>

#include "common/critical_section.h"
#include "common/intrusive_list.h"
#include "overlapped/operation_pool.h"

namespace tarvelo {

struct OverlappedManager {
  uint32_t threadCount = 0;
  HANDLE completionPort = nullptr;
  HANDLE semaphore = nullptr;
  std::atomic<uint32_t> stopRequested{0};
  ListLinks pendingList{&pendingList, &pendingList};
  CriticalSection lock;  // pendingList
  OperationPool pool;
  // Kept, not closed at once: the last clean-up waits for the workers to leave before it
  // frees what they use.
  HANDLE threads[64] = {};
  uint32_t threadHandles = 0;
};

constexpr uint32_t kMaxWorkers = 64;

// The process's manager, made on first need; null when it cannot be made (until the last
// clean-up resets it).
OverlappedManager* GetOverlappedManager();

// The same for a thread that the last clean-up waits for while it holds the provider lock:
// instead of blocking on that lock, it gives up (null) once `stop` is set.
OverlappedManager* GetOverlappedManagerUnless(const std::atomic<uint32_t>& stop);

// Made but not yet tried, or live: what the last clean-up acts on.
OverlappedManager* CurrentOverlappedManager();

// Tells every worker to leave its loop.
void StopOverlappedManager(OverlappedManager* manager);

// Waits for the workers, completes what is still outstanding as aborted, releases
// everything and forgets the manager, so the next overlapped call makes a new one.
void DestroyOverlappedManager();

// Issues the record now (completion-port mode) or queues it for a worker.
void SubmitOperation(OverlappedManager* manager, const OverlappedSocket& socket, OverlappedOperation* record);

}  // namespace tarvelo
