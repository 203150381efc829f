// Making and closing sockets through the provider: the lower socket, the upper handle, and the
// context that ties them together.

#include <functional>

#include "tests/provider_dll/provider_test.h"

namespace tarvelo::provider_dll {
namespace {

using testhost::MakeChainEntry;

// The tests watch three places at once: the host's handle table for upper handles, the fake's call
// records for what went down, and the host's list of closesocket calls for lower sockets.
class SocketTest : public ProviderTest {
 protected:
  // A second chain entry over the same layers, so that an inherited entry id is not just the
  // one every socket has.
  void SetUp() override {
    ProviderTest::SetUp();
    other_ = MakeChainEntry(StandardCatalog::kChainGuid, 1004, {StandardCatalog::kLayeredId, StandardCatalog::kBaseId});
    // Added before any test calls Start, because the first start is what reads the catalog.
    host_.Catalog().Entries().push_back(other_);
  }

  // The record WSPDuplicateSocket hands back for s; the fake names the duplicate 0xD0D0.
  WSAPROTOCOL_INFOW Duplicate(SOCKET s) {
    fake_.State().duplicateReserved = 0xD0D0;
    WSAPROTOCOL_INFOW info{};
    int error = 0;
    EXPECT_EQ(table_.lpWSPDuplicateSocket(s, GetCurrentProcessId(), &info, &error), 0) << error;
    return info;
  }
  // Serves as a probe as well: a bind that succeeds, with the lower socket in the fake's last Bind
  // record, shows that the upper handle still leads to its context.
  int Bind(SOCKET s, int* error) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    *error = 0;
    return table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&name), sizeof name, error);
  }
  // The application's condition function and its data go down unchanged: the next provider
  // calls it.
  static int CALLBACK Condition(LPWSABUF, LPWSABUF, LPQOS, LPQOS, LPWSABUF, LPWSABUF, GROUP*, DWORD_PTR) {
    // Static, so that its address is a plain function pointer that can be passed as Winsock's
    // condition callback and compared in the fake's record.
    return CF_ACCEPT;
  }
  static constexpr DWORD_PTR kConditionData = 0x5150;
  // Unlike Bind, neither Accept nor Join clears *error first, so the value is meaningful only
  // after a failure.
  SOCKET Accept(SOCKET listening, int* error) {
    sockaddr_in from{};
    int length = sizeof from;
    return table_.lpWSPAccept(listening, reinterpret_cast<sockaddr*>(&from), &length, &Condition, kConditionData,
                              error);
  }
  SOCKET Join(SOCKET s, int* error) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    return table_.lpWSPJoinLeaf(s, reinterpret_cast<sockaddr*>(&group), sizeof group, nullptr, nullptr, nullptr,
                                nullptr, JL_BOTH, error);
  }

  WSAPROTOCOL_INFOW other_{};
};

TEST_F(SocketTest, TheNextProviderAlwaysMakesAnOverlappedSocket) {
  // The cases cover no flags, the overlapped flag already set, and other flags that must survive:
  // 0 becomes WSA_FLAG_OVERLAPPED alone, and the two multipoint flags go down with it added.
  const DWORD flags[] = {0, WSA_FLAG_OVERLAPPED, WSA_FLAG_MULTIPOINT_C_LEAF | WSA_FLAG_MULTIPOINT_D_LEAF,
                         WSA_FLAG_NO_HANDLE_INHERIT};
  ASSERT_EQ(Start(), 0);
  for (DWORD f : flags) {
    SCOPED_TRACE(f);
    int error = 0;
    ASSERT_NE(Socket(catalog_.chain, &error, f), INVALID_SOCKET) << error;
    const CallRecord call = fake_.LastCall(FakeSlot::Socket);
    EXPECT_EQ(call.flags, f | WSA_FLAG_OVERLAPPED);
    EXPECT_EQ(call.af, AF_INET);
    EXPECT_EQ(call.type, SOCK_DGRAM);
    EXPECT_EQ(call.protocol, IPPROTO_UDP);
  }
}

TEST_F(SocketTest, AFailingNextProviderSocketIsTheAnswer) {
  ASSERT_EQ(Start(), 0);
  fake_.Slot(FakeSlot::Socket) = {SOCKET_ERROR, WSAEAFNOSUPPORT};
  int error = 0;
  EXPECT_EQ(Socket(catalog_.chain, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAEAFNOSUPPORT);
  // The lower socket comes first, so when it fails the host must not have been asked for an upper
  // handle that stays open.
  EXPECT_TRUE(host_.Handles().All().empty());
}

// The application's handle belongs to the provider's layered entry; the context remembers the
// chain entry the socket came through, which WSPDuplicateSocket shows.
TEST_F(SocketTest, UpperHandlesBelongToTheLayeredEntryAndContextsToTheChainEntry) {
  ASSERT_EQ(Start(), 0);
  // Both entries run over the same layers and differ in their entry ids, so a context that kept a
  // fixed entry would fail for one of the two.
  for (const WSAPROTOCOL_INFOW& entry : {catalog_.chain, other_}) {
    SCOPED_TRACE(entry.dwCatalogEntryId);
    int error = 0;
    const SOCKET s = Socket(entry, &error);
    ASSERT_NE(s, INVALID_SOCKET) << error;
    EXPECT_NE(s, LastLower());
    const auto handle = host_.Handles().Find(s);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->catalogEntryId, StandardCatalog::kLayeredId);
    // The whole record is compared: everything must come from the chain entry except
    // dwProviderReserved, which must be the 0xD0D0 that the next provider filled in.
    EXPECT_TRUE(SameRecord(Duplicate(s), WithReserved(entry, 0xD0D0)));
    // Duplicate has just run, so the last recorded call is the one it caused; it must name the
    // lower socket, not s.
    EXPECT_EQ(fake_.LastCall(FakeSlot::DuplicateSocket).socket, LastLower());
  }
}

// Accepted and joined sockets are served by the listening socket's next provider and carry its
// chain entry.
TEST_F(SocketTest, AcceptedAndJoinedSocketsInheritProviderAndEntry) {
  struct Case {
    const char* name;
    FakeSlot slot;
    std::function<SOCKET(SOCKET, int*)> make;
  };
  const Case cases[] = {
      {"WSPAccept", FakeSlot::Accept, [this](SOCKET s, int* e) { return Accept(s, e); }},
      {"WSPJoinLeaf", FakeSlot::JoinLeaf, [this](SOCKET s, int* e) { return Join(s, e); }},
  };
  ASSERT_EQ(Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    // The parent is opened through other_ and not the standard chain entry, so inheriting its
    // entry can be told apart from falling back to the standard one.
    const SOCKET parent = Socket(other_, &error);
    ASSERT_NE(parent, INVALID_SOCKET) << error;
    // Saved now, because the accept or join below makes a further lower socket and LastLower moves
    // on to it.
    const SOCKET parentLower = LastLower();
    const SOCKET made = c.make(parent, &error);
    ASSERT_NE(made, INVALID_SOCKET) << error;
    EXPECT_NE(made, parent);
    EXPECT_EQ(fake_.LastCall(c.slot).socket, parentLower);
    // Only the accept takes a condition function; its address and data must arrive unwrapped.
    if (c.slot == FakeSlot::Accept) {
      EXPECT_EQ(fake_.LastCall(c.slot).pointers[0], reinterpret_cast<uintptr_t>(&Condition));
      EXPECT_EQ(fake_.LastCall(c.slot).pointers[1], kConditionData);
    }
    const SOCKET madeLower = LastLower();
    EXPECT_NE(madeLower, parentLower);
    EXPECT_EQ(host_.Handles().Find(made)->catalogEntryId, StandardCatalog::kLayeredId);
    EXPECT_TRUE(SameRecord(Duplicate(made), WithReserved(other_, 0xD0D0)));
    // The new handle must lead to the new lower socket, not to the parent's.
    EXPECT_EQ(Bind(made, &error), 0) << error;
    EXPECT_EQ(fake_.LastCall(FakeSlot::Bind).socket, madeLower);
  }
}

TEST_F(SocketTest, AJoinThatKeepsTheSocketAnswersTheCallersHandle) {
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  const SOCKET lower = LastLower();
  // The next provider now answers a join with the socket it was given instead of a new one. The
  // provider must recognise its own lower socket and hand back s; a second handle and context over
  // the same lower socket would have it closed twice at clean-up.
  fake_.State().joinLeafReturnsSame = 1;
  int error = 0;
  EXPECT_EQ(Join(s, &error), s);
  EXPECT_EQ(host_.Handles().All().size(), 1u) << "no second handle";
  EXPECT_EQ(fake_.MadeSockets().size(), 1u);
  EXPECT_EQ(Bind(s, &error), 0) << error;
  EXPECT_EQ(fake_.LastCall(FakeSlot::Bind).socket, lower);
  Cleanup();
  EXPECT_EQ(TimesClosed(lower), 1u) << "one context, closed once";
}

TEST_F(SocketTest, AcceptAndJoinPassTheNextProvidersFailureOn) {
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  fake_.Slot(FakeSlot::Accept) = {SOCKET_ERROR, WSAECONNRESET};
  fake_.Slot(FakeSlot::JoinLeaf) = {SOCKET_ERROR, WSAEADDRNOTAVAIL};
  int error = 0;
  EXPECT_EQ(Accept(s, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAECONNRESET);
  EXPECT_EQ(Join(s, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAEADDRNOTAVAIL);
  // Only the listening socket's own handle remains; neither failure added one.
  EXPECT_EQ(host_.Handles().All().size(), 1u);
  // The fake is still set to fail accepts with WSAECONNRESET and joins with WSAEADDRNOTAVAIL.
  // Getting WSAENOTSOCK instead shows that the handle lookup ends the call first.
  EXPECT_EQ(Accept(kForeignHandle, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAENOTSOCK);
  EXPECT_EQ(Join(kForeignHandle, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAENOTSOCK);
}

TEST_F(SocketTest, ClosingAForeignHandleFailsAndChangesNothing) {
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  int error = 0;
  EXPECT_EQ(table_.lpWSPCloseSocket(kForeignHandle, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
  // No lower socket may be closed on behalf of a handle that has no context, and the one open
  // socket must go on working.
  EXPECT_TRUE(host_.ClosedSockets().empty());
  EXPECT_TRUE(host_.Handles().IsOpen(s));
  EXPECT_EQ(Bind(s, &error), 0) << error;
}

TEST_F(SocketTest, ClosingASocketClosesBothHandlesOnce) {
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  const SOCKET lower = LastLower();
  int error = 0;
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
  EXPECT_FALSE(host_.Handles().IsOpen(s));
  EXPECT_EQ(TimesClosed(lower), 1u);
  EXPECT_EQ(fake_.Calls(FakeSlot::CloseSocket), 0) << "the lower socket is closed by the host's closesocket";
  // The first close removed the upper handle, so the second finds nothing to look up and must not
  // reach closesocket again.
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
  // The last clean-up closes the sockets that are still listed; this one must be off the list,
  // which the unchanged count of 1 shows.
  Cleanup();
  EXPECT_EQ(TimesClosed(lower), 1u);
}

// A close whose closesocket fails leaves the socket usable and listed: once closesocket
// succeeds the close goes through, and a socket never closed again is closed by the last
// clean-up, in both cases exactly once more.
TEST_F(SocketTest, AFailedCloseKeepsTheSocketUsable) {
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  const SOCKET lower = LastLower();
  // This socket gets a single failing close and no retry, so only the last clean-up can finish it.
  const SOCKET abandoned = Socket();
  const SOCKET abandonedLower = LastLower();
  host_.SetCloseSocketResult(SOCKET_ERROR, WSAEWOULDBLOCK);
  int error = 0;
  // Two rounds, because the first failed close must leave the socket in a state from which a
  // second close runs the same way, with binds still reaching the lower socket in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEWOULDBLOCK);
    EXPECT_TRUE(host_.Handles().IsOpen(s));
    EXPECT_EQ(Bind(s, &error), 0) << error;
    EXPECT_EQ(fake_.LastCall(FakeSlot::Bind).socket, lower);
  }
  EXPECT_EQ(table_.lpWSPCloseSocket(abandoned, &error), SOCKET_ERROR);
  // From here closesocket works again, for the retry as well as for the clean-up below.
  host_.ClearCloseSocketResult();
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
  EXPECT_FALSE(host_.Handles().IsOpen(s));
  // Failed attempts count too: two refused closes and the one that went through make 3.
  EXPECT_EQ(TimesClosed(lower), 3u);
  Cleanup();
  EXPECT_EQ(TimesClosed(lower), 3u) << "closed again at clean-up";
  // One refused close and the one made by the clean-up.
  EXPECT_EQ(TimesClosed(abandonedLower), 2u) << "the last clean-up closes what the failed close left";
  EXPECT_FALSE(host_.Handles().IsOpen(abandoned));
}

// When the host cannot make the upper handle, the new lower socket is closed and the host's
// error reported, or closesocket's when that fails too.
TEST_F(SocketTest, AFailedUpperHandleClosesTheLowerSocket) {
  // The creators share one signature, so the parent socket is passed to all of them; WSPSocket has
  // no use for it.
  struct Creator {
    const char* name;
    std::function<SOCKET(SOCKET, int*)> make;
  };
  const Creator creators[] = {
      {"WSPSocket", [this](SOCKET, int* e) { return Socket(catalog_.chain, e); }},
      {"WSPAccept", [this](SOCKET s, int* e) { return Accept(s, e); }},
      {"WSPJoinLeaf", [this](SOCKET s, int* e) { return Join(s, e); }},
  };
  struct Close {
    bool fails;
    int expected;
  };
  // When closesocket works the host's WSAEMFILE is the answer; when it fails too, its WSAENETDOWN
  // takes precedence.
  const Close closes[] = {{false, WSAEMFILE}, {true, WSAENETDOWN}};
  ASSERT_EQ(Start(), 0);
  // Made before any failure is switched on, since accept and join need a working parent.
  const SOCKET parent = Socket();
  for (const Creator& creator : creators) {
    for (const Close& close : closes) {
      SCOPED_TRACE(std::string(creator.name) + (close.fails ? ", closesocket fails" : ""));
      const size_t handles = host_.Handles().All().size();
      host_.Handles().FailCreation(WSAEMFILE);
      if (close.fails) host_.SetCloseSocketResult(SOCKET_ERROR, WSAENETDOWN);
      int error = 0;
      EXPECT_EQ(creator.make(parent, &error), INVALID_SOCKET);
      EXPECT_EQ(error, close.expected);
      // Both failures are switched off before the next round, so that a round with a working
      // closesocket, and the final clean-up, are not spoiled by an earlier setting.
      host_.Handles().FailCreation(0);
      host_.ClearCloseSocketResult();
      EXPECT_EQ(host_.Handles().All().size(), handles);
      // Exactly one attempt, even in the round where closesocket fails: the lower socket is not
      // tried again.
      EXPECT_EQ(TimesClosed(LastLower()), 1u);
    }
  }
  // Seven lower sockets: the parent, and one for each of three creators in two rounds.
  const std::vector<SOCKET> made = fake_.MadeSockets();
  Cleanup();
  // The parent is closed by the clean-up, the other six were closed when their creation failed. A
  // context left behind for one of those would show here as a second close.
  for (SOCKET lower : made) EXPECT_EQ(TimesClosed(lower), 1u) << "no context was left for a failed socket";
}

}  // namespace
}  // namespace tarvelo::provider_dll
