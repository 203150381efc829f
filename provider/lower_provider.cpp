/*
 * Loads the next provider's DLL, starts it through its WSPStartup and keeps the procedure table
 * that call fills in. CreateLowerProvider hands out a record only once the whole start has
 * succeeded; after a failure ReleaseLowerProvider undoes whatever part was done. The record is
 * zeroed when allocated, so its null pointers and startRefused tell the release how far the start
 * got.
 */
#include "provider/lower_provider.h"

#include <cstdlib>
#include <cwchar>

#include "provider/provider_state.h"

namespace tarvelo {
namespace {

constexpr size_t kPathBytes = MAX_PATH;
constexpr int kSlots = sizeof(WSPPROC_TABLE) / sizeof(void*);
static_assert(kSlots == 30, "the SPI procedure table has 30 slots");

bool HasNullSlot(const WSPPROC_TABLE* table) {
  void* const* slots = reinterpret_cast<void* const*>(table);
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i] == nullptr) return true;
  }
  return false;
}

int StartLowerProvider(const wchar_t* widePath, LowerProvider* provider, WSAPROTOCOL_INFOW* startInfo) {
  // Zeroed so that a slot the provider leaves unfilled reads as null in HasNullSlot, and so that
  // the release can test lpWSPCleanup.
  provider->procTable = static_cast<WSPPROC_TABLE*>(std::calloc(1, sizeof(WSPPROC_TABLE)));
  if (provider->procTable == nullptr) return WSA_NOT_ENOUGH_MEMORY;

  // A path that does not fit is refused rather than cut short into another file's name.
  char narrowPath[kPathBytes];
  const size_t converted = std::wcstombs(narrowPath, widePath, sizeof narrowPath);
  // A count equal to the buffer's size means no terminating null was written: with 260 bytes, a
  // path of 259 is the longest taken.
  if (converted == static_cast<size_t>(-1) || converted >= sizeof narrowPath) {
    return WSAEPROVIDERFAILEDINIT;
  }
  char expandedPath[kPathBytes];
  const DWORD expanded = ExpandEnvironmentStringsA(narrowPath, expandedPath, sizeof expandedPath);
  // This count includes the terminating null, so 260 still fits; a larger one is the size that
  // would have been needed.
  if (expanded == 0 || expanded > sizeof expandedPath) return WSASYSCALLFAILURE;

  provider->module = LoadLibraryA(expandedPath);
  if (provider->module == nullptr) return WSAEPROVIDERFAILEDINIT;
  auto startup = reinterpret_cast<LPWSPSTARTUP>(
      reinterpret_cast<void*>(GetProcAddress(provider->module, "WSPStartup")));
  if (startup == nullptr) return WSAEPROVIDERFAILEDINIT;

  WSPDATA data = {};
  const int result = startup(MAKEWORD(2, 2), &data, startInfo, Provider().upcallTable, provider->procTable);
  if (result != 0) {
    // A refused start is not balanced by a WSPCleanup.
    provider->startRefused = true;
    return result;
  }
  // Checked before the version, whose branch calls lpWSPCleanup. startRefused is still false here,
  // so the release cleans up if that slot was filled.
  if (HasNullSlot(provider->procTable)) return WSAEINVALIDPROCTABLE;
  if (data.wVersion == MAKEWORD(2, 2)) return 0;

  int error = 0;
  const int cleanup = provider->procTable->lpWSPCleanup(&error);
  // The start was balanced just above; the flag keeps the release from calling WSPCleanup a second
  // time.
  provider->startRefused = true;
  return cleanup != 0 ? WSAVERNOTSUPPORTED : WSAEINVALIDPROVIDER;
}

}  // namespace

int CreateLowerProvider(const wchar_t* widePath, WSAPROTOCOL_INFOW* startInfo, LowerProvider** out) {
  *out = nullptr;
  auto* provider = static_cast<LowerProvider*>(std::calloc(1, sizeof(LowerProvider)));
  if (provider == nullptr) return WSA_NOT_ENOUGH_MEMORY;
  const int result = StartLowerProvider(widePath, provider, startInfo);
  if (result != 0) {
    ReleaseLowerProvider(provider);
    return result;
  }
  *out = provider;
  return 0;
}

void ReleaseLowerProvider(LowerProvider* provider) {
  if (provider == nullptr) return;
  if (provider->module != nullptr) {
    if (provider->procTable != nullptr && provider->procTable->lpWSPCleanup != nullptr &&
        !provider->startRefused) {
      int error = 0;
      provider->procTable->lpWSPCleanup(&error);
    }
    // Unloaded only after WSPCleanup, which needs the module's code still mapped.
    FreeLibrary(provider->module);
  }
  std::free(provider->procTable);
  std::free(provider);
}

}  // namespace tarvelo
