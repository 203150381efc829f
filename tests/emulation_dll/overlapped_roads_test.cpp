// Overlapped calls through the DLL: each overlapped entry point completes to an event, a
// completion routine and a completion port; and repeated start / traffic / last clean-up
// cycles leave no provider thread behind.

#include <mswsock.h>
#include <tlhelp32.h>

#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

// Runs overlapped calls against the fake next provider and checks how their completion reaches the
// caller. Op picks the call and Notify the way its completion is reported. Issue starts the call,
// ExpectCompletion waits for it and checks the count and error, and ExpectResultData looks at what
// was delivered. A pending call uses buffers held in the fixture, so one call made through Issue
// must complete before the next begins. The last test repeats whole start and clean-up cycles and
// compares thread counts.
enum class Op { kSend, kSendTo, kRecv, kRecvFrom, kIoctl };
// The caller's set-up decides which applies: a routine is passed to the call, a port is associated
// with the socket beforehand, and with neither the event in the overlapped structure is used.
enum class Notify { kEvent, kRoutine, kPort };

// Used for trace labels. The final return is reached only by a value outside the enumerators.
const char* NameOf(Op op) {
  switch (op) {
    case Op::kSend: return "WSPSend";
    case Op::kSendTo: return "WSPSendTo";
    case Op::kRecv: return "WSPRecv";
    case Op::kRecvFrom: return "WSPRecvFrom";
    case Op::kIoctl: return "WSPIoctl";
  }
  return "?";
}

const char* NameOf(Notify notify) {
  switch (notify) {
    case Notify::kEvent: return "event";
    case Notify::kRoutine: return "routine";
    case Notify::kPort: return "port";
  }
  return "?";
}

// The snapshot covers the whole system whatever process ID is given, so threads are filtered by
// owner. Returns -1 if no snapshot could be taken, which the caller rules out by asserting that
// its baseline is above zero.
int ProcessThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is filled in first.
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

class OverlappedRoadsTest : public EmulationDllTest {
 protected:
  // One overlapped call of `op` on `s`; the data it moves lives in this fixture.
  void Issue(Op op, SOCKET s, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, int* error) {
    *error = 0;
    // A marker value: finding it unchanged after the call shows that no count was written early.
    DWORD count = 0xABCD;
    DWORD flags = 0;
    int result = 0;
    sendBuffer_ = WSABUF{static_cast<ULONG>(kSent.size()), const_cast<char*>(kSent.data())};
    // Cleared, as function_ is below, so that what an earlier call delivered cannot satisfy the
    // checks for this one.
    std::memset(received_, 0, sizeof received_);
    receiveBuffer_ = WSABUF{sizeof received_, received_};
    function_ = nullptr;
    switch (op) {
      case Op::kSend:
        result = table_.lpWSPSend(s, &sendBuffer_, 1, &count, 0, ov, routine, &threadId_, error);
        break;
      case Op::kSendTo:
        result = table_.lpWSPSendTo(s, &sendBuffer_, 1, &count, 0, Destination(), sizeof(sockaddr_in), ov, routine,
                                    &threadId_, error);
        break;
      case Op::kRecv:
        result = table_.lpWSPRecv(s, &receiveBuffer_, 1, &count, &flags, ov, routine, &threadId_, error);
        break;
      case Op::kRecvFrom:
        // The length is both input and output, so it is set again for each call. It and from_ are
        // members because they may be written after this method has returned.
        fromLength_ = sizeof from_;
        result = table_.lpWSPRecvFrom(s, &receiveBuffer_, 1, &count, &flags, reinterpret_cast<sockaddr*>(&from_),
                                      &fromLength_, ov, routine, &threadId_, error);
        break;
      case Op::kIoctl: {
        // Static, so the input is still there if it is read after this method returns.
        static GUID transmitFile = WSAID_TRANSMITFILE;
        result = table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &transmitFile, sizeof transmitFile,
                                   &function_, sizeof function_, &count, ov, routine, &threadId_, error);
        break;
      }
    }
    // Even a call that the next provider refuses at once is expected to look pending here; the
    // callers check for WSA_IO_PENDING themselves.
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(count, 0xABCDu) << "counts come with the completion";
  }

  // 11 bytes for the sends, 12 for the receives and the size of one pointer for the ioctl.
  static DWORD ExpectedBytes(Op op) {
    switch (op) {
      case Op::kSend:
      case Op::kSendTo: return static_cast<DWORD>(kSent.size());
      case Op::kRecv:
      case Op::kRecvFrom: return static_cast<DWORD>(kReceived.size());
      case Op::kIoctl: return sizeof(void*);
    }
    return 0;
  }

  // What a completed call leaves behind besides the count.
  void ExpectResultData(Op op) {
    if (op == Op::kRecv || op == Op::kRecvFrom) {
      EXPECT_EQ(std::string(received_, kReceived.size()), kReceived);
    }
    if (op == Op::kIoctl) {
      HMODULE module = nullptr;
      // Finds the module that contains the returned address. The reference count is left alone, so
      // this check cannot itself keep the DLL loaded.
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(function_), &module);
      EXPECT_EQ(module, host_.Module()) << "the provider's TransmitFile, fixed up at completion";
    }
  }

  // Waits for the completion in the style given and checks what it reports.
  void ExpectCompletion(Notify notify, SOCKET s, EventOverlapped& ov, HANDLE port, ULONG_PTR key, DWORD bytes,
                        DWORD error) {
    switch (notify) {
      case Notify::kEvent: {
        // The event has to be waited for first, because the result is then asked for without
        // waiting and would be reported as incomplete if asked too early.
        ASSERT_TRUE(ov.Signalled(3000));
        DWORD transferred = 0, flags = 0;
        int reported = -1;
        // TRUE is expected only when error is 0. The -1 in reported shows whether an error value
        // was written at all.
        EXPECT_EQ(table_.lpWSPGetOverlappedResult(s, &ov.overlapped, &transferred, FALSE, &flags, &reported),
                  error == 0);
        EXPECT_EQ(transferred, bytes);
        EXPECT_EQ(reported, static_cast<int>(error));
        break;
      }
      case Notify::kRoutine: {
        // Callers clear the recorded calls before each pass, so exactly one match is expected and
        // the last record is this call's.
        ASSERT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&ov.overlapped) == 1; }, 3000));
        const RoutineCall call = RoutineCalls().back();
        EXPECT_EQ(call.error, error);
        EXPECT_EQ(call.bytes, bytes);
        EXPECT_EQ(call.thread, GetCurrentThreadId()) << "in the caller's alertable wait";
        // Meaningful only because the callers reset the event before issuing the call.
        EXPECT_FALSE(ov.Signalled()) << "the routine road leaves hEvent alone";
        break;
      }
      case Notify::kPort: {
        DWORD transferred = 0;
        ULONG_PTR completionKey = 0;
        LPOVERLAPPED done = nullptr;
        // A failed operation is still dequeued as a success with its byte count. Its error is
        // looked for in the overlapped structure below, not in the port's status.
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &transferred, &completionKey, &done, 3000));
        EXPECT_EQ(transferred, bytes);
        EXPECT_EQ(completionKey, key);
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&ov.overlapped));
        break;
      }
    }
    // These fields must agree whichever way the completion was reported. A send of 11 bytes that
    // ends in WSAECONNRESET leaves 11 in InternalHigh and 10054 in Offset.
    EXPECT_NE(ov.overlapped.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS));
    EXPECT_EQ(ov.overlapped.InternalHigh, bytes);
    EXPECT_EQ(ov.overlapped.Offset, error);
  }

  static inline const std::string kSent = "hello world";
  static inline const std::string kReceived = "payload-1234";
  WSABUF sendBuffer_{};
  WSABUF receiveBuffer_{};
  char received_[64];
  sockaddr_in from_{};
  int fromLength_ = 0;
  void* function_ = nullptr;
};

TEST_F(OverlappedRoadsTest, EachEntryPointCompletesToEventRoutineAndPort) {
  Start();
  fake_.SetReceiveData(kReceived.data(), kReceived.size());
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  // Raised before each port pass, so the keys run from 101 to 105 and a completion carrying an
  // earlier socket's key would be noticed.
  ULONG_PTR key = 100;
  for (const Op op : {Op::kSend, Op::kSendTo, Op::kRecv, Op::kRecvFrom, Op::kIoctl}) {
    for (const Notify notify : {Notify::kEvent, Notify::kRoutine, Notify::kPort}) {
      SCOPED_TRACE(std::string(NameOf(op)) + " to " + NameOf(notify));
      RoutineCalls().clear();
      SOCKET s = Socket();
      // The association must be in place before the call is issued, or its completion would not be
      // queued to the port.
      if (notify == Notify::kPort) host_.AssociateCompletionPort(s, port, ++key);
      EventOverlapped ov;
      if (notify == Notify::kRoutine) ResetEvent(ov.overlapped.hEvent);
      int error = 0;
      Issue(op, s, &ov.overlapped, notify == Notify::kRoutine ? &RecordRoutine : nullptr, &error);
      EXPECT_EQ(error, WSA_IO_PENDING);
      ExpectCompletion(notify, s, ov, port, key, ExpectedBytes(op), 0);
      ExpectResultData(op);
      // By now the call has completed, so neither the socket nor the overlapped structure, which
      // ends with this pass, goes away under a pending operation.
      CloseSocket(s);
    }
  }
  CloseHandle(port);
}

TEST_F(OverlappedRoadsTest, TheNextProvidersErrorsReachTheCaller) {
  Start();
  fake_.SetReceiveData(kReceived.data(), kReceived.size());
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  // These errors arrive with the completion, so each call still starts out as pending.
  fake_.Slot(FakeSlot::Send).completionError = WSAECONNRESET;
  fake_.Slot(FakeSlot::Recv).completionError = WSAECONNABORTED;
  for (const Op op : {Op::kSend, Op::kRecv}) {
    for (const Notify notify : {Notify::kEvent, Notify::kRoutine, Notify::kPort}) {
      SCOPED_TRACE(std::string(NameOf(op)) + " to " + NameOf(notify));
      RoutineCalls().clear();
      SOCKET s = Socket();
      if (notify == Notify::kPort) host_.AssociateCompletionPort(s, port, 5);
      EventOverlapped ov;
      if (notify == Notify::kRoutine) ResetEvent(ov.overlapped.hEvent);
      int error = 0;
      Issue(op, s, &ov.overlapped, notify == Notify::kRoutine ? &RecordRoutine : nullptr, &error);
      EXPECT_EQ(error, WSA_IO_PENDING);
      // The full byte count is expected next to the error: 11 for the send and 12 for the receive.
      ExpectCompletion(notify, s, ov, port, 5, ExpectedBytes(op),
                       static_cast<DWORD>(op == Op::kSend ? WSAECONNRESET : WSAECONNABORTED));
      CloseSocket(s);
    }
  }
  // Refused at once below: still SOCKET_ERROR with 997 here, and completed with that error.
  fake_.Slot(FakeSlot::Send) = {0, WSAENETDOWN, testhost::kAutoValue, 0, testhost::OverlappedMode::FailAtOnce};
  SOCKET s = Socket();
  EventOverlapped ov;
  int error = 0;
  Issue(Op::kSend, s, &ov.overlapped, nullptr, &error);
  EXPECT_EQ(error, WSA_IO_PENDING);
  // Nothing was moved, so the count is 0 here, unlike the failures above. The port and key play no
  // part in an event completion.
  ExpectCompletion(Notify::kEvent, s, ov, port, 0, 0, WSAENETDOWN);
  CloseHandle(port);
}

TEST_F(OverlappedRoadsTest, RepeatedCyclesLeaveNoThreadAndTheDllUnloadable) {
  Controller();
  fake_.SetReceiveData(kReceived.data(), kReceived.size());
  // Taken after the controller exists and before the first Start, so threads the controller brings
  // are counted in and the provider's are not.
  const int baseline = ProcessThreadCount();
  ASSERT_GT(baseline, 0);
  // Repetition makes a small leak plain: one thread left per cycle would end 20 above the
  // baseline.
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    RoutineCalls().clear();
    Start();
    // The 60000 ms latency far outlasts a cycle, so the captured datagram cannot leave on its own
    // before the clean-up.
    Apply(EmulationSettings{0, 0, 0, 0, 0, 60000, 0});
    SOCKET s = Socket();
    // A stream socket's send goes through the overlapped machinery whatever the conditions (a
    // datagram socket's would be captured and wait out the latency).
    SOCKET stream = Socket(SOCK_STREAM);
    // Declared outside any inner scope because the captured one is completed only during Cleanup
    // and must still exist then.
    EventOverlapped sent, received, captured;
    int error = 0;
    Issue(Op::kSend, stream, &sent.overlapped, nullptr, &error);
    ASSERT_TRUE(sent.Signalled(3000));
    ResetEvent(received.overlapped.hEvent);
    Issue(Op::kRecv, s, &received.overlapped, &RecordRoutine, &error);
    ASSERT_TRUE(WaitUntil([&] { return CountRoutineCallsFor(&received.overlapped) == 1; }, 3000));
    // Captured and still waiting out its latency at the last clean-up: sent then.
    char data[] = "sent at end";
    // 11 is the length of the text without its terminating null, and the same number is expected
    // in InternalHigh after the clean-up.
    WSABUF buffer{11, data};
    ASSERT_EQ(SendToOverlapped(s, &buffer, &captured.overlapped).result, 0);
    // Neither socket has been closed by the test, so the clean-up has to deal with open sockets as
    // well as the queued datagram.
    Cleanup();
    EXPECT_TRUE(captured.Signalled()) << "told at clean-up that its send was done";
    EXPECT_EQ(captured.overlapped.Offset, 0u);
    EXPECT_EQ(captured.overlapped.InternalHigh, 11u);
    EXPECT_FALSE(fake_.IsLoaded()) << "the next provider is released";
  }
  // At most, not equal: threads that were counted in the baseline may have ended in the meantime.
  EXPECT_LE(ProcessThreadCount(), baseline) << "no window thread or worker left running";
  // The controller is let go before the unload. A null module handle afterwards shows that the DLL
  // has really left the process, not just that one reference was dropped.
  controller_.reset();
  ASSERT_TRUE(host_.Unload());
  EXPECT_EQ(GetModuleHandleA("Tarvelo.DLL"), nullptr) << "no provider thread pins the DLL";
  // A fresh load must then work from the beginning, through start-up, a new socket and an ordinary
  // send.
  ASSERT_TRUE(host_.Load(testhost::BuiltFile("Tarvelo.DLL").c_str()));
  Start();
  SOCKET s = Socket();
  EXPECT_TRUE(PassesStraightThrough(s, "again"));
}

}  // namespace
}  // namespace tarvelo::emulation_dll
