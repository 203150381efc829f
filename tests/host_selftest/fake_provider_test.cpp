// FakeNextProvider.dll: its settings take effect, its records are right, its overlapped calls
// complete the way a real provider's do, and its unloading is seen.

#include <gtest/gtest.h>

#include <mswsock.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/fake_provider/fake_provider_control.h"
#include "winsock_host/module_paths.h"
#include "winsock_host/standard_catalog.h"
#include "winsock_host/test_host.h"

namespace tarvelo::testhost {
namespace {

// Tests the fake provider by calling through the procedure table that its WSPStartup fills and
// comparing the answers with settings and records held in a separate control object. A test
// normally resets that object, loads and starts the DLL, changes settings, makes the calls and
// then reads back the records. The control object works without the DLL, so settings can be made
// before loading and records read after unloading. The fixture tracks the module and a successful
// start separately, because cleanup must run while the DLL's code is still mapped. Sockets are
// either real UDP sockets, which the tests close through Winsock, or invented numbers that Winsock
// does not know.
sockaddr_in Loopback(u_short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Winsock answers a socket-type query only for a handle it knows, so an invented number makes
// getsockopt fail and gives false here.
bool IsRealSocket(SOCKET s) {
  int type = 0;
  int length = sizeof(type);
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

// Loads the fake as a layered provider would and starts it with the host's upcalls.
class FakeProviderTest : public ::testing::Test {
 protected:
  // The control state is held by reference and outlives the fixture, so without this reset one
  // test's settings and call counts would reach the next.
  void SetUp() override { fake_.Reset(); }
  void TearDown() override { Unload(); }

  // A failed ASSERT leaves only this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test itself.
  void Load() {
    module_ = LoadLibraryA(BuiltFile(FakeProvider::kDllName).c_str());
    ASSERT_NE(module_, nullptr);
  }

  // Returns -1 when the DLL has no WSPStartup export, otherwise WSPStartup's own result. The
  // module must already be loaded.
  int Start(WORD version = MAKEWORD(2, 2)) {
    auto start = reinterpret_cast<LPWSPSTARTUP>(
        reinterpret_cast<void*>(GetProcAddress(module_, "WSPStartup")));
    if (start == nullptr) return -1;
    WSAPROTOCOL_INFOW info = MakeBaseEntry(StandardCatalog::kBaseGuid, StandardCatalog::kBaseId);
    const int result = start(version, &data_, &info, host_.UpcallTable(), &table_);
    // A refused start must not be followed by a cleanup, so the flag is set only on a zero result.
    started_ = result == 0;
    return result;
  }

  void LoadAndStart() {
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(Start(), 0);
  }

  // Cleanup comes before FreeLibrary because the table's pointers lead into the DLL's code. The
  // flag and the handle are cleared on the way, so a second call, such as the one from TearDown
  // after a test has unloaded, does nothing. The cleanup result is ignored.
  void Unload() {
    if (started_) {
      int error = 0;
      table_.lpWSPCleanup(&error);
      started_ = false;
    }
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }

  // The error code is dropped, so a caller learns of failure from INVALID_SOCKET alone. Whether
  // the result is real or invented follows the socketKind setting at the time of the call.
  SOCKET NewSocket() {
    WSAPROTOCOL_INFOW info = MakeBaseEntry(StandardCatalog::kBaseGuid, StandardCatalog::kBaseId);
    int error = 0;
    return table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, WSA_FLAG_OVERLAPPED,
                              &error);
  }

  TestHost host_;
  FakeProvider& fake_ = FakeNextProvider();
  HMODULE module_ = nullptr;
  // The entries are valid only between a successful Start and Unload.
  WSPPROC_TABLE table_{};
  WSPDATA data_{};
  bool started_ = false;
};

TEST_F(FakeProviderTest, StartupRecordsItsArgumentsAndCleanupBalancesIt) {
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(Start(MAKEWORD(2, 2)), 0);
  // WSPPROC_TABLE holds nothing but function pointers, so it can be walked as an array of
  // pointers, one per slot.
  for (int slot = 0; slot < kFakeSlotCount; ++slot) {
    EXPECT_NE(reinterpret_cast<void**>(&table_)[slot], nullptr) << slot;
  }
  EXPECT_EQ(data_.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(fake_.StartupCalls(), 1);
  EXPECT_EQ(fake_.ActiveStarts(), 1);
  const FakeProviderState& state = fake_.State();
  EXPECT_EQ(state.startupVersionRequested, MAKEWORD(2, 2));
  EXPECT_EQ(state.startupProtocolInfo.dwCatalogEntryId, StandardCatalog::kBaseId);
  const WSPUPCALLTABLE upcalls = host_.UpcallTable();
  // The upcall table is also made up solely of function pointers, so it has no padding that could
  // upset a bytewise comparison.
  EXPECT_EQ(std::memcmp(&state.startupUpcalls, &upcalls, sizeof(upcalls)), 0);
  EXPECT_EQ(state.startupProcTable, reinterpret_cast<uintptr_t>(&table_));

  // Starting from -1 shows that cleanup itself writes the zero checked below.
  int error = -1;
  EXPECT_EQ(table_.lpWSPCleanup(&error), 0);
  // Cleanup was called directly here, so the flag is cleared to keep TearDown from calling it a
  // second time.
  started_ = false;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fake_.CleanupCalls(), 1);
  EXPECT_EQ(fake_.ActiveStarts(), 0);
}

// Settings made before the DLL is loaded are the ones its first call sees.
TEST_F(FakeProviderTest, StartupSettings) {
  struct Case {
    const char* name;
    int32_t startupResult;
    uint16_t version;
    int32_t nullSlot;
  };
  // A nullSlot of -1 matches no slot index. The last row clears Send alone, which leaves the
  // cleanup entry usable when the case unloads.
  const Case cases[] = {
      {"refused", WSAEPROVIDERFAILEDINIT, MAKEWORD(2, 2), -1},
      {"old version", 0, MAKEWORD(1, 1), -1},
      {"null slot", 0, MAKEWORD(2, 2), static_cast<int32_t>(FakeSlot::Send)},
  };
  for (const Case& c : cases) {
    fake_.Reset();
    fake_.State().startupResult = c.startupResult;
    fake_.State().answerVersion = c.version;
    fake_.State().nullSlot = c.nullSlot;
    // Both structures are zeroed so that pointers or a version left by the previous case cannot
    // decide this one's checks.
    table_ = WSPPROC_TABLE{};
    data_ = WSPDATA{};
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_EQ(Start(), c.startupResult) << c.name;
    for (int slot = 0; slot < kFakeSlotCount; ++slot) {
      // A refused start must leave the whole table null. After a successful one, only the chosen
      // slot may be: "old version" expects no null entry, "null slot" expects one.
      const bool expectNull = c.startupResult != 0 || slot == c.nullSlot;
      EXPECT_EQ(reinterpret_cast<void**>(&table_)[slot] == nullptr, expectNull)
          << c.name << " slot " << slot;
    }
    if (c.startupResult == 0) {
      EXPECT_EQ(data_.wVersion, c.version) << c.name;
    }
    // A refused start does not count as active, so there is nothing for a cleanup to balance.
    EXPECT_EQ(fake_.ActiveStarts(), c.startupResult == 0 ? 1 : 0) << c.name;
    // Unloading within the loop makes the next case's Load a fresh one, with its settings already
    // in place.
    Unload();
  }
}

TEST_F(FakeProviderTest, CleanupAnswersItsSettingAndStillBalances) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  // The first two fields of a slot setting are the result and the error code; the rest keep their
  // defaults.
  fake_.Slot(FakeSlot::Cleanup) = {SOCKET_ERROR, WSAENETDOWN};
  int error = 0;
  EXPECT_EQ(table_.lpWSPCleanup(&error), SOCKET_ERROR);
  started_ = false;
  EXPECT_EQ(error, WSAENETDOWN);
  // The active count drops even though cleanup reported failure, so the failure setting changes
  // the answer and not the bookkeeping.
  EXPECT_EQ(fake_.ActiveStarts(), 0);
}

TEST_F(FakeProviderTest, LowerSocketsAreRealUdpSocketsThatTieToAPort) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  const SOCKET s = NewSocket();
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_TRUE(IsRealSocket(s));
  EXPECT_EQ(fake_.MadeSockets(), std::vector<SOCKET>{s});
  const CallRecord call = fake_.LastCall(FakeSlot::Socket);
  EXPECT_EQ(call.count, 1);
  EXPECT_EQ(call.flags, static_cast<uint32_t>(WSA_FLAG_OVERLAPPED));
  EXPECT_EQ(call.af, AF_INET);
  ASSERT_TRUE(call.protocolInfoGiven);
  EXPECT_EQ(call.protocolInfo.dwCatalogEntryId, StandardCatalog::kBaseId);

  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  // On success, CreateIoCompletionPort returns the port it was given. This needs a genuine kernel
  // handle, which an invented socket could not supply.
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0), port);
  EXPECT_EQ(closesocket(s), 0);
  CloseHandle(port);
}

TEST_F(FakeProviderTest, InventedSocketsJoinLeafAndFailures) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  fake_.State().socketKind = LowerSocketKind::Invented;
  const SOCKET first = NewSocket();
  int error = 0;
  const SOCKET accepted = table_.lpWSPAccept(first, nullptr, nullptr, nullptr, 0, &error);
  // Invented numbers rise in steps of 4 from the base: the first socket gets base + 4, and the one
  // from Accept gets base + 8.
  EXPECT_EQ(first, static_cast<SOCKET>(kInventedSocketBase + 4));
  EXPECT_EQ(accepted, static_cast<SOCKET>(kInventedSocketBase + 8));
  EXPECT_FALSE(IsRealSocket(first));

  // With this setting JoinLeaf hands back the socket it was called on and makes no new one.
  fake_.State().joinLeafReturnsSame = 1;
  EXPECT_EQ(table_.lpWSPJoinLeaf(first, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                 JL_BOTH, &error),
            first);
  EXPECT_EQ(fake_.LastCall(FakeSlot::JoinLeaf).flags, static_cast<uint32_t>(JL_BOTH));

  // Socket returns a handle, so a SOCKET_ERROR setting reaches the caller as INVALID_SOCKET.
  fake_.Slot(FakeSlot::Socket) = {SOCKET_ERROR, WSAEAFNOSUPPORT};
  error = 0;
  EXPECT_EQ(NewSocket(), INVALID_SOCKET);
  // Just the first and the accepted socket are counted; neither the JoinLeaf answer nor the failed
  // creation adds an entry.
  EXPECT_EQ(fake_.MadeSockets().size(), 2u);
}

// Every forwarding slot answers its setting, and records the socket it was given.
TEST_F(FakeProviderTest, SlotResultsAndErrors) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  fake_.State().socketKind = LowerSocketKind::Invented;
  const SOCKET s = NewSocket();
  sockaddr_in address = Loopback(9);
  auto* name = reinterpret_cast<sockaddr*>(&address);
  int length = sizeof(address);
  int option = 0;
  int optionLength = sizeof(option);
  WSANETWORKEVENTS events;
  WSABUF qosName{0, nullptr};
  QOS qos;
  // Each call is wrapped to take just the error pointer, so one loop can run slots with different
  // signatures. The wrappers capture the locals above by reference, and each is run twice.
  struct Case {
    FakeSlot slot;
    std::function<int(int*)> call;
    int failure;  // the slot's failure value
  };
  // GetQOSByName returns a BOOL, so its wrapper turns TRUE into 0 and FALSE into -1 to fit the
  // shared check. CloseSocket comes last, so no other row uses the socket after it has been
  // closed.
  const Case cases[] = {
      {FakeSlot::Bind, [&](int* e) { return table_.lpWSPBind(s, name, sizeof(address), e); },
       SOCKET_ERROR},
      {FakeSlot::Connect,
       [&](int* e) {
         return table_.lpWSPConnect(s, name, sizeof(address), nullptr, nullptr, nullptr, nullptr,
                                    e);
       },
       SOCKET_ERROR},
      {FakeSlot::Listen, [&](int* e) { return table_.lpWSPListen(s, 5, e); }, SOCKET_ERROR},
      {FakeSlot::Shutdown, [&](int* e) { return table_.lpWSPShutdown(s, SD_SEND, e); },
       SOCKET_ERROR},
      {FakeSlot::SetSockOpt,
       [&](int* e) {
         return table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_BROADCAST,
                                       reinterpret_cast<const char*>(&option), sizeof(option), e);
       },
       SOCKET_ERROR},
      {FakeSlot::GetSockOpt,
       [&](int* e) {
         // The length is both input and output, so it is set again for each of the two runs.
         optionLength = sizeof(option);
         return table_.lpWSPGetSockOpt(s, SOL_SOCKET, SO_RCVBUF,
                                       reinterpret_cast<char*>(&option), &optionLength, e);
       },
       SOCKET_ERROR},
      {FakeSlot::GetSockName,
       [&](int* e) {
         length = sizeof(address);
         return table_.lpWSPGetSockName(s, name, &length, e);
       },
       SOCKET_ERROR},
      {FakeSlot::GetPeerName,
       [&](int* e) {
         length = sizeof(address);
         return table_.lpWSPGetPeerName(s, name, &length, e);
       },
       SOCKET_ERROR},
      {FakeSlot::EventSelect, [&](int* e) { return table_.lpWSPEventSelect(s, nullptr, FD_READ, e); },
       SOCKET_ERROR},
      {FakeSlot::AsyncSelect,
       [&](int* e) { return table_.lpWSPAsyncSelect(s, nullptr, WM_APP, FD_READ, e); },
       SOCKET_ERROR},
      {FakeSlot::EnumNetworkEvents,
       [&](int* e) { return table_.lpWSPEnumNetworkEvents(s, nullptr, &events, e); },
       SOCKET_ERROR},
      {FakeSlot::RecvDisconnect, [&](int* e) { return table_.lpWSPRecvDisconnect(s, nullptr, e); },
       SOCKET_ERROR},
      {FakeSlot::SendDisconnect, [&](int* e) { return table_.lpWSPSendDisconnect(s, nullptr, e); },
       SOCKET_ERROR},
      {FakeSlot::GetQOSByName,
       [&](int* e) { return table_.lpWSPGetQOSByName(s, &qosName, &qos, e) ? 0 : -1; },
       -1},
      {FakeSlot::CloseSocket, [&](int* e) { return table_.lpWSPCloseSocket(s, e); }, SOCKET_ERROR},
  };
  for (const Case& c : cases) {
    const int slot = static_cast<int>(c.slot);
    int error = -1;
    EXPECT_EQ(c.call(&error), 0) << slot;
    // The first call ran with the default setting and succeeded; from here the same slot has to
    // fail. That makes two recorded calls per slot, which the count below checks.
    fake_.Slot(c.slot) = {SOCKET_ERROR, WSAEADDRINUSE};
    error = 0;
    EXPECT_EQ(c.call(&error), c.failure) << slot;
    EXPECT_EQ(error, WSAEADDRINUSE) << slot;
    const CallRecord call = fake_.LastCall(c.slot);
    EXPECT_EQ(call.count, 2) << slot;
    EXPECT_EQ(call.socket, s) << slot;
    EXPECT_EQ(call.callerThread, GetCurrentThreadId()) << slot;
  }
  // The record reuses general fields for slot-specific arguments: the backlog of 5 given to Listen
  // is found in flags.
  EXPECT_EQ(fake_.LastCall(FakeSlot::Listen).flags, 5u);
  EXPECT_EQ(fake_.LastCall(FakeSlot::AsyncSelect).message, static_cast<uint32_t>(WM_APP));
  EXPECT_EQ(fake_.LastCall(FakeSlot::SetSockOpt).optName, SO_BROADCAST);
  EXPECT_EQ(fake_.LastCall(FakeSlot::Bind).addressLength, static_cast<int32_t>(sizeof(address)));
}

TEST_F(FakeProviderTest, SendToRecordsBuffersAndDestination) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  const SOCKET s = NewSocket();
  char first[] = "abc";
  char second[] = "de";
  WSABUF buffers[2] = {{3, first}, {2, second}};
  sockaddr_in to = Loopback(9);
  DWORD sent = 0;
  int error = 0;
  // With no overlapped structure the send finishes within the call, so the byte count is ready on
  // return.
  ASSERT_EQ(table_.lpWSPSendTo(s, buffers, 2, &sent, MSG_DONTROUTE,
                               reinterpret_cast<sockaddr*>(&to), sizeof(to), nullptr, nullptr,
                               nullptr, &error),
            0);
  // Without a byte setting the count is the sum of the buffers, 3 + 2 = 5, and the record joins
  // their contents in order.
  EXPECT_EQ(sent, 5u);
  const CallRecord call = fake_.LastCall(FakeSlot::SendTo);
  EXPECT_EQ(call.bufferCount, 2u);
  EXPECT_EQ(call.bufferLengths[1], 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(call.data), call.dataLength), "abcde");
  EXPECT_EQ(call.flags, static_cast<uint32_t>(MSG_DONTROUTE));
  ASSERT_EQ(call.addressLength, static_cast<int32_t>(sizeof(to)));
  EXPECT_EQ(std::memcmp(call.address, &to, sizeof(to)), 0);

  // Changing this one field overrides the computed count: the same 5 bytes are offered, but 3 are
  // reported as sent.
  fake_.Slot(FakeSlot::SendTo).bytes = 3;
  ASSERT_EQ(table_.lpWSPSendTo(s, buffers, 2, &sent, 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof(to), nullptr, nullptr, nullptr, &error),
            0);
  EXPECT_EQ(sent, 3u);
  closesocket(s);
}

TEST_F(FakeProviderTest, ReceivesWriteTheConfiguredDataAndSender) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  const SOCKET s = NewSocket();
  fake_.SetReceiveData("hello world", 11);
  // This is the value written back to the caller's flags, and it is separate from the incoming
  // flags that the record keeps.
  fake_.Slot(FakeSlot::RecvFrom).flags = MSG_PARTIAL;
  // The 11 bytes fill the buffers in order: 4 go to the first and the other 7 to the second. The
  // first has no room for a terminator, so it is read with an explicit length. The second is
  // zeroed beforehand and so ends itself.
  char first[4];
  char second[20] = {};
  WSABUF buffers[2] = {{4, first}, {20, second}};
  DWORD received = 0;
  DWORD flags = MSG_PEEK;
  sockaddr_in from{};
  int fromLength = sizeof(from);
  int error = 0;
  ASSERT_EQ(table_.lpWSPRecvFrom(s, buffers, 2, &received, &flags,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength, nullptr,
                                 nullptr, nullptr, &error),
            0);
  EXPECT_EQ(received, 11u);
  EXPECT_EQ(std::string(first, 4), "hell");
  EXPECT_EQ(std::string(second), "o world");
  EXPECT_EQ(flags, static_cast<DWORD>(MSG_PARTIAL));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  const CallRecord call = fake_.LastCall(FakeSlot::RecvFrom);
  // The record holds the MSG_PEEK passed in, although the call has since replaced the caller's
  // variable with MSG_PARTIAL.
  EXPECT_EQ(call.flags, static_cast<uint32_t>(MSG_PEEK));
  EXPECT_EQ(call.addressLength, static_cast<int32_t>(sizeof(from)));
  closesocket(s);
}

// Overlapped sends on a socket tied to a port, in every completion mode.
TEST_F(FakeProviderTest, OverlappedModesOnATiedSocket) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  struct Case {
    const char* name;
    OverlappedMode mode;
    int32_t completionError;
    int expectedReturn;
    int expectedErrno;  // when the call returns SOCKET_ERROR
    bool packet;
    bool resultKnown;
    BOOL resultOk;
    int resultErrno;
  };
  // Two rows expect no packet for different reasons. "never" leaves a known operation that stays
  // incomplete, while "fail" starts no operation, so asking for its result gives WSAEINVAL.
  const Case cases[] = {
      {"later", OverlappedMode::CompleteLater, 0, SOCKET_ERROR, WSA_IO_PENDING, true, true, TRUE,
       0},
      {"later failing", OverlappedMode::CompleteLater, WSAECONNRESET, SOCKET_ERROR,
       WSA_IO_PENDING, true, true, FALSE, WSAECONNRESET},
      {"at once", OverlappedMode::CompleteAtOnce, 0, 0, 0, true, true, TRUE, 0},
      {"never", OverlappedMode::NeverComplete, 0, SOCKET_ERROR, WSA_IO_PENDING, false, true,
       FALSE, WSA_IO_INCOMPLETE},
      {"fail", OverlappedMode::FailAtOnce, 0, SOCKET_ERROR, WSAENETUNREACH, false, false, FALSE,
       WSAEINVAL},
  };
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  for (const Case& c : cases) {
    // Each case takes a new socket, because a handle stays tied to its completion port until it is
    // closed.
    const SOCKET s = NewSocket();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 5, 0), port);
    // WSAENETUNREACH is set in all cases but surfaces only when the mode fails the call at once. A
    // failure reported on completion comes from the last field instead.
    fake_.Slot(FakeSlot::Send) = {0, WSAENETUNREACH, kAutoValue, 0, c.mode, c.completionError};
    char data[] = "hello";
    WSABUF buffer{5, data};
    WSAOVERLAPPED overlapped{};
    DWORD sent = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPSend(s, &buffer, 1, &sent, 0, &overlapped, nullptr, nullptr, &error),
              c.expectedReturn)
        << c.name;
    if (c.expectedReturn != 0) {
      EXPECT_EQ(error, c.expectedErrno) << c.name;
    }
    // The byte count is checked on return only in this mode; the pending modes deliver it through
    // the packet and the result query.
    if (c.mode == OverlappedMode::CompleteAtOnce) {
      EXPECT_EQ(sent, 5u) << c.name;
    }

    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED completed = nullptr;
    // Taking the packet off here also keeps the shared port from holding a pointer to this
    // iteration's overlapped structure. Where no packet is due, the wait runs its full 200 ms, so
    // it is kept short.
    const BOOL got = GetQueuedCompletionStatus(port, &bytes, &key, &completed,
                                               c.packet ? 5000 : 200);
    // A packet for a failed operation makes the function return FALSE but still sets the
    // overlapped pointer, whereas a timeout leaves it null. Testing both counts "later failing" as
    // a packet.
    EXPECT_EQ(got != FALSE || completed != nullptr, c.packet) << c.name;
    if (c.packet) {
      EXPECT_EQ(completed, &overlapped) << c.name;
      EXPECT_EQ(key, 5u) << c.name;
      EXPECT_EQ(bytes, 5u) << c.name;
    }
    OverlappedResult recorded;
    EXPECT_EQ(fake_.ResultFor(&overlapped, &recorded), c.resultKnown) << c.name;
    DWORD transferred = 0;
    DWORD flags = 0;
    error = -1;
    // The wait argument is FALSE, so the operation that never completes answers WSA_IO_INCOMPLETE
    // instead of blocking the test.
    EXPECT_EQ(table_.lpWSPGetOverlappedResult(s, &overlapped, &transferred, FALSE, &flags,
                                              &error),
              c.resultOk)
        << c.name;
    EXPECT_EQ(error, c.resultErrno) << c.name;
    // A completion that failed with WSAECONNRESET still reports its 5 bytes.
    if (c.resultOk || c.resultErrno == WSAECONNRESET) {
      EXPECT_EQ(transferred, 5u) << c.name;
    }
    closesocket(s);
  }
  CloseHandle(port);
}

TEST_F(FakeProviderTest, OverlappedReceiveSignalsTheEventOfAnUntiedSocket) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  fake_.SetReceiveData("xyz", 3);
  for (LowerSocketKind kind : {LowerSocketKind::Real, LowerSocketKind::Invented}) {
    fake_.State().socketKind = kind;
    const SOCKET s = NewSocket();
    char data[8];
    WSABUF buffer{8, data};
    WSAOVERLAPPED overlapped{};
    // A manual-reset event stays signalled after the wait, so the wait does not use up the
    // completion state.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD received = 0;
    DWORD flags = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPRecv(s, &buffer, 1, &received, &flags, &overlapped, nullptr, nullptr,
                               &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, WSA_IO_PENDING);
    // The result query below does not wait, so completion has to be seen here first.
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    DWORD transferred = 0;
    EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &overlapped, &transferred, FALSE, &flags,
                                                &error));
    // The count follows the 3 configured bytes and not the 8 the buffer could take.
    EXPECT_EQ(transferred, 3u);
    CloseHandle(overlapped.hEvent);
    if (kind == LowerSocketKind::Real) closesocket(s);
  }
  // The two rounds complete by different routes: one is posted as a completion and the other sets
  // the event directly, so each counter ends at 1.
  EXPECT_EQ(fake_.State().completionsPosted, 1);
  EXPECT_EQ(fake_.State().eventsSet, 1);
}

struct RoutineCall {
  DWORD error;
  DWORD bytes;
  LPWSAOVERLAPPED overlapped;
  DWORD flags;
  DWORD thread;
};
// A completion routine has no parameter for caller data, so its arguments are passed to the test
// through this global.
RoutineCall g_routineCall;

void CALLBACK RecordRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD flags) {
  g_routineCall = {error, bytes, overlapped, flags, GetCurrentThreadId()};
}

TEST_F(FakeProviderTest, CompletionRoutineRunsAsAnApcOnTheGivenThread) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  const SOCKET s = NewSocket();
  WSATHREADID threadId{};
  int error = 0;
  // The thread identifier has to come from the host, since it names the thread on which the
  // routine is to be queued.
  ASSERT_EQ(host_.UpcallTable().lpWPUOpenCurrentThread(&threadId, &error), 0);
  fake_.Slot(FakeSlot::Send).completionError = WSAEMSGSIZE;
  char data[] = "abcd";
  WSABUF buffer{4, data};
  WSAOVERLAPPED overlapped{};
  DWORD sent = 0;
  g_routineCall = {};
  EXPECT_EQ(table_.lpWSPSend(s, &buffer, 1, &sent, 0, &overlapped, RecordRoutine, &threadId,
                             &error),
            SOCKET_ERROR);
  // An APC runs only while its thread is in an alertable wait. SleepEx returns WAIT_IO_COMPLETION
  // once the routine has run, so the global can be read from here on; 5 seconds is the upper
  // limit.
  EXPECT_EQ(SleepEx(5000, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(g_routineCall.error, static_cast<DWORD>(WSAEMSGSIZE));
  EXPECT_EQ(g_routineCall.bytes, 4u);
  EXPECT_EQ(g_routineCall.overlapped, &overlapped);
  // The routine recorded the thread it ran on, which must be this one, as the identifier passed to
  // the send asked for.
  EXPECT_EQ(g_routineCall.thread, GetCurrentThreadId());
  const CallRecord call = fake_.LastCall(FakeSlot::Send);
  EXPECT_EQ(call.completionRoutine, reinterpret_cast<uintptr_t>(RecordRoutine));
  ASSERT_TRUE(call.threadIdGiven);
  EXPECT_EQ(call.threadId.ThreadHandle, threadId.ThreadHandle);
  // The thread identifier is closed only after the routine has run and its handle has been
  // compared with the record.
  host_.UpcallTable().lpWPUCloseThread(&threadId, &error);
  closesocket(s);
}

TEST_F(FakeProviderTest, GetOverlappedResultSettings) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  fake_.State().socketKind = LowerSocketKind::Invented;
  const SOCKET s = NewSocket();
  // This structure is never passed to a send or receive, so the fake has no operation to report
  // for it.
  WSAOVERLAPPED unknown{};
  DWORD transferred = 0;
  DWORD flags = 0;
  int error = 0;
  EXPECT_FALSE(table_.lpWSPGetOverlappedResult(s, &unknown, &transferred, FALSE, &flags, &error));
  EXPECT_EQ(error, WSAEINVAL);

  WSAOVERLAPPED overlapped{};
  char data[2];
  WSABUF buffer{2, data};
  DWORD sent = 0;
  table_.lpWSPSend(s, &buffer, 1, &sent, 0, &overlapped, nullptr, nullptr, &error);
  // With this setting a successful query does not touch the error variable, so the 1234 stored
  // next must survive.
  fake_.State().getResultLeavesError = 1;
  error = 1234;
  EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &overlapped, &transferred, FALSE, &flags, &error));
  EXPECT_EQ(error, 1234);
  // A failure set on the slot wins over the recorded operation, which the previous query reported
  // as successful.
  fake_.Slot(FakeSlot::GetOverlappedResult) = {SOCKET_ERROR, WSAENETRESET};
  EXPECT_FALSE(table_.lpWSPGetOverlappedResult(s, &overlapped, &transferred, FALSE, &flags, &error));
  EXPECT_EQ(error, WSAENETRESET);
}

TEST_F(FakeProviderTest, SelectReportsAllOrTheListedSockets) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  // FD_SET just stores the values, so plain numbers will do and no socket has to be created.
  const SOCKET a = 0x100, b = 0x104, c = 0x108;
  // Select replaces the contents of the sets with its answer, so they are rebuilt before each
  // call.
  auto sets = [&](fd_set* read, fd_set* write) {
    FD_ZERO(read);
    FD_ZERO(write);
    FD_SET(a, read);
    FD_SET(b, read);
    FD_SET(c, write);
  };
  fd_set read, write;
  sets(&read, &write);
  int error = 0;
  // With no ready list configured, all the sockets passed in count as ready: two to read and one
  // to write.
  EXPECT_EQ(table_.lpWSPSelect(0, &read, &write, nullptr, nullptr, &error), 3);
  EXPECT_EQ(read.fd_count, 2u);

  fake_.SetSelectReady(0, {b});
  // An empty list means that none are ready, which differs from setting no list at all. Index 0 is
  // the read set and 1 the write set, so one socket remains in total.
  fake_.SetSelectReady(1, {});
  sets(&read, &write);
  EXPECT_EQ(table_.lpWSPSelect(0, &read, &write, nullptr, nullptr, &error), 1);
  ASSERT_EQ(read.fd_count, 1u);
  EXPECT_EQ(read.fd_array[0], b);
  EXPECT_EQ(write.fd_count, 0u);

  const CallRecord call = fake_.LastCall(FakeSlot::Select);
  EXPECT_EQ(call.fdSets[0].count, 2u);  // as received, before the answer
  EXPECT_EQ(call.fdSets[0].sockets[1], b);
  EXPECT_EQ(call.fdSets[1].sockets[0], c);
  // The except set was passed as null, and the record keeps that apart from a set that is present
  // but empty.
  EXPECT_FALSE(call.fdSets[2].given);
}

TEST_F(FakeProviderTest, IoctlHandsOutRecordingExtensionFunctions) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  fake_.State().socketKind = LowerSocketKind::Invented;
  const SOCKET s = NewSocket();
  GUID acceptExId = WSAID_ACCEPTEX;
  LPFN_ACCEPTEX acceptEx = nullptr;
  DWORD returned = 0;
  int error = 0;
  ASSERT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId,
                              sizeof(acceptExId), &acceptEx, sizeof(acceptEx), &returned, nullptr,
                              nullptr, nullptr, &error),
            0);
  ASSERT_NE(acceptEx, nullptr);
  EXPECT_EQ(returned, sizeof(acceptEx));
  char output[64];
  DWORD bytes = 0;
  // The 64-byte output holds two 32-byte address areas and no received data. The accepting socket,
  // 0x200, is what the record stores as the handle.
  EXPECT_TRUE(acceptEx(s, 0x200, output, 0, 32, 32, &bytes, nullptr));
  EXPECT_EQ(fake_.LastExtensionCall(FakeExtension::AcceptEx).handle, 0x200u);

  GUID transmitFileId = WSAID_TRANSMITFILE;
  LPFN_TRANSMITFILE transmitFile = nullptr;
  table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &transmitFileId,
                    sizeof(transmitFileId), &transmitFile, sizeof(transmitFile), &returned,
                    nullptr, nullptr, nullptr, &error);
  ASSERT_NE(transmitFile, nullptr);
  // Extension functions have settings of their own. They take no error pointer, so a failure
  // returns FALSE and leaves its code for WSAGetLastError.
  fake_.Extension(FakeExtension::TransmitFile) = {SOCKET_ERROR, WSAENOTCONN};
  EXPECT_FALSE(transmitFile(s, nullptr, 0, 0, nullptr, nullptr, 0));
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);

  // An identifier that matches no known extension must fail the ioctl with WSAEINVAL.
  GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  void* function = nullptr;
  EXPECT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof(unknown),
                              &function, sizeof(function), &returned, nullptr, nullptr, nullptr,
                              &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);
}

TEST_F(FakeProviderTest, DuplicateSocketDescribesItsOwnEntry) {
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  fake_.State().socketKind = LowerSocketKind::Invented;
  const SOCKET s = NewSocket();
  WSAPROTOCOL_INFOW info{};
  int error = 0;
  ASSERT_EQ(table_.lpWSPDuplicateSocket(s, 4242, &info, &error), 0);
  EXPECT_EQ(info.dwCatalogEntryId, StandardCatalog::kBaseId);
  // By default the reserved field carries the socket's own number, cut to 32 bits; a configured
  // value replaces it below.
  EXPECT_EQ(info.dwProviderReserved, static_cast<DWORD>(s));
  // The target process id, 4242, is recorded in flags.
  EXPECT_EQ(fake_.LastCall(FakeSlot::DuplicateSocket).flags, 4242u);
  fake_.State().duplicateReserved = 0x1234;
  ASSERT_EQ(table_.lpWSPDuplicateSocket(s, 4242, &info, &error), 0);
  EXPECT_EQ(info.dwProviderReserved, 0x1234u);
}

TEST_F(FakeProviderTest, UnloadingIsSeenAndRecordsSurviveIt) {
  // Attach and detach counts build up across tests and survive Reset, so they are compared with
  // their starting values.
  const int attaches = fake_.Attaches();
  const int detaches = fake_.Detaches();
  ASSERT_NO_FATAL_FAILURE(LoadAndStart());
  EXPECT_TRUE(fake_.IsLoaded());
  EXPECT_EQ(fake_.Attaches(), attaches + 1);
  Unload();
  EXPECT_FALSE(fake_.IsLoaded());
  EXPECT_EQ(fake_.Detaches(), detaches + 1);
  // The records are read after the DLL has gone, which works because they are not stored in its
  // memory.
  EXPECT_EQ(fake_.StartupCalls(), 1);
  EXPECT_EQ(fake_.CleanupCalls(), 1);
  fake_.Reset();
  EXPECT_EQ(fake_.StartupCalls(), 0);
  EXPECT_EQ(fake_.Attaches(), attaches + 1);
}

}  // namespace
}  // namespace tarvelo::testhost
