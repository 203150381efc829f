#pragma once
// What every queueing call ends with: a record refused for want of memory, or handed to the
// manager and answered as pending.

#include "overlapped/overlapped_manager.h"

namespace tarvelo {

inline int FailQueueing(LPINT lpErrno) {
  *lpErrno = WSAENOBUFS;
  return SOCKET_ERROR;
}

inline int SubmitQueued(OverlappedManager* manager, const OverlappedSocket& socket, OverlappedOperation* record,
                        LPINT lpErrno) {
  // Set first: in completion-port mode the call may complete before SubmitOperation returns.
  *lpErrno = WSA_IO_PENDING;
  SubmitOperation(manager, socket, record);
  return SOCKET_ERROR;
}

}  // namespace tarvelo
