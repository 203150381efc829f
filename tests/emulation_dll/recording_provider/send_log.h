#pragma once
// RecordingNextProvider.dll sits between the provider and FakeNextProvider.dll. It forwards
// every slot to the fake and adds two things the emulation tests need:
//   - a log of every WSPSendTo and WSPSend that reaches the next provider, in order, with the time of the
//     call, so tests see spacing, bursts and order, not only the last call;
//   - an answer for SIO_GET_EXTENSION_FUNCTION_POINTER with a GUID that the fake does not
//     know: the request goes on to the fake as GetAcceptExSockaddrs, so the next provider
//     succeeds and hands out a function for a GUID the provider must refuse.
// Read the log through the DLL's exports while the provider has it loaded (SendLog below).

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <vector>

namespace tarvelo::testing {

inline constexpr char kRecordingProviderName[] = "RecordingNextProvider.dll";
inline constexpr int kLoggedHeadBytes = 16;

struct LoggedSend {
  int64_t atMicroseconds;  // LogClockMicroseconds() at entry
  DWORD thread;            // GetCurrentThreadId of the caller
  SOCKET socket;           // the socket the provider passed down
  uint32_t bufferCount;
  uint32_t totalBytes;     // sum of the buffer lengths
  uint8_t head[kLoggedHeadBytes];  // the first bytes of the data, buffers concatenated
  uint32_t headLength;
  uint32_t flags;
  int32_t destinationLength;  // iTolen; -1 when lpTo was null
  int32_t overlapped;         // 1 when an overlapped structure was given
  int32_t connected;          // 1 for WSPSend (no destination at all), 0 for WSPSendTo
};

// The clock of the log: the performance counter in microseconds.
inline int64_t LogClockMicroseconds() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return counter.QuadPart / frequency.QuadPart * 1000000 +
         counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

// The exports, undecorated.
// ReadSendLog copies up to `capacity` entries, oldest first, and returns how many are logged.
using ReadSendLogFunction = int(WINAPI*)(LoggedSend* out, int capacity);
using ClearSendLogFunction = void(WINAPI*)();
// StallSends(ms): from now on every send waits up to ms (0: lifts the stall and releases the
// waiting sends), then fails with WSAENETDOWN. StalledSends: how many sends wait now.
using StallSendsFunction = void(WINAPI*)(DWORD ms);
using StalledSendsFunction = int(WINAPI*)();

// The log of the loaded DLL; empty when it is not loaded.
inline std::vector<LoggedSend> SendLog() {
  HMODULE module = GetModuleHandleA(kRecordingProviderName);
  if (module == nullptr) return {};
  auto read = reinterpret_cast<ReadSendLogFunction>(reinterpret_cast<void*>(GetProcAddress(module, "ReadSendLog")));
  if (read == nullptr) return {};
  std::vector<LoggedSend> log(static_cast<size_t>(read(nullptr, 0)) + 64);
  const int logged = read(log.data(), static_cast<int>(log.size()));
  if (static_cast<size_t>(logged) < log.size()) log.resize(static_cast<size_t>(logged));
  return log;
}

inline void StallSends(DWORD ms) {
  HMODULE module = GetModuleHandleA(kRecordingProviderName);
  if (module == nullptr) return;
  auto stall = reinterpret_cast<StallSendsFunction>(reinterpret_cast<void*>(GetProcAddress(module, "StallSends")));
  if (stall != nullptr) stall(ms);
}

inline int StalledSends() {
  HMODULE module = GetModuleHandleA(kRecordingProviderName);
  if (module == nullptr) return 0;
  auto stalled =
      reinterpret_cast<StalledSendsFunction>(reinterpret_cast<void*>(GetProcAddress(module, "StalledSends")));
  return stalled != nullptr ? stalled() : 0;
}

}  // namespace tarvelo::testing
