// TestHost: loading a provider DLL with its imports pointed at the host, and the host's side
// of closesocket and WPUCompleteOverlappedRequest.

#include "winsock_host/test_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsock_host/host_hooks.h"
#include "winsock_host/import_rewriter.h"

namespace tarvelo::testhost {
namespace {

// Loads a provider DLL, redirects its imports to the host and passes it the host's upcall table at
// startup. Load must succeed before Startup can reach the DLL. A process-wide pointer, claimed by
// the constructor and cleared by the destructor, gives the hooks their host through Current. One
// lock covers the recorded calls, port bindings and preset close answer, and it is released before
// any socket is closed or completion is signalled.
std::atomic<TestHost*> g_current{nullptr};

// Asking for SO_TYPE fails on an invented handle and would change the thread's last error, so the
// earlier value is put back.
bool IsRealSocket(SOCKET s) {
  int type = 0;
  int length = sizeof(type);
  const int saved = WSAGetLastError();
  const bool real =
      ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
  WSASetLastError(saved);
  return real;
}

}  // namespace

TestHost::TestHost() {
  // The exchange succeeds only while the pointer is null, so a second host aborts instead of
  // taking over the first one's hooks.
  TestHost* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "only one TestHost may exist at a time\n");
    std::abort();
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

TestHost::~TestHost() {
  Unload();
  WSACleanup();
  g_current = nullptr;
}

TestHost* TestHost::Current() { return g_current; }

// An earlier DLL is unloaded first, so a failed load leaves no module and an empty import list.
// LoadLibraryA runs DllMain before returning, so DllMain still sees the original imports.
bool TestHost::Load(const char* dllPath) {
  Unload();
  module_ = LoadLibraryA(dllPath);
  if (module_ == nullptr) return false;
  rewritten_ = RewriteImports(module_, "ws2_32.dll", Ws2Replacements());
  std::vector<std::string> kernel = RewriteImports(module_, "kernel32.dll", Kernel32Replacements());
  rewritten_.insert(rewritten_.end(), kernel.begin(), kernel.end());
  return true;
}

bool TestHost::Unload() {
  if (module_ == nullptr) return false;
  FreeLibrary(module_);
  module_ = nullptr;
  rewritten_.clear();
  return true;
}

int TestHost::Startup(const WSAPROTOCOL_INFOW& protocolInfo, WSPPROC_TABLE* procTable,
                      WORD version, WSPDATA* data) {
  if (module_ == nullptr) return WSAEINVALIDPROVIDER;
  auto start = reinterpret_cast<LPWSPSTARTUP>(
      reinterpret_cast<void*>(::GetProcAddress(module_, "WSPStartup")));
  if (start == nullptr) return WSAEINVALIDPROVIDER;
  WSPDATA local{};
  // WSPStartup takes a non-const pointer, so the DLL gets a copy and the caller's record stays
  // unchanged.
  WSAPROTOCOL_INFOW info = protocolInfo;
  return start(version, data != nullptr ? data : &local, &info, UpcallTable(), procTable);
}

WSPUPCALLTABLE TestHost::UpcallTable() const { return HostUpcallTable(); }

LPWPUCOMPLETEOVERLAPPEDREQUEST TestHost::CompletionFunction() { return HostCompletionFunction(); }

void TestHost::SetCloseSocketResult(int result, int error) {
  LockGuard guard(lock_);
  closeResultSet_ = true;
  closeResult_ = result;
  closeError_ = error;
}

void TestHost::ClearCloseSocketResult() {
  LockGuard guard(lock_);
  closeResultSet_ = false;
}

std::vector<SOCKET> TestHost::ClosedSockets() const {
  LockGuard guard(lock_);
  return closedSockets_;
}

void TestHost::AssociateCompletionPort(SOCKET upperSocket, HANDLE port, ULONG_PTR key) {
  LockGuard guard(lock_);
  ports_[upperSocket] = PortBinding{port, key};
}

std::vector<CompletionCall> TestHost::Completions() const {
  LockGuard guard(lock_);
  return completions_;
}

// Every call is recorded, whatever the outcome. A preset answer of SOCKET_ERROR with
// WSAEWOULDBLOCK returns just that and leaves the socket open.
int TestHost::CloseSocket(SOCKET s) {
  bool answerSet = false;
  int result = 0;
  int error = 0;
  {
    LockGuard guard(lock_);
    closedSockets_.push_back(s);
    answerSet = closeResultSet_;
    result = closeResult_;
    error = closeError_;
  }
  if (!answerSet) {
    if (!IsRealSocket(s)) return 0;
    result = ::closesocket(s);
    error = result != 0 ? WSAGetLastError() : 0;
  }
  // Set last, so that the caller's WSAGetLastError reads it.
  if (result != 0) WSASetLastError(error);
  return result;
}

int TestHost::LastError() {
  ++lastErrorCalls_;
  return WSAGetLastError();
}

// The call is recorded before its arguments are checked, so rejected completions also appear in
// Completions(). A null overlapped gives WSAEFAULT even when the handle is closed too.
int TestHost::CompleteOverlappedRequest(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD error,
                                        DWORD bytes, LPINT lpErrno) {
  PortBinding binding{nullptr, 0};
  bool bound = false;
  {
    LockGuard guard(lock_);
    completions_.push_back(CompletionCall{s, overlapped, error, bytes, GetCurrentThreadId()});
    auto found = ports_.find(s);
    if (found != ports_.end()) {
      binding = found->second;
      bound = true;
    }
  }
  if (overlapped == nullptr || !handles_.IsOpen(s)) {
    if (lpErrno != nullptr) *lpErrno = overlapped == nullptr ? WSAEFAULT : WSAEINVAL;
    return SOCKET_ERROR;
  }
  // The byte count first, then the end of "in progress", so a reader that sees Internal move
  // finds the count in place.
  overlapped->InternalHigh = bytes;
  MemoryBarrier();
  overlapped->Internal = 0;
  const auto eventBits = reinterpret_cast<uintptr_t>(overlapped->hEvent);
  // For example, hEvent 0x1235 sets event 0x1234 and posts no packet, while 0x1234 sets the same
  // event and posts one if a port is bound.
  const auto event = reinterpret_cast<HANDLE>(eventBits & ~static_cast<uintptr_t>(1));
  if (event != nullptr) ::SetEvent(event);
  if (bound && (eventBits & 1) == 0) {
    PostQueuedCompletionStatus(binding.port, bytes, binding.key, overlapped);
  }
  return 0;
}

}  // namespace tarvelo::testhost
