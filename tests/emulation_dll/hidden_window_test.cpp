// The hidden window through the DLL: WSPAsyncSelect registers it with the next provider, and
// its notifications (message 1124) are relayed to the application's window under the
// application's message and socket.

#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

// Each test calls Start, registers through table_, then plays the next provider by posting to
// hidden_, and reads what reaches a real window owned by the test thread. The notifications name
// the socket by its lower handle, and the relayed message must name it by the application's
// handle. LatestLowerSocket is therefore read straight after each Socket call, before another
// socket can become the latest. Both windows are reached through ordinary message queues, so the
// results are polled for with a time limit.
class HiddenWindowTest : public EmulationDllTest {
 protected:
  void SetUp() override {
    EmulationDllTest::SetUp();
    // A real window is needed because the relay is observed in its message queue. It belongs to
    // the thread that runs SetUp, and PeekMessage retrieves messages only for windows of the
    // calling thread, so the tests must read from that same thread.
    appWindow_ = CreateWindowExA(0, "STATIC", "application", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(appWindow_, nullptr);
  }
  void TearDown() override {
    // Only the thread that created a window can destroy it. Doing so also drops messages still
    // waiting for it, before the base fixture is taken down.
    DestroyWindow(appWindow_);
    EmulationDllTest::TearDown();
  }

  // The error is preset to -1, so a 0 or a Winsock code seen afterwards must have been written by
  // the call itself.
  int AsyncSelect(SOCKET s, UINT message, long events, int* error) {
    *error = -1;
    return table_.lpWSPAsyncSelect(s, appWindow_, message, events, error);
  }

  // The next posted message in [first, last] for the application's window, within the wait.
  bool NextAppMessage(UINT first, UINT last, MSG* message, DWORD timeoutMs) {
    // PeekMessage does not wait, hence the polling. PM_REMOVE takes the message off the queue, so
    // the next call sees the one after it.
    return WaitUntil([&] { return PeekMessageA(message, appWindow_, first, last, PM_REMOVE) != FALSE; }, timeoutMs);
  }

  // Posting returns before the hidden window has handled the message. A failed ASSERT here leaves
  // only this helper; the calling test carries on.
  void Notify(SOCKET lower, LPARAM eventAndError) {
    ASSERT_TRUE(PostMessageA(hidden_, kAsyncSelectMessage, static_cast<WPARAM>(lower), eventAndError));
  }

  HWND appWindow_ = nullptr;
};

TEST_F(HiddenWindowTest, NotificationsReachTheApplicationUnderItsOwnMessageAndSocket) {
  Start();
  SOCKET first = Socket();
  const SOCKET firstLower = LatestLowerSocket();
  SOCKET second = Socket();
  const SOCKET secondLower = LatestLowerSocket();
  int error = 0;
  ASSERT_EQ(AsyncSelect(first, WM_APP + 7, FD_READ | FD_WRITE, &error), 0);
  EXPECT_EQ(error, 0);
  // The next provider is told about the hidden window and 1124, never the application's.
  const testhost::CallRecord call = fake_.LastCall(FakeSlot::AsyncSelect);
  // The next provider knows the socket by its lower handle, so that is what it must be given. The
  // event mask goes down unchanged.
  EXPECT_EQ(call.socket, firstLower);
  EXPECT_EQ(reinterpret_cast<HWND>(call.handle), hidden_);
  EXPECT_EQ(call.message, kAsyncSelectMessage);
  EXPECT_EQ(call.flags, static_cast<uint32_t>(FD_READ | FD_WRITE));
  ASSERT_EQ(AsyncSelect(second, WM_APP + 9, FD_CLOSE, &error), 0);

  // The event sits in the low word and the error in the high word: FD_CLOSE (0x20) with
  // WSAECONNRESET (10054, 0x2746) gives 0x27460020.
  const LPARAM readReady = WSAMAKESELECTREPLY(FD_READ, 0);
  const LPARAM closedWithError = WSAMAKESELECTREPLY(FD_CLOSE, WSAECONNRESET);
  // The second socket is notified first, so a relay that followed the order of registration
  // instead of looking up the socket would fail the checks below.
  Notify(secondLower, closedWithError);
  Notify(firstLower, readReady);
  MSG message;
  ASSERT_TRUE(NextAppMessage(WM_APP, WM_APP + 20, &message, 2000));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_APP + 9));
  EXPECT_EQ(message.wParam, static_cast<WPARAM>(second));
  EXPECT_EQ(message.lParam, closedWithError) << "event and error word unchanged";
  ASSERT_TRUE(NextAppMessage(WM_APP, WM_APP + 20, &message, 2000));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_APP + 7));
  EXPECT_EQ(message.wParam, static_cast<WPARAM>(first));
  EXPECT_EQ(message.lParam, readReady);
}

// A run of notifications is worked off pass after pass, not one per idle sleep.
TEST_F(HiddenWindowTest, ARunOfNotificationsIsRelayedPromptly) {
  Start();
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  int error = 0;
  ASSERT_EQ(AsyncSelect(s, WM_APP + 3, FD_READ, &error), 0);
  constexpr int kCount = 20;
  const double postedAt = NowMs();
  // The shift puts i in the high word and leaves FD_READ in the low one, so i = 3 gives
  // 0x00300001. Each message is then distinct and its place in the order can be checked.
  for (int i = 0; i < kCount; ++i) Notify(lower, WSAMAKESELECTREPLY(FD_READ, 0) + (i << 20));
  MSG message;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(NextAppMessage(WM_APP + 3, WM_APP + 3, &message, 3000)) << i;
    EXPECT_EQ(message.lParam, WSAMAKESELECTREPLY(FD_READ, 0) + (i << 20)) << "in order";
  }
  // The clock started before the first post, so the bound covers the posting, the relaying and the
  // reading of all the messages together.
  EXPECT_LE(NowMs() - postedAt, 1500.0) << "20 messages at one per 500 ms idle pass would take 10 s";
}

TEST_F(HiddenWindowTest, MessagesForNoKnownSocketAndPingsAreAnsweredWithZero) {
  Start();
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  int error = 0;
  ASSERT_EQ(AsyncSelect(s, WM_APP + 7, FD_READ, &error), 0);
  struct Case {
    UINT message;
    WPARAM wParam;
  };
  for (const Case c : {Case{kAsyncSelectMessage, 0x7E000000}, Case{1026, 0}}) {
    // The answer starts at 99, so a zero must have come from the window's reply. The send has a
    // time limit, so a window that stops answering fails the test instead of hanging it.
    DWORD_PTR answer = 99;
    ASSERT_NE(SendMessageTimeoutA(hidden_, c.message, c.wParam, WSAMAKESELECTREPLY(FD_READ, 0), SMTO_NORMAL, 3000,
                                  &answer),
              0);
    EXPECT_EQ(answer, 0u) << c.message;
  }
  Notify(0x7E000004, WSAMAKESELECTREPLY(FD_READ, 0));
  MSG message;
  // The range takes in every message number up to 0xFFFF, so a relay under some other message
  // would be caught too.
  EXPECT_FALSE(NextAppMessage(0, 0xFFFF, &message, 300)) << "nothing relayed for an unknown socket";
  // The socket's own notification still gets through afterwards.
  Notify(lower, WSAMAKESELECTREPLY(FD_READ, 0));
  ASSERT_TRUE(NextAppMessage(WM_APP, WM_APP + 20, &message, 2000));
  EXPECT_EQ(message.wParam, static_cast<WPARAM>(s));
}

TEST_F(HiddenWindowTest, ARefusedRegistrationStillKeepsWhatTheApplicationAsked) {
  Start();
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  fake_.Slot(FakeSlot::AsyncSelect) = {SOCKET_ERROR, WSAEINVAL};
  int error = 0;
  // The refusal is set up before the call. The notification posted next can reach the application
  // only if its window and message were kept although the call failed.
  EXPECT_EQ(AsyncSelect(s, WM_APP + 11, FD_READ, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL) << "the next provider's own error";
  Notify(lower, WSAMAKESELECTREPLY(FD_READ, 0));
  MSG message;
  ASSERT_TRUE(NextAppMessage(WM_APP, WM_APP + 20, &message, 2000));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_APP + 11));
  EXPECT_EQ(message.wParam, static_cast<WPARAM>(s));

  // A cancel (lEvent 0) goes down as 0; an unknown socket gets the host's error.
  fake_.Slot(FakeSlot::AsyncSelect) = {};
  // The slot is back to its default by now; with the earlier refusal still in place this call
  // would report WSAEINVAL again.
  EXPECT_EQ(AsyncSelect(s, WM_APP + 11, 0, &error), 0);
  EXPECT_EQ(fake_.LastCall(FakeSlot::AsyncSelect).flags, 0u);
  EXPECT_EQ(reinterpret_cast<HWND>(fake_.LastCall(FakeSlot::AsyncSelect).handle), hidden_);
  EXPECT_EQ(AsyncSelect(static_cast<SOCKET>(0x7A000000), WM_APP, FD_READ, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
}

}  // namespace
}  // namespace tarvelo::emulation_dll
