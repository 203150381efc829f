#pragma once
// The fixture of the provider's DLL-level tests: the built Tarvelo.DLL loaded by the test host,
// the fake next provider making invented lower sockets, and every start balanced by a clean-up
// before the DLL is unloaded. A DLL whose last clean-up never ran stays pinned by its window
// thread, so TearDown also checks that the unload really happened: the next test must find a
// freshly loaded module.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/provider_dll_fixture.h"

namespace tarvelo::provider_dll {

using testhost::CallRecord;
using testhost::FakeSlot;
using testhost::StandardCatalog;
using testhost::Upcall;

inline bool SameRecord(const WSAPROTOCOL_INFOW& a, const WSAPROTOCOL_INFOW& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The record with a different dwProviderReserved, as a caller or a next provider fills it in.
inline WSAPROTOCOL_INFOW WithReserved(WSAPROTOCOL_INFOW info, DWORD reserved) {
  info.dwProviderReserved = reserved;
  return info;
}

// A handle neither the host nor the provider made.
constexpr SOCKET kForeignHandle = 0x7A000004;

class ProviderTest : public testhost::ProviderDllTest {
 protected:
  void SetUp() override {
    ProviderDllTest::SetUp();
    fake_.State().socketKind = testhost::LowerSocketKind::Invented;
  }

  void TearDown() override {
    int error = 0;
    for (; starts_ > 0; --starts_) table_.lpWSPCleanup(&error);
    ProviderDllTest::TearDown();
    EXPECT_EQ(GetModuleHandleA("Tarvelo.DLL"), nullptr) << "the provider DLL stayed loaded";
    EXPECT_FALSE(fake_.IsLoaded()) << "the next provider stayed loaded";
  }

  // WSPStartup as the host calls it for a chain entry; counted for TearDown when it succeeds.
  int Start(const WSAPROTOCOL_INFOW& info, WORD version = MAKEWORD(2, 2)) {
    const int result = host_.Startup(info, &table_, version, &data_);
    if (result == 0) ++starts_;
    return result;
  }
  int Start() { return Start(catalog_.chain); }

  void Cleanup() {
    ASSERT_GT(starts_, 0);
    int error = -1;
    EXPECT_EQ(table_.lpWSPCleanup(&error), 0);
    EXPECT_EQ(error, 0);
    --starts_;
  }

  SOCKET Socket(const WSAPROTOCOL_INFOW& info, int* error, DWORD flags = 0) {
    WSAPROTOCOL_INFOW copy = info;
    *error = 0;
    return table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &copy, 0, flags, error);
  }
  // A socket through the standard chain entry that must succeed.
  SOCKET Socket() {
    int error = 0;
    const SOCKET s = Socket(catalog_.chain, &error);
    EXPECT_NE(s, INVALID_SOCKET) << "WSPSocket failed with " << error;
    return s;
  }

  // The lower socket the fake made last.
  SOCKET LastLower() const {
    const std::vector<SOCKET> made = fake_.MadeSockets();
    return made.empty() ? INVALID_SOCKET : made.back();
  }

  // How often closesocket reached the host for this lower socket.
  size_t TimesClosed(SOCKET lower) const {
    size_t times = 0;
    for (SOCKET s : host_.ClosedSockets()) times += s == lower ? 1 : 0;
    return times;
  }

  // WSPCancelBlockingCall on this thread: its result and error.
  int CancelError() {
    int error = 0;
    EXPECT_EQ(table_.lpWSPCancelBlockingCall(&error), SOCKET_ERROR);
    return error;
  }

  int starts_ = 0;
};

}  // namespace tarvelo::provider_dll
