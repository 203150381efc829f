#pragma once
// What every queueing call ends with: a record refused for want of memory, or handed to the
// manager and answered as pending.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "overlapped/overlapped_manager.h"

namespace tarvelo {

inline int FailQueueing(LPINT lpErrno) {
  *lpErrno = WSAENOBUFS;
  return SOCKET_ERROR;
}

// The address a call is made to, as the next provider will read it. On a port the call is
// made before the caller's returns, from the caller's own address; in semaphore mode a worker
// makes it later, when the caller may have let its address go (Winsock reads it during the
// call only), so the record keeps a copy in its lower descriptor area, which sends and
// connects leave unused. An IPv4 or IPv6 address given with a longer length than the area
// holds (SOCKADDR_STORAGE's, on 32-bit) is kept with the area's length, which still holds it
// whole; any other address the area cannot hold stays the caller's.
inline void KeepAddress(const OverlappedManager* manager, OverlappedOperation* r, const struct sockaddr* to,
                        int length) {
  r->address = reinterpret_cast<uintptr_t>(to);
  r->addressLength = static_cast<uintptr_t>(static_cast<unsigned>(length));
  if (manager->completionPort != nullptr || to == nullptr || length <= 0) return;
  constexpr int kRoom = static_cast<int>(sizeof r->lowerBufferArea);
  int kept = length < kRoom ? length : kRoom;
  if (length > kRoom) {
    u_short family;
    std::memcpy(&family, to, sizeof family);
    const int needed = family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                       : family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                            : length;
    if (needed > kRoom) return;
  }
  std::memcpy(&r->lowerBufferArea, to, static_cast<size_t>(kept));
  r->address = reinterpret_cast<uintptr_t>(&r->lowerBufferArea);
  r->addressLength = static_cast<uintptr_t>(kept);
}

inline int SubmitQueued(OverlappedManager* manager, const OverlappedSocket& socket, OverlappedOperation* record,
                        LPINT lpErrno) {
  // Set first: in completion-port mode the call may complete before SubmitOperation returns.
  *lpErrno = WSA_IO_PENDING;
  SubmitOperation(manager, socket, record);
  return SOCKET_ERROR;
}

}  // namespace tarvelo
