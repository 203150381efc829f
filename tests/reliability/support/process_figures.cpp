/*
 * Reads the threads, handles, heap and private bytes of the calling process from the system,
 * keeping no state between calls. The thread and private-byte readings answer 0 when their system
 * call fails, so 0 means no reading. Figures takes its four readings one after another, not at a
 * single moment.
 */
#include "tests/reliability/support/process_figures.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

namespace tarvelo::reliability {

size_t ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  size_t count = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  // The snapshot lists the threads of the whole system, whatever process id it is given, hence the
  // test on the owner.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return count;
}

DWORD HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
  // Where the system does not count (Wine answers 0), every handle value is probed: handles
  // are multiples of 4, given out from the lowest free one, so the scan ends after a long run
  // of values that are not open.
  count = 0;
  uintptr_t sinceLastOpen = 0;
  // An open handle restarts the run: if 8 is the last one open, the scan ends after probing
  // 16,392, which is 4,096 misses further on.
  for (uintptr_t value = 4; sinceLastOpen < 4096; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      sinceLastOpen = 0;
    } else {
      ++sinceLastOpen;
    }
  }
  return count;
}

size_t HeapBytesInUse() {
  std::vector<HANDLE> heaps(64);
  DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  // The call answers the number of heaps even when the array is too small: 70 heaps lead to a
  // second call with room for 86, the spare 16 being for heaps created in between.
  if (count > heaps.size()) {
    heaps.resize(count + 16);
    count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  }
  size_t bytes = 0;
  for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
    // The lock keeps other threads from changing the heap between two steps of the walk.
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) bytes += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return bytes;
}

size_t PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters)) {
    return 0;
  }
  return counters.PrivateUsage;
}

ProcessFigures Figures() { return ProcessFigures{ThreadCount(), HandleCount(), HeapBytesInUse(), PrivateBytes()}; }

size_t WaitForThreadCountAtMost(size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  size_t now = ThreadCount();
  while (now > count && GetTickCount() - start < timeoutMs) {
    Sleep(5);
    now = ThreadCount();
  }
  return now;
}

}  // namespace tarvelo::reliability
