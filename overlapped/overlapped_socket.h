#pragma once
// What the overlapped machinery knows of a socket: the provider describes its own record of
// the socket this way for each queued call, so operations never depend on that record.

#include "common/winsock.h"

namespace tarvelo {

constexpr ULONG_PTR kNoCompletionKey = ~ULONG_PTR{0};

struct OverlappedSocket {
  SOCKET upperSocket;
  SOCKET lowerSocket;
  WSPPROC_TABLE* procTable;  // the next provider's
  // The host's record of the next provider, handed back to the host's extension calls. It
  // outlives every operation on its sockets; the socket's own record need not.
  void* nextProvider;
  // The socket's tie to the manager's port, kNoCompletionKey until tied; read and written
  // only while the queue call runs.
  ULONG_PTR* completionKey;
};

}  // namespace tarvelo
