// The overlapped machinery against real UDP sockets, in both manager modes.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "overlapped/operation_execution.h"
#include "overlapped/overlapped_manager.h"
#include "overlapped/overlapped_platform.h"
#include "overlapped/queue_extension_operations.h"
#include "overlapped/queue_operations.h"
#include "provider/spi.h"
#include "tests/overlapped/in_process_host.h"

namespace tarvelo {
namespace {

using testing::InProcessHost;

HANDLE NoPort() { return nullptr; }
DWORD ThreeProcessors() { return 3; }
// Its port function answers null, which leaves the manager without a completion port, and the
// fixed processor count makes the expected number of workers 3 on every machine.
const OverlappedPlatform kSemaphorePlatform = {&NoPort, &ThreeProcessors};

enum class Mode { kCompletionPort, kSemaphore };

// Runs each test once per mode, with a host, a manager and two loopback sockets. Requests go from
// sender to receiver through the provider's own entry points, and the helpers keep the reported
// error in lastError for the test to check.
class OverlappedTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    saved_ = overlappedPlatform;
    // Swapped in before GetOverlappedManager makes the manager, since the mode is settled at that
    // point.
    if (GetParam() == Mode::kSemaphore) overlappedPlatform = &kSemaphorePlatform;
    host = std::make_unique<InProcessHost>();
    manager = GetOverlappedManager();
    ASSERT_NE(manager, nullptr);
    receiver = host->NewUdpContext();
    sender = host->NewUdpContext();
    to = host->AddressOf(receiver);
  }
  void TearDown() override {
    // The manager is looked up afresh because a test may have destroyed the one the member pointed
    // to. Workers stop first, then closing the sockets ends pending requests while the manager's
    // records still exist; the host goes after the manager, whose completions call into it.
    StopOverlappedManager(CurrentOverlappedManager());
    host->CloseSockets();
    DestroyOverlappedManager();
    host.reset();
    overlappedPlatform = saved_;
  }

  SOCKET Upper(SocketContext* c) { return c->upperSocket; }

  // The byte count pointer is null: the count is read later from the completed structure.
  int SendTo(const std::string& text, WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr) {
    WSABUF buffer{static_cast<ULONG>(text.size()), const_cast<char*>(text.data())};
    WSATHREADID thread = host->ThisThread();
    int error = 0;
    const int result = WSPSendTo(Upper(sender), &buffer, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to, ov, routine, &thread, &error);
    lastError = error;
    return result;
  }

  // Holds everything a receive writes after the call has returned, so that it shares one lifetime.
  // It must not be copied or moved: buffer points at this object's own data, and a copy would
  // still point at the original's.
  struct PendingReceive {
    char data[256] = {};
    WSABUF buffer{sizeof data, data};
    sockaddr_in from = {};
    int fromLength = sizeof from;
    DWORD flags = 0;
    WSAOVERLAPPED ov = {};
  };
  // Passes no completion routine, so the result shows through the event in ov, or through
  // ov.Internal when there is none.
  int ReceiveFrom(PendingReceive* r) {
    WSATHREADID thread = host->ThisThread();
    int error = 0;
    const int result = WSPRecvFrom(Upper(receiver), &r->buffer, 1, nullptr, &r->flags,
                                   reinterpret_cast<sockaddr*>(&r->from), &r->fromLength, &r->ov, nullptr, &thread,
                                   &error);
    lastError = error;
    return result;
  }

  // Receives that may still be pending at the end of a test live as long as the fixture:
  // closing the sockets completes them into these structures.
  PendingReceive* NewReceive() {
    // Held by pointer, so a receive keeps its address while the vector grows under pending
    // requests.
    receives.push_back(std::make_unique<PendingReceive>());
    return receives.back().get();
  }

  // Gives up after five seconds. The alertable flag decides whether APCs queued to this thread may
  // run during the wait, which the completion routine test uses to hold one back.
  static bool WaitUntil(const std::function<bool()>& done, bool alertable = true) {
    const DWORD deadline = GetTickCount() + 5000;
    while (!done()) {
      // The signed difference survives the tick counter's wrap. Started at 0xFFFFFFF0, the
      // deadline wraps to 0x1378; at 0xFFFFFFF5 the difference is -4995, so the wait goes on,
      // where a plain comparison would end it at once.
      if (static_cast<LONG>(GetTickCount() - deadline) > 0) return false;
      SleepEx(1, alertable);
    }
    return true;
  }

  std::unique_ptr<InProcessHost> host;
  OverlappedManager* manager = nullptr;
  SocketContext* receiver = nullptr;
  SocketContext* sender = nullptr;
  sockaddr_in to = {};
  int lastError = 0;
  // Freed with the fixture, and so after TearDown has closed the sockets.
  std::vector<std::unique_ptr<PendingReceive>> receives;

 private:
  const OverlappedPlatform* saved_ = nullptr;
};

TEST_P(OverlappedTest, RunsOneWorkerOnAPortOrOnePerProcessorAndStopEndsThemAll) {
  const uint32_t expected = GetParam() == Mode::kCompletionPort ? 1u : 3u;
  EXPECT_EQ(manager->threadCount, expected);
  EXPECT_EQ(manager->completionPort != nullptr, GetParam() == Mode::kCompletionPort);
  std::vector<HANDLE> threads;
  for (uint32_t i = 0; i < manager->threadHandles; ++i) {
    HANDLE copy;
    // Handles of the test's own, because the manager and its thread array are gone by the time
    // they are waited on.
    DuplicateHandle(GetCurrentProcess(), manager->threads[i], GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    threads.push_back(copy);
  }
  StopOverlappedManager(manager);
  EXPECT_EQ(manager->threadCount, 0u);
  DestroyOverlappedManager();
  for (HANDLE t : threads) {
    // A thread handle is signalled once its thread has ended. With a timeout of 0, a worker still
    // running fails the check instead of being waited for.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "no worker outlives the manager";
    CloseHandle(t);
  }
  // The next overlapped call makes a new manager that works.
  manager = GetOverlappedManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->threadCount, expected);
  EXPECT_EQ(manager->pool.InUse(), 0u);
  WSAOVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // SOCKET_ERROR with WSA_IO_PENDING is Winsock's answer for a request that was accepted and will
  // complete later.
  EXPECT_EQ(SendTo("again", &ov), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSA_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  CloseHandle(ov.hEvent);
}

TEST_P(OverlappedTest, SendAndReceiveCompleteThroughTheCallersEvent) {
  PendingReceive r;
  r.ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // set: the entry point resets it
  ASSERT_EQ(ReceiveFrom(&r), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSA_IO_PENDING);

  WSAOVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_EQ(SendTo("hello there", &ov), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSA_IO_PENDING);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  // "hello there" is 11 bytes. In a completed structure InternalHigh holds the byte count, Offset
  // the error and OffsetHigh the flags.
  EXPECT_EQ(ov.InternalHigh, 11u);
  EXPECT_EQ(ov.Offset, 0u) << "the error";

  ASSERT_EQ(WaitForSingleObject(r.ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(r.ov.InternalHigh, 11u);
  EXPECT_EQ(std::string(r.data, 11), "hello there");
  // Both sockets are on loopback, so only the port tells the sender from the receiver.
  EXPECT_EQ(r.from.sin_port, host->AddressOf(sender).sin_port);

  DWORD bytes = 0, flags = 0;
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  int error = -1;
  EXPECT_TRUE(WSPGetOverlappedResult(Upper(receiver), &r.ov, &bytes, FALSE, &flags, &error));
  EXPECT_EQ(bytes, 11u);
  EXPECT_EQ(error, 0);
  CloseHandle(ov.hEvent);
  CloseHandle(r.ov.hEvent);
}

// A completion routine gets no pointer of the caller's choosing, so the record is static. The APC
// runs on the test's own thread, so plain variables are enough; a test must reset calls before it
// counts.
struct RoutineRecord {
  static inline int calls = 0;
  static inline DWORD error = 0, bytes = 0;
  static void CALLBACK Routine(DWORD e, DWORD b, LPWSAOVERLAPPED, DWORD) {
    ++calls;
    error = e;
    bytes = b;
  }
};

TEST_P(OverlappedTest, ACompletionRoutineRunsInTheCallersAlertableWaitAndTheEventIsLeftAlone) {
  RoutineRecord::calls = 0;
  WSAOVERLAPPED ov = {};
  // Manual-reset and already set, so any reset by the request would show at the end of the test.
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ov.hEvent = event;
  ASSERT_EQ(SendTo("routine", &ov, &RoutineRecord::Routine), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSA_IO_PENDING);
  // Completed before the APC has run: Internal has left 259 and holds the routine.
  ASSERT_TRUE(WaitUntil([&] { return ov.Internal != WSS_OPERATION_IN_PROGRESS; }, /*alertable=*/false));
  // The wait above was not alertable, so the APC is still queued although the request has
  // completed.
  EXPECT_EQ(RoutineRecord::calls, 0);
  EXPECT_EQ(ov.Internal, reinterpret_cast<ULONG_PTR>(&RoutineRecord::Routine));
  ASSERT_TRUE(WaitUntil([] { return RoutineRecord::calls == 1; }));  // SleepEx alertable
  // The length of "routine".
  EXPECT_EQ(RoutineRecord::bytes, 7u);
  EXPECT_EQ(RoutineRecord::error, 0u);
  EXPECT_EQ(ov.Internal, 0u) << "the error, after the APC";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the event was not reset";
  CloseHandle(event);
}

TEST_P(OverlappedTest, ARequestWithoutEventReachesThePortItsSocketIsTiedTo) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  // The key is arbitrary; it only has to come back with the completion.
  host->AssociatePort(Upper(sender), port, 77);
  // With no event here, CompleteUpcall falls through to the port associated above.
  WSAOVERLAPPED ov = {};
  ASSERT_EQ(SendTo("to the port", &ov), SOCKET_ERROR);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED got = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000));
  // The application must get its own structure back, not the one inside the manager's record that
  // the next provider was given.
  EXPECT_EQ(got, reinterpret_cast<LPOVERLAPPED>(&ov));
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(bytes, 11u);
  CloseHandle(port);
}

TEST_P(OverlappedTest, AnImmediateFailureStillAnswersPendingAndCompletesWithTheError) {
  // NextSendTo now fails before it reaches Winsock. The caller has been told the request is
  // pending, so the error has to arrive through the event.
  host->next.failWith = WSAECONNRESET;
  WSAOVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(SendTo("x", &ov), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSA_IO_PENDING);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Offset, static_cast<DWORD>(WSAECONNRESET));
  // The 99 shows that the failed result really writes a byte count of 0.
  DWORD bytes = 99, flags = 99;
  int error = 0;
  EXPECT_FALSE(WSPGetOverlappedResult(Upper(sender), &ov, &bytes, FALSE, &flags, &error));
  EXPECT_EQ(error, WSAECONNRESET);
  EXPECT_EQ(bytes, 0u);
  // Polled, because the record may go back to the pool only after the caller's event has been set.
  EXPECT_TRUE(WaitUntil([&] { return manager->pool.InUse() == 0; }));
  CloseHandle(ov.hEvent);
}

// A datagram longer than the receive's buffers, already waiting: the next provider answers
// WSAEMSGSIZE at once yet still completes its request. The caller's request completes once,
// with that error, and the next receive (on the record just freed) gets the next datagram,
// untouched by a second completion. A next provider that fails at once without finishing its
// request is answered at once.
TEST_P(OverlappedTest, AReceiveCutShortCompletesOnce) {
  // Runs one receive to its end and returns whether its event was set in time. The result is then
  // read from the structure without waiting, so the event can be closed first.
  auto complete = [&](PendingReceive& r, DWORD* bytes, int* error) {
    r.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(ReceiveFrom(&r), SOCKET_ERROR);
    EXPECT_EQ(lastError, WSA_IO_PENDING);
    const bool done = WaitForSingleObject(r.ov.hEvent, 5000) == WAIT_OBJECT_0;
    CloseHandle(r.ov.hEvent);
    DWORD flags = 0;
    *error = 0;
    // A failure that leaves no error code becomes -1, so that it cannot pass for success.
    if (!WSPGetOverlappedResult(Upper(receiver), &r.ov, bytes, FALSE, &flags, error) && *error == 0) *error = -1;
    return done;
  };
  host->SendTo(to, "0123456789abcdef", 16);
  host->SendTo(to, "next", 4);
  Sleep(100);  // both wait at the socket: the first receive is answered at once
  PendingReceive& cut = *NewReceive();
  // Room for 8 of the 16 bytes waiting: the receive gets "01234567", and the rest of the datagram
  // is lost, as UDP keeps no remainder.
  cut.buffer.len = 8;
  DWORD bytes = 0;
  int error = 0;
  ASSERT_TRUE(complete(cut, &bytes, &error));
  EXPECT_EQ(error, WSAEMSGSIZE);
  EXPECT_EQ(std::string(cut.data, 8), "01234567");
  PendingReceive& next = *NewReceive();
  ASSERT_TRUE(complete(next, &bytes, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::string(next.data, 4), "next");
  // Leaves time for a second completion of the cut receive to turn up, alertable in case it would
  // come as an APC.
  SleepEx(100, TRUE);
  EXPECT_EQ(next.ov.Offset, 0u) << "no late completion of the cut receive reached this one";
  EXPECT_TRUE(WaitUntil([&] { return manager->pool.InUse() == 0; }));

  // Here the next provider returns the same error without having started anything, so no
  // completion will follow and the manager must finish the request by itself.
  host->next.failWith = WSAEMSGSIZE;
  PendingReceive& refused = *NewReceive();
  ASSERT_TRUE(complete(refused, &bytes, &error)) << "not left waiting for a completion that never comes";
  EXPECT_EQ(error, WSAEMSGSIZE);
  EXPECT_TRUE(WaitUntil([&] { return manager->pool.InUse() == 0; }));
}

TEST_P(OverlappedTest, ReceiveFlagsGoToTheRecordNotTheCaller) {
  PendingReceive& r = *NewReceive();
  // A flag that is easy to recognise in what the next provider receives.
  r.flags = MSG_PEEK;
  ASSERT_EQ(ReceiveFrom(&r), SOCKET_ERROR);
  ASSERT_TRUE(WaitUntil([&] { return host->next.recvCalls.load() == 1; }));
  EXPECT_EQ(host->next.lastRecvFlags.load(), static_cast<DWORD>(MSG_PEEK));
  // Changed while the receive is pending, so a later write of the record's flags into the caller's
  // word would show.
  r.flags = 0;
  host->SendTo(to, "peek", 4);
  ASSERT_TRUE(WaitUntil([&] { return r.ov.Internal != WSS_OPERATION_IN_PROGRESS; }));
  EXPECT_EQ(r.flags, 0u) << "the operation never writes the caller's flags word";
}

TEST_P(OverlappedTest, NineDescriptorsTravelAndComeBackFromTheHeap) {
  PendingReceive r;
  r.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ReceiveFrom(&r), SOCKET_ERROR);
  char parts[9][2] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  WSABUF buffers[9];
  // Length 1 leaves out each string's terminator. One letter per descriptor makes a lost or
  // swapped one visible in the received text.
  for (int i = 0; i < 9; ++i) buffers[i] = {1, parts[i]};
  WSAOVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WSATHREADID thread = host->ThisThread();
  int error = 0;
  EXPECT_EQ(WSPSendTo(Upper(sender), buffers, 9, nullptr, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to, &ov,
                      nullptr, &thread, &error),
            SOCKET_ERROR);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(r.ov.hEvent, 5000), WAIT_OBJECT_0);
  // Using the reported count as the length checks both at once: it must be 9 for the strings to
  // match.
  EXPECT_EQ(std::string(r.data, r.ov.InternalHigh), "abcdefghi");
  CloseHandle(ov.hEvent);
  CloseHandle(r.ov.hEvent);
}

TEST_P(OverlappedTest, AtMost999OperationsAreOutstandingAndOneCompletingFreesARecord) {
  // Nothing has been sent to the receiver, so every one of these stays pending and holds its
  // record.
  for (int i = 0; i < 999; ++i) {
    ASSERT_EQ(ReceiveFrom(NewReceive()), SOCKET_ERROR);
    ASSERT_EQ(lastError, WSA_IO_PENDING) << i;
  }
  PendingReceive& extra = *NewReceive();
  // The 1000th request finds no free record and is refused at once, so no completion will come for
  // it.
  EXPECT_EQ(ReceiveFrom(&extra), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSAENOBUFS);
  EXPECT_EQ(extra.ov.Internal, static_cast<ULONG_PTR>(WSS_OPERATION_IN_PROGRESS)) << "as the entry point left it";

  // One datagram completes one receive, and so frees a single record.
  host->SendTo(to, "wake", 4);
  ASSERT_TRUE(WaitUntil([&] { return host->completions.load() >= 1; }));
  // A wait of its own, since the upcall may be counted before the record is back in the pool.
  ASSERT_TRUE(WaitUntil([&] { return manager->pool.InUse() < 999; }));
  EXPECT_EQ(ReceiveFrom(&extra), SOCKET_ERROR);
  EXPECT_EQ(lastError, WSA_IO_PENDING);
}

// AcceptEx takes no completion routine: in semaphore mode, where there is no port either, the
// operation must still come back when the next provider finishes it later.
TEST_P(OverlappedTest, AnAcceptExLeftPendingCompletesWhenAConnectionArrives) {
  SOCKET listening = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(listening, 4), 0);
  int length = sizeof local;
  getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length);
  GUID guid = WSAID_ACCEPTEX;
  DWORD bytes = 0;
  // Extension functions have no slot in the provider table. The real pointer is fetched from
  // Winsock and stored where the queued operation will look for it.
  ASSERT_EQ(WSAIoctl(listening, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &host->lower.nextAcceptEx,
                     sizeof host->lower.nextAcceptEx, &bytes, nullptr, nullptr),
            0);
  // The host closes sockets that have a context, which is why neither this one nor the accepting
  // one is closed below.
  SocketContext* listener = host->ContextFor(listening);
  SocketContext* accepting = host->ContextFor(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                                         WSA_FLAG_OVERLAPPED));
  // AcceptEx wants 16 bytes more than the address size for each of the two addresses: 2 * (16 +
  // 16) = 64. Static, so a completion after a failed assertion does not write into a dead stack
  // frame.
  static char addresses[2 * (sizeof(sockaddr_in) + 16)];
  static WSAOVERLAPPED ov;
  // The static keeps its contents from the run in the other mode, so it is cleared each time.
  ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int error = 0;
  // The receive length of 0 lets the accept complete on the connection alone, without waiting for
  // first data.
  EXPECT_EQ(QueueAcceptEx(manager, OverlappedSocketOf(*listener), accepting->lowerSocket, addresses, 0,
                          sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16, &ov, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSA_IO_PENDING);
  // Time for the call to reach the next provider, so that the request is truly pending there
  // before a client connects.
  Sleep(50);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing to accept yet";

  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Offset, 0u) << "the error";
  EXPECT_TRUE(WaitUntil([&] { return manager->pool.InUse() == 0; }));
  closesocket(client);
  CloseHandle(ov.hEvent);
}

// The message and connection calls in both modes: WSARecvMsg takes a routine of the
// manager's in semaphore mode, ConnectEx none (its completion comes back through the record's
// own event there); each completes the caller's request with the next provider's result.
TEST_P(OverlappedTest, WSARecvMsgAndConnectExCompleteWithTheNextProvidersResult) {
  GUID guid = WSAID_WSARECVMSG;
  DWORD bytes = 0;
  ASSERT_EQ(WSAIoctl(receiver->lowerSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid,
                     &host->lower.nextRecvMsg, sizeof host->lower.nextRecvMsg, &bytes, nullptr, nullptr),
            0);
  static char data[64];
  static WSABUF buffer;
  static sockaddr_in from;
  static WSAMSG msg;
  static WSAOVERLAPPED ov;
  buffer = {sizeof data, data};
  from = {};
  msg = {};
  msg.name = reinterpret_cast<LPSOCKADDR>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int error = 0;
  // Queued directly rather than through an entry point, with neither routine nor thread, so
  // completion goes through the event.
  EXPECT_EQ(QueueRecvMsg(manager, OverlappedSocketOf(*receiver), &msg, &ov, nullptr, nullptr, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSA_IO_PENDING);
  host->SendTo(to, "message", 7);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Offset, 0u) << "the error";
  EXPECT_EQ(ov.InternalHigh, 7u);
  EXPECT_EQ(std::string(data, 7), "message");
  EXPECT_EQ(msg.namelen, static_cast<INT>(sizeof(sockaddr_in)));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  CloseHandle(ov.hEvent);

  SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(listening, 4), 0);
  sockaddr_in listenAddress = {};
  int length = sizeof listenAddress;
  getsockname(listening, reinterpret_cast<sockaddr*>(&listenAddress), &length);
  SOCKET connecting = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  // ConnectEx requires a bound socket. local still has port 0, because the listener's port was
  // read into listenAddress, so this socket gets a free port of its own.
  ASSERT_EQ(bind(connecting, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  guid = WSAID_CONNECTEX;
  ASSERT_EQ(WSAIoctl(connecting, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &host->lower.nextConnectEx,
                     sizeof host->lower.nextConnectEx, &bytes, nullptr, nullptr),
            0);
  SocketContext* client = host->ContextFor(connecting);
  // Static because the bytes may be read after the call has returned.
  static char first[] = "first";
  ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(QueueConnectEx(manager, OverlappedSocketOf(*client), reinterpret_cast<const sockaddr*>(&listenAddress),
                           sizeof listenAddress, first, 5, &ov, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSA_IO_PENDING);
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Offset, 0u) << "the error";
  EXPECT_EQ(ov.InternalHigh, 5u) << "the first data sent";
  SOCKET peer = accept(listening, nullptr, nullptr);
  char got[8] = {};
  // Reading from the accepted side proves that the first data really crossed the connection.
  EXPECT_EQ(recv(peer, got, sizeof got, 0), 5);
  EXPECT_TRUE(WaitUntil([&] { return manager->pool.InUse() == 0; }));
  closesocket(peer);
  closesocket(listening);
  CloseHandle(ov.hEvent);
}

// The address a send or a connect is given is the caller's only during the call: one that is
// gone as the call returns (a semaphore mode's worker makes the call later) still reaches the
// next provider whole, a destination given with SOCKADDR_STORAGE's length too.
TEST_P(OverlappedTest, TheAddressesOfASendAndAConnectMayGoAsTheCallReturns) {
  // If a datagram went elsewhere, recv below fails after three seconds instead of blocking the
  // whole run.
  DWORD timeout = 3000;
  setsockopt(receiver->lowerSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  // Whether a worker reads the address before or after it is wiped is a matter of timing, so
  // several rounds are made.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto* destination = new sockaddr_storage{};
    // Only the leading bytes hold the IPv4 address; the rest stays zero, and the length passed
    // below is that of the full sockaddr_storage.
    memcpy(destination, &to, sizeof to);
    char text[] = "kept";
    WSABUF buffer{4, text};
    WSATHREADID thread = host->ThisThread();
    WSAOVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int error = 0;
    EXPECT_EQ(WSPSendTo(Upper(sender), &buffer, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(destination),
                        sizeof *destination, &ov, nullptr, &thread, &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, WSA_IO_PENDING);
    // Freed memory often keeps its contents for a while. Overwriting it first makes a late read
    // see an invalid address family.
    memset(destination, 0xEE, sizeof *destination);
    delete destination;
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ov.Offset, 0u) << "the error";
    CloseHandle(ov.hEvent);
    char got[8] = {};
    EXPECT_EQ(recv(receiver->lowerSocket, got, sizeof got, 0), 4);
  }

  SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(listen(listening, 4), 0);
  auto* listenAddress = new sockaddr_in{};
  int length = sizeof *listenAddress;
  getsockname(listening, reinterpret_cast<sockaddr*>(listenAddress), &length);
  SOCKET connecting = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_EQ(bind(connecting, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  GUID guid = WSAID_CONNECTEX;
  DWORD bytes = 0;
  ASSERT_EQ(WSAIoctl(connecting, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &host->lower.nextConnectEx,
                     sizeof host->lower.nextConnectEx, &bytes, nullptr, nullptr),
            0);
  SocketContext* client = host->ContextFor(connecting);
  WSAOVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int error = 0;
  // No first data this time: only the address has to survive the call.
  EXPECT_EQ(QueueConnectEx(manager, OverlappedSocketOf(*client), reinterpret_cast<const sockaddr*>(listenAddress),
                           sizeof *listenAddress, nullptr, 0, &ov, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSA_IO_PENDING);
  // The same wipe as for the send, before the connection is known to be made.
  memset(listenAddress, 0xEE, sizeof *listenAddress);
  delete listenAddress;
  ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ov.Offset, 0u) << "the error";
  SOCKET peer = accept(listening, nullptr, nullptr);
  EXPECT_NE(peer, INVALID_SOCKET);
  closesocket(peer);
  closesocket(listening);
  CloseHandle(ov.hEvent);
}

INSTANTIATE_TEST_SUITE_P(BothModes, OverlappedTest, ::testing::Values(Mode::kCompletionPort, Mode::kSemaphore),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes.
                           return info.param == Mode::kCompletionPort ? "CompletionPort" : "Semaphore";
                         });

TEST(OperationPool, HandsOut999RecordsLastInFirstOut) {
  OperationPool pool;
  ASSERT_EQ(pool.Allocate(), 0);
  OverlappedSocket socket = {};
  WSAOVERLAPPED ov = {};
  OverlappedOperation* first = pool.Take(OpSend, socket, &ov, nullptr, nullptr);
  // Indexes start at 0, so 998 is the 999th record.
  EXPECT_EQ(first, pool.RecordAt(998)) << "the 999th record of the block comes first";
  pool.Release(first);
  // The record just released is the next one out, which is how a late completion could hit a new
  // request that uses the same record.
  EXPECT_EQ(pool.Take(OpSend, socket, &ov, nullptr, nullptr), first);
  // Starts at 1 for the record taken again just above; the loop adds the other 998.
  int taken = 1;
  while (pool.Take(OpSend, socket, &ov, nullptr, nullptr) != nullptr) ++taken;
  EXPECT_EQ(taken, 999);
  EXPECT_EQ(pool.InUse(), 999u);
  EXPECT_FALSE(pool.TearDown()) << "records in use keep the block";
}

TEST(OperationPool, TransmitFileAndAcceptExRecordsCarryNoRoutineOrThread) {
  OperationPool pool;
  ASSERT_EQ(pool.Allocate(), 0);
  OverlappedSocket socket = {};
  // Different values, so that swapped handles would show in the record.
  socket.upperSocket = 5;
  socket.lowerSocket = 6;
  WSAOVERLAPPED ov = {};
  // A made-up handle: the pool only stores the thread id here, and nothing is queued to it.
  WSATHREADID thread{reinterpret_cast<HANDLE>(7), 8};
  // Both types are given a routine and a thread, and the record must drop them.
  for (uint32_t type : {OpTransmitFile, OpAcceptEx}) {
    OverlappedOperation* r = pool.Take(type, socket, &ov, &RoutineRecord::Routine, &thread);
    EXPECT_EQ(r->tag, kOperationTag);
    EXPECT_EQ(r->callerCompletionRoutine, nullptr);
    EXPECT_EQ(r->callerThreadId.ThreadHandle, nullptr);
    EXPECT_EQ(r->upperSocket, 5u);
    EXPECT_EQ(r->lowerSocket, 6u);
    pool.Release(r);
  }
  // The counterpart: a receive keeps the routine and the thread it was given.
  OverlappedOperation* r = pool.Take(OpRecv, socket, &ov, &RoutineRecord::Routine, &thread);
  EXPECT_EQ(r->callerCompletionRoutine, &RoutineRecord::Routine);
  EXPECT_EQ(r->callerThreadId.Reserved, 8u);
  pool.Release(r);
  // Every record has been released, so this time the block can go.
  EXPECT_TRUE(pool.TearDown());
}

TEST(CompleteOperation, IgnoresAddressesThatAreNotLiveRecords) {
  InProcessHost host;
  OverlappedManager* manager = GetOverlappedManager();
  ASSERT_NE(manager, nullptr);
  // Index 999 lies one past the 999 records the pool hands out. The address belongs to the block,
  // but the record is not in use, and zeroing it rules out a leftover tag.
  OverlappedOperation* unused = manager->pool.RecordAt(999);  // never handed out
  std::memset(unused, 0, sizeof *unused);
  CompleteOperation(0, 10, &unused->lowerOverlapped, 0);
  OverlappedOperation outside = {};
  // The opposite case: the right tag at an address outside the block, so the tag alone must not be
  // enough.
  outside.tag = kOperationTag;
  CompleteOperation(0, 10, &outside.lowerOverlapped, 0);
  CompleteOperation(0, 10, nullptr, 0);
  EXPECT_EQ(host.completions.load(), 0);
  EXPECT_EQ(manager->pool.InUse(), 0u);
  // There is no fixture to do this here, and it has to happen before host is destroyed at the end
  // of the scope.
  StopOverlappedManager(manager);
  DestroyOverlappedManager();
}

TEST(WSPGetOverlappedResult, AnswersFromTheCallersStructure) {
  DWORD bytes = 123, flags = 456;
  int error = 0;
  WSAOVERLAPPED ov = {};
  ov.Internal = WSS_OPERATION_IN_PROGRESS;
  // The handle 1 stands for no real socket, and no host is set up: the answer has to come from the
  // structure alone.
  EXPECT_FALSE(WSPGetOverlappedResult(1, &ov, &bytes, FALSE, &flags, &error));
  EXPECT_EQ(error, WSA_IO_INCOMPLETE);
  // An unfinished request leaves the caller's byte count and flags as they were.
  EXPECT_EQ(bytes, 123u);
  EXPECT_EQ(flags, 456u);
  // Being asked to wait without an event to wait on is an error of its own, not an endless wait.
  EXPECT_FALSE(WSPGetOverlappedResult(1, &ov, &bytes, TRUE, &flags, &error)) << "no event to wait on";
  EXPECT_EQ(error, WSASYSCALLFAILURE);

  struct Case {
    DWORD offset;
    WINBOOL result;
  };
  for (const Case c : {Case{0, TRUE}, Case{WSAECONNRESET, FALSE}}) {
    // Any value other than WSS_OPERATION_IN_PROGRESS counts as finished; success or failure is
    // then decided by Offset.
    ov.Internal = 0;
    ov.InternalHigh = 42;
    ov.Offset = c.offset;
    ov.OffsetHigh = MSG_PARTIAL;
    error = -1;
    EXPECT_EQ(WSPGetOverlappedResult(1, &ov, &bytes, FALSE, &flags, &error), c.result);
    EXPECT_EQ(error, static_cast<int>(c.offset));
    // Count and flags come back on failure as well: with WSAECONNRESET in Offset the call returns
    // FALSE and still reports 42 bytes.
    EXPECT_EQ(bytes, 42u);
    EXPECT_EQ(flags, static_cast<DWORD>(MSG_PARTIAL));
  }
}

}  // namespace
}  // namespace tarvelo
