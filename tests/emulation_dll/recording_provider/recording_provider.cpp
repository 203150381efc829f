// RecordingNextProvider.dll: FakeNextProvider.dll with a send log and an answer for unknown
// extension GUIDs (see send_log.h).

#include <mswsock.h>
#include <ws2spi.h>

#include <cstring>
#include <string>

#include "tests/emulation_dll/recording_provider/send_log.h"

namespace {

using tarvelo::testing::kLoggedHeadBytes;
using tarvelo::testing::LoggedSend;

// A pass-through provider that records sends, can hold them up and rewrites some extension
// queries. WSPStartup loads the fake from this DLL's own folder, lets it fill the procedure table,
// keeps a copy in g_next and then puts its own functions in four slots; the remaining slots lead
// straight to the fake. A send is logged first, then stalled if a stall is set, and otherwise
// forwarded through g_next. The log is shared by the sending threads and the exports under g_lock,
// while the stall works through an event and interlocked counters.
constexpr int kLogCapacity = 8192;

CRITICAL_SECTION g_lock;
LoggedSend g_log[kLogCapacity];
// Counts sends since the last clear and may run past kLogCapacity, so readers must clamp it before
// using it as an index bound.
int g_logged = 0;

HMODULE g_self = nullptr;
HMODULE g_fake = nullptr;
WSPPROC_TABLE g_next = {};

void Log(SOCKET s, const WSABUF* buffers, DWORD count, DWORD flags, const sockaddr* to, int toLength,
         LPWSAOVERLAPPED overlapped, bool connected = false) {
  LoggedSend entry = {};
  // Time is taken before the data is copied and the lock is entered, so waiting for another
  // thread's entry does not shift it.
  entry.atMicroseconds = tarvelo::testing::LogClockMicroseconds();
  entry.thread = GetCurrentThreadId();
  entry.socket = s;
  entry.bufferCount = count;
  for (DWORD i = 0; buffers != nullptr && i < count; ++i) {
    entry.totalBytes += buffers[i].len;
    // Only the head copy stops at 16 bytes; the outer loop goes on adding lengths. Buffers of 10
    // and 20 bytes give totalBytes 30 and a head of 10 + 6 bytes.
    for (ULONG b = 0; b < buffers[i].len && entry.headLength < kLoggedHeadBytes; ++b) {
      entry.head[entry.headLength++] = static_cast<uint8_t>(buffers[i].buf[b]);
    }
  }
  entry.flags = flags;
  entry.destinationLength = to != nullptr ? toLength : -1;
  entry.overlapped = overlapped != nullptr ? 1 : 0;
  entry.connected = connected ? 1 : 0;
  EnterCriticalSection(&g_lock);
  // Once the log is full, the oldest entries are kept and later sends are only counted.
  if (g_logged < kLogCapacity) g_log[g_logged] = entry;
  ++g_logged;
  LeaveCriticalSection(&g_lock);
}

// A stalled next provider: while a stall is set, every send waits until the stall is lifted
// (or its time runs out), then fails with WSAENETDOWN without reaching the fake.
HANDLE g_stallLifted = nullptr;  // manual reset: signalled while no stall is set
volatile LONG g_stallMs = 0;
volatile LONG g_sendsStalled = 0;

bool Stalled(LPINT lpErrno) {
  // Read once, so the test for zero and the wait use the same value even if StallSends changes it
  // meanwhile. A stall of INFINITE is stored as -1 and turns back into INFINITE in the cast below.
  const LONG stallMs = g_stallMs;
  if (stallMs == 0) return false;
  InterlockedIncrement(&g_sendsStalled);
  WaitForSingleObject(g_stallLifted, static_cast<DWORD>(stallMs));
  InterlockedDecrement(&g_sendsStalled);
  *lpErrno = WSAENETDOWN;
  return true;
}

int WSPAPI SendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                  const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) {
  // Logging comes before the stall check, so a stalled send is in the log although the fake never
  // sees it.
  Log(s, lpBuffers, dwBufferCount, dwFlags, lpTo, iTolen, lpOverlapped);
  if (Stalled(lpErrno)) return SOCKET_ERROR;
  return g_next.lpWSPSendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                            lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI Send(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                LPWSATHREADID lpThreadId, LPINT lpErrno) {
  Log(s, lpBuffers, dwBufferCount, dwFlags, nullptr, 0, lpOverlapped, true);
  if (Stalled(lpErrno)) return SOCKET_ERROR;
  return g_next.lpWSPSend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped,
                          lpCompletionRoutine, lpThreadId, lpErrno);
}

// Compares a full GUID's worth of bytes, so the caller must have checked the buffer's size first,
// as Ioctl does.
bool KnownExtension(const void* guid) {
  static const GUID known[] = {WSAID_TRANSMITFILE, WSAID_ACCEPTEX, WSAID_GETACCEPTEXSOCKADDRS, WSAID_TRANSMITPACKETS};
  for (const GUID& g : known) {
    if (std::memcmp(guid, &g, sizeof g) == 0) return true;
  }
  return false;
}

int WSPAPI Ioctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID lpvOutBuffer,
                 DWORD cbOutBuffer, LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno) {
  // Static, so the pointer passed down stays valid after this function returns, as an overlapped
  // request may need.
  static GUID stand = WSAID_GETACCEPTEXSOCKADDRS;
  if (dwIoControlCode == SIO_GET_EXTENSION_FUNCTION_POINTER && lpvInBuffer != nullptr &&
      cbInBuffer >= sizeof(GUID) && !KnownExtension(lpvInBuffer)) {
    // Only the local parameters are redirected; the caller's GUID buffer is left as it was.
    lpvInBuffer = &stand;
    cbInBuffer = sizeof stand;
  }
  return g_next.lpWSPIoctl(s, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer, lpcbBytesReturned,
                           lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI Cleanup(LPINT lpErrno) {
  // The fake's cleanup has to run before FreeLibrary, which may unload the code it lives in.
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
  // Without a slash, npos + 1 wraps to 0 and the bare file name is returned.
  return text.substr(0, slash + 1) + "FakeNextProvider.dll";
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = instance;
    InitializeCriticalSection(&g_lock);
    // Manual reset lets one SetEvent release every waiting send; it starts signalled to match
    // g_stallMs being 0.
    g_stallLifted = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  } else if (reason == DLL_PROCESS_DETACH) {
    CloseHandle(g_stallLifted);
    DeleteCriticalSection(&g_lock);
  }
  return TRUE;
}

extern "C" int WSPAPI WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                 WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) {
  HMODULE fake = LoadLibraryA(FakePath().c_str());
  if (fake == nullptr) return WSAEPROVIDERFAILEDINIT;
  auto start = reinterpret_cast<LPWSPSTARTUP>(reinterpret_cast<void*>(GetProcAddress(fake, "WSPStartup")));
  const int result = start != nullptr ? start(wVersionRequested, lpWSPData, lpProtocolInfo, UpcallTable, lpProcTable)
                                      : WSAEPROVIDERFAILEDINIT;
  // On failure, including a missing WSPStartup export, the library reference is given back and the
  // globals keep their earlier values.
  if (result != 0) {
    FreeLibrary(fake);
    return result;
  }
  g_fake = fake;
  // The copy must be taken before the slots are replaced; otherwise g_next would point at the
  // functions below and each would call itself without end.
  g_next = *lpProcTable;
  lpProcTable->lpWSPSendTo = &SendTo;
  lpProcTable->lpWSPSend = &Send;
  lpProcTable->lpWSPIoctl = &Ioctl;
  lpProcTable->lpWSPCleanup = &Cleanup;
  return 0;
}

extern "C" int WINAPI ReadSendLog(LoggedSend* out, int capacity) {
  EnterCriticalSection(&g_lock);
  // Returns the number of stored entries, not of copied ones: with 100 logged and a capacity of
  // 10, ten are copied and 100 is returned. A null `out` just asks for the number.
  const int logged = g_logged < kLogCapacity ? g_logged : kLogCapacity;
  for (int i = 0; out != nullptr && i < logged && i < capacity; ++i) out[i] = g_log[i];
  LeaveCriticalSection(&g_lock);
  return logged;
}

extern "C" void WINAPI ClearSendLog() {
  EnterCriticalSection(&g_lock);
  // Old entries stay in the array but are out of reach, since reads stop at g_logged.
  g_logged = 0;
  LeaveCriticalSection(&g_lock);
}

extern "C" void WINAPI StallSends(DWORD ms) {
  if (ms != 0) {
    // The event is reset before g_stallMs is published, so a send that sees the stall finds the
    // event unsignalled and really waits.
    ResetEvent(g_stallLifted);
  } else {
    SetEvent(g_stallLifted);
  }
  InterlockedExchange(&g_stallMs, static_cast<LONG>(ms));
}

extern "C" int WINAPI StalledSends() { return static_cast<int>(g_sendsStalled); }
