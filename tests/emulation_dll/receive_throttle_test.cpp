// The inbound cap through the DLL: WSPRecvFrom charges the gate, WSPRecv answers zero bytes
// while it lies ahead.

#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

// These tests drive the DLL's receive entry points through its procedure table and look at two
// things: what the caller gets back, and whether the call reached the fake next provider. A
// typical test sets an inbound cap, loads the fake with data, charges the gate with RecvFrom and
// then probes it with Recv. Call counts on the fake's slots tell a held call from a forwarded one.
// The hold follows from bytes * 8 / kbps in milliseconds, so 1000 bytes give 125 ms at 64 kbps and
// 1 s at 8 kbps. Statistics reports sent to the controller show what was metered.
class ReceiveThrottleTest : public EmulationDllTest {
 protected:
  // The cap goes in the first settings field and the others stay zero, so no other setting takes
  // part. Settings are applied only after the controller exists and the provider has started.
  void StartWithInboundCap(int32_t kbps) {
    Controller();
    Start();
    Apply(EmulationSettings{kbps, 0, 0, 0, 0, 0, 0});
  }

  void SetReceived(size_t bytes) {
    // The fake is handed a pointer into data_, so the bytes live in a member rather than a local.
    // Assigning again may move the storage, which is why the pointer is passed anew each time.
    data_.assign(bytes, 'r');
    fake_.SetReceiveData(data_.data(), data_.size());
  }

  int RecvFrom(SOCKET s, DWORD* received, int* error) {
    WSABUF wsa{sizeof buffer_, buffer_};
    DWORD flags = 0;
    return table_.lpWSPRecvFrom(s, &wsa, 1, received, &flags, nullptr, nullptr, nullptr, nullptr, &threadId_, error);
  }

  struct RecvOutcome {
    int result;
    int error;
    DWORD received;
    DWORD flags;
    bool reachedNext;
  };
  // A non-overlapped WSPRecv; error, count and flags start at markers.
  RecvOutcome Recv(SOCKET s) {
    WSABUF wsa{sizeof buffer_, buffer_};
    // A received count of 0 can only have been written by the call, since it starts at 0xABCD; an
    // error still at -1 or flags still at 0x55 mean the call left them alone.
    RecvOutcome outcome{0, -1, 0xABCD, 0x55, false};
    const int before = fake_.Calls(FakeSlot::Recv);
    outcome.result = table_.lpWSPRecv(s, &wsa, 1, &outcome.received, &outcome.flags, nullptr, nullptr, &threadId_,
                                      &outcome.error);
    outcome.reachedNext = fake_.Calls(FakeSlot::Recv) > before;
    return outcome;
  }

  // Milliseconds from `since` until a WSPRecv reaches the next provider again.
  double MsUntilRecvPasses(SOCKET s, double since, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    // Each probe is a real WSPRecv, which does not charge the gate, so polling doesn't prolong the
    // hold. The unsigned tick difference stays right when GetTickCount wraps.
    while (GetTickCount() - start < timeoutMs) {
      if (Recv(s).reachedNext) return NowMs() - since;
      Sleep(1);
    }
    // A timeout returns a value far above the upper bounds the tests check, so a gate that never
    // opens fails them.
    return 1e9;
  }

  std::string data_;
  char buffer_[2000];
};

// The expected hold is 1000 * 8 / 64 = 125 ms.
TEST_F(ReceiveThrottleTest, At64KbpsA1000ByteReceiveHoldsRecvBackFor125Ms) {
  StartWithInboundCap(64);
  SOCKET s = Socket();
  SetReceived(1000);
  DWORD received = 0;
  int error = 0;
  ASSERT_EQ(RecvFrom(s, &received, &error), 0);
  ASSERT_EQ(received, 1000u);

  const RecvOutcome held = Recv(s);
  EXPECT_EQ(held.result, 0);
  EXPECT_EQ(held.received, 0u) << "looks like a completed receive of zero bytes";
  EXPECT_EQ(held.error, -1) << "*lpErrno untouched";
  EXPECT_EQ(held.flags, 0x55u) << "*lpFlags untouched";
  EXPECT_FALSE(held.reachedNext) << "the data stays with the next provider";

  // WSPRecvFrom is never held back, and charges again from its own start.
  const double chargedAt = NowMs();
  const int fromCalls = fake_.Calls(FakeSlot::RecvFrom);
  ASSERT_EQ(RecvFrom(s, &received, &error), 0);
  EXPECT_EQ(fake_.Calls(FakeSlot::RecvFrom), fromCalls + 1);
  EXPECT_EQ(received, 1000u);
  // chargedAt was read before the charging call, so the measured time includes that call and
  // cannot come out shorter than the hold itself. The lower bound sits 10 ms under the computed
  // 125; the upper one leaves room for a busy machine.
  const double heldMs = MsUntilRecvPasses(s, chargedAt, 3000);
  EXPECT_GE(heldMs, 115.0);
  EXPECT_LE(heldMs, 600.0);
  // Nothing has charged the gate since it opened, so this call is forwarded as well and its count
  // must come from the fake.
  const RecvOutcome open = Recv(s);
  EXPECT_EQ(open.result, 0);
  EXPECT_EQ(open.received, 1000u) << "the next provider's count once the gate has passed";
}

// 1 byte at 3 kbps holds WSPRecv back for a few milliseconds, not seconds; a negative cap puts
// the gate in the past, so even 1000 bytes hold nothing back.
TEST_F(ReceiveThrottleTest, SmallChargesAreBriefAndANegativeCapHoldsNothing) {
  struct Case {
    int32_t kbps;
    size_t bytes;
    bool heldAtAll;
  };
  // The computed holds are 1 * 8 / 3, about 2.7 ms, and 1000 * 8 / -64 = -125 ms, a gate already
  // behind the current time.
  for (const Case c : {Case{3, 1, true}, Case{-64, 1000, false}}) {
    SCOPED_TRACE(c.kbps);
    StartWithInboundCap(c.kbps);
    SOCKET s = Socket();
    SetReceived(c.bytes);
    int heldTimes = 0;
    for (int i = 0; i < 10; ++i) {
      DWORD received = 0;
      int error = 0;
      const double chargedAt = NowMs();
      ASSERT_EQ(RecvFrom(s, &received, &error), 0);
      ASSERT_EQ(received, c.bytes);
      if (!Recv(s).reachedNext) ++heldTimes;
      // This also waits until the gate is open, so the next round's first probe meets only its own
      // charge.
      EXPECT_LE(MsUntilRecvPasses(s, chargedAt, 1000), 60.0) << "milliseconds, not seconds";
    }
    if (c.heldAtAll) {
      // One held probe in ten is enough: a hold under 3 ms may run out before the probe if the
      // thread is scheduled away in between.
      EXPECT_GE(heldTimes, 1);
    } else {
      EXPECT_EQ(heldTimes, 0);
    }
    // Pairs with the Start inside StartWithInboundCap, so the next case starts afresh with its own
    // cap.
    Cleanup();
  }
}

TEST_F(ReceiveThrottleTest, OnlyDatagramSocketsAreHeldBack) {
  StartWithInboundCap(8);
  SOCKET datagram = Socket();
  SOCKET stream = Socket(SOCK_STREAM);
  SetReceived(1000);
  DWORD received = 0;
  int error = 0;
  ASSERT_EQ(RecvFrom(datagram, &received, &error), 0);  // closes the gate for 1 s
  EXPECT_FALSE(Recv(datagram).reachedNext);
  // The datagram probe just above shows the gate closed at this moment, so the stream call passes
  // because of its socket type and not because the hold ran out.
  const RecvOutcome fromStream = Recv(stream);
  EXPECT_TRUE(fromStream.reachedNext) << "zero bytes would read as the peer closing the stream";
  EXPECT_EQ(fromStream.received, 1000u);
}

enum class Notify { kEvent, kRoutine, kPort };

// An overlapped WSPRecv that meets a closed gate completes at once, as a receive of zero bytes.
TEST_F(ReceiveThrottleTest, OverlappedRecvUnderTheGateCompletesAtOnceWithZeroBytes) {
  StartWithInboundCap(8);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  SetReceived(1000);
  for (const Notify notify : {Notify::kEvent, Notify::kRoutine, Notify::kPort}) {
    SCOPED_TRACE(static_cast<int>(notify));
    // The routine check below expects exactly one call for this overlapped structure, so records
    // from earlier rounds are dropped first.
    RoutineCalls().clear();
    SOCKET s = Socket();
    if (notify == Notify::kPort) host_.AssociateCompletionPort(s, port, 0x66);
    DWORD received = 0;
    int error = 0;
    ASSERT_EQ(RecvFrom(s, &received, &error), 0);  // the gate: 1 s ahead
    const int recvCalls = fake_.Calls(FakeSlot::Recv);

    EventOverlapped ov;
    WSABUF wsa{sizeof buffer_, buffer_};
    DWORD count = 0xABCD, flags = 0;
    error = -1;
    const LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = notify == Notify::kRoutine ? &RecordRoutine : nullptr;
    // The result is 0 rather than SOCKET_ERROR with WSA_IO_PENDING, yet the caller must still get
    // its event, routine or port notification.
    EXPECT_EQ(table_.lpWSPRecv(s, &wsa, 1, &count, &flags, &ov.overlapped, routine, &threadId_, &error), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls);
    switch (notify) {
      case Notify::kEvent:
        EXPECT_TRUE(ov.Signalled());
        break;
      case Notify::kRoutine:
        EXPECT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&ov.overlapped) == 1; }, 1000));
        EXPECT_EQ(RoutineCalls().back().error, 0u);
        EXPECT_EQ(RoutineCalls().back().bytes, 0u);
        break;
      case Notify::kPort: {
        // Starts at 1 so that the zero checked below must come from the dequeued packet.
        DWORD bytes = 1;
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 1000));
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(key, 0x66u);
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&ov.overlapped));
        break;
      }
    }
    // A caller polling the structure would take this status for a call still pending. InternalHigh
    // carries the byte count and Offset the error, so both must be zero for an empty success.
    EXPECT_NE(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
    EXPECT_EQ(ov.overlapped.InternalHigh, 0u);
    EXPECT_EQ(ov.overlapped.Offset, 0u);
    CloseSocket(s);
  }
  CloseHandle(port);
}

// An overlapped WSPRecvFrom is metered and charged when it completes, with the bytes it got.
TEST_F(ReceiveThrottleTest, OverlappedRecvFromChargesTheRealCountAtCompletion) {
  StartWithInboundCap(8);
  SetReceived(1000);
  struct Case {
    const char* name;
    int32_t completionError;
    bool charged;
  };
  const Case cases[] = {{"received", 0, true}, {"failed", WSAECONNRESET, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET s = Socket();
    // The slot keeps this error until it is set again, so each case writes its own, zero included.
    fake_.Slot(FakeSlot::RecvFrom).completionError = c.completionError;
    StatisticsReport report;
    // Waits for a report of zero received bytes, so that the previous case's 1000 bytes have left
    // the one-second figure before this case is measured.
    ASSERT_TRUE(WaitForReport([](const StatisticsReport& r) { return r.receivedBytesLastSecond == 0.0f; }, 3000, &report,
                              Controller().Reports().size()));
    EXPECT_TRUE(Recv(s).reachedNext) << "the gate is open to begin with";

    const size_t seen = Controller().Reports().size();
    EventOverlapped ov;
    WSABUF wsa{sizeof buffer_, buffer_};
    DWORD count = 0xFFFF;  // what the call finds here must not be what is charged
    DWORD flags = 0;
    int error = 0;
    // The call is still pending when it returns, so no byte count is known yet and a charge can
    // only come from the completion.
    EXPECT_EQ(table_.lpWSPRecvFrom(s, &wsa, 1, &count, &flags, nullptr, nullptr, &ov.overlapped, nullptr, &threadId_,
                                   &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, WSA_IO_PENDING);
    ASSERT_TRUE(ov.Signalled(3000));
    EXPECT_EQ(ov.overlapped.Offset, static_cast<DWORD>(c.completionError));
    EXPECT_EQ(Recv(s).reachedNext, !c.charged) << "1000 bytes at 8 kbps hold WSPRecv back for 1 s";
    if (c.charged) {
      ASSERT_TRUE(WaitForReport([](const StatisticsReport& r) { return r.receivedBytesLastSecond != 0.0f; }, 2000,
                                &report, seen));
      // Charging the caller's initial count would show 65535 here instead of 1000.
      EXPECT_EQ(report.receivedBytesLastSecond, 1000.0f);
    } else {
      // Absence can't be waited for, so time is given for new reports to arrive. The size
      // assertion makes sure that at least one did; otherwise the loop would pass without checking
      // anything.
      Sleep(600);
      const std::vector<ReceivedReport> reports = Controller().Reports();
      ASSERT_GT(reports.size(), seen);
      for (size_t i = seen; i < reports.size(); ++i) EXPECT_EQ(reports[i].report.receivedBytesLastSecond, 0.0f);
    }
    // Let the gate pass before the next case.
    MsUntilRecvPasses(s, NowMs(), 3000);
    CloseSocket(s);
  }
}

TEST_F(ReceiveThrottleTest, WithoutACapBothCallsAreForwardedAndRecvFromIsStillMetered) {
  StartWithInboundCap(0);
  SOCKET s = Socket();
  SetReceived(300);
  // The two calls return different counts, 250 and 300, so the reported figure shows which of them
  // was metered; counting both would give 550.
  fake_.Slot(FakeSlot::RecvFrom).bytes = 250;
  DWORD received = 0;
  int error = 0;
  ASSERT_EQ(RecvFrom(s, &received, &error), 0);
  EXPECT_EQ(received, 250u) << "the next provider's count";
  const RecvOutcome recv = Recv(s);
  EXPECT_TRUE(recv.reachedNext);
  EXPECT_EQ(recv.received, 300u);
  StatisticsReport report;
  ASSERT_TRUE(WaitForReport([](const StatisticsReport& r) { return r.receivedBytesLastSecond != 0.0f; }, 2000, &report));
  EXPECT_EQ(report.receivedBytesLastSecond, 250.0f) << "WSPRecv is never metered";
}

}  // namespace
}  // namespace tarvelo::emulation_dll
