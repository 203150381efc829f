#pragma once
// Test-side control of FakeNextProvider.dll, a next provider whose behaviour a test sets and
// whose records a test reads. The state lives in a shared memory block of the process (see
// fake_provider_state.h for every field), so it may be set before the DLL is loaded and read
// after it was unloaded.
//
//   FakeProvider& fake = FakeNextProvider();
//   fake.Reset();                                    // defaults, records cleared
//   fake.State().answerVersion = 0x0101;             // settings: write the fields directly
//   fake.Slot(FakeSlot::Cleanup) = {SOCKET_ERROR, WSAENETDOWN};
//   ... the provider loads and starts the fake ...
//   EXPECT_EQ(fake.Calls(FakeSlot::Socket), 1);
//   CallRecord call = fake.LastCall(FakeSlot::Socket);   // copied under the block's lock
//   EXPECT_FALSE(fake.IsLoaded());
//
// Settings are read by the fake at each call; change them while no call is running.

#include <initializer_list>
#include <vector>

#include "tests/support/fake_provider/fake_provider_state.h"

namespace tarvelo::testhost {

class FakeProvider {
 public:
  static constexpr const char* kDllName = "FakeNextProvider.dll";

  // The process's one instance; its mapping stays open to the end of the process.
  static FakeProvider& Instance();

  FakeProviderState& State() { return *state_; }
  void Reset();

  SlotBehaviour& Slot(FakeSlot slot) { return state_->slots[static_cast<int>(slot)]; }
  SlotBehaviour& Extension(FakeExtension extension) {
    return state_->extensions[static_cast<int>(extension)];
  }
  void SetReceiveData(const void* bytes, size_t length);
  // Switches WSPSelect to reporting only these sockets of each set (0 read, 1 write, 2 except).
  void SetSelectReady(int set, std::initializer_list<SOCKET> sockets);

  CallRecord LastCall(FakeSlot slot) const;
  CallRecord LastExtensionCall(FakeExtension extension) const;
  int Calls(FakeSlot slot) const;
  int StartupCalls() const;
  int CleanupCalls() const;
  int ActiveStarts() const;  // successful WSPStartup calls not yet balanced by WSPCleanup
  std::vector<SOCKET> MadeSockets() const;
  // The result recorded for an overlapped structure; false when the fake saw none.
  bool ResultFor(const WSAOVERLAPPED* overlapped, OverlappedResult* result) const;

  // Loaded in this process right now (by module name).
  bool IsLoaded() const;
  int Attaches() const;
  int Detaches() const;

 private:
  FakeProvider();
  HANDLE mapping_ = nullptr;
  FakeProviderState* state_ = nullptr;
};

inline FakeProvider& FakeNextProvider() { return FakeProvider::Instance(); }

}  // namespace tarvelo::testhost
