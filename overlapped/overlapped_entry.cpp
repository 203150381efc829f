/*
 * Runs the steps that come before an overlapped call is queued, stopping at the first that fails.
 */
#include "overlapped/overlapped_entry.h"

namespace tarvelo {

OverlappedManager* BeginOverlappedCall(LPWSAOVERLAPPED lpOverlapped,
                                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPINT lpErrno) {
  if (!ResetCallerEvent(lpOverlapped, lpCompletionRoutine)) {
    *lpErrno = WSA_INVALID_PARAMETER;
    return nullptr;
  }
  OverlappedManager* manager = GetOverlappedManager();
  if (manager == nullptr) {
    *lpErrno = WSAENOBUFS;
    return nullptr;
  }
  // Comes last, so a call refused above is not left reading as in progress.
  MarkInProgress(lpOverlapped);
  return manager;
}

}  // namespace tarvelo
