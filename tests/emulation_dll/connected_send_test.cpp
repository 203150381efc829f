// WSPSend on a connected datagram socket through the DLL: while outgoing datagrams are
// emulated it takes the capture road of WSPSendTo and is delivered through the next
// provider's WSPSend; a stream socket's WSPSend is still forwarded.

#include "emulation/extended_report.h"
#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

// The sixth value is the latency in milliseconds. The fields are filled by position, so reordering
// EmulationSettings would silently turn this into another condition.
EmulationSettings Latency(uint32_t ms) { return EmulationSettings{0, 0, 0, 0, 0, ms, 0}; }
// The fifth value is a hold limit too large to be reached. Being nonzero, it puts outgoing
// datagrams on the capture road, yet it neither delays nor drops them.
EmulationSettings CapturingButPassing() { return EmulationSettings{0, 0, 0, 0, 0x7FFFFFFF, 0, 0}; }

class ConnectedSendTest : public EmulationDllTest {
 protected:
  // The blocking form: no overlapped block and no routine. The outcome starts with error -1 and a
  // count of 0xFFFFFFFF, so a test can tell an output the call left alone from one it set to 0.
  SendOutcome Send(SOCKET s, const std::vector<std::string>& buffers, DWORD flags = 0) {
    std::vector<WSABUF> wsa;
    // The buffers point into the caller's strings, which the tests pass as temporaries. A captured
    // send is delivered after they are gone, so the bytes a test later finds in the log must have
    // been taken before WSPSend returned.
    for (const std::string& b : buffers) wsa.push_back(WSABUF{static_cast<ULONG>(b.size()), const_cast<char*>(b.data())});
    SendOutcome outcome{0, -1, 0xFFFFFFFF};
    // An empty list goes in as a null array with count 0, which is a valid empty datagram. A null
    // array with a nonzero count is an error, tested at the end of this file.
    outcome.result = table_.lpWSPSend(s, wsa.empty() ? nullptr : wsa.data(), static_cast<DWORD>(wsa.size()),
                                      &outcome.sent, flags, nullptr, nullptr, &threadId_, &outcome.error);
    return outcome;
  }
  // The count pointer is passed here too, so that a test can show the overlapped road leaves it at
  // 0xFFFFFFFF.
  SendOutcome SendOverlapped(SOCKET s, WSABUF* buffer, LPWSAOVERLAPPED overlapped,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr) {
    SendOutcome outcome{0, -1, 0xFFFFFFFF};
    outcome.result = table_.lpWSPSend(s, buffer, 1, &outcome.sent, 0, overlapped, routine, &threadId_, &outcome.error);
    return outcome;
  }
};

// Blocking sends: told the whole size at once, delivered later from the window thread through
// WSPSend with the buffers, flags and thread identifier as given; a stream socket, and a
// datagram socket while nothing is emulated, reach the next provider inside the call.
TEST_F(ConnectedSendTest, DatagramSocketSendsAreCapturedAndStreamSendsForwarded) {
  Controller();
  Start();
  SOCKET udp = Socket();
  const SOCKET lowerUdp = LatestLowerSocket();
  SOCKET tcp = Socket(SOCK_STREAM);
  const SOCKET lowerTcp = LatestLowerSocket();

  // Emulated and captured are separate: the stream socket sends while conditions are in force and
  // must still be forwarded.
  struct Road {
    const char* name;
    SOCKET s;
    SOCKET lower;
    bool emulated;
    bool captured;
  };
  const Road roads[] = {
      {"datagram, idle", udp, lowerUdp, false, false},
      {"stream, emulated", tcp, lowerTcp, true, false},
      {"datagram, emulated", udp, lowerUdp, true, true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Apply(road.emulated ? CapturingButPassing() : EmulationSettings{});
    // The next provider claims 17 bytes for a 30-byte send, so the count alone tells which road
    // answered.
    fake_.Slot(FakeSlot::Send) = {0, 0, 17};
    const size_t before = Sends().size();
    // Two buffers of unequal length and a nonzero flag, so that merging, reordering or dropping
    // them on the way would show.
    const SendOutcome outcome = Send(road.s, {std::string(10, 'a'), std::string(20, 'b')}, MSG_DONTROUTE);
    EXPECT_EQ(outcome.result, 0);
    // Forwarded: the next provider's count; captured: the whole datagram.
    EXPECT_EQ(outcome.sent, road.captured ? 30u : 17u);
    if (road.captured) {
      // Checked for captured sends alone: a forwarded success may leave the error at -1, as the
      // inbound cap case of the next test shows.
      EXPECT_EQ(outcome.error, 0);
      // Delivery comes from another thread, so it has to be waited for. A forwarded send is
      // already in the log when the call returns.
      ASSERT_TRUE(WaitForSends(before + 1, 2000));
    }
    const std::vector<LoggedSend> log = Sends();
    // Exactly one new entry: a datagram both forwarded and captured would make two.
    ASSERT_EQ(log.size(), before + 1);
    const LoggedSend& sent = log.back();
    EXPECT_EQ(sent.connected, 1) << "through the next provider's WSPSend";
    EXPECT_EQ(sent.socket, road.lower);
    EXPECT_EQ(sent.thread == GetCurrentThreadId(), !road.captured);
    EXPECT_EQ(sent.bufferCount, 2u);
    EXPECT_EQ(sent.totalBytes, 30u);
    // The head is 16 bytes long here, 10 from the first buffer and 6 from the second, so it also
    // proves the order across the buffer boundary.
    EXPECT_EQ(HeadOf(sent), std::string(10, 'a') + std::string(6, 'b'));
    EXPECT_EQ(sent.flags, static_cast<uint32_t>(MSG_DONTROUTE));
    EXPECT_EQ(sent.overlapped, 0);
    // The call record keeps each buffer's length, so 10 and 20 rule out delivery as one joined
    // buffer of 30.
    const testhost::CallRecord call = fake_.LastCall(FakeSlot::Send);
    EXPECT_EQ(call.bufferLengths[0], 10u);
    EXPECT_EQ(call.bufferLengths[1], 20u);
    EXPECT_TRUE(call.threadIdGiven);
    EXPECT_EQ(call.threadId.ThreadHandle, threadId_.ThreadHandle);
  }
  EXPECT_EQ(fake_.Calls(FakeSlot::SendTo), 0) << "a connected send never becomes a WSPSendTo";
}

// What the caller is told on each road, as WSPSendTo's callers are: the next provider's own
// answer (its error too) while nothing outgoing is emulated, an inbound cap included; the
// whole size at once on the capture road, for no buffers and on a non-blocking socket alike.
TEST_F(ConnectedSendTest, EachRoadAnswersAsWSPSendTosDoes) {
  Controller();
  Start();
  struct Case {
    const char* name;
    EmulationSettings settings;
    bool nonBlocking;
    std::vector<std::string> buffers;
    testhost::SlotBehaviour next;
    int result;
    int error;
    DWORD sent;
    bool captured;
  };
  // An error of -1 or a count of 0xFFFFFFFF means that output was not written. The captured rows
  // answer with the size of what was passed, 0 for no buffers and 5 for "hello", without waiting
  // for the next provider.
  const Case cases[] = {
      {"idle, the next provider fails", EmulationSettings{}, false, {"hello"}, {SOCKET_ERROR, WSAENETUNREACH},
       SOCKET_ERROR, WSAENETUNREACH, 0xFFFFFFFF, false},
      {"an inbound cap only", EmulationSettings{64, 0, 0, 0, 0, 0, 0}, false, {"hello"}, {0, 0, 17}, 0, -1, 17, false},
      {"captured, no buffers", CapturingButPassing(), false, {}, {}, 0, 0, 0, true},
      {"captured, non-blocking socket", CapturingButPassing(), true, {"hello"}, {}, 0, 0, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET s = Socket();
    const SOCKET lower = LatestLowerSocket();
    if (c.nonBlocking) {
      u_long on = 1;
      DWORD returned = 0;
      int error = 0;
      // The mode is set through the DLL's own table, as an application's call would be. The
      // captured send must still answer 0, not WSAEWOULDBLOCK.
      ASSERT_EQ(table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, &threadId_,
                                  &error),
                0);
    }
    Apply(c.settings);
    fake_.Slot(FakeSlot::Send) = c.next;
    const size_t before = Sends().size();
    const SendOutcome outcome = Send(s, c.buffers);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.sent, c.sent);
    if (c.captured) {
      ASSERT_TRUE(WaitForSends(before + 1, 2000));
    }
    const std::vector<LoggedSend> log = Sends();
    // The log also holds sends the next provider failed, so the first case leaves one entry like
    // the others.
    ASSERT_EQ(log.size(), before + 1) << (c.captured ? "delivered once" : "reached the next provider inside the call");
    EXPECT_EQ(log.back().thread == GetCurrentThreadId(), !c.captured);
    EXPECT_EQ(log.back().connected, 1);
    EXPECT_EQ(log.back().socket, lower);
    // With no buffers a datagram is still delivered, as a send with a buffer count of 0.
    EXPECT_EQ(log.back().bufferCount, c.buffers.size());
    EXPECT_EQ(HeadOf(log.back()), c.buffers.empty() ? "" : c.buffers[0]);
    CloseSocket(s);
  }
  EXPECT_EQ(fake_.Calls(FakeSlot::SendTo), 0);
}

// How a case learns of completion. The two routine kinds differ in whether hEvent starts signalled
// or clear; together they show that a send with a routine neither resets nor sets it.
enum class Notify { kEvent, kRoutine, kRoutineEventClear, kPort };

// Overlapped sends: 0 at once, in progress until delivery after the latency, then completed
// with the next provider's count and error, through event, routine or port.
TEST_F(ConnectedSendTest, OverlappedConnectedSendCompletesAtDelivery) {
  Controller();
  Start();
  Apply(Latency(300));
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  struct Case {
    const char* name;
    Notify notify;
    testhost::SlotBehaviour next;
    DWORD bytes;
    DWORD error;
  };
  // The failing row is accepted at first and completes later with 7 bytes and WSAENETRESET. As 7
  // is not the 12 bytes sent, the caller's count must come from the next provider's completion.
  const Case cases[] = {
      {"event", Notify::kEvent, {}, 12, 0},
      {"event, next provider fails", Notify::kEvent, {0, 0, 7, 0, testhost::OverlappedMode::CompleteLater, WSAENETRESET},
       7, WSAENETRESET},
      {"routine", Notify::kRoutine, {}, 12, 0},
      {"routine, event clear", Notify::kRoutineEventClear, {}, 12, 0},
      {"port", Notify::kPort, {}, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Slot(FakeSlot::Send) = c.next;
    // Calls are counted by the address of the overlapped block, and the next case's block may
    // reuse the same stack address, so old entries would be counted again.
    RoutineCalls().clear();
    SOCKET s = Socket();
    // The key 0x78 must come back with the completion packet.
    if (c.notify == Notify::kPort) host_.AssociateCompletionPort(s, port, 0x78);
    EventOverlapped ov;
    // EventOverlapped starts with its event signalled, so this case has to clear it.
    if (c.notify == Notify::kRoutineEventClear) ResetEvent(ov.overlapped.hEvent);
    const bool routine = c.notify == Notify::kRoutine || c.notify == Notify::kRoutineEventClear;
    char data[] = "twelve bytes";
    WSABUF buffer{12, data};
    const size_t before = Sends().size();
    const double sentAt = NowMs();
    const SendOutcome outcome = SendOverlapped(s, &buffer, &ov.overlapped, routine ? &RecordRoutine : nullptr);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.sent, 0xFFFFFFFFu) << "not written on the overlapped road";
    EXPECT_EQ(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
    EXPECT_EQ(ov.Signalled(), c.notify == Notify::kRoutine) << "reset only without a routine";
    // Half of the 300 ms latency, when the operation must still be pending.
    Sleep(150);
    EXPECT_EQ(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS)) << "until delivery";
    switch (c.notify) {
      case Notify::kEvent:
        ASSERT_TRUE(ov.Signalled(3000));
        break;
      case Notify::kRoutine:
      case Notify::kRoutineEventClear:
        // A completion routine runs on the thread that sent, and only while that thread waits
        // alertably, so this wait is also what lets it run.
        ASSERT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&ov.overlapped) == 1; }, 3000));
        EXPECT_EQ(RoutineCalls().back().bytes, c.bytes);
        EXPECT_EQ(RoutineCalls().back().thread, GetCurrentThreadId());
        break;
      case Notify::kPort: {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(key, 0x78u);
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&ov.overlapped));
        break;
      }
    }
    // The 50 ms below the latency allow for timer granularity.
    EXPECT_GE(NowMs() - sentAt, 250.0) << "completed at delivery, after the latency";
    // In a finished block InternalHigh holds the byte count and Offset the Winsock error, 0 for
    // success.
    EXPECT_EQ(ov.overlapped.InternalHigh, c.bytes);
    EXPECT_EQ(ov.overlapped.Offset, c.error);
    if (routine) {
      EXPECT_EQ(ov.Signalled(), c.notify == Notify::kRoutine) << "hEvent left alone";
    } else {
      DWORD bytes = 0, flags = 0;
      int error = -1;
      // FALSE asks for the result without waiting, as the operation is already complete. A failed
      // one returns FALSE but still gives its 7 bytes.
      EXPECT_EQ(table_.lpWSPGetOverlappedResult(s, &ov.overlapped, &bytes, FALSE, &flags, &error), c.error == 0);
      EXPECT_EQ(bytes, c.bytes);
      EXPECT_EQ(error, static_cast<int>(c.error));
    }
    const std::vector<LoggedSend> log = Sends();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().connected, 1);
    EXPECT_EQ(log.back().overlapped, 1) << "delivered as an overlapped send";
    EXPECT_EQ(HeadOf(log.back()), "twelve bytes");
    CloseSocket(s);
  }
  CloseHandle(port);
}

// Loss and latency act on connected sends, and the extended report counts them with the rest.
TEST_F(ConnectedSendTest, ConditionsAndCountsApplyToConnectedSends) {
  StandInController& controller = Controller();
  Start();
  SOCKET s = Socket();
  // Sent with an extension because plain 28-byte settings bring no extended report. A loss of 1.0
  // drops every datagram.
  controller.SendExtendedSettings(hidden_, EmulationSettings{0, 0, 1.0f, 0, 0, 0, 0}, SettingsExtension{});
  EXPECT_EQ(Send(s, {"lost"}).result, 0);
  char data[] = "lost too";
  WSABUF buffer{8, data};
  EventOverlapped ov;
  EXPECT_EQ(SendOverlapped(s, &buffer, &ov.overlapped).result, 0);
  ASSERT_TRUE(ov.Signalled(3000)) << "a lost overlapped send completes as sent";
  EXPECT_EQ(ov.overlapped.Offset, 0u);
  EXPECT_EQ(ov.overlapped.InternalHigh, 8u);
  // Nothing signals that a datagram was not delivered, so leave time for a stray one to appear.
  Sleep(100);
  EXPECT_TRUE(Sends().empty());

  controller.SendExtendedSettings(hidden_, Latency(300), SettingsExtension{});
  const double sentAt = NowMs();
  ASSERT_EQ(Send(s, {"late"}).result, 0);
  ASSERT_TRUE(WaitForSends(1, 3000));
  EXPECT_GE(LoggedMs(Sends()[0]) - sentAt, 295.0);
  EXPECT_LE(LoggedMs(Sends()[0]) - sentAt, 1500.0);

  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const ExtendedReport& r : controller.ExtendedReports()) {
          // The counts run on across the change of settings: "lost" and "lost too" make 2 lost
          // datagrams of 4 + 8 = 12 bytes, and "late" makes 1 delivered of 4, so 3 were captured.
          if (r.captured.datagrams == 3 && r.lost.datagrams == 2 && r.delivered.datagrams == 1 &&
              r.delivered.bytes == 4 && r.lost.bytes == 12)
            return true;
        }
        return false;
      },
      3000));
}

// A connected socket closed while its datagrams waited: they leave at the close, and an
// overlapped caller, with a routine or an event, learns its send was done.
TEST_F(ConnectedSendTest, DatagramsOfAConnectedSocketClosedWhileTheyWaitedLeaveAtTheClose) {
  Controller();
  Start();
  // A minute is far longer than the test runs, so whatever reaches the next provider was released
  // by the close and not by its latency.
  Apply(Latency(60000));
  SOCKET s = Socket();
  EXPECT_EQ(Send(s, {"left"}).result, 0);
  char data[] = "left too";
  WSABUF buffer{8, data};
  EventOverlapped routineOv, eventOv;
  EXPECT_EQ(SendOverlapped(s, &buffer, &routineOv.overlapped, &RecordRoutine).result, 0);
  EXPECT_EQ(SendOverlapped(s, &buffer, &eventOv.overlapped).result, 0);
  EXPECT_TRUE(Sends().empty());
  CloseSocket(s);

  // All three went out inside the close, in order, as WSPSend with no destination.
  const std::vector<LoggedSend> sends = Sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(HeadOf(sends[0]), "left");
  EXPECT_EQ(HeadOf(sends[1]), "left too");
  for (const LoggedSend& send : sends) {
    EXPECT_EQ(send.connected, 1);
    // The log's mark for a send that carried no destination.
    EXPECT_EQ(send.destinationLength, -1);
  }
  // The sends are done, but the routine still needs this thread in an alertable wait before it can
  // run.
  ASSERT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&routineOv.overlapped) == 1; }, 3000));
  EXPECT_EQ(RoutineCalls().back().error, 0u);
  EXPECT_EQ(RoutineCalls().back().bytes, 8u);
  ASSERT_TRUE(eventOv.Signalled(3000));
  EXPECT_EQ(eventOv.overlapped.Offset, 0u);
  EXPECT_EQ(eventOv.overlapped.InternalHigh, 8u);
}

// A bad call on the capture road is answered without capturing anything.
TEST_F(ConnectedSendTest, BadConnectedSendsAreAnsweredWithoutCapturing) {
  Controller();
  Start();
  SOCKET s = Socket();
  Apply(CapturingButPassing());
  WSAOVERLAPPED ov = {};
  // A value that is not an open event handle, so the send must be refused before anything is
  // queued.
  ov.hEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));
  // A marker: a refused send must not mark the block as in progress.
  ov.Internal = 1234;
  char data[] = "x";
  WSABUF buffer{1, data};
  const SendOutcome badEvent = SendOverlapped(s, &buffer, &ov);
  EXPECT_EQ(badEvent.result, SOCKET_ERROR);
  EXPECT_EQ(badEvent.error, WSA_INVALID_PARAMETER);
  EXPECT_EQ(ov.Internal, 1234u);
  DWORD sent = 0;
  int error = 0;
  // Null buffers with a count of 2, unlike the valid null with count 0, are answered with
  // WSAEFAULT.
  EXPECT_EQ(table_.lpWSPSend(s, nullptr, 2, &sent, 0, nullptr, nullptr, &threadId_, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
  // The settings in force add no delay, so a datagram captured by mistake would have time to reach
  // the log.
  Sleep(100);
  EXPECT_TRUE(Sends().empty());
}

}  // namespace
}  // namespace tarvelo::emulation_dll
