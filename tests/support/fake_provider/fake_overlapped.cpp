// Overlapped calls of the fake: the per-structure results and the delivery of completions.
//
// A real socket is completed by a real overlapped operation on it, so that Wine itself posts
// the packet to whatever completion port the caller tied the socket to (the fake cannot learn
// that port) and signals the structure's event; the operation is a datagram of zero bytes, as
// long as the reported byte count, sent to a sink socket of this DLL on 127.0.0.1.

#include "tests/support/fake_provider/fake_internal.h"

#include <new>

namespace tarvelo::testhost::fake {
namespace {

constexpr uint32_t kMaxDatagram = 65507;
char g_zeros[kMaxDatagram];

CRITICAL_SECTION g_sinkLock;
SOCKET g_sink = INVALID_SOCKET;
sockaddr_in g_sinkAddress;

struct ApcCompletion {
  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine;
  DWORD error;
  DWORD bytes;
  LPWSAOVERLAPPED overlapped;
  DWORD flags;
};

void CALLBACK RunCompletionRoutine(ULONG_PTR context) {
  auto* completion = reinterpret_cast<ApcCompletion*>(context);
  completion->routine(completion->error, completion->bytes, completion->overlapped,
                      completion->flags);
  delete completion;
}

void StoreResult(SOCKET s, FakeSlot slot, LPWSAOVERLAPPED overlapped, OverlappedState state,
                 int32_t error, uint32_t bytes, uint32_t flags) {
  FakeProviderState& shared = State();
  FakeStateLock guard(shared);
  const auto key = reinterpret_cast<uintptr_t>(overlapped);
  OverlappedResult* target = nullptr;
  OverlappedResult* firstFree = nullptr;
  for (OverlappedResult& entry : shared.overlappedResults) {
    if (entry.state != OverlappedState::Free && entry.overlapped == key) {
      target = &entry;
      break;
    }
    if (entry.state == OverlappedState::Free && firstFree == nullptr) firstFree = &entry;
  }
  if (target == nullptr) target = firstFree;
  if (target == nullptr) {
    target = &shared.overlappedResults[shared.overlappedNext];
    shared.overlappedNext = (shared.overlappedNext + 1) % kMaxOverlappedResults;
  }
  *target = OverlappedResult{key, s, state, static_cast<int32_t>(slot), error, bytes, flags};
}

// A structure used again describes its latest operation only.
void ForgetResult(LPWSAOVERLAPPED overlapped) {
  FakeStateLock guard(State());
  const auto key = reinterpret_cast<uintptr_t>(overlapped);
  for (OverlappedResult& entry : State().overlappedResults) {
    if (entry.state != OverlappedState::Free && entry.overlapped == key) entry = OverlappedResult{};
  }
}

void Count(int32_t FakeProviderState::*counter) {
  FakeStateLock guard(State());
  ++(State().*counter);
}

// The sink exists from the first completion that needs it to the last WSPCleanup.
bool SinkAddress(sockaddr_in* address) {
  EnterCriticalSection(&g_sinkLock);
  if (g_sink == INVALID_SOCKET) {
    SOCKET sink = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(bound);
    u_long nonBlocking = 1;
    if (sink != INVALID_SOCKET &&
        (::bind(sink, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
         ::getsockname(sink, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
         ::ioctlsocket(sink, FIONBIO, &nonBlocking) != 0)) {
      ::closesocket(sink);
      sink = INVALID_SOCKET;
    }
    g_sink = sink;
    g_sinkAddress = bound;
  }
  // Drain what earlier completions left, so the sink never fills.
  char scratch[256];
  while (g_sink != INVALID_SOCKET) {
    if (::recv(g_sink, scratch, sizeof(scratch), 0) >= 0) continue;
    if (WSAGetLastError() != WSAEMSGSIZE) break;  // the rest of a long datagram is dropped
  }
  *address = g_sinkAddress;
  const bool ready = g_sink != INVALID_SOCKET;
  LeaveCriticalSection(&g_sinkLock);
  return ready;
}

void Deliver(SOCKET s, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine,
             LPWSATHREADID threadId, int32_t error, uint32_t bytes, uint32_t flags) {
  if (routine != nullptr) {
    auto* completion = new (std::nothrow)
        ApcCompletion{routine, static_cast<DWORD>(error), bytes, overlapped, flags};
    overlapped->InternalHigh = bytes;
    overlapped->Internal = 0;
    if (completion != nullptr && threadId != nullptr && threadId->ThreadHandle != nullptr &&
        QueueUserAPC(RunCompletionRoutine, threadId->ThreadHandle,
                     reinterpret_cast<ULONG_PTR>(completion))) {
      Count(&FakeProviderState::apcsQueued);
    } else {
      delete completion;
      Count(&FakeProviderState::completionFailures);
    }
    return;
  }
  sockaddr_in sink;
  if (IsRealSocket(s)) {
    WSABUF buffer{bytes < kMaxDatagram ? bytes : kMaxDatagram, g_zeros};
    DWORD sent = 0;
    if (SinkAddress(&sink) &&
        (::WSASendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<sockaddr*>(&sink), sizeof(sink),
                     overlapped, nullptr) == 0 ||
         WSAGetLastError() == WSA_IO_PENDING)) {
      Count(&FakeProviderState::completionsPosted);
    } else {
      Count(&FakeProviderState::completionFailures);
    }
    return;
  }
  overlapped->InternalHigh = bytes;
  overlapped->Internal = 0;
  auto event = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) &
                                        ~static_cast<uintptr_t>(1));
  if (event != nullptr && SetEvent(event)) {
    Count(&FakeProviderState::eventsSet);
  } else {
    Count(&FakeProviderState::completionFailures);
  }
}

}  // namespace

int RunOverlapped(FakeSlot slot, SOCKET s, const SlotBehaviour& behaviour, uint32_t bytes,
                  uint32_t flags, LPWSAOVERLAPPED overlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                  LPDWORD bytesOut, LPINT lpErrno) {
  switch (behaviour.overlapped) {
    case OverlappedMode::FailAtOnce:
      ForgetResult(overlapped);
      if (lpErrno != nullptr) *lpErrno = behaviour.error;
      return SOCKET_ERROR;
    case OverlappedMode::NeverComplete:
      StoreResult(s, slot, overlapped, OverlappedState::Pending, 0, 0, 0);
      if (lpErrno != nullptr) *lpErrno = WSA_IO_PENDING;
      return SOCKET_ERROR;
    case OverlappedMode::CompleteAtOnce:
    case OverlappedMode::CompleteLater:
      break;
  }
  // The result is in place before anything can complete, so that a completion taken off the
  // port at once already finds it.
  StoreResult(s, slot, overlapped, OverlappedState::Completed, behaviour.completionError, bytes,
              flags);
  const bool atOnce = behaviour.overlapped == OverlappedMode::CompleteAtOnce;
  if (atOnce && bytesOut != nullptr) *bytesOut = bytes;
  Deliver(s, overlapped, routine, threadId, behaviour.completionError, bytes, flags);
  if (atOnce) return 0;
  if (lpErrno != nullptr) *lpErrno = WSA_IO_PENDING;
  return SOCKET_ERROR;
}

bool FindOverlappedResult(const WSAOVERLAPPED* overlapped, OverlappedResult* result) {
  FakeStateLock guard(State());
  const auto key = reinterpret_cast<uintptr_t>(overlapped);
  for (const OverlappedResult& entry : State().overlappedResults) {
    if (entry.state != OverlappedState::Free && entry.overlapped == key) {
      *result = entry;
      return true;
    }
  }
  return false;
}

void InitialiseCompletionSink() { InitializeCriticalSection(&g_sinkLock); }

void DeleteCompletionSink() { DeleteCriticalSection(&g_sinkLock); }

void CloseCompletionSink() {
  EnterCriticalSection(&g_sinkLock);
  if (g_sink != INVALID_SOCKET) ::closesocket(g_sink);
  g_sink = INVALID_SOCKET;
  LeaveCriticalSection(&g_sinkLock);
}

}  // namespace tarvelo::testhost::fake
