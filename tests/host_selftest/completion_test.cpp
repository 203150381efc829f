// The host's WPUCompleteOverlappedRequest (event and port notification) and its thread upcalls.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "winsock_host/test_host.h"

namespace tarvelo::testhost {
namespace {

// Checks how the host finishes overlapped calls and reaches threads. SetUp makes a socket handle
// through the upcall table, a port and an event; the completion tests then send the shared
// overlapped_ through Complete and look at the structure, the event, the port or the host's record
// of calls. The port plays a part only in tests that associate it with the handle. The last two
// tests leave these aside and follow an APC to a worker thread and a message to the current one.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int error = 0;
    upper_ = host_.UpcallTable().lpWPUCreateSocketHandle(1001, 1, &error);
    ASSERT_NE(upper_, INVALID_SOCKET);
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port_, nullptr);
    // Manual reset, so a wait leaves it signalled and a test that reuses it must reset it.
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Marked as pending so that a test can tell whether the completion touched the structure.
    overlapped_.Internal = WSS_OPERATION_IN_PROGRESS;
  }

  void TearDown() override {
    CloseHandle(port_);
    CloseHandle(event_);
  }

  int Complete(SOCKET s, DWORD error, DWORD bytes, int* lpErrno) {
    return TestHost::CompletionFunction()(s, &overlapped_, error, bytes, lpErrno);
  }

  // A packet on the port within the wait, or none.
  bool Packet(DWORD* bytes, ULONG_PTR* key, LPOVERLAPPED* overlapped, DWORD waitMs) {
    return GetQueuedCompletionStatus(port_, bytes, key, overlapped, waitMs) != FALSE;
  }

  TestHost host_;
  SOCKET upper_ = INVALID_SOCKET;
  HANDLE port_ = nullptr;
  HANDLE event_ = nullptr;
  WSAOVERLAPPED overlapped_{};
};

TEST_F(CompletionTest, SignalsTheEventAndRecordsTheCall) {
  overlapped_.hEvent = event_;
  int error = -1;
  ASSERT_EQ(Complete(upper_, WSAECONNRESET, 42, &error), 0);
  EXPECT_EQ(overlapped_.InternalHigh, 42u);
  EXPECT_NE(overlapped_.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
  EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
  ASSERT_EQ(host_.Completions().size(), 1u);
  const CompletionCall call = host_.Completions()[0];
  EXPECT_EQ(call.socket, upper_);
  EXPECT_EQ(call.overlapped, &overlapped_);
  EXPECT_EQ(call.error, static_cast<DWORD>(WSAECONNRESET));
  EXPECT_EQ(call.bytes, 42u);
  EXPECT_EQ(call.thread, GetCurrentThreadId());
}

TEST_F(CompletionTest, PostsToTheAssociatedPort) {
  host_.AssociateCompletionPort(upper_, port_, 7);
  int error = 0;
  ASSERT_EQ(Complete(upper_, 0, 13, &error), 0);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  ASSERT_TRUE(Packet(&bytes, &key, &overlapped, 2000));
  EXPECT_EQ(bytes, 13u);
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(overlapped, &overlapped_);
}

TEST_F(CompletionTest, EventLowBitSignalsTheEventButPostsNoPacket) {
  host_.AssociateCompletionPort(upper_, port_, 7);
  struct Case {
    bool lowBit;
    bool packet;
  };
  for (Case c : {Case{false, true}, Case{true, false}}) {
    // Without this the first row's signal would satisfy the second row's wait.
    ResetEvent(event_);
    // Windows takes a set low bit in hEvent as a request for no port packet. The bit is ignored
    // when the handle is used, so event_ is still signalled.
    overlapped_.hEvent =
        reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event_) | (c.lowBit ? 1u : 0u));
    int error = 0;
    ASSERT_EQ(Complete(upper_, 0, 1, &error), 0);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << c.lowBit;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    // An expected packet ends the wait as it arrives, while its absence costs the full 100 ms.
    EXPECT_EQ(Packet(&bytes, &key, &overlapped, c.packet ? 2000 : 100), c.packet) << c.lowBit;
  }
}

TEST_F(CompletionTest, ForeignOrClosedHandleIsRefusedAndLeavesTheStructure) {
  const SOCKET closed = upper_;
  int error = 0;
  ASSERT_EQ(host_.UpcallTable().lpWPUCloseSocketHandle(closed, &error), 0);
  overlapped_.hEvent = event_;
  for (SOCKET s : {closed, static_cast<SOCKET>(0x7A000000)}) {
    error = 0;
    EXPECT_EQ(Complete(s, 0, 9, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINVAL);
    EXPECT_EQ(overlapped_.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
    EXPECT_EQ(WaitForSingleObject(event_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  // Refused calls are recorded too, one for each handle tried.
  EXPECT_EQ(host_.Completions().size(), 2u);
}

std::atomic<DWORD> g_apcThread{0};
void CALLBACK RecordApcThread(DWORD_PTR context) {
  g_apcThread = GetCurrentThreadId();
  *reinterpret_cast<int*>(context) += 1;
}

TEST_F(CompletionTest, ThreadIdentifierCarriesApcsToItsThread) {
  const WSPUPCALLTABLE upcalls = host_.UpcallTable();
  WSATHREADID threadId{};
  HANDLE opened = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> workerId{0};
  int apcRuns = 0;
  DWORD waitResult = 0;
  std::thread worker([&] {
    int error = 0;
    upcalls.lpWPUOpenCurrentThread(&threadId, &error);
    workerId = GetCurrentThreadId();
    // Set only after threadId and workerId are filled, because the test reads both once the event
    // fires.
    SetEvent(opened);
    // APCs run only in an alertable wait. One queued before the sleep starts runs on entry, so
    // either thread may get there first; a timeout would return 0 instead of WAIT_IO_COMPLETION.
    waitResult = SleepEx(5000, TRUE);
  });
  ASSERT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(threadId.Reserved, workerId.load());
  int error = 0;
  EXPECT_EQ(upcalls.lpWPUQueueApc(&threadId, RecordApcThread,
                                  reinterpret_cast<DWORD_PTR>(&apcRuns), &error),
            0);
  // waitResult and apcRuns are plain variables written on the worker, so they may be read only
  // after the join.
  worker.join();
  EXPECT_EQ(waitResult, static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(apcRuns, 1);
  EXPECT_EQ(g_apcThread.load(), workerId.load());
  EXPECT_EQ(upcalls.lpWPUCloseThread(&threadId, &error), 0);
  EXPECT_EQ(threadId.ThreadHandle, nullptr);
  EXPECT_EQ(host_.UpcallCalls(Upcall::WPUQueueApc), 1);
  CloseHandle(opened);
}

TEST_F(CompletionTest, PostMessageReachesTheQueue) {
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread a queue
  // With a null window the message goes to the calling thread's own queue, as with PostMessage.
  ASSERT_TRUE(host_.UpcallTable().lpWPUPostMessage(nullptr, WM_APP + 5, 11, 22));
  ASSERT_TRUE(PeekMessageA(&message, nullptr, WM_APP + 5, WM_APP + 5, PM_REMOVE));
  EXPECT_EQ(message.wParam, 11u);
  EXPECT_EQ(message.lParam, 22);
}

}  // namespace
}  // namespace tarvelo::testhost
