/*
 * Opens a thread id through the host on first need and keeps it in a thread-local slot, so later
 * calls on that thread get the same pointer. The heap block belongs to the slot, not to the
 * caller, until ForgetCallerThread closes and frees it.
 */
#include "provider/caller_thread.h"

#include <cstdlib>

#include "provider/provider_state.h"

namespace tarvelo {

LPWSATHREADID CurrentCallerThread(LPINT lpErrno) {
  const DWORD slot = Provider().callerThreadSlot;
  if (slot == TLS_OUT_OF_INDEXES) {
    *lpErrno = WSAENOBUFS;
    return nullptr;
  }
  auto* id = static_cast<LPWSATHREADID>(TlsGetValue(slot));
  if (id != nullptr) return id;
  id = static_cast<LPWSATHREADID>(std::calloc(1, sizeof(WSATHREADID)));
  if (id == nullptr) {
    *lpErrno = WSAENOBUFS;
    return nullptr;
  }
  if (Upcalls().lpWPUOpenCurrentThread == nullptr || Upcalls().lpWPUOpenCurrentThread(id, lpErrno) != 0) {
    if (Upcalls().lpWPUOpenCurrentThread == nullptr) *lpErrno = WSANOTINITIALISED;
    std::free(id);
    return nullptr;
  }
  // An id that is not in the slot could not be found again at thread detach, so it is closed and
  // freed here.
  if (!TlsSetValue(slot, id)) {
    int ignored = 0;
    Upcalls().lpWPUCloseThread(id, &ignored);
    std::free(id);
    *lpErrno = WSAENOBUFS;
    return nullptr;
  }
  return id;
}

void ForgetCallerThread() {
  const DWORD slot = Provider().callerThreadSlot;
  if (slot == TLS_OUT_OF_INDEXES) return;
  auto* id = static_cast<LPWSATHREADID>(TlsGetValue(slot));
  if (id == nullptr) return;
  // Emptied before the block is freed, so the slot does not name freed memory.
  TlsSetValue(slot, nullptr);
  int ignored = 0;
  if (Upcalls().lpWPUCloseThread != nullptr) Upcalls().lpWPUCloseThread(id, &ignored);
  std::free(id);
}

}  // namespace tarvelo
