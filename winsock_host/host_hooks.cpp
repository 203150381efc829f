// The import replacements and upcalls of the test host.

#include "winsock_host/host_hooks.h"

#include <windows.h>

#include <cctype>
#include <cstring>

#include "winsock_host/test_host.h"

namespace tarvelo::testhost {
namespace {

// Stands between a loaded DLL and Winsock so that the current TestHost can answer in place of
// ws2_32. Calls arrive by two routes: replaced imports, from kWs2Functions and the two kernel32
// hooks, and the upcall table that HostUpcallTable fills. The hooks and upcalls look the host up
// afresh on each call and keep no state of their own, so they follow whichever host is current.
// With a host present, an upcall is counted before its arguments are checked, so failed calls
// count too.
TestHost* Host() { return TestHost::Current(); }

// --- ws2_32 imports --------------------------------------------------------------------------

int WSPAPI HookWSCEnumProtocols(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length,
                                LPINT error) {
  if (TestHost* host = Host()) return host->Catalog().Enumerate(protocols, buffer, length, error);
  return ::WSCEnumProtocols(protocols, buffer, length, error);
}

int WSAAPI HookCloseSocket(SOCKET s) {
  if (TestHost* host = Host()) return host->CloseSocket(s);
  return ::closesocket(s);
}

int WSAAPI HookWSAGetLastError() {
  if (TestHost* host = Host()) return host->LastError();
  return ::WSAGetLastError();
}

// Unlike the hooks above, this one has no fallback to the real export: without a host it fails
// with WSAEINVAL. A DLL can get it as a static import, through HookGetProcAddress or from
// HostCompletionFunction.
int WSPAPI HostWPUCompleteOverlappedRequest(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD error,
                                            DWORD bytes, LPINT lpErrno) {
  if (TestHost* host = Host()) {
    return host->CompleteOverlappedRequest(s, overlapped, error, bytes, lpErrno);
  }
  if (lpErrno != nullptr) *lpErrno = WSAEINVAL;
  return SOCKET_ERROR;
}

struct Ws2Function {
  const char* name;
  void* replacement;
};

// One table serves both Ws2Replacements and HookGetProcAddress, so a DLL gets the same replacement
// whether it links to a function or looks it up at run time.
const Ws2Function kWs2Functions[] = {
    {"WSCEnumProtocols", reinterpret_cast<void*>(HookWSCEnumProtocols)},
    {"closesocket", reinterpret_cast<void*>(HookCloseSocket)},
    {"WSAGetLastError", reinterpret_cast<void*>(HookWSAGetLastError)},
    {"WPUCompleteOverlappedRequest", reinterpret_cast<void*>(HostWPUCompleteOverlappedRequest)},
};

// --- kernel32 imports ------------------------------------------------------------------------

bool IsWs2Name(const char* name) {
  if (name == nullptr) return false;
  // Room for 15 characters and the terminator. "ws2_32.dll" has 10, so a name of 16 or more, such
  // as a full path, can't match and is refused before it overruns the buffer.
  char lower[16] = {};
  for (size_t i = 0; name[i] != '\0'; ++i) {
    if (i + 1 >= sizeof(lower)) return false;
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return std::strcmp(lower, "ws2_32.dll") == 0 || std::strcmp(lower, "ws2_32") == 0;
}

FARPROC WINAPI HookGetProcAddress(HMODULE module, LPCSTR name) {
  TestHost* host = Host();
  // An ordinal is passed in the pointer's low 16 bits, so ordinal 23 shifts to 0 while a string's
  // address does not. Without this test strcmp would read from address 23.
  const bool byName = (reinterpret_cast<uintptr_t>(name) >> 16) != 0;
  if (host != nullptr && byName && module != nullptr && module == GetModuleHandleA("ws2_32.dll")) {
    for (const Ws2Function& function : kWs2Functions) {
      if (std::strcmp(name, function.name) != 0) continue;
      // Lets the host act as if ws2_32 lacked this one export; the error is the one the real
      // GetProcAddress sets for an unknown name.
      if (function.replacement == reinterpret_cast<void*>(HostWPUCompleteOverlappedRequest) &&
          host->CompletionExportMissing()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
      return reinterpret_cast<FARPROC>(function.replacement);
    }
  }
  return ::GetProcAddress(module, name);
}

// Hides ws2_32 only from lookups by its bare name, in any letter case, with or without ".dll". A
// null name, which asks for the executable itself, goes to the real function.
HMODULE WINAPI HookGetModuleHandleA(LPCSTR name) {
  TestHost* host = Host();
  if (host != nullptr && host->Ws2ModuleHidden() && IsWs2Name(name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return ::GetModuleHandleA(name);
}

// --- upcalls ---------------------------------------------------------------------------------

int SetError(LPINT lpErrno, int error) {
  if (lpErrno != nullptr) *lpErrno = error;
  return SOCKET_ERROR;
}

WINBOOL WSPAPI UpcallCloseEvent(WSAEVENT event, LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUCloseEvent);
  if (CloseHandle(event)) return TRUE;
  SetError(lpErrno, WSA_INVALID_HANDLE);
  return FALSE;
}

int WSPAPI UpcallCloseSocketHandle(SOCKET s, LPINT lpErrno) {
  TestHost* host = Host();
  if (host == nullptr) return SetError(lpErrno, WSAENOTSOCK);
  host->CountUpcall(Upcall::WPUCloseSocketHandle);
  return host->Handles().Close(s, lpErrno);
}

// Manual-reset and initially unsignalled, as WSACreateEvent makes its events; the caller releases
// it through UpcallCloseEvent.
WSAEVENT WSPAPI UpcallCreateEvent(LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUCreateEvent);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) SetError(lpErrno, WSA_NOT_ENOUGH_MEMORY);
  return event;
}

SOCKET WSPAPI UpcallCreateSocketHandle(DWORD catalogEntryId, DWORD_PTR context, LPINT lpErrno) {
  TestHost* host = Host();
  if (host == nullptr) {
    SetError(lpErrno, WSAENOBUFS);
    return INVALID_SOCKET;
  }
  host->CountUpcall(Upcall::WPUCreateSocketHandle);
  return host->Handles().Create(catalogEntryId, context, lpErrno);
}

int WSPAPI UpcallFDIsSet(SOCKET s, fd_set* set) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUFDIsSet);
  // Stops at FD_SETSIZE even if fd_count claims more, which keeps the read inside fd_array; a null
  // set counts as empty.
  for (u_int i = 0; set != nullptr && i < set->fd_count && i < FD_SETSIZE; ++i) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

int WSPAPI UpcallGetProviderPath(LPGUID providerId, WCHAR* path, LPINT capacity, LPINT lpErrno) {
  TestHost* host = Host();
  if (host == nullptr) return SetError(lpErrno, WSAEINVAL);
  host->CountUpcall(Upcall::WPUGetProviderPath);
  return host->Catalog().GetProviderPath(providerId, path, capacity, lpErrno);
}

SOCKET WSPAPI UpcallModifyIFSHandle(DWORD, SOCKET proposed, LPINT) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUModifyIFSHandle);
  return proposed;
}

WINBOOL WSPAPI UpcallPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUPostMessage);
  return PostMessageA(window, message, wParam, lParam);
}

int WSPAPI UpcallQueryBlockingCallback(DWORD, LPBLOCKINGCALLBACK* callback, PDWORD_PTR context,
                                       LPINT) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUQueryBlockingCallback);
  // A null callback with result 0 tells the caller that no blocking hook is installed.
  if (callback != nullptr) *callback = nullptr;
  if (context != nullptr) *context = 0;
  return 0;
}

int WSPAPI UpcallQuerySocketHandleContext(SOCKET s, PDWORD_PTR context, LPINT lpErrno) {
  TestHost* host = Host();
  if (host == nullptr) return SetError(lpErrno, WSAENOTSOCK);
  host->CountUpcall(Upcall::WPUQuerySocketHandleContext);
  return host->Handles().Query(s, context, lpErrno);
}

int WSPAPI UpcallQueueApc(LPWSATHREADID threadId, LPWSAUSERAPC routine, DWORD_PTR context,
                          LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUQueueApc);
  if (threadId == nullptr || routine == nullptr) return SetError(lpErrno, WSAEFAULT);
  if (!QueueUserAPC(reinterpret_cast<PAPCFUNC>(routine), threadId->ThreadHandle, context)) {
    return SetError(lpErrno, WSAEINVAL);
  }
  return 0;
}

WINBOOL WSPAPI UpcallResetEvent(WSAEVENT event, LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUResetEvent);
  if (::ResetEvent(event)) return TRUE;
  SetError(lpErrno, WSA_INVALID_HANDLE);
  return FALSE;
}

WINBOOL WSPAPI UpcallSetEvent(WSAEVENT event, LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUSetEvent);
  if (::SetEvent(event)) return TRUE;
  SetError(lpErrno, WSA_INVALID_HANDLE);
  return FALSE;
}

int WSPAPI UpcallOpenCurrentThread(LPWSATHREADID threadId, LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUOpenCurrentThread);
  if (threadId == nullptr) return SetError(lpErrno, WSAEFAULT);
  HANDLE duplicate = nullptr;
  // GetCurrentThread returns a pseudo-handle that means whichever thread uses it. Duplicating it
  // gives a real handle through which other threads can queue APCs to this one; the caller owns it
  // until UpcallCloseThread.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return SetError(lpErrno, WSASYSCALLFAILURE);
  }
  threadId->ThreadHandle = duplicate;
  threadId->Reserved = GetCurrentThreadId();
  return 0;
}

int WSPAPI UpcallCloseThread(LPWSATHREADID threadId, LPINT lpErrno) {
  if (TestHost* host = Host()) host->CountUpcall(Upcall::WPUCloseThread);
  if (threadId == nullptr) return SetError(lpErrno, WSAEFAULT);
  if (!CloseHandle(threadId->ThreadHandle)) return SetError(lpErrno, WSAEINVAL);
  // Cleared only after a successful close, so closing the same threadId again passes null to
  // CloseHandle and yields WSAEINVAL, rather than closing a handle value that has been reused
  // since.
  threadId->ThreadHandle = nullptr;
  return 0;
}

}  // namespace

std::vector<ImportReplacement> Ws2Replacements() {
  std::vector<ImportReplacement> replacements;
  for (const Ws2Function& function : kWs2Functions) {
    replacements.push_back({function.name, function.replacement});
  }
  return replacements;
}

std::vector<ImportReplacement> Kernel32Replacements() {
  return {{"GetProcAddress", reinterpret_cast<void*>(HookGetProcAddress)},
          {"GetModuleHandleA", reinterpret_cast<void*>(HookGetModuleHandleA)}};
}

WSPUPCALLTABLE HostUpcallTable() {
  // The table starts uninitialised, so each of its 15 slots has to be set below; one left out
  // would hold a garbage pointer for the DLL to call.
  WSPUPCALLTABLE table;
  table.lpWPUCloseEvent = UpcallCloseEvent;
  table.lpWPUCloseSocketHandle = UpcallCloseSocketHandle;
  table.lpWPUCreateEvent = UpcallCreateEvent;
  table.lpWPUCreateSocketHandle = UpcallCreateSocketHandle;
  table.lpWPUFDIsSet = UpcallFDIsSet;
  table.lpWPUGetProviderPath = UpcallGetProviderPath;
  table.lpWPUModifyIFSHandle = UpcallModifyIFSHandle;
  table.lpWPUPostMessage = UpcallPostMessage;
  table.lpWPUQueryBlockingCallback = UpcallQueryBlockingCallback;
  table.lpWPUQuerySocketHandleContext = UpcallQuerySocketHandleContext;
  table.lpWPUQueueApc = UpcallQueueApc;
  table.lpWPUResetEvent = UpcallResetEvent;
  table.lpWPUSetEvent = UpcallSetEvent;
  table.lpWPUOpenCurrentThread = UpcallOpenCurrentThread;
  table.lpWPUCloseThread = UpcallCloseThread;
  return table;
}

// WPUCompleteOverlappedRequest is a ws2_32 export with no slot in the upcall table, hence this
// separate accessor. It returns the function even while the host hides the export from
// HookGetProcAddress.
LPWPUCOMPLETEOVERLAPPEDREQUEST HostCompletionFunction() {
  return HostWPUCompleteOverlappedRequest;
}

}  // namespace tarvelo::testhost
