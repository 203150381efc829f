// The shared block of FakeNextProvider.dll: its name, its defaults, its lock. Built into both
// the DLL and the test-side control library.

#include "tests/support/fake_provider/fake_provider_state.h"

#include <cstdio>
#include <cstring>

namespace tarvelo::testhost {
namespace {

// Creates the process's named block, fills in its defaults once and guards it with a lock word
// stored inside it. MapFakeProviderState maps the view and passes it to InitialiseOnce, where the
// caller that moves initState from 0 to 1 runs the reset and the others yield until it reads 2.
void DefaultAddress(int32_t& length, uint8_t* bytes) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memset(bytes, 0, kMaxRecordedAddress);
  std::memcpy(bytes, &address, sizeof(address));
  length = sizeof(address);
}

void InitialiseOnce(FakeProviderState& state) {
  if (InterlockedCompareExchange(&state.initState, 1, 0) == 0) {
    // Set before the reset, which carries the size over.
    state.size = sizeof(FakeProviderState);
    ResetFakeProviderState(state);
    InterlockedExchange(&state.initState, 2);
    return;
  }
  while (state.initState != 2) SwitchToThread();
}

}  // namespace

void ResetFakeProviderState(FakeProviderState& state) {
  FakeStateLock guard(state);
  // These fields must outlive the memset: the counts span resets, and the rest belong to the
  // set-up and the held lock.
  const int32_t attach = state.attachCount;
  const int32_t detach = state.detachCount;
  const uint32_t size = state.size;
  const LONG initState = state.initState;
  const LONG lock = state.lock;
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  state.size = size;
  state.initState = initState;
  state.lock = lock;
  state.attachCount = attach;
  state.detachCount = detach;

  state.answerVersion = MAKEWORD(2, 2);
  // Zero would name a real slot, Accept.
  state.nullSlot = -1;
  state.socketKind = LowerSocketKind::Real;
  // Zeroed memory is not the default here: bytes must be kAutoValue, as 0 would report empty
  // transfers.
  for (SlotBehaviour& slot : state.slots) slot = SlotBehaviour{};
  for (SlotBehaviour& slot : state.extensions) slot = SlotBehaviour{};
  DefaultAddress(state.receiveFromLength, state.receiveFrom);
  DefaultAddress(state.reportedAddressLength, state.reportedAddress);
  state.selectMode = kSelectAllReady;
  state.duplicateReserved = kAutoValue;
}

FakeProviderState* MapFakeProviderState(HANDLE* mapping) {
  char name[64];
  // The process id keeps test processes running side by side on separate blocks.
  std::snprintf(name, sizeof(name), "TarveloFakeNextProvider.%lu",
                static_cast<unsigned long>(GetCurrentProcessId()));
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                sizeof(FakeProviderState), name);
  if (*mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(FakeProviderState));
  if (view == nullptr) {
    CloseHandle(*mapping);
    *mapping = nullptr;
    return nullptr;
  }
  auto* state = static_cast<FakeProviderState*>(view);
  InitialiseOnce(*state);
  return state;
}

// Not recursive: a thread that already holds the lock would spin here forever, so release it
// before calling ResetFakeProviderState.
FakeStateLock::FakeStateLock(FakeProviderState& state) : state_(state) {
  while (InterlockedCompareExchange(&state_.lock, 1, 0) != 0) SwitchToThread();
}

FakeStateLock::~FakeStateLock() { InterlockedExchange(&state_.lock, 0); }

}  // namespace tarvelo::testhost
