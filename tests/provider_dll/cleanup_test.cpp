// The last clean-up releases everything the start and the calls since have made, and the DLL
// can be unloaded and loaded again in the same process.

#include <algorithm>

#include "tests/provider_dll/provider_test.h"

namespace tarvelo::provider_dll {
namespace {

using testhost::MakeChainEntry;

class CleanupTest : public ProviderTest {};

TEST_F(CleanupTest, TheLastCleanUpClosesEverySocketAndReleasesEveryNextProvider) {
  // A second chain entry over the same layers, with its own id 1004. A socket made from it needs a
  // next provider of its own, which gives the clean-up two to release.
  const WSAPROTOCOL_INFOW second =
      MakeChainEntry(StandardCatalog::kChainGuid, 1004, {StandardCatalog::kLayeredId, StandardCatalog::kBaseId});
  host_.Catalog().Entries().push_back(second);
  ASSERT_EQ(Start(), 0);

  int error = 0;
  const SOCKET first = Socket();
  const SOCKET other = Socket(second, &error);
  ASSERT_NE(other, INVALID_SOCKET) << error;
  EXPECT_EQ(fake_.StartupCalls(), 2) << "one next provider per chain entry";
  // The accepted socket and the joined one below are not kept, so only the clean-up can close
  // them.
  EXPECT_NE(table_.lpWSPAccept(first, nullptr, nullptr, nullptr, 0, &error), INVALID_SOCKET) << error;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  EXPECT_NE(table_.lpWSPJoinLeaf(other, reinterpret_cast<sockaddr*>(&group), sizeof group, nullptr, nullptr, nullptr,
                                 nullptr, JL_BOTH, &error),
            INVALID_SOCKET)
      << error;
  const SOCKET closedEarly = Socket();
  EXPECT_EQ(table_.lpWSPCloseSocket(closedEarly, &error), 0) << error;
  // Five sockets exist by now: first, other, the accepted, the joined and closedEarly. One is
  // closed, which leaves four.
  ASSERT_EQ(host_.Handles().OpenCount(), 4u);

  Cleanup();
  EXPECT_EQ(host_.Handles().OpenCount(), 0u) << "every upper handle closed";
  // Four closes from the clean-up and the one for closedEarly make five; a sixth would mean that
  // closedEarly was closed again.
  EXPECT_EQ(host_.UpcallCalls(Upcall::WPUCloseSocketHandle), 5) << "each exactly once";
  const std::vector<SOCKET> made = fake_.MadeSockets();
  ASSERT_EQ(made.size(), 5u);
  for (SOCKET lower : made) EXPECT_EQ(TimesClosed(lower), 1u) << "lower socket " << lower;
  // Together with the loop above, this shows that no socket was closed other than the five the
  // fake made.
  EXPECT_EQ(host_.ClosedSockets().size(), made.size());
  EXPECT_EQ(fake_.CleanupCalls(), 2) << "each started next provider cleaned up once";
  EXPECT_EQ(fake_.ActiveStarts(), 0);
  EXPECT_FALSE(fake_.IsLoaded());
  EXPECT_EQ(fake_.Attaches(), fake_.Detaches());
}

TEST_F(CleanupTest, ACleanUpWithoutSocketsOrNextProvidersIsQuiet) {
  ASSERT_EQ(Start(), 0);
  Cleanup();
  // Start alone starts no next provider; that waits until a socket needs one, so there is nothing
  // to clean up here.
  EXPECT_EQ(fake_.StartupCalls(), 0);
  EXPECT_EQ(fake_.CleanupCalls(), 0);
  EXPECT_TRUE(host_.ClosedSockets().empty());
  EXPECT_EQ(host_.UpcallCalls(Upcall::WPUCloseSocketHandle), 0);
}

TEST_F(CleanupTest, TheDllUnloadsAndLoadsAgainInOneProcess) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 0 uses the DLL and catalog that are already in place; later rounds must load and
    // install them again after the unload.
    if (round > 0) {
      ASSERT_TRUE(host_.Load(testhost::BuiltFile("Tarvelo.DLL").c_str()));
      testhost::InstallStandardCatalog(host_.Catalog());
    }
    ASSERT_EQ(Start(), 0);
    const SOCKET s = Socket();
    // Noted while the socket is open, to check below that the shutdown was passed on with the
    // lower socket and that the clean-up closed it once.
    const SOCKET lower = LastLower();
    int error = 0;
    EXPECT_EQ(CancelError(), WSAEINVAL);
    EXPECT_EQ(table_.lpWSPShutdown(s, SD_BOTH, &error), 0) << error;
    EXPECT_EQ(fake_.LastCall(FakeSlot::Shutdown).socket, lower);
    Cleanup();
    EXPECT_EQ(TimesClosed(lower), 1u);
    ASSERT_TRUE(host_.Unload());
    EXPECT_EQ(GetModuleHandleA("Tarvelo.DLL"), nullptr) << "nothing keeps the DLL loaded";
  }
  // The fake's counts run on across the reloads: one start and one clean-up in each of three
  // rounds.
  EXPECT_EQ(fake_.StartupCalls(), 3);
  EXPECT_EQ(fake_.CleanupCalls(), 3);
}

}  // namespace
}  // namespace tarvelo::provider_dll
