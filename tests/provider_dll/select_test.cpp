// WSPSelect: the application's handles in the three sets go down as the next provider's, and
// the answer comes back in the application's.

#include <initializer_list>

#include "tests/provider_dll/provider_test.h"

namespace tarvelo::provider_dll {
namespace {

// An fd_set with room for one handle more than the published 64.
struct WideSet {
  // The count comes first and the array second, as in Winsock's own fd_set, so a WideSet can be
  // passed through an fd_set pointer. A count of 65 then still has 65 real slots behind it.
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE + 1];
};

// Slots are filled directly, without FD_SET, so the order given is kept and nothing is dropped.
// There is no bounds check: at most FD_SETSIZE handles may be passed. The zeroed rest of the array
// gives whole-set memcmp defined bytes to compare.
fd_set MakeSet(std::initializer_list<SOCKET> sockets) {
  fd_set set{};
  for (SOCKET s : sockets) set.fd_array[set.fd_count++] = s;
  return set;
}

// Copies only the counted slots, in order. Comparisons therefore depend on the order and ignore
// what is left in the slots beyond fd_count.
std::vector<SOCKET> Members(const fd_set& set) { return {set.fd_array, set.fd_array + set.fd_count}; }
std::vector<SOCKET> Members(const testhost::RecordedFdSet& set) { return {set.sockets, set.sockets + set.count}; }

// Each test starts with one counted start and three open sockets; upper_[i] is the application's
// handle for the next provider's lower_[i].
class SelectTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    ASSERT_EQ(Start(), 0);
    for (int i = 0; i < 3; ++i) {
      upper_[i] = Socket();
      // Must be read before the next Socket() call, which would make another lower socket the last
      // one.
      lower_[i] = LastLower();
    }
  }
  int Select(fd_set* read, fd_set* write, fd_set* except, int* error) {
    *error = 0;
    // The timeout goes in as the address of a member, so a test can check that the very same
    // pointer arrives below.
    return table_.lpWSPSelect(5, read, write, except, &timeout_, error);
  }
  timeval timeout_{1, 0};
  SOCKET upper_[3] = {};
  SOCKET lower_[3] = {};
};

TEST_F(SelectTest, TheFirstSocketMayComeFromTheWriteSetAndEverySetGoesDown) {
  fd_set write = MakeSet({upper_[1]});
  fd_set except = MakeSet({});
  int error = 0;
  // No ready list was given to the fake, and the write set keeps its one handle: one ready socket
  // in all, so the answer is 1.
  EXPECT_EQ(Select(nullptr, &write, &except, &error), 1) << error;
  const CallRecord record = fake_.LastCall(FakeSlot::Select);
  EXPECT_TRUE(record.fdSets[0].given) << "the next provider never gets a null set";
  EXPECT_EQ(record.fdSets[0].count, 0u);
  EXPECT_EQ(Members(record.fdSets[1]), std::vector<SOCKET>{lower_[1]});
  EXPECT_TRUE(record.fdSets[2].given);
  EXPECT_EQ(record.fdSets[2].count, 0u);
  EXPECT_EQ(record.pointers[0], reinterpret_cast<uintptr_t>(&timeout_));
  EXPECT_EQ(record.nfds, 5);
  EXPECT_EQ(Members(write), std::vector<SOCKET>{upper_[1]});
  EXPECT_EQ(except.fd_count, 0u);
}

TEST_F(SelectTest, TheAnswerListsOnlyTheApplicationsHandles) {
  // Ready lists are in lower handles, by set: 0 read, 1 write, 2 except. The read list names
  // socket 2 before socket 0 on purpose, see the order expected below.
  fake_.SetSelectReady(0, {lower_[2], lower_[0]});
  fake_.SetSelectReady(1, {});
  fake_.SetSelectReady(2, {lower_[1]});
  fd_set read = MakeSet({upper_[0], upper_[1], upper_[2]});
  fd_set write = MakeSet({upper_[2]});
  fd_set except = MakeSet({upper_[0], upper_[1]});
  int error = 0;
  // Two ready in read, none in write and one in except make 3.
  EXPECT_EQ(Select(&read, &write, &except, &error), 3) << error;
  const CallRecord record = fake_.LastCall(FakeSlot::Select);
  EXPECT_EQ(Members(record.fdSets[0]), (std::vector<SOCKET>{lower_[0], lower_[1], lower_[2]}));
  EXPECT_EQ(Members(record.fdSets[2]), (std::vector<SOCKET>{lower_[0], lower_[1]}));
  // The fake was told 2 then 0, but the expected order is that of the caller's own set: 0, then 2.
  EXPECT_EQ(Members(read), (std::vector<SOCKET>{upper_[0], upper_[2]}));
  EXPECT_EQ(write.fd_count, 0u);
  EXPECT_EQ(Members(except), std::vector<SOCKET>{upper_[1]});
  // WSAEINVAL means that no blocking call is outstanding on this thread, so the finished select
  // has left no mark behind.
  EXPECT_EQ(CancelError(), WSAEINVAL);
}

TEST_F(SelectTest, ANextProviderFailureStillLeavesApplicationHandles) {
  fake_.Slot(FakeSlot::Select) = {SOCKET_ERROR, WSAENETDOWN};
  fd_set read = MakeSet({upper_[0], upper_[1]});
  int error = 0;
  EXPECT_EQ(Select(&read, nullptr, nullptr, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENETDOWN);
  // Lower handles mean nothing to the application, so its set must hold its own handles after an
  // error too.
  EXPECT_EQ(Members(read), (std::vector<SOCKET>{upper_[0], upper_[1]}));
  EXPECT_EQ(CancelError(), WSAEINVAL);
}

// Sets the provider cannot translate end the call before the next provider sees it, and leave
// the caller's sets as they were.
TEST_F(SelectTest, UntranslatableSetsFailBeforeTheNextProvider) {
  // The three real handles repeat through all 65 slots, so every one of them could be translated
  // and only the count can make the call fail.
  WideSet crowded{};
  for (u_int i = 0; i < FD_SETSIZE + 1; ++i) crowded.fd_array[crowded.fd_count++] = upper_[i % 3];
  auto* crowdedSet = reinterpret_cast<fd_set*>(&crowded);
  fd_set empty = MakeSet({});
  fd_set one = MakeSet({upper_[0]});
  fd_set foreignSecond = MakeSet({upper_[0], kForeignHandle});
  fd_set foreignFirst = MakeSet({kForeignHandle, upper_[0]});
  fd_set foreignOnly = MakeSet({kForeignHandle});
  struct Case {
    const char* name;
    fd_set* read;
    fd_set* write;
    fd_set* except;
    int expected;
    int queries;  // handle lookups made before the failure
  };
  // Lookups follow from the order of work: one for the first socket found, which picks the next
  // provider, then one per handle in read, write, except order. A foreign handle second in read
  // costs 1 + 2 = 3; a foreign one in except costs 1 + 1 + 1 + 1 = 4. A set of 65 is refused
  // before any of its own handles is looked up, so after a read set of one the total is 1 + 1 = 2.
  const Case cases[] = {
      {"65 handles in the write set, after the read set", &one, crowdedSet, nullptr, WSAENOBUFS, 2},
      {"65 handles in the read set", crowdedSet, nullptr, nullptr, WSAENOBUFS, 1},
      {"a foreign handle second in the read set", &foreignSecond, nullptr, nullptr, WSAENOTSOCK, 3},
      {"a foreign handle in the except set", &one, &one, &foreignOnly, WSAENOTSOCK, 4},
      {"a foreign first socket (the host's error)", &foreignFirst, nullptr, nullptr, WSAENOTSOCK, 1},
      {"no sets", nullptr, nullptr, nullptr, WSAEINVAL, 0},
      {"only empty sets", &empty, &empty, &empty, WSAEINVAL, 0},
      {"empty and missing sets", nullptr, &empty, nullptr, WSAEINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WideSet before = crowded;
    const fd_set oneBefore = one;
    // The host's counter runs on through all cases, so each case compares against its own starting
    // value.
    const int queries = host_.UpcallCalls(Upcall::WPUQuerySocketHandleContext);
    int error = 0;
    EXPECT_EQ(Select(c.read, c.write, c.except, &error), SOCKET_ERROR);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(host_.UpcallCalls(Upcall::WPUQuerySocketHandleContext) - queries, c.queries);
    EXPECT_EQ(fake_.Calls(FakeSlot::Select), 0);
    EXPECT_EQ(std::memcmp(&before, &crowded, sizeof crowded), 0);
    EXPECT_EQ(std::memcmp(&oneBefore, &one, sizeof one), 0);
    EXPECT_EQ(CancelError(), WSAEINVAL);
  }
}

}  // namespace
}  // namespace tarvelo::provider_dll
