#pragma once
// WSPSelect with sockets on the stream road in its write set. Inside the provider only.

#include "common/winsock.h"

namespace tarvelo {

// Whether the write set holds a socket whose sends the stream road holds (no look at the
// sockets while none is on the road).
bool WriteSetOnStreamRoad(const fd_set* writefds);

// WSPSelect with such a write set: those sockets are writable when their buffer has room;
// the rest of the sets is asked of WSPSelect in short steps.
int SelectWithStreamSenders(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const PTIMEVAL timeout,
                            LPINT lpErrno);

}  // namespace tarvelo
