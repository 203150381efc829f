// WSPCancelBlockingCall and the thread's slot naming the next provider of a blocking call in
// progress: set only while such a call is inside the next provider, empty after it whatever
// its result.

#include <functional>

#include "tests/provider_dll/provider_test.h"
#include "winsock_host/import_rewriter.h"

namespace tarvelo::provider_dll {
namespace {

class BlockingCallTest : public ProviderTest {};

TEST_F(BlockingCallTest, CancelWithoutABlockingCallIsInvalid) {
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(CancelError(), WSAEINVAL);
  // Making a socket is not a blocking call, so the second cancel must fail like the first, and
  // neither may reach the fake.
  Socket();
  EXPECT_EQ(CancelError(), WSAEINVAL);
  EXPECT_EQ(fake_.Calls(FakeSlot::CancelBlockingCall), 0);
}

TEST_F(BlockingCallTest, TheSlotIsEmptyAfterEveryBlockingCall) {
  struct Call {
    const char* name;
    FakeSlot slot;
    // Returns 0 or SOCKET_ERROR, with the error code in the last argument. WSPAccept returns a
    // socket and WSPSelect a count of ready sockets, so their wrappers map success to 0 and the
    // loop can treat all rows alike.
    std::function<int(WSPPROC_TABLE&, SOCKET, int*)> run;
  };
  // Static, so the lambdas can use it without a capture. The receives and the sends share these
  // eight bytes; no row checks their contents.
  static char data[8] = "payload";
  const Call calls[] = {
      {"WSPConnect", FakeSlot::Connect,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         sockaddr_in to{};
         to.sin_family = AF_INET;
         return t.lpWSPConnect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"WSPAccept", FakeSlot::Accept,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         return t.lpWSPAccept(s, nullptr, nullptr, nullptr, 0, e) == INVALID_SOCKET ? SOCKET_ERROR : 0;
       }},
      {"WSPSelect", FakeSlot::Select,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         fd_set read{};
         read.fd_count = 1;
         read.fd_array[0] = s;
         // The null timeout lets the select wait without limit, which makes it a blocking call.
         const int ready = t.lpWSPSelect(0, &read, nullptr, nullptr, nullptr, e);
         return ready == SOCKET_ERROR ? SOCKET_ERROR : 0;
       }},
      {"WSPRecv", FakeSlot::Recv,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         WSABUF buffer{sizeof data, data};
         DWORD bytes = 0, flags = 0;
         WSATHREADID thread{};
         // With neither an overlapped structure nor a completion routine this is a plain blocking
         // receive. The other receive and the sends pass null for both as well.
         return t.lpWSPRecv(s, &buffer, 1, &bytes, &flags, nullptr, nullptr, &thread, e);
       }},
      {"WSPRecvFrom", FakeSlot::RecvFrom,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         WSABUF buffer{sizeof data, data};
         DWORD bytes = 0, flags = 0;
         sockaddr_in from{};
         int fromLength = sizeof from;
         WSATHREADID thread{};
         return t.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                                nullptr, nullptr, &thread, e);
       }},
      {"WSPSend", FakeSlot::Send,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         WSABUF buffer{sizeof data, data};
         DWORD bytes = 0;
         WSATHREADID thread{};
         return t.lpWSPSend(s, &buffer, 1, &bytes, 0, nullptr, nullptr, &thread, e);
       }},
      {"WSPSendTo", FakeSlot::SendTo,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         WSABUF buffer{sizeof data, data};
         DWORD bytes = 0;
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(9);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         WSATHREADID thread{};
         return t.lpWSPSendTo(s, &buffer, 1, &bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr,
                              &thread, e);
       }},
  };
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  // Each row runs twice on the same socket, first with the fake's default answer and then with a
  // scripted failure. The cancel after each run must find the slot empty.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    int error = 0;
    EXPECT_EQ(c.run(table_, s, &error), 0) << error;
    EXPECT_EQ(CancelError(), WSAEINVAL) << "after success";
    // This assignment replaces the whole slot record, so the overlapped mode has to be set after
    // it.
    fake_.Slot(c.slot) = {SOCKET_ERROR, WSAETIMEDOUT};
    fake_.Slot(c.slot).overlapped = testhost::OverlappedMode::FailAtOnce;
    // A send may be taken by the emulation and answered at once; a receive through the fake
    // fails. Either way the call is over and the slot must be empty.
    c.run(table_, s, &error);
    EXPECT_EQ(CancelError(), WSAEINVAL) << "after failure";
    // Puts the default answer back, so the scripted failure does not outlast its row.
    fake_.Slot(c.slot) = {};
  }
  // Seven rows with two cancels each make fourteen cancels, all answered without a call to the
  // fake.
  EXPECT_EQ(fake_.Calls(FakeSlot::CancelBlockingCall), 0);
}

// Inside the next provider: the fake's WSPAccept makes its socket with ws2_32's socket(),
// which this test takes over to cancel from within the call, on the calling thread.
WSPPROC_TABLE* g_table = nullptr;
// CancellingSocket is entered through an import table as a plain function and cannot capture
// anything, so it reports through these globals. It runs on the test's own thread, so they need no
// synchronisation.
int g_cancelResult = 0;
int g_cancelError = 0;
int g_cancels = 0;

// Cancels first and then makes the socket that was asked for, so the interrupted call can still
// succeed and the test can check both results.
SOCKET WSAAPI CancellingSocket(int af, int type, int protocol) {
  ++g_cancels;
  g_cancelError = 0;
  g_cancelResult = g_table->lpWSPCancelBlockingCall(&g_cancelError);
  return ::socket(af, type, protocol);
}

TEST_F(BlockingCallTest, ACancelFromInsideABlockingCallReachesItsNextProvider) {
  fake_.State().socketKind = testhost::LowerSocketKind::Real;
  ASSERT_EQ(Start(), 0);
  // Made before the import is replaced: the hook dereferences g_table, which is set only further
  // down, and would count this socket too.
  const SOCKET listening = Socket();
  // GetModuleHandleA finds only a module that is already loaded, so this follows Socket(), which
  // brings the next provider in.
  HMODULE fakeModule = GetModuleHandleA(testhost::FakeProvider::kDllName);
  ASSERT_NE(fakeModule, nullptr);
  // An empty result means no import was replaced; the hook would then never run.
  ASSERT_FALSE(testhost::RewriteImports(fakeModule, "ws2_32.dll",
                                        {{"socket", reinterpret_cast<void*>(&CancellingSocket)}})
                   .empty());
  g_table = &table_;
  g_cancels = 0;

  int error = 0;
  const SOCKET accepted = table_.lpWSPAccept(listening, nullptr, nullptr, nullptr, 0, &error);
  EXPECT_NE(accepted, INVALID_SOCKET) << error;
  // Checked before the result because g_cancelResult starts at 0, the value of success, and would
  // pass even if no cancel had run.
  ASSERT_EQ(g_cancels, 1);
  EXPECT_EQ(g_cancelResult, 0) << g_cancelError;
  EXPECT_EQ(fake_.Calls(FakeSlot::CancelBlockingCall), 1) << "the cancel reached the fake";
  EXPECT_EQ(CancelError(), WSAEINVAL) << "and the slot is empty again";

  // Calls that do not block leave the slot alone: a cancel inside them finds nothing.
  struct NonBlocking {
    const char* name;
    std::function<SOCKET()> make;
  };
  const NonBlocking calls[] = {
      {"WSPSocket", [this] { return Socket(); }},
      {"WSPJoinLeaf",
       [this, listening] {
         int e = 0;
         sockaddr_in group{};
         group.sin_family = AF_INET;
         return table_.lpWSPJoinLeaf(listening, reinterpret_cast<sockaddr*>(&group), sizeof group, nullptr, nullptr,
                                     nullptr, nullptr, JL_BOTH, &e);
       }},
  };
  for (const NonBlocking& c : calls) {
    SCOPED_TRACE(c.name);
    // Cleared for each call, so a count of 1 proves that the hook ran inside this very call and
    // that the result and error below belong to it.
    g_cancels = 0;
    EXPECT_NE(c.make(), INVALID_SOCKET);
    ASSERT_EQ(g_cancels, 1);
    EXPECT_EQ(g_cancelResult, SOCKET_ERROR);
    EXPECT_EQ(g_cancelError, WSAEINVAL);
  }
  // Still the one cancel from the accept: the two made inside WSPSocket and WSPJoinLeaf were
  // refused before they reached the fake.
  EXPECT_EQ(fake_.Calls(FakeSlot::CancelBlockingCall), 1);
}

}  // namespace
}  // namespace tarvelo::provider_dll
