// WSPSendTo through the DLL: the road it takes, what its caller is told, and what reaches the
// next provider in the end (datagram delivery).

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "emulation/extended_report.h"
#include "tests/emulation_dll/emulation_dll_fixture.h"
#include "winsock_host/import_rewriter.h"

namespace tarvelo::emulation_dll {
namespace {

using CaptureTest = EmulationDllTest;

EmulationSettings Latency(uint32_t ms) { return EmulationSettings{0, 0, 0, 0, 0, ms, 0}; }
EmulationSettings InboundOnly() { return EmulationSettings{64, 0, 0, 0, 0, 0, 0}; }
// Emulating outgoing datagrams without delaying or dropping any: a hold limit never reached.
EmulationSettings CapturingButPassing() { return EmulationSettings{0, 0, 0, 0, 0x7FFFFFFF, 0, 0}; }

TEST_F(CaptureTest, IdleSendsPassStraightThroughWithTheNextProvidersAnswer) {
  Start();
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  struct Case {
    testhost::SlotBehaviour next;
    int result;
    int error;
    DWORD sent;
  };
  const Case cases[] = {
      // The next provider's count (17), not the buffer's length; *lpErrno left as it was.
      {{0, 0, 17}, 0, -1, 17},
      {{SOCKET_ERROR, WSAENETUNREACH}, SOCKET_ERROR, WSAENETUNREACH, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    fake_.Slot(FakeSlot::SendTo) = c.next;
    const size_t before = Sends().size();
    const SendOutcome outcome = SendTo(s, "hello");
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.sent, c.sent);
    const std::vector<LoggedSend> log = Sends();
    ASSERT_EQ(log.size(), before + 1) << "reached the next provider inside the call";
    EXPECT_EQ(log.back().thread, GetCurrentThreadId());
    EXPECT_EQ(log.back().socket, lower);
    EXPECT_EQ(log.back().overlapped, 0);
    EXPECT_EQ(HeadOf(log.back()), "hello");
  }
}

// An inbound cap does nothing to outgoing datagrams, so it leaves their road direct: no
// queueing through the pump, no bursts on the wire.
TEST_F(CaptureTest, OnlyAnInboundCapLeavesTheSendRoadDirect) {
  Controller();
  Start();
  SOCKET s = Socket();
  Apply(InboundOnly());
  const SendOutcome outcome = SendTo(s, "direct");
  EXPECT_EQ(outcome.result, 0);
  ASSERT_EQ(Sends().size(), 1u) << "sent before the call returned";
  EXPECT_EQ(Sends()[0].thread, GetCurrentThreadId());
  EXPECT_EQ(HeadOf(Sends()[0]), "direct");

  Apply(CapturingButPassing());
  EXPECT_EQ(SendTo(s, "captured").result, 0);
  ASSERT_TRUE(WaitForSends(2, 2000));
  EXPECT_NE(Sends()[1].thread, GetCurrentThreadId()) << "delivered later by the window thread";
}

// Settings back at zero let what is queued leave at once (a burst deadline already armed, a
// gate already charged), and a datagram sent right after never overtakes it, whichever road it
// takes: captured while something is still queued, direct once all queues are empty.
TEST_F(CaptureTest, CaptureRoadStaysUntilTheQueuesHaveDrained) {
  Controller();
  Start();
  SOCKET s = Socket();
  struct Case {
    const char* queue;
    EmulationSettings settings;
    std::vector<std::string> waiting;
  };
  const std::string big(500, 'x');
  const Case cases[] = {
      {"hold", EmulationSettings{0, 0, 0, 0, 0, 0, 400}, {"hold"}},
      // 500 bytes at 8 kbps close the gate for 500 ms: the second waits in the intake.
      {"intake", EmulationSettings{0, 8, 0, 0, 0, 0, 0}, {big, big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    Apply(c.settings);
    const size_t before = Sends().size();
    for (const std::string& text : c.waiting) ASSERT_EQ(SendTo(s, text).result, 0);
    Sleep(100);  // the pump has taken them into its queues
    Apply(EmulationSettings{});
    ASSERT_EQ(SendTo(s, "late").result, 0);
    ASSERT_TRUE(WaitForSends(before + c.waiting.size() + 1, 3000));
    const std::vector<LoggedSend> log = Sends();
    const LoggedSend& late = log[before + c.waiting.size()];
    EXPECT_EQ(HeadOf(late), "late") << "after everything that was queued";
    EXPECT_TRUE(PassesStraightThroughSoon(s, 3000)) << "direct again once all queues are empty";
  }
}

TEST_F(CaptureTest, CapturedCopiesReachTheNextProviderAsGiven) {
  Controller();
  Start();
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  Apply(CapturingButPassing());
  struct Case {
    const char* name;
    std::vector<std::string> buffers;
    bool destination;
    DWORD flags;
    uint32_t total;
    std::string head;
  };
  const Case cases[] = {
      {"10 + 20 bytes", {std::string(10, 'a'), std::string(20, 'b')}, true, MSG_DONTROUTE, 30,
       std::string(10, 'a') + std::string(6, 'b')},
      {"zero buffers", {}, true, 0, 0, ""},
      {"no destination", {"to nowhere"}, false, 0, 10, "to nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sends().size();
    const SendOutcome outcome = SendTo(s, c.buffers, c.destination, c.flags);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.sent, c.total) << "the caller is told totalBytes at once";
    ASSERT_TRUE(WaitForSends(before + 1, 2000));
    const LoggedSend sent = Sends()[before];
    EXPECT_NE(sent.thread, GetCurrentThreadId());
    EXPECT_EQ(sent.socket, lower);
    EXPECT_EQ(sent.bufferCount, c.buffers.size());
    EXPECT_EQ(sent.totalBytes, c.total);
    EXPECT_EQ(HeadOf(sent), c.head);
    EXPECT_EQ(sent.flags, c.flags);
    EXPECT_EQ(sent.destinationLength, c.destination ? static_cast<int>(sizeof(sockaddr_in)) : -1);
    EXPECT_EQ(sent.overlapped, 0);
    // The thread identifier passed down is the copy made at capture, not the window thread's.
    const testhost::CallRecord call = fake_.LastCall(FakeSlot::SendTo);
    EXPECT_TRUE(call.threadIdGiven);
    EXPECT_EQ(call.threadId.ThreadHandle, threadId_.ThreadHandle);
    EXPECT_EQ(call.threadId.Reserved, threadId_.Reserved);
    if (c.buffers.size() == 2) {
      EXPECT_EQ(call.bufferLengths[0], 10u);
      EXPECT_EQ(call.bufferLengths[1], 20u);
    }
  }
}

enum class Notify { kEvent, kRoutineEventSet, kRoutineEventClear, kPort };

// An overlapped captured send answers 0 at once and stays in progress until delivery
// completes it with the next provider's count and error.
TEST_F(CaptureTest, OverlappedCapturedSendCompletesAtDelivery) {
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
  const Case cases[] = {
      {"event", Notify::kEvent, {}, 12, 0},
      {"event, next provider fails", Notify::kEvent, {0, 0, 7, 0, testhost::OverlappedMode::CompleteLater, WSAENETRESET},
       7, WSAENETRESET},
      {"routine, event signalled", Notify::kRoutineEventSet, {}, 12, 0},
      {"routine, event clear", Notify::kRoutineEventClear, {}, 12, 0},
      {"port", Notify::kPort, {}, 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Slot(FakeSlot::SendTo) = c.next;
    RoutineCalls().clear();
    SOCKET s = Socket();
    if (c.notify == Notify::kPort) host_.AssociateCompletionPort(s, port, 0x77);
    EventOverlapped ov;
    if (c.notify == Notify::kRoutineEventClear) ResetEvent(ov.overlapped.hEvent);
    const bool routine = c.notify == Notify::kRoutineEventSet || c.notify == Notify::kRoutineEventClear;
    char data[] = "twelve bytes";
    WSABUF buffer{12, data};
    const size_t before = Sends().size();
    const double sentAt = NowMs();
    const SendOutcome outcome = SendToOverlapped(s, &buffer, &ov.overlapped, routine ? &RecordRoutine : nullptr);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.sent, 0xFFFFFFFFu) << "not written on the overlapped road";
    EXPECT_EQ(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
    EXPECT_EQ(ov.overlapped.InternalHigh, 0u);
    // Without a routine the event is reset; with one it is left as it was.
    EXPECT_EQ(ov.Signalled(), c.notify == Notify::kRoutineEventSet);
    Sleep(150);
    EXPECT_EQ(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS)) << "until delivery";

    switch (c.notify) {
      case Notify::kEvent:
        ASSERT_TRUE(ov.Signalled(3000));
        break;
      case Notify::kRoutineEventSet:
      case Notify::kRoutineEventClear:
        ASSERT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&ov.overlapped) == 1; }, 3000));
        break;
      case Notify::kPort: {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(key, 0x77u);
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&ov.overlapped));
        break;
      }
    }
    EXPECT_GE(NowMs() - sentAt, 250.0) << "completed at delivery, after the latency";
    EXPECT_NE(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
    EXPECT_EQ(ov.overlapped.InternalHigh, c.bytes);
    EXPECT_EQ(ov.overlapped.Offset, c.error);
    if (routine) {
      const RoutineCall call = RoutineCalls().back();
      EXPECT_EQ(call.error, c.error);
      EXPECT_EQ(call.bytes, c.bytes);
      EXPECT_EQ(call.thread, GetCurrentThreadId());
      EXPECT_EQ(ov.Signalled(), c.notify == Notify::kRoutineEventSet) << "hEvent left alone";
    } else {
      DWORD bytes = 0, flags = 0;
      int error = -1;
      EXPECT_EQ(table_.lpWSPGetOverlappedResult(s, &ov.overlapped, &bytes, FALSE, &flags, &error), c.error == 0);
      EXPECT_EQ(bytes, c.bytes);
      EXPECT_EQ(error, static_cast<int>(c.error));
    }
    const std::vector<LoggedSend> log = Sends();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().overlapped, 1) << "delivered as an overlapped send";
    EXPECT_EQ(HeadOf(log.back()), "twelve bytes");
    CloseSocket(s);
  }
  CloseHandle(port);
}

// The datagram of a socket closed while it waited is not lost with the socket: the close hands
// it on at once, whatever its send form.
TEST_F(CaptureTest, DatagramsOfASocketClosedWhileTheyWaitedLeaveAtTheClose) {
  Controller();
  Start();
  Apply(Latency(60000));
  SOCKET plain = Socket();
  SOCKET withRoutine = Socket();
  SOCKET withEvent = Socket();
  EXPECT_EQ(SendTo(plain, "left").result, 0);
  char data[] = "left too";
  WSABUF buffer{8, data};
  EventOverlapped routineOv, eventOv;
  EXPECT_EQ(SendToOverlapped(withRoutine, &buffer, &routineOv.overlapped, &RecordRoutine).result, 0);
  EXPECT_EQ(SendToOverlapped(withEvent, &buffer, &eventOv.overlapped).result, 0);
  EXPECT_TRUE(Sends().empty());
  // Each close sends its socket's datagram through the next provider before it returns, far
  // ahead of the latency.
  for (SOCKET s : {plain, withRoutine, withEvent}) {
    const size_t before = Sends().size();
    CloseSocket(s);
    ASSERT_EQ(Sends().size(), before + 1);
  }
  const std::vector<LoggedSend> sends = Sends();
  EXPECT_EQ(HeadOf(sends[0]), "left");
  EXPECT_EQ(HeadOf(sends[1]), "left too");
  for (const LoggedSend& send : sends) EXPECT_EQ(send.destinationLength, static_cast<int32_t>(sizeof(sockaddr_in)));

  // The overlapped callers are told their sends were done.
  ASSERT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&routineOv.overlapped) == 1; }, 3000));
  EXPECT_EQ(RoutineCalls().back().error, 0u);
  EXPECT_EQ(RoutineCalls().back().bytes, 8u);
  ASSERT_TRUE(eventOv.Signalled(3000));
  EXPECT_EQ(eventOv.overlapped.Offset, 0u);
  EXPECT_EQ(eventOv.overlapped.InternalHigh, 8u);
  StatisticsReport report;
  const size_t seen = Controller().Reports().size();
  ASSERT_TRUE(WaitForReport([](const StatisticsReport&) { return true; }, 2000, &report, seen));
  EXPECT_EQ(report.sentBytesLastSecond, 20.0f) << "counted as sent";
  EXPECT_EQ(report.releaseBytes, 0u);
}

// Refused and lost datagrams are gone as a real path drops them: the sender saw success.
TEST_F(CaptureTest, LostOverlappedDatagramCompletesAsSent) {
  Controller();
  Start();
  Apply(EmulationSettings{0, 0, 1.0f, 0, 0, 0, 0});
  SOCKET s = Socket();
  char data[] = "lost";
  WSABUF buffer{4, data};
  EventOverlapped ov;
  EXPECT_EQ(SendToOverlapped(s, &buffer, &ov.overlapped).result, 0);
  ASSERT_TRUE(ov.Signalled(3000));
  EXPECT_EQ(ov.overlapped.Offset, 0u);
  EXPECT_EQ(ov.overlapped.InternalHigh, 4u);
  EXPECT_TRUE(Sends().empty());
}

TEST_F(CaptureTest, BadCallsAreAnsweredWithoutCapturing) {
  Controller();
  Start();
  SOCKET s = Socket();
  const HANDLE notAnEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));
  for (const bool capturing : {false, true}) {
    SCOPED_TRACE(capturing ? "capture road" : "idle road");
    Apply(capturing ? CapturingButPassing() : EmulationSettings{});
    const size_t before = Sends().size();
    WSAOVERLAPPED ov = {};
    ov.hEvent = notAnEvent;
    ov.Internal = 1234;
    char data[] = "x";
    WSABUF buffer{1, data};
    const SendOutcome badEvent = SendToOverlapped(s, &buffer, &ov);
    EXPECT_EQ(badEvent.result, SOCKET_ERROR);
    EXPECT_EQ(badEvent.error, WSA_INVALID_PARAMETER);
    EXPECT_EQ(ov.Internal, 1234u) << "nothing queued";
    const SendOutcome unknown = SendTo(static_cast<SOCKET>(0x7A000000), "x");
    EXPECT_EQ(unknown.result, SOCKET_ERROR);
    EXPECT_EQ(unknown.error, WSAENOTSOCK);
    Sleep(100);
    EXPECT_EQ(Sends().size(), before);
  }
}

// Threads sending at once on sockets of their own, two each, while the pump takes: every
// datagram reaches the next provider once, each socket's in the order they were sent.
TEST_F(CaptureTest, ConcurrentCapturesLeaveInOrderPerSocketNoneLost) {
  constexpr int kThreads = 4;
  constexpr int kSocketsPerThread = 2;
  constexpr int kPerThread = 600;
  Controller();
  Start();
  std::vector<SOCKET> sockets;
  std::map<SOCKET, int> socketIndex;  // by the lower socket the provider passes down
  for (int i = 0; i < kThreads * kSocketsPerThread; ++i) {
    sockets.push_back(Socket());
    socketIndex[LatestLowerSocket()] = i;
  }
  Apply(Latency(5));
  const size_t before = Sends().size();
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      WSATHREADID threadId{};
      WaitForSingleObject(go, INFINITE);
      for (int i = 0; i < kPerThread; ++i) {
        const int socket = t * kSocketsPerThread + i % kSocketsPerThread;
        // The socket's own sequence number, in the logged head.
        char text[16];
        const int length = std::snprintf(text, sizeof text, "%d:%d", socket, i / kSocketsPerThread);
        WSABUF buffer{static_cast<ULONG>(length), text};
        DWORD sent = 0;
        int error = 0;
        if (table_.lpWSPSendTo(sockets[socket], &buffer, 1, &sent, 0, Destination(), sizeof(sockaddr_in), nullptr,
                               nullptr, &threadId, &error) != 0 ||
            sent != static_cast<DWORD>(length)) {
          ++failed;
        }
      }
    });
  }
  SetEvent(go);
  for (std::thread& sender : senders) sender.join();
  CloseHandle(go);
  EXPECT_EQ(failed.load(), 0);
  const size_t total = static_cast<size_t>(kThreads) * kPerThread;
  ASSERT_TRUE(WaitForSends(before + total, 20000)) << Sends().size() - before << " of " << total;
  Sleep(50);
  const std::vector<LoggedSend> log = Sends();
  ASSERT_EQ(log.size(), before + total) << "each datagram once";
  std::vector<int> next(sockets.size(), 0);
  for (size_t i = before; i < log.size(); ++i) {
    const auto found = socketIndex.find(log[i].socket);
    ASSERT_NE(found, socketIndex.end());
    int socket = -1, sequence = -1;
    ASSERT_EQ(std::sscanf(HeadOf(log[i]).c_str(), "%d:%d", &socket, &sequence), 2) << HeadOf(log[i]);
    ASSERT_EQ(socket, found->second) << "sent on the socket it was captured on";
    ASSERT_EQ(sequence, next[socket]) << "socket " << socket << " out of order";
    ++next[socket];
  }
  for (int count : next) EXPECT_EQ(count, kPerThread / kSocketsPerThread);
}

LPVOID WINAPI NoHeapBlock(HANDLE, DWORD, SIZE_T) { return nullptr; }

// A capture that finds no memory for its copy: the send is answered as sent (an overlapped one
// completes), nothing reaches the next provider, and the datagram is counted, captured and
// dropped at the intake, so the counts still add up.
TEST_F(CaptureTest, CaptureWithoutMemoryIsCountedAsDroppedAtTheIntake) {
  StandInController& controller = Controller();
  Start();
  SOCKET s = Socket();
  controller.SendExtendedSettings(hidden_, Latency(1), SettingsExtension{});
  HMODULE dll = GetModuleHandleA("Tarvelo.DLL");
  ASSERT_NE(dll, nullptr);
  const auto realHeapAlloc = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "HeapAlloc"));
  ASSERT_FALSE(testhost::RewriteImports(dll, "kernel32.dll", {{"HeapAlloc", reinterpret_cast<void*>(&NoHeapBlock)}})
                   .empty());
  const SendOutcome plain = SendTo(s, "no room");
  char data[] = "no room either";
  WSABUF buffer{14, data};
  EventOverlapped ov;
  const SendOutcome overlapped = SendToOverlapped(s, &buffer, &ov.overlapped);
  testhost::RewriteImports(dll, "kernel32.dll", {{"HeapAlloc", realHeapAlloc}});
  EXPECT_EQ(plain.result, 0);
  EXPECT_EQ(plain.sent, 7u);
  EXPECT_EQ(overlapped.result, 0);
  ASSERT_TRUE(ov.Signalled(3000)) << "completes as sent";
  EXPECT_EQ(ov.overlapped.Offset, 0u);
  EXPECT_EQ(ov.overlapped.InternalHigh, 14u);

  ASSERT_EQ(SendTo(s, "with room").result, 0);
  ASSERT_TRUE(WaitForSends(1, 3000));
  Sleep(50);
  ASSERT_EQ(Sends().size(), 1u) << "only the datagram that had memory was sent";
  EXPECT_EQ(HeadOf(Sends()[0]), "with room");
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const ExtendedReport& r : controller.ExtendedReports()) {
          if (r.captured.datagrams == 3 && r.captured.bytes == 30 && r.droppedAtIntake.datagrams == 2 &&
              r.droppedAtIntake.bytes == 21 && r.delivered.datagrams == 1)
            return true;
        }
        return false;
      },
      3000));
}

}  // namespace
}  // namespace tarvelo::emulation_dll
