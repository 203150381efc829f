// Datagrams still queued when their socket closes, or when the provider's last clean-up
// comes, are handed on at once; what the next provider refuses, or cannot take in the time
// allowed, is counted as failed rather than lost silently, and neither call waits on it long.

#include <algorithm>

#include "emulation/extended_report.h"
#include "emulation/settings_extension.h"
#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

using testhost::CompletionCall;
using testhost::SlotBehaviour;

class QueuedFlushTest : public EmulationDllTest {
 protected:
  void TearDown() override {
    // A stalled send still inside the next provider would outlive the test.
    testing::StallSends(0);
    WaitUntil([] { return testing::StalledSends() == 0; }, 5000);
    EmulationDllTest::TearDown();
  }

  // A latency far longer than any test: nothing leaves on its own. Sent as the extended
  // message once the provider has found the controller, so that the counts come back in
  // extended reports.
  void HoldEverything() {
    ASSERT_TRUE(WaitUntil([&] { return !Controller().Reports().empty(); }, 3000));
    Controller().SendExtendedSettings(hidden_, {0, 0, 0, 0, 0, 60000, 0}, SettingsExtension{});
  }

  // The latest extended report that satisfies `match`, within the wait.
  bool WaitForCounts(const std::function<bool(const ExtendedReport&)>& match, ExtendedReport* found) {
    return WaitUntil(
        [&] {
          const std::vector<ExtendedReport> reports = Controller().ExtendedReports();
          if (reports.empty()) return false;
          *found = reports.back();  // kept on a time-out, for the failure message
          return match(*found);
        },
        5000);
  }

  static DWORD Elapsed(DWORD start) { return GetTickCount() - start; }
};

TEST_F(QueuedFlushTest, DatagramsTheNextProviderRefusesAtCloseAreCountedAsFailed) {
  Controller();
  Start();
  HoldEverything();
  const SOCKET refused = Socket();
  const SOCKET kept = Socket();
  for (const char* text : {"one", "two"}) ASSERT_EQ(SendTo(refused, text).result, 0);
  char data[] = "three";
  WSABUF buffer{5, data};
  EventOverlapped overlapped;
  const SendOutcome outcome = SendToOverlapped(refused, &buffer, &overlapped.overlapped);
  ASSERT_TRUE(outcome.result == 0 || outcome.error == WSA_IO_PENDING) << outcome.error;
  for (const char* text : {"four", "five"}) ASSERT_EQ(SendTo(kept, text).result, 0);
  ASSERT_TRUE(Sends().empty());

  fake_.Slot(FakeSlot::SendTo) = SlotBehaviour{SOCKET_ERROR, WSAENETDOWN};
  const DWORD start = GetTickCount();
  CloseSocket(refused);
  EXPECT_LT(Elapsed(start), 3000u);
  // Each was tried, in order, then and there; the other socket's stay queued.
  std::vector<std::string> tried;
  for (const LoggedSend& send : Sends()) tried.push_back(HeadOf(send));
  EXPECT_EQ(tried, (std::vector<std::string>{"one", "two", "three"}));
  // The overlapped caller learns that its send failed.
  EXPECT_TRUE(overlapped.Signalled());
  bool completedWithError = false;
  for (const CompletionCall& call : host_.Completions()) {
    completedWithError |= call.overlapped == &overlapped.overlapped && call.error == WSAENETDOWN;
  }
  EXPECT_TRUE(completedWithError);
  ExtendedReport report{};
  ASSERT_TRUE(WaitForCounts([](const ExtendedReport& r) { return r.failed.datagrams == 3; }, &report))
      << "failed " << report.failed.datagrams << ", delivered " << report.delivered.datagrams << ", reports "
      << Controller().ExtendedReports().size();
  EXPECT_EQ(report.failed.bytes, 3u + 3u + 5u);
  EXPECT_EQ(report.delivered.datagrams, 0u);
  EXPECT_EQ(report.captured.datagrams, 5u);

  // A next provider that takes them: the other socket's leave at its close, sent.
  fake_.Slot(FakeSlot::SendTo) = SlotBehaviour{};
  CloseSocket(kept);
  ASSERT_EQ(Sends().size(), 5u);
  EXPECT_EQ(HeadOf(Sends()[3]), "four");
  EXPECT_EQ(HeadOf(Sends()[4]), "five");
  ASSERT_TRUE(WaitForCounts([](const ExtendedReport& r) { return r.delivered.datagrams == 2; }, &report));
  EXPECT_EQ(report.failed.datagrams, 3u);
}

// A next provider whose sends never return in time: the close and the clean-up each wait
// their bound and no longer, and every datagram ends counted once the stall lifts.
TEST_F(QueuedFlushTest, CloseAndCleanupStayBoundedWhenTheNextProviderStalls) {
  Controller();
  Start();
  HoldEverything();
  const SOCKET closed = Socket();
  const SOCKET open = Socket();
  ASSERT_EQ(SendTo(closed, "a1").result, 0);
  char data[] = "a2";
  WSABUF buffer{2, data};
  EventOverlapped overlapped;
  const SendOutcome outcome = SendToOverlapped(closed, &buffer, &overlapped.overlapped);
  ASSERT_TRUE(outcome.result == 0 || outcome.error == WSA_IO_PENDING) << outcome.error;
  ASSERT_EQ(SendTo(closed, "a3").result, 0);
  for (const char* text : {"b1", "b2"}) ASSERT_EQ(SendTo(open, text).result, 0);
  testing::StallSends(30000);

  DWORD start = GetTickCount();
  CloseSocket(closed);
  EXPECT_LT(Elapsed(start), 4000u) << "the close waited on the stalled next provider";
  EXPECT_EQ(testing::StalledSends(), 1);
  // Those behind the stalled one were told before the close returned, while their socket was
  // open to complete them.
  EXPECT_TRUE(overlapped.Signalled());
  EXPECT_EQ(overlapped.overlapped.Offset, static_cast<DWORD>(WSA_OPERATION_ABORTED));
  // Only the first was tried; the stall holds it (the log ends with the clean-up below).
  std::vector<std::string> tried;
  for (const LoggedSend& send : Sends()) tried.push_back(HeadOf(send));
  EXPECT_EQ(tried, (std::vector<std::string>{"a1"}));

  start = GetTickCount();
  Cleanup();
  EXPECT_LT(Elapsed(start), 6000u) << "the clean-up waited on the stalled next provider";
  EXPECT_EQ(testing::StalledSends(), 2);

  // The sends in the stall fail when it lifts; the rest are never tried.
  testing::StallSends(0);
  ASSERT_TRUE(WaitUntil([] { return testing::StalledSends() == 0; }, 5000));

  // The counts outlive the clean-up: a new start reports them.
  Start();
  Controller().SendExtendedSettings(hidden_, EmulationSettings{}, SettingsExtension{});
  ExtendedReport report{};
  EXPECT_TRUE(WaitForCounts([](const ExtendedReport& r) { return r.failed.datagrams == 5; }, &report))
      << "failed " << report.failed.datagrams;
  EXPECT_EQ(report.captured.datagrams, 5u);
  EXPECT_EQ(report.delivered.datagrams, 0u);
}

}  // namespace
}  // namespace tarvelo::emulation_dll
