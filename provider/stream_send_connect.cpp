// ConnectEx under stream latencies: the connection is made below with the provider's own
// overlapped structure, and the caller's request completes one round trip after it was made,
// as a blocking connect returns.

#include <cstdlib>

#include "emulation/clock.h"
#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_entry.h"
#include "provider/connection_extensions.h"
#include "provider/stream_send.h"

namespace tarvelo {
namespace {

struct DelayedConnect {
  WSAOVERLAPPED own;  // the provider's, on the lower socket
  HANDLE made;        // its event
  HANDLE wait;        // the thread pool's wait on it
  LPWSAOVERLAPPED caller;
  SocketContext* context;  // held by a reference until the caller is told
  DWORD roundTripMs;
};

void CALLBACK ConnectionMade(PVOID parameter, BOOLEAN) {
  auto* d = static_cast<DelayedConnect*>(parameter);
  SocketContext& c = *d->context;
  DWORD bytes = 0;
  DWORD flags = 0;
  int error = 0;
  const bool ok =
      c.lowerProvider->procTable->lpWSPGetOverlappedResult(c.lowerSocket, &d->own, &bytes, FALSE, &flags, &error);
  if (ok) {
    NoteStreamConnected(c, false);
    Sleep(d->roundTripMs);  // a pool thread of its own (WT_EXECUTELONGFUNCTION)
  }
  CompleteCallerRequest(c.upperSocket, d->caller, nullptr, WSATHREADID{}, ok ? 0 : static_cast<DWORD>(error),
                        ok ? bytes : 0, 0);
  UnregisterWaitEx(d->wait, nullptr);  // not waited for: this is its own callback
  CloseHandle(d->made);
  ReleaseSocketContext(d->context);
  std::free(d);
}

}  // namespace

bool StreamConnectExDelayed(SocketContext& c, const sockaddr* name, int namelen, PVOID sendBuffer, DWORD sendLength,
                            LPOVERLAPPED overlapped, int* error) {
  if (c.isDatagram || overlapped == nullptr) return false;
  const uint32_t roundTripMs = StreamConnectRoundTripMs(name, namelen);
  if (roundTripMs == 0) return false;
  auto* d = static_cast<DelayedConnect*>(std::calloc(1, sizeof(DelayedConnect)));
  if (d == nullptr) return false;
  d->made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (d->made == nullptr) {
    std::free(d);
    return false;
  }
  if (!ResetCallerEvent(overlapped, nullptr)) {
    CloseHandle(d->made);
    std::free(d);
    *error = WSA_INVALID_PARAMETER;
    return true;
  }
  // The low bit keeps the lower completion off any port the lower socket is tied to.
  d->own.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(d->made) | 1);
  d->caller = overlapped;
  d->context = &c;
  d->roundTripMs = roundTripMs;
  c.references.fetch_add(1, std::memory_order_relaxed);
  MarkInProgress(overlapped);
  DWORD sent = 0;
  int issued = 0;
  if (CallNextConnectEx(c.lowerProvider, c.lowerSocket, name, namelen, sendBuffer, sendLength, &sent, &d->own,
                        &issued) != 0 &&
      issued != WSA_IO_PENDING) {
    overlapped->Internal = 0;
    CloseHandle(d->made);
    ReleaseSocketContext(&c);
    std::free(d);
    *error = issued;
    return true;
  }
  if (!RegisterWaitForSingleObject(&d->wait, d->made, &ConnectionMade, d, INFINITE,
                                   WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    // No pool: the connection is made (or on its way) all the same; told at once when it is.
    WaitForSingleObject(d->made, INFINITE);
    d->wait = nullptr;
    d->roundTripMs = 0;
    ConnectionMade(d, FALSE);
  }
  *error = WSA_IO_PENDING;
  return true;
}

}  // namespace tarvelo
