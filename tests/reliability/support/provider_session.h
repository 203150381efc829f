#pragma once
// The fixture of the reliability tests: the built Tarvelo.DLL loaded by the test host over a
// chosen next provider (TallyNextProvider.dll over the fake by default), with helpers to make
// sockets, send tagged datagrams and wait.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/reliability/tally_provider/tally.h"
#include "tests/support/fake_provider/fake_provider_control.h"
#include "winsock_host/module_paths.h"
#include "winsock_host/standard_catalog.h"
#include "winsock_host/test_host.h"

namespace tarvelo::reliability {

// Polls `done` every few milliseconds; false when `timeoutMs` ran out first.
inline bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(2);
  }
  return true;
}

inline sockaddr_in Loopback(u_short port) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

class ProviderSession : public ::testing::Test {
 protected:
  // The next provider's file beside the executable; the tally by default.
  virtual const char* NextProvider() const { return kTallyProviderName; }

  void SetUp() override {
    fake_.Reset();
    ASSERT_TRUE(tally_.Loaded()) << kTallyProviderName << " not found beside the test executable";
    catalog_ = testhost::InstallStandardCatalog(host_.Catalog(), testhost::Widen(testhost::BuiltFile("Tarvelo.DLL")),
                                                testhost::Widen(testhost::BuiltFile(NextProvider())));
    ASSERT_TRUE(host_.Load(testhost::BuiltFile("Tarvelo.DLL").c_str()));
  }

  // A test that stopped early still balances its starts: the provider's state outlives the
  // unload while one of its threads holds the module, and would carry into the next test.
  void TearDown() override {
    while (started_ > 0) Cleanup();
    host_.Unload();
  }

  int Start() {
    const int result = host_.Startup(catalog_.chain, &table_);
    if (result == 0) ++started_;
    return result;
  }
  int Cleanup() {
    int error = -1;
    const int result = table_.lpWSPCleanup(&error);
    EXPECT_EQ(error, 0);
    if (started_ > 0) --started_;
    return result;
  }

  SOCKET NewSocket() {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    const SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    return s;
  }

  int CloseSocket(SOCKET s) {
    int error = 0;
    return table_.lpWSPCloseSocket(s, &error) == 0 ? 0 : error;
  }

  // A datagram of `length` bytes (at least the tag) with the tally's tag `id`; the call's
  // result is 0, or the error of a SOCKET_ERROR answer (997 for a queued overlapped send).
  int SendTagged(SOCKET s, uint32_t id, uint32_t length, LPWSAOVERLAPPED overlapped = nullptr,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr, LPWSATHREADID thread = nullptr,
                 DWORD* sent = nullptr) {
    char data[65536];
    if (length < kTagBytes) length = kTagBytes;
    if (length > sizeof data) length = sizeof data;
    WriteTag(data, id);
    for (uint32_t i = kTagBytes; i < length; ++i) data[i] = static_cast<char>(id + i);
    WSABUF buffer{length, data};
    const sockaddr_in to = Loopback(9);
    DWORD bytes = 0;
    int error = 0;
    WSATHREADID own = {};
    const int result = table_.lpWSPSendTo(s, &buffer, 1, &bytes, 0, reinterpret_cast<const sockaddr*>(&to),
                                          sizeof to, overlapped, routine, thread != nullptr ? thread : &own, &error);
    if (sent != nullptr) *sent = bytes;
    return result == 0 ? 0 : error;
  }

  // The thread identifier ws2_32 would hand down for the calling thread; close it with
  // CloseThreadId.
  WSATHREADID OpenThreadId() {
    WSATHREADID id = {};
    int error = 0;
    host_.UpcallTable().lpWPUOpenCurrentThread(&id, &error);
    return id;
  }
  void CloseThreadId(WSATHREADID& id) {
    int error = 0;
    host_.UpcallTable().lpWPUCloseThread(&id, &error);
  }

  testhost::TestHost host_;
  testhost::FakeProvider& fake_ = testhost::FakeNextProvider();
  Tally tally_;
  testhost::StandardCatalog catalog_{};
  WSPPROC_TABLE table_{};
  int started_ = 0;
};

}  // namespace tarvelo::reliability
