#pragma once
// The calling thread's id for a completion routine given to an extension call: the program
// calls those functions directly, so no host hands the provider a thread id with them. Each
// thread's id is opened through the host on its first such call and closed when the thread
// leaves.

#include "common/winsock.h"

namespace tarvelo {

// The current thread's id, opened on first need; null with *lpErrno set when the host
// cannot open it (or no slot could be had).
LPWSATHREADID CurrentCallerThread(LPINT lpErrno);

// At thread detach (and module unload, for the unloading thread): closes the thread's id.
void ForgetCallerThread();

}  // namespace tarvelo
