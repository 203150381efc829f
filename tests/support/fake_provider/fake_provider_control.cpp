// Test-side control of FakeNextProvider.dll through its shared block.

#include "tests/support/fake_provider/fake_provider_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvelo::testhost {

// Gives a test its view of the shared block: the first call to Instance maps it, and the setters
// and getters then work on that one mapping. Records come back as copies taken under the block's
// spin lock, so a value already returned does not change when the DLL records another call.
FakeProvider& FakeProvider::Instance() {
  static FakeProvider instance;
  return instance;
}

FakeProvider::FakeProvider() {
  state_ = MapFakeProviderState(&mapping_);
  // The size comes from whichever side initialised the block, so a mismatch means the DLL and the
  // test were built with different layouts.
  if (state_ == nullptr || state_->size != sizeof(FakeProviderState)) {
    // Without the block no test of the fake can mean anything.
    std::fprintf(stderr, "FakeNextProvider state block unavailable (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    std::abort();
  }
}

void FakeProvider::Reset() { ResetFakeProviderState(*state_); }

void FakeProvider::SetReceiveData(const void* bytes, size_t length) {
  FakeStateLock guard(*state_);
  // Longer input is cut: of 3000 bytes the first 2048 are kept.
  const size_t take = length < kMaxRecordedData ? length : kMaxRecordedData;
  std::memcpy(state_->receiveData, bytes, take);
  state_->receiveDataLength = static_cast<uint32_t>(take);
}

// Replaces one set's list, but the mode it turns on covers all three; sockets after the 64th are
// dropped.
void FakeProvider::SetSelectReady(int set, std::initializer_list<SOCKET> sockets) {
  FakeStateLock guard(*state_);
  RecordedFdSet& ready = state_->selectReady[set];
  ready = RecordedFdSet{};
  ready.given = 1;
  for (SOCKET s : sockets) {
    if (ready.count < kMaxRecordedSetSockets) ready.sockets[ready.count++] = s;
  }
  state_->selectMode = kSelectListed;
}

CallRecord FakeProvider::LastCall(FakeSlot slot) const {
  FakeStateLock guard(*state_);
  return state_->calls[static_cast<int>(slot)];
}

CallRecord FakeProvider::LastExtensionCall(FakeExtension extension) const {
  FakeStateLock guard(*state_);
  return state_->extensionCalls[static_cast<int>(extension)];
}

int FakeProvider::Calls(FakeSlot slot) const {
  FakeStateLock guard(*state_);
  return state_->calls[static_cast<int>(slot)].count;
}

int FakeProvider::StartupCalls() const {
  FakeStateLock guard(*state_);
  return state_->startupCalls;
}

int FakeProvider::CleanupCalls() const {
  FakeStateLock guard(*state_);
  return state_->cleanupCalls;
}

int FakeProvider::ActiveStarts() const {
  FakeStateLock guard(*state_);
  return state_->activeStarts;
}

std::vector<SOCKET> FakeProvider::MadeSockets() const {
  FakeStateLock guard(*state_);
  // The count is capped at the array size: a madeCount of 300 yields 256 sockets.
  const int count = state_->madeCount < kMaxMadeSockets ? state_->madeCount : kMaxMadeSockets;
  return std::vector<SOCKET>(state_->madeSockets, state_->madeSockets + count);
}

bool FakeProvider::ResultFor(const WSAOVERLAPPED* overlapped, OverlappedResult* result) const {
  FakeStateLock guard(*state_);
  const auto key = reinterpret_cast<uintptr_t>(overlapped);
  for (const OverlappedResult& entry : state_->overlappedResults) {
    // Free entries are zeroed, so without the state test a null pointer would match one.
    if (entry.state != OverlappedState::Free && entry.overlapped == key) {
      *result = entry;
      return true;
    }
  }
  return false;
}

// GetModuleHandleA adds no reference, so asking does not keep the DLL loaded.
bool FakeProvider::IsLoaded() const { return GetModuleHandleA(kDllName) != nullptr; }

// Reset keeps this count, so compare it with an earlier reading.
int FakeProvider::Attaches() const {
  FakeStateLock guard(*state_);
  return state_->attachCount;
}

int FakeProvider::Detaches() const {
  FakeStateLock guard(*state_);
  return state_->detachCount;
}

}  // namespace tarvelo::testhost
