#pragma once
// TestHost plays ws2_32 for a provider DLL, so the DLL runs (and is tested) as ws2_32 would
// load it: Wine's ws2_32 never loads a layered provider itself.
//
//   TestHost host;                                  // one at a time per process
//   InstallStandardCatalog(host.Catalog(), providerPath, nextProviderPath);
//                                                   // or fill host.Catalog() by hand
//   ASSERT_TRUE(host.Load(BuiltFile("Tarvelo.DLL").c_str()));
//   WSPPROC_TABLE table{};
//   ASSERT_EQ(host.Startup(*host.Catalog().FindEntry(StandardCatalog::kChainId), &table), 0);
//   ... table.lpWSPSocket(...) ...
//   host.Unload();
//
// Load() LoadLibraryA's the DLL and rewrites its import address table:
//   ws2_32.dll  WSCEnumProtocols -> the synthetic catalog (Catalog())
//               closesocket      -> recorded (ClosedSockets()); answers SetCloseSocketResult's
//                                   result and error without closing anything when one is
//                                   set; otherwise a real Winsock socket is closed with the
//                                   real closesocket and anything else answers 0
//               WSAGetLastError  -> the thread's last Winsock error, which the host's
//                                   closesocket sets when it fails (counted)
//               WPUCompleteOverlappedRequest (if imported) -> the host's
//               every other ws2_32 import keeps pointing at Wine's.
//   kernel32    GetProcAddress   -> on the ws2_32 module, the host's own function for each
//                                   name above; for "WPUCompleteOverlappedRequest" null when
//                                   SetCompletionExportMissing(true); otherwise the real one
//               GetModuleHandleA -> null for "ws2_32.dll" when SetWs2ModuleHidden(true);
//                                   otherwise the real one
// Only the loaded DLL's own table is rewritten: DLLs it loads itself (its next provider) keep
// Wine's functions. Hooks left behind in a DLL that outlives its TestHost answer as the real
// functions do.
//
// Startup() calls the DLL's WSPStartup with the host's upcall table (by value):
//   WPUCreateSocketHandle / WPUQuerySocketHandleContext / WPUCloseSocketHandle  Handles()
//   WPUGetProviderPath          Catalog()
//   WPUPostMessage              PostMessageA
//   WPUOpenCurrentThread        a duplicate of the current thread's handle, and the thread id
//                               in Reserved; WPUCloseThread closes it
//   WPUQueueApc                 QueueUserAPC on that thread handle
//   WPUCreateEvent ...          manual-reset events; WPUFDIsSet as the published macro;
//                               WPUModifyIFSHandle answers the proposed handle;
//                               WPUQueryBlockingCallback answers no callback
// Each upcall is counted (UpcallCalls).
//
// WPUCompleteOverlappedRequest(s, overlapped, error, bytes): recorded (Completions()); for a
// handle that is not open in Handles() SOCKET_ERROR with WSAEINVAL. Otherwise InternalHigh =
// bytes and then Internal = 0 (no longer WSS_OPERATION_IN_PROGRESS, which is how a provider
// sees that the completion happened; the provider keeps its own error in Offset); then, as
// Windows does, the event in hEvent (low bit masked off) is set, and unless that low bit is
// set a packet (bytes, key, overlapped) is posted to the port the test tied the handle to
// with AssociateCompletionPort (invented handles cannot be tied to a port themselves).

#include <winsock2.h>
#include <ws2spi.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "common/critical_section.h"
#include "winsock_host/synthetic_catalog.h"
#include "winsock_host/upper_handle_table.h"

namespace tarvelo::testhost {

// The upcalls in WSPUPCALLTABLE order.
enum class Upcall : int {
  WPUCloseEvent = 0, WPUCloseSocketHandle, WPUCreateEvent, WPUCreateSocketHandle, WPUFDIsSet,
  WPUGetProviderPath, WPUModifyIFSHandle, WPUPostMessage, WPUQueryBlockingCallback,
  WPUQuerySocketHandleContext, WPUQueueApc, WPUResetEvent, WPUSetEvent, WPUOpenCurrentThread,
  WPUCloseThread,
};
inline constexpr int kUpcallCount = 15;

struct CompletionCall {
  SOCKET socket;
  LPWSAOVERLAPPED overlapped;
  DWORD error;
  DWORD bytes;
  DWORD thread;  // GetCurrentThreadId of the caller
};

class TestHost {
 public:
  TestHost();   // WSAStartup, so that real sockets and the next provider work
  ~TestHost();  // Unload(), WSACleanup
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // The host the hooks answer for; null when none exists.
  static TestHost* Current();

  bool Load(const char* dllPath);  // false when LoadLibraryA fails
  bool Unload();                   // FreeLibrary; false when nothing was loaded
  HMODULE Module() const { return module_; }
  // The import entries Load() rewrote, each "dll!function" as the DLL names them.
  const std::vector<std::string>& RewrittenImports() const { return rewritten_; }

  // The DLL's WSPStartup with the host's upcall table; WSAEINVALIDPROVIDER when nothing is
  // loaded or the DLL has no WSPStartup.
  int Startup(const WSAPROTOCOL_INFOW& protocolInfo, WSPPROC_TABLE* procTable,
              WORD version = MAKEWORD(2, 2), WSPDATA* data = nullptr);
  WSPUPCALLTABLE UpcallTable() const;
  static LPWPUCOMPLETEOVERLAPPEDREQUEST CompletionFunction();

  void SetCompletionExportMissing(bool missing) { completionMissing_ = missing; }
  void SetWs2ModuleHidden(bool hidden) { ws2Hidden_ = hidden; }
  bool CompletionExportMissing() const { return completionMissing_; }
  bool Ws2ModuleHidden() const { return ws2Hidden_; }

  UpperHandleTable& Handles() { return handles_; }
  SyntheticCatalog& Catalog() { return catalog_; }

  void SetCloseSocketResult(int result, int error);
  void ClearCloseSocketResult();
  std::vector<SOCKET> ClosedSockets() const;
  int LastErrorCalls() const { return lastErrorCalls_; }

  void AssociateCompletionPort(SOCKET upperSocket, HANDLE port, ULONG_PTR key);
  std::vector<CompletionCall> Completions() const;

  int UpcallCalls(Upcall upcall) const { return upcallCalls_[static_cast<int>(upcall)]; }

  // The bodies behind the hooks and upcalls (public for the hook functions).
  int CloseSocket(SOCKET s);
  int LastError();
  int CompleteOverlappedRequest(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD error, DWORD bytes,
                                LPINT lpErrno);
  void CountUpcall(Upcall upcall) { ++upcallCalls_[static_cast<int>(upcall)]; }

 private:
  struct PortBinding {
    HANDLE port;
    ULONG_PTR key;
  };

  HMODULE module_ = nullptr;
  std::vector<std::string> rewritten_;
  std::atomic<bool> completionMissing_{false};
  std::atomic<bool> ws2Hidden_{false};
  UpperHandleTable handles_;
  SyntheticCatalog catalog_;

  mutable CriticalSection lock_;  // the records and switches below
  bool closeResultSet_ = false;
  int closeResult_ = 0;
  int closeError_ = 0;
  std::vector<SOCKET> closedSockets_;
  std::map<SOCKET, PortBinding> ports_;
  std::vector<CompletionCall> completions_;

  std::atomic<int> lastErrorCalls_{0};
  std::atomic<int> upcallCalls_[kUpcallCount] = {};
};

}  // namespace tarvelo::testhost
