// Overlapped sends and receives with the caller's own WSAOVERLAPPED: completions reach the
// completion port the socket is tied to, or the completion routine in an alertable wait of the
// issuing thread, and WSPGetOverlappedResult reports them.

#include <string>
#include <thread>

#include "tests/socket-provider/provider_host.h"

namespace tarvelo::test {
namespace {

struct Port {
  HANDLE handle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ~Port() {
    if (handle != nullptr) CloseHandle(handle);
  }
  bool Tie(SOCKET s, ULONG_PTR key) {
    return CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), handle, key, 0) == handle;
  }
};

// What an overlapped call needs until it completes, and what its completion routine saw. Tests
// keep these in static storage: after a failed assertion the operation may still complete (or
// be cancelled at close) into it.
struct Operation {
  WSAOVERLAPPED overlapped{};  // first, so that the routine finds the record from it
  char data[32] = {};
  WSABUF buffer{};  // set at issue, pointing into this record
  DWORD flags = 0;
  sockaddr_in peer{};
  int peerLength = sizeof(peer);
  int calls = 0;
  DWORD routineError = 0xFFFF;
  DWORD routineBytes = 0;
  DWORD routineFlags = 0xFFFF;
  DWORD routineThread = 0;

  std::string Text(DWORD length) const { return std::string(data, length); }
};

void CALLBACK RecordCompletion(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD flags) {
  Operation& operation = *reinterpret_cast<Operation*>(overlapped);
  ++operation.calls;
  operation.routineError = error;
  operation.routineBytes = bytes;
  operation.routineFlags = flags;
  operation.routineThread = GetCurrentThreadId();
}

// Issued: 0 (done at once, completion still queued) or SOCKET_ERROR with WSA_IO_PENDING.
::testing::AssertionResult Issued(int result, int error) {
  if (result == 0 || (result == SOCKET_ERROR && error == WSA_IO_PENDING)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "result " << result << " error " << error;
}

class OverlappedCalls : public SocketProviderTest {
 public:
  int RecvFrom(SOCKET s, Operation& op, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, int* error) {
    op.buffer = {sizeof(op.data), op.data};
    return table_.lpWSPRecvFrom(s, &op.buffer, 1, nullptr, &op.flags, reinterpret_cast<sockaddr*>(&op.peer),
                                &op.peerLength, &op.overlapped, routine, &thread_, error);
  }
  int SendTo(SOCKET s, Operation& op, const char* text, const sockaddr_in& to,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, int* error) {
    op.buffer = {static_cast<u_long>(std::char_traits<char>::length(text)), op.data};
    std::char_traits<char>::copy(op.data, text, op.buffer.len);
    op.peer = to;
    return table_.lpWSPSendTo(s, &op.buffer, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(&op.peer),
                              sizeof(op.peer), &op.overlapped, routine, &thread_, error);
  }

 protected:
  WSATHREADID thread_{GetCurrentThread(), 0};
};

TEST_F(OverlappedCalls, CompletionPortReceivesBothCompletions) {
  static Operation recv, send;
  recv = {};
  send = {};
  const SOCKET sender = BoundUdp();
  const SOCKET receiver = BoundUdp();
  Port port;
  ASSERT_NE(port.handle, nullptr);
  ASSERT_TRUE(port.Tie(receiver, 1));
  ASSERT_TRUE(port.Tie(sender, 2));

  int error = 0;
  ASSERT_EQ(RecvFrom(receiver, recv, nullptr, &error), SOCKET_ERROR);
  ASSERT_EQ(error, WSA_IO_PENDING);
  DWORD bytes = 0;
  DWORD flags = 0;
  EXPECT_FALSE(table_.lpWSPGetOverlappedResult(receiver, &recv.overlapped, &bytes, FALSE, &flags, &error));
  EXPECT_EQ(error, WSA_IO_INCOMPLETE);

  const int sent = SendTo(sender, send, "through the port", NameOf(receiver), nullptr, &error);
  ASSERT_TRUE(Issued(sent, error));

  bool sawSend = false;
  bool sawRecv = false;
  for (int i = 0; i < 2; ++i) {
    DWORD transferred = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port.handle, &transferred, &key, &overlapped, kWaitMs))
        << "no completion " << i;
    EXPECT_EQ(transferred, 16u);
    if (key == 1) {
      EXPECT_EQ(overlapped, &recv.overlapped);
      sawRecv = true;
    } else {
      EXPECT_EQ(key, 2u);
      EXPECT_EQ(overlapped, &send.overlapped);
      sawSend = true;
    }
  }
  EXPECT_TRUE(sawSend && sawRecv);
  EXPECT_EQ(recv.Text(16), "through the port");
  EXPECT_TRUE(SameAddress(recv.peer, NameOf(sender)));

  // As a layer above asks after a port completion: its error still holds WSA_IO_PENDING.
  for (auto [s, op] : {std::pair{receiver, &recv}, std::pair{sender, &send}}) {
    bytes = 0;
    flags = 0xFFFF;
    error = WSA_IO_PENDING;
    EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &op->overlapped, &bytes, FALSE, &flags, &error));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(error, 0);
  }
}

TEST_F(OverlappedCalls, ReceiveSatisfiedAtOnceStillCompletesOnThePort) {
  static Operation recv;
  recv = {};
  const SOCKET sender = BoundUdp();
  const SOCKET receiver = BoundUdp();
  Port port;
  ASSERT_TRUE(port.Tie(receiver, 7));
  EXPECT_EQ(SendDatagram(sender, NameOf(receiver), "waiting", 7), 7u);
  ASSERT_TRUE(WaitReadable(receiver));

  int error = 0;
  const int result = RecvFrom(receiver, recv, nullptr, &error);
  ASSERT_TRUE(Issued(result, error));

  DWORD transferred = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED completed = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port.handle, &transferred, &key, &completed, kWaitMs));
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(completed, &recv.overlapped);
  EXPECT_EQ(transferred, 7u);
  EXPECT_EQ(recv.Text(7), "waiting");
}

TEST_F(OverlappedCalls, CompletionRoutinesRunInAnAlertableWaitOfTheIssuingThread) {
  static Operation recv, send;
  recv = {};
  send = {};
  const SOCKET sender = BoundUdp();
  const SOCKET receiver = BoundUdp();

  int error = 0;
  const int received = RecvFrom(receiver, recv, RecordCompletion, &error);
  ASSERT_TRUE(Issued(received, error));
  const int sent = SendTo(sender, send, "by routine", NameOf(receiver), RecordCompletion, &error);
  ASSERT_TRUE(Issued(sent, error));

  // Both operations finish while the thread sleeps non-alertably; their routines must wait.
  const DWORD doneBy = GetTickCount() + kWaitMs;
  while (!(HasOverlappedIoCompleted(&recv.overlapped) && HasOverlappedIoCompleted(&send.overlapped)) &&
         GetTickCount() < doneBy) {
    Sleep(10);
  }
  ASSERT_TRUE(HasOverlappedIoCompleted(&recv.overlapped));
  EXPECT_EQ(recv.calls + send.calls, 0);

  const DWORD deadline = GetTickCount() + kWaitMs;
  while ((recv.calls == 0 || send.calls == 0) && GetTickCount() < deadline) SleepEx(100, TRUE);

  for (const Operation* op : {&recv, &send}) {
    EXPECT_EQ(op->calls, 1);
    EXPECT_EQ(op->routineError, 0u);
    EXPECT_EQ(op->routineBytes, 10u);
    EXPECT_EQ(op->routineFlags, 0u);
    EXPECT_EQ(op->routineThread, GetCurrentThreadId());
  }
  EXPECT_EQ(recv.Text(10), "by routine");
  EXPECT_TRUE(SameAddress(recv.peer, NameOf(sender)));

  DWORD bytes = 0;
  DWORD flags = 0;
  error = WSA_IO_PENDING;
  EXPECT_TRUE(table_.lpWSPGetOverlappedResult(receiver, &recv.overlapped, &bytes, FALSE, &flags, &error));
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(error, 0);
}

// A worker thread of a layer above issues and waits alertably itself: its routines come to it.
TEST_F(OverlappedCalls, CompletionRoutineOfAnotherIssuingThreadRunsThere) {
  static Operation recv;
  recv = {};
  const SOCKET sender = BoundUdp();
  const SOCKET receiver = BoundUdp();

  DWORD workerId = 0;
  int result = 0;
  int error = 0;
  const HANDLE issued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(issued, nullptr);
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    result = RecvFrom(receiver, recv, RecordCompletion, &error);
    SetEvent(issued);
    const DWORD deadline = GetTickCount() + kWaitMs;
    while (recv.calls == 0 && GetTickCount() < deadline) SleepEx(50, TRUE);
  });
  const bool wasIssued = WaitForSingleObject(issued, kWaitMs) == WAIT_OBJECT_0;
  if (wasIssued) SendDatagram(sender, NameOf(receiver), "worker", 6);
  worker.join();  // bounded: the worker gives up after its own deadline
  CloseHandle(issued);

  ASSERT_TRUE(wasIssued);
  EXPECT_TRUE(Issued(result, error));
  EXPECT_EQ(recv.calls, 1);
  EXPECT_EQ(recv.routineThread, workerId);
  EXPECT_EQ(recv.routineBytes, 6u);
  EXPECT_EQ(recv.Text(6), "worker");
}

}  // namespace
}  // namespace tarvelo::test
