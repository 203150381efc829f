// The emulation through the built DLL: a stand-in controller receives reports and sets the
// conditions; their effect shows at the fake next provider.

#include <gtest/gtest.h>

#include "tests/support/stand_in_controller/stand_in_controller.h"
#include "tests/support/winsock_host/provider_dll_fixture.h"

namespace tarvelo {
namespace {

using testhost::FakeSlot;

class EmulationSmokeTest : public testhost::ProviderDllTest {
 protected:
  SOCKET NewSocket() {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, 0, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    return s;
  }
  int SendTo(SOCKET s, const char* text) {
    WSABUF buffer{static_cast<ULONG>(strlen(text)), const_cast<char*>(text)};
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DWORD sent = 0;
    int error = 0;
    WSATHREADID thread = {};
    const int result = table_.lpWSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to,
                                          nullptr, nullptr, &thread, &error);
    EXPECT_EQ(result, 0) << error;
    return static_cast<int>(sent);
  }
  // The condition is tested before the clock, so one that already holds succeeds even with a wait
  // of 0. The unsigned subtraction stays right when GetTickCount wraps. Sleep is not alertable, so
  // completion routines would not run here.
  static bool WaitUntil(const std::function<bool()>& done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
      if (GetTickCount() - start > ms) return false;
      Sleep(5);
    }
    return true;
  }
};

TEST_F(EmulationSmokeTest, LatencySetByTheControllerDelaysSendsUntilItGoesAway) {
  ASSERT_EQ(StartChain(), 0);
  SOCKET s = NewSocket();
  EXPECT_EQ(SendTo(s, "direct"), 6);
  EXPECT_EQ(fake_.Calls(FakeSlot::SendTo), 1) << "idle: straight through";

  testing::StandInController controller;
  ASSERT_TRUE(controller.WaitForReports(1, 3000));
  HWND hidden = controller.LatestHiddenWindow();
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(controller.Reports().back().report.processId, GetCurrentProcessId());
  // The sixth field is the latency, 300 ms; all the others stay zero.
  controller.SendSettings(hidden, {0, 0, 0, 0, 0, 300, 0});

  const DWORD sentAt = GetTickCount();
  EXPECT_EQ(SendTo(s, "delayed"), 7) << "a captured send reports its bytes at once";
  EXPECT_EQ(fake_.Calls(FakeSlot::SendTo), 1);
  ASSERT_TRUE(WaitUntil([&] { return fake_.Calls(FakeSlot::SendTo) == 2; }, 3000));
  // The bound sits below the 300 ms set, leaving room for GetTickCount's coarse steps.
  EXPECT_GE(GetTickCount() - sentAt, 250u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake_.LastCall(FakeSlot::SendTo).data), 7), "delayed");

  controller.Close();
  // The next tick finds no controller and zeroes the settings: sends go straight through.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each poll sends another datagram, so the count can go past 3, which is why a new
        // baseline is read after the wait.
        SendTo(s, "x");
        return fake_.Calls(FakeSlot::SendTo) >= 3 && GetTickCount() - sentAt > 1500;
      },
      5000));
  const int before = fake_.Calls(FakeSlot::SendTo);
  SendTo(s, "after");
  Sleep(50);
  EXPECT_EQ(fake_.Calls(FakeSlot::SendTo), before + 1);

  int error = 0;
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0);
  EXPECT_EQ(table_.lpWSPCleanup(&error), 0);
}

}  // namespace
}  // namespace tarvelo
