#pragma once
// What every overlapped entry point does before it queues: reset the caller's event (when it
// gave no completion routine), get the manager, mark the request in progress.

#include "overlapped/overlapped_manager.h"
#include "common/winsock.h"

namespace tarvelo {

// The manager, or null with *lpErrno set (87: the event could not be reset; 10055: no
// manager).
OverlappedManager* BeginOverlappedCall(LPWSAOVERLAPPED lpOverlapped,
                                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPINT lpErrno);

// Marks the caller's request in progress: Internal 259, InternalHigh 0.
inline void MarkInProgress(LPWSAOVERLAPPED lpOverlapped) {
  lpOverlapped->Internal = WSS_OPERATION_IN_PROGRESS;
  lpOverlapped->InternalHigh = 0;
}

// Resets the caller's event when it has one and gave no routine; false when that fails.
inline bool ResetCallerEvent(LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  if (lpCompletionRoutine != nullptr || lpOverlapped->hEvent == nullptr) return true;
  return ResetEvent(lpOverlapped->hEvent) != FALSE;
}

}  // namespace tarvelo
