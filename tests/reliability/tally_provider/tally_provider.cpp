// TallyNextProvider.dll: FakeNextProvider.dll with a count of every datagram that arrives
// (see tally.h).

#include <ws2spi.h>

#include <string>

#include "tests/reliability/tally_provider/tally.h"

namespace {

using tarvelo::reliability::kTagBytes;
using tarvelo::reliability::kTallyMagic;
using tarvelo::reliability::TallyFigures;

// Kept from DllMain so that FakePath looks beside this DLL, not beside the executable.
HMODULE g_self = nullptr;
HMODULE g_fake = nullptr;
// The fake's own table, copied before two slots are replaced; SendTo and Cleanup forward through
// it.
WSPPROC_TABLE g_next = {};

// Set by the test while no send runs; read by every send.
volatile LONG* volatile g_counts = nullptr;
volatile uint32_t g_capacity = 0;
TallyFigures g_figures = {};
volatile LONG g_hangsLeft = 0;
volatile DWORD g_hangMs = 0;

// Each send raises sends and then exactly one of untagged, outOfRange or its id's slot, so those
// add up to sends once no send is under way.
void Count(const WSABUF* buffers, DWORD count, bool overlapped) {
  InterlockedIncrement(&g_figures.sends);
  if (overlapped) InterlockedIncrement(&g_figures.overlapped);
  char head[kTagBytes];
  uint32_t have = 0;
  // The tag is gathered byte by byte because it may be split, say 3 bytes in one buffer and 5 in
  // the next.
  for (DWORD i = 0; buffers != nullptr && i < count && have < kTagBytes; ++i) {
    for (ULONG b = 0; b < buffers[i].len && have < kTagBytes; ++b) head[have++] = buffers[i].buf[b];
  }
  uint32_t magic = 0;
  uint32_t id = 0;
  if (have == kTagBytes) {
    std::memcpy(&magic, head, 4);
    std::memcpy(&id, head + 4, 4);
  }
  if (have < kTagBytes || magic != kTallyMagic) {
    InterlockedIncrement(&g_figures.untagged);
    return;
  }
  volatile LONG* counts = g_counts;
  // With a capacity of 10, id 9 is the last one counted in the array and id 10 is out of range.
  // With nothing attached, every tagged send lands here.
  if (counts == nullptr || id >= g_capacity) {
    InterlockedIncrement(&g_figures.outOfRange);
    return;
  }
  InterlockedIncrement(&counts[id]);
}

void MaybeHang() {
  if (g_hangsLeft <= 0) return;
  // Two sends can both pass the test above with one hang left; the decrements give 0 and -1, and
  // only the send that got 0 sleeps.
  if (InterlockedDecrement(&g_hangsLeft) < 0) return;
  InterlockedIncrement(&g_figures.hung);
  Sleep(g_hangMs);
}

int WSPAPI SendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                  const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) {
  // The hang comes before the count, so a held send shows in hung but not yet in sends or the
  // array.
  MaybeHang();
  Count(lpBuffers, dwBufferCount, lpOverlapped != nullptr);
  return g_next.lpWSPSendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                            lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI Cleanup(LPINT lpErrno) {
  // The fake's clean-up runs before the release below, which may unload its code.
  const int result = g_next.lpWSPCleanup(lpErrno);
  // Each start took a reference on the fake.
  if (g_fake != nullptr) FreeLibrary(g_fake);
  return result;
}

std::string FakePath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(g_self, path, MAX_PATH);
  std::string text(path, length);
  const size_t slash = text.find_last_of("\\/");
  // Without a separator, npos + 1 wraps to 0 and the bare file name is left.
  return text.substr(0, slash + 1) + "FakeNextProvider.dll";
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

extern "C" int WSPAPI WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                 WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) {
  HMODULE fake = LoadLibraryA(FakePath().c_str());
  if (fake == nullptr) return WSAEPROVIDERFAILEDINIT;
  auto start = reinterpret_cast<LPWSPSTARTUP>(reinterpret_cast<void*>(GetProcAddress(fake, "WSPStartup")));
  const int result = start != nullptr ? start(wVersionRequested, lpWSPData, lpProtocolInfo, UpcallTable, lpProcTable)
                                      : WSAEPROVIDERFAILEDINIT;
  // A failed start gives back its reference and leaves the globals as they were.
  if (result != 0) {
    FreeLibrary(fake);
    return result;
  }
  g_fake = fake;
  // The copy must come before the slots are replaced, or SendTo and Cleanup would call themselves
  // without end.
  g_next = *lpProcTable;
  lpProcTable->lpWSPSendTo = &SendTo;
  lpProcTable->lpWSPCleanup = &Cleanup;
  return 0;
}

extern "C" void WINAPI TallyAttach(volatile LONG* counts, uint32_t capacity) {
  // The pointer is null while the capacity changes, so the new capacity is not paired with the old
  // array. Detaching also goes through here and zeroes the figures, so they must be read before
  // it; the entries of the array itself are not cleared.
  g_counts = nullptr;
  g_capacity = capacity;
  g_counts = counts;
  InterlockedExchange(&g_figures.sends, 0);
  InterlockedExchange(&g_figures.overlapped, 0);
  InterlockedExchange(&g_figures.untagged, 0);
  InterlockedExchange(&g_figures.outOfRange, 0);
  InterlockedExchange(&g_figures.hung, 0);
}

extern "C" void WINAPI TallyHangSends(DWORD milliseconds, LONG count) {
  // The duration is stored before the count, because a positive count is what lets a send sleep.
  g_hangMs = milliseconds;
  InterlockedExchange(&g_hangsLeft, count);
}

extern "C" void WINAPI TallyFigures(TallyFigures* out) {
  // The fields are read one by one, so while sends run they can disagree by the sends in progress.
  out->sends = g_figures.sends;
  out->overlapped = g_figures.overlapped;
  out->untagged = g_figures.untagged;
  out->outOfRange = g_figures.outOfRange;
  out->hung = g_figures.hung;
}
