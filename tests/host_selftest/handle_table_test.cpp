// The host's socket handles, driven through the upcall table as a provider drives them.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "winsock_host/test_host.h"

namespace tarvelo::testhost {
namespace {

// Checks the host's socket handle table by creating, querying and closing handles through the
// upcall functions, then inspecting the table directly through the host. Each test gets a host of
// its own, so handle counts start from zero. A handle moves from open to closed and is never valid
// again, although its entry stays on record.
class HandleTableTest : public ::testing::Test {
 protected:
  TestHost host_;
  WSPUPCALLTABLE upcalls_ = host_.UpcallTable();
};

TEST_F(HandleTableTest, HandlesCarryTheirContextUntilClosed) {
  int error = 0;
  const SOCKET first = upcalls_.lpWPUCreateSocketHandle(1001, 0xAAAA, &error);
  const SOCKET second = upcalls_.lpWPUCreateSocketHandle(1003, 0xBBBB, &error);
  ASSERT_NE(first, INVALID_SOCKET);
  ASSERT_NE(second, INVALID_SOCKET);
  EXPECT_NE(first, second);

  DWORD_PTR context = 0;
  EXPECT_EQ(upcalls_.lpWPUQuerySocketHandleContext(second, &context, &error), 0);
  EXPECT_EQ(context, 0xBBBBu);
  ASSERT_EQ(host_.Handles().All().size(), 2u);
  // Entries are listed in order of creation, so index 0 is the first handle.
  EXPECT_EQ(host_.Handles().All()[0].catalogEntryId, 1001u);
  EXPECT_EQ(host_.Handles().All()[1].catalogEntryId, 1003u);

  EXPECT_EQ(upcalls_.lpWPUCloseSocketHandle(first, &error), 0);
  EXPECT_EQ(host_.Handles().OpenCount(), 1u);
  // A closed handle can still be found; it is only marked as not open.
  EXPECT_FALSE(host_.Handles().Find(first)->open);
  EXPECT_EQ(host_.UpcallCalls(Upcall::WPUCreateSocketHandle), 2);
}

TEST_F(HandleTableTest, UnknownAndClosedHandlesAreNotSockets) {
  int error = 0;
  const SOCKET closed = upcalls_.lpWPUCreateSocketHandle(1, 1, &error);
  ASSERT_EQ(upcalls_.lpWPUCloseSocketHandle(closed, &error), 0);
  // A genuine Winsock socket is still unknown to the host's table, so it must be refused like a
  // made-up number.
  SOCKET real = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  for (SOCKET s : {closed, real, static_cast<SOCKET>(12345), INVALID_SOCKET}) {
    // The 77 must survive, showing that a failed query leaves the caller's context unwritten.
    DWORD_PTR context = 77;
    error = 0;
    EXPECT_EQ(upcalls_.lpWPUQuerySocketHandleContext(s, &context, &error), SOCKET_ERROR) << s;
    EXPECT_EQ(error, WSAENOTSOCK) << s;
    EXPECT_EQ(context, 77u) << s;
    error = 0;
    EXPECT_EQ(upcalls_.lpWPUCloseSocketHandle(s, &error), SOCKET_ERROR) << s;
    EXPECT_EQ(error, WSAENOTSOCK) << s;
  }
  closesocket(real);
}

TEST_F(HandleTableTest, CreationFailsWithTheChosenErrorWhileSwitchedOn) {
  host_.Handles().FailCreation(WSAENOBUFS);
  int error = 0;
  EXPECT_EQ(upcalls_.lpWPUCreateSocketHandle(1, 1, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAENOBUFS);
  // A refused creation leaves no entry behind.
  EXPECT_TRUE(host_.Handles().All().empty());
  // Zero switches the failure off again.
  host_.Handles().FailCreation(0);
  EXPECT_NE(upcalls_.lpWPUCreateSocketHandle(1, 1, &error), INVALID_SOCKET);
}

TEST_F(HandleTableTest, ConcurrentUseKeepsHandlesDistinctAndContextsIntact) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Each thread writes only to its own element, so these vectors need no lock. They are read after
  // the joins.
  std::vector<std::vector<SOCKET>> made(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int error = 0;
        // Contexts are unique across threads and never zero: thread 1 in round 0 uses 201, and the
        // range is 1 to 800. A context left at its initial 0 therefore counts as wrong.
        const DWORD_PTR mine = static_cast<DWORD_PTR>(t * kRounds + i + 1);
        const SOCKET s = upcalls_.lpWPUCreateSocketHandle(1, mine, &error);
        DWORD_PTR context = 0;
        if (upcalls_.lpWPUQuerySocketHandleContext(s, &context, &error) != 0 || context != mine) {
          ++wrong[t];
        }
        if (upcalls_.lpWPUCloseSocketHandle(s, &error) != 0) ++wrong[t];
        made[t].push_back(s);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<SOCKET> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0);
    distinct.insert(made[t].begin(), made[t].end());
  }
  // All 800 values must differ even though each handle is closed before its thread makes the next,
  // so closed numbers are not reused.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(host_.Handles().OpenCount(), 0u);
}

}  // namespace
}  // namespace tarvelo::testhost
