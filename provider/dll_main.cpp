// Module load and unload: the provider lock, the thread-local slot index, the optional trace
// module, and the emulation state that lives as long as the module.

#include <cstring>

#include "emulation/emulation_state.h"
#include "provider/caller_thread.h"
#include "provider/datagram_heap.h"
#include "provider/overlapped_host.h"
#include "provider/provider_state.h"

namespace tarvelo {
namespace {

// The trace module is only ever taken from the provider's own folder: a bare name would be
// searched for in the current directory and along PATH, so any such file there would run in
// every process that opens a socket.
HMODULE LoadTraceModule(HMODULE self) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(self, path, sizeof path);
  if (length == 0 || length >= sizeof path) return nullptr;
  char* slash = std::strrchr(path, '\\');
  char* forward = std::strrchr(path, '/');
  if (forward > slash) slash = forward;
  if (slash == nullptr) return nullptr;
  static const char kName[] = "TarveloDT.dll";
  if (static_cast<size_t>(slash + 1 - path) + sizeof kName > sizeof path) return nullptr;
  std::memcpy(slash + 1, kName, sizeof kName);
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace
}  // namespace tarvelo

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  using namespace tarvelo;
  ProviderState& provider = Provider();
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      provider.traceModule = LoadTraceModule(module);
      provider.moduleHandle = module;
      // TLS_OUT_OF_INDEXES on failure is what every user of the slot takes as "no slot".
      provider.slotIndex = TlsAlloc();
      provider.callerThreadSlot = TlsAlloc();
      InstallOverlappedHost();
      // A queue without its first storage still grows on its first push.
      Emulation().Init();
      InstallDatagramHeaps();
      break;
    case DLL_PROCESS_DETACH:
      // At process end (reserved set) nothing is released: other threads are gone and the
      // process's memory goes with it.
      if (reserved == nullptr) {
        ForgetCallerThread();
        if (provider.callerThreadSlot != TLS_OUT_OF_INDEXES) {
          TlsFree(provider.callerThreadSlot);
          provider.callerThreadSlot = TLS_OUT_OF_INDEXES;
        }
        if (provider.slotIndex != TLS_OUT_OF_INDEXES) {
          TlsFree(provider.slotIndex);
          provider.slotIndex = TLS_OUT_OF_INDEXES;
        }
        if (provider.traceModule != nullptr) FreeLibrary(provider.traceModule);
        provider.traceModule = nullptr;
        DestroyDatagramHeaps();
      }
      break;
    case DLL_THREAD_DETACH:
      ForgetCallerThread();
      break;
    default:
      break;
  }
  return TRUE;
}
