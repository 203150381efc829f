#pragma once
// What a process holds, as a test reads it from outside the provider: threads, handles and
// heap. Nothing in the provider counts for these; they come from the system.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tarvelo::reliability {

struct ProcessFigures {
  size_t threads;      // toolhelp snapshot: threads of this process
  DWORD handles;       // GetProcessHandleCount, or open handle values counted where it answers 0
  size_t heapBytes;    // busy blocks of every process heap (HeapWalk)
  size_t privateBytes; // GetProcessMemoryInfo: private (committed) bytes
};

size_t ThreadCount();
DWORD HandleCount();
size_t HeapBytesInUse();
size_t PrivateBytes();
ProcessFigures Figures();

// Waits (bounded) until the thread count is at most `count`; the count at the end.
size_t WaitForThreadCountAtMost(size_t count, DWORD timeoutMs);

}  // namespace tarvelo::reliability
