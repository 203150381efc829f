// WSPStartup and WSPCleanup as the host calls them: which catalogs and hosts a first start
// accepts, what it answers, and how starts and clean-ups balance.

#include <functional>

#include "provider/provider_guid.h"
#include "tests/provider_dll/provider_test.h"
#include "winsock_host/host_hooks.h"

#include <psapi.h>  // after windows.h, which the fixture brings

namespace tarvelo::provider_dll {
namespace {

using testhost::MakeBaseEntry;
using testhost::MakeChainEntry;
using testhost::MakeLayeredEntry;
using testhost::SyntheticCatalog;

// Several tests run many starts in one loaded DLL, so each failed start must leave the start count
// at 0 for the next case. ExpectCleanFirstStart is the common check for that.
class StartupTest : public ProviderTest {
 protected:
  // Sentinels in the caller's records, to see what a start wrote.
  void Poison() {
    // This also wipes the function pointers that Cleanup and TearDown call. While starts are
    // outstanding, Poison must be followed by a successful start that fills the table again.
    std::memset(&table_, 0xCD, sizeof table_);
    data_.wVersion = 0x1111;
    data_.wHighVersion = 0x1111;
  }
  bool TableUntouched() const {
    // The same pattern is built afresh and compared as a whole, so a single changed byte in any
    // slot counts as a write.
    WSPPROC_TABLE poisoned;
    std::memset(&poisoned, 0xCD, sizeof poisoned);
    return std::memcmp(&poisoned, &table_, sizeof table_) == 0;
  }
  // Treats the table, which consists of function pointers only, as an array and checks that each
  // address lies within the loaded image. A null slot fails as well, as does one forwarded
  // straight to another module.
  bool TableFilledFromModule() const {
    MODULEINFO info{};
    if (!GetModuleInformation(GetCurrentProcess(), host_.Module(), &info, sizeof info)) return false;
    const auto begin = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    const uintptr_t end = begin + info.SizeOfImage;
    const auto* slots = reinterpret_cast<void* const*>(&table_);
    for (size_t i = 0; i < sizeof table_ / sizeof(void*); ++i) {
      const auto address = reinterpret_cast<uintptr_t>(slots[i]);
      // The range is half open: the base address belongs to the image, base plus size no longer
      // does.
      if (address < begin || address >= end) return false;
    }
    return true;
  }
  // One clean-up after a good start tears everything down only if the count was 0 before.
  void ExpectCleanFirstStart() {
    // Needs a count of 0 on entry. Had a failed start left the count at 1, this start would raise
    // it to 2 without reading the catalog, and the one clean-up would lower it only to 1, leaving
    // the socket open and the next provider loaded.
    const int enumerations = host_.Catalog().EnumerationCalls();
    ASSERT_EQ(Start(), 0);
    EXPECT_GT(host_.Catalog().EnumerationCalls(), enumerations) << "the catalog was read again";
    const SOCKET s = Socket();
    Cleanup();
    EXPECT_FALSE(host_.Handles().IsOpen(s)) << "one clean-up did not tear the start down";
    EXPECT_FALSE(fake_.IsLoaded());
  }
};

// A first start fails with these catalogs; nothing is left started, and the next start reads
// the catalog afresh.
TEST_F(StartupTest, UnusableCatalogsFailTheFirstStartAndLeaveItUndone) {
  struct Case {
    const char* name;
    // Receives the host's live catalog to damage, and the standard entries to build a replacement
    // from.
    std::function<void(SyntheticCatalog&, const StandardCatalog&)> spoil;
    int expected;
  };
  // 300 characters cannot fit the 260-character buffer, with or without the terminator.
  const std::wstring tooLong(300, L'x');
  const Case cases[] = {
      {"no entry bears the provider's GUID",
       [](SyntheticCatalog& c, const StandardCatalog& ids) { c.Entries() = {ids.base, ids.chain}; },
       WSASYSNOTREADY},
      {"the enumeration fails", [](SyntheticCatalog& c, const StandardCatalog&) { c.FailEnumeration(WSAENETDOWN); },
       WSASYSNOTREADY},
      {"the enumeration answers no records",
       [](SyntheticCatalog& c, const StandardCatalog&) { c.AnswerNoEntries(true); }, WSASYSNOTREADY},
      {"the catalog is empty", [](SyntheticCatalog& c, const StandardCatalog&) { c.Entries().clear(); },
       WSASYSNOTREADY},
      {"WPUGetProviderPath fails: its error is the result",
       [](SyntheticCatalog& c, const StandardCatalog&) { c.FailProviderPath(WSAEACCES); }, WSAEACCES},
      {"an entry whose provider has no path (the host's error)",
       [](SyntheticCatalog& c, const StandardCatalog&) {
         c.Entries().push_back(MakeBaseEntry({0x1234, 0, 0, {9, 9, 9, 9, 9, 9, 9, 9}}, 1099));
       },
       WSAEINVAL},
      {"a provider path longer than the 260-character buffer (the host's error)",
       [&tooLong](SyntheticCatalog& c, const StandardCatalog&) {
         c.SetProviderPath(StandardCatalog::kBaseGuid, tooLong);
       },
       WSAEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the call counts of the previous case. The socket kind chosen in SetUp is then set
    // again, because the start check at the end of each case needs invented sockets.
    fake_.Reset();
    fake_.State().socketKind = testhost::LowerSocketKind::Invented;
    testhost::InstallStandardCatalog(host_.Catalog());
    c.spoil(host_.Catalog(), catalog_);
    Poison();
    EXPECT_EQ(Start(), c.expected);
    EXPECT_TRUE(TableUntouched()) << "a failed start wrote the procedure table";
    // The version fields are filled in even when the start fails; only the procedure table must
    // stay as it was.
    EXPECT_EQ(data_.wVersion, 0x0202);
    EXPECT_EQ(data_.wHighVersion, 0x0202);
    // A failed start must not have reached the next provider at all.
    EXPECT_EQ(fake_.StartupCalls(), 0);

    // Takes back the case's damage, including forced enumeration and path errors, so that the
    // following start is judged on a good catalog.
    testhost::InstallStandardCatalog(host_.Catalog());
    ExpectCleanFirstStart();
  }
}

TEST_F(StartupTest, PathsAreAskedForWithTheCapacityOfTheEntryBuffer) {
  ASSERT_EQ(Start(), 0);
  // Every record has its path looked up during the start, chain entries included, not only the
  // layers a socket will later need.
  EXPECT_EQ(host_.Catalog().ProviderPathCalls(), static_cast<int>(host_.Catalog().Entries().size()))
      << "one per catalog record";
  EXPECT_EQ(host_.Catalog().LastProviderPathCapacity(), MAX_PATH);
}

TEST_F(StartupTest, WithTwoOwnEntriesTheLaterOneIsOwn) {
  // A second layered entry with the provider's own GUID, so that the GUID alone does not settle
  // which entry is the provider's.
  const WSAPROTOCOL_INFOW second = MakeLayeredEntry(providerGuid, 1005, L"Tarvelo again");
  const WSAPROTOCOL_INFOW overFirst = catalog_.chain;  // [1001, base]
  const WSAPROTOCOL_INFOW overSecond =
      MakeChainEntry(StandardCatalog::kChainGuid, 1006, {1005, StandardCatalog::kBaseId});
  // The order matters: entry 1001 stands before 1005, and the later match is the one that counts.
  host_.Catalog().Entries() = {catalog_.layered, catalog_.base, second, overFirst, overSecond};
  ASSERT_EQ(Start(overSecond), 0);

  int error = 0;
  const SOCKET s = Socket(overSecond, &error);
  ASSERT_NE(s, INVALID_SOCKET) << error;
  EXPECT_EQ(host_.Handles().Find(s)->catalogEntryId, 1005u) << "upper handles belong to the own entry";
  // This chain names 1001 and the base but not 1005. The provider does not find its own entry in
  // it and so has no next layer to go to.
  EXPECT_EQ(Socket(overFirst, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSASYSNOTREADY) << "the earlier entry is not the provider's";
}

TEST_F(StartupTest, AHostWithoutTheCompletionUpcallIsRefused) {
  struct Case {
    const char* name;
    // A pointer to the host's switch, so that one loop can turn each defect on and off again.
    void (testhost::TestHost::*set)(bool);
  };
  const Case cases[] = {
      {"ws2_32 lacks WPUCompleteOverlappedRequest", &testhost::TestHost::SetCompletionExportMissing},
      {"ws2_32 is not loaded", &testhost::TestHost::SetWs2ModuleHidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (host_.*c.set)(true);
    Poison();
    EXPECT_EQ(Start(), WSAVERNOTSUPPORTED);
    EXPECT_TRUE(TableUntouched());
    EXPECT_EQ(data_.wVersion, 0x0202);
    EXPECT_EQ(data_.wHighVersion, 0x0202);
    (host_.*c.set)(false);
    ExpectCleanFirstStart();
  }
}

TEST_F(StartupTest, Version0101IsAnsweredLike0202WithTheWholeTable) {
  Poison();
  // The caller asks for 1.1, yet version and high version both come back as 2.2.
  ASSERT_EQ(Start(catalog_.chain, MAKEWORD(1, 1)), 0);
  EXPECT_EQ(data_.wVersion, 0x0202);
  EXPECT_EQ(data_.wHighVersion, 0x0202);
  EXPECT_TRUE(TableFilledFromModule()) << "every slot holds a function of the provider";

  // A later start hands out the same table.
  const WSPPROC_TABLE first = table_;
  // The first start is still outstanding, so TearDown depends on the next line filling the table
  // again.
  Poison();
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(std::memcmp(&first, &table_, sizeof first), 0);
}

// Upcall wrappers that count, so that a test sees which table the provider uses.
int g_queries = 0;
// The counters are global because the host's upcalls are plain functions without a parameter for a
// test object. The wrappers pass each call on to the real host table, so only the counting is new.
int g_pathLookups = 0;
int WSPAPI CountingQuery(SOCKET s, PDWORD_PTR context, LPINT lpErrno) {
  ++g_queries;
  return testhost::HostUpcallTable().lpWPUQuerySocketHandleContext(s, context, lpErrno);
}
int WSPAPI CountingPathLookup(LPGUID id, WCHAR* path, LPINT capacity, LPINT lpErrno) {
  ++g_pathLookups;
  return testhost::HostUpcallTable().lpWPUGetProviderPath(id, path, capacity, lpErrno);
}

TEST_F(StartupTest, EveryStartReplacesTheUpcallTable) {
  // The export is called directly because the fixture's Start offers no way to pass a different
  // upcall table.
  auto startup = reinterpret_cast<LPWSPSTARTUP>(reinterpret_cast<void*>(GetProcAddress(host_.Module(), "WSPStartup")));
  ASSERT_NE(startup, nullptr);
  WSPUPCALLTABLE counting = host_.UpcallTable();
  counting.lpWPUGetProviderPath = CountingPathLookup;
  counting.lpWPUQuerySocketHandleContext = CountingQuery;
  WSAPROTOCOL_INFOW info = catalog_.chain;
  WSPDATA data{};
  // Set to zero here, since globals would otherwise keep their values if the test ran again in the
  // same process.
  g_queries = g_pathLookups = 0;

  // A failing first start already reads the catalog through the table it was given.
  host_.Catalog().Entries() = {catalog_.base, catalog_.chain};
  EXPECT_EQ(startup(MAKEWORD(2, 2), &data, &info, counting, &table_), WSASYSNOTREADY);
  // One lookup for each of the two records: the paths are fetched before the missing own entry
  // ends the start.
  EXPECT_EQ(g_pathLookups, 2);

  // A counting start after a first one: the later table is the one in use, and the one handed
  // to the next provider when it is loaded.
  testhost::InstallStandardCatalog(host_.Catalog());
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(startup(MAKEWORD(2, 2), &data, &info, counting, &table_), 0);
  // The direct call went past Start, so the count is raised by hand. Otherwise TearDown would make
  // one clean-up too few and the DLL would stay loaded.
  ++starts_;
  // Opening the first socket loads the next provider, which is when the upcall table is handed on.
  const SOCKET s = Socket();
  int error = 0;
  sockaddr_in name{};
  name.sin_family = AF_INET;
  EXPECT_EQ(table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&name), sizeof name, &error), 0);
  // The single query belongs to the bind. Making the socket needed no lookup, and the count also
  // shows that the second start's table replaced the first one's.
  EXPECT_EQ(g_queries, 1);
  const WSPUPCALLTABLE handedOn = fake_.State().startupUpcalls;
  EXPECT_EQ(std::memcmp(&handedOn, &counting, sizeof counting), 0);
}

TEST_F(StartupTest, CleanUpsCountDownAndTheLastTearsDown) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  const SOCKET lower = LastLower();
  sockaddr_in name{};
  name.sin_family = AF_INET;
  // The count goes from 3 to 2 to 1; after each step the socket must still work, and neither the
  // next provider nor any lower socket may have been touched.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Cleanup();
    int error = 0;
    EXPECT_EQ(table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&name), sizeof name, &error), 0) << error;
    EXPECT_EQ(fake_.LastCall(FakeSlot::Bind).socket, lower);
    EXPECT_TRUE(fake_.IsLoaded());
    EXPECT_EQ(fake_.CleanupCalls(), 0);
    EXPECT_TRUE(host_.ClosedSockets().empty());
  }
  // The count reaches 0: open sockets are closed, then the next provider must have been cleaned up
  // once and unloaded.
  Cleanup();
  EXPECT_FALSE(host_.Handles().IsOpen(s));
  EXPECT_EQ(TimesClosed(lower), 1u);
  EXPECT_EQ(fake_.CleanupCalls(), 1);
  EXPECT_FALSE(fake_.IsLoaded());

  // Clean-ups beyond the starts answer 0 and change nothing: the count does not wrap.
  for (int i = 0; i < 2; ++i) {
    // A value that must be overwritten, to see that the error is really set to 0. The Cleanup
    // helper cannot be used here, as it insists on an outstanding start.
    int error = 77;
    EXPECT_EQ(table_.lpWSPCleanup(&error), 0);
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(fake_.CleanupCalls(), 1);
  // Had the extra clean-ups pushed the count below 0, this start would not bring it to 1, and its
  // own clean-up would not tear it down.
  ExpectCleanFirstStart();
}

TEST_F(StartupTest, AStartAfterTheLastCleanUpReadsTheCatalogAnew) {
  ASSERT_EQ(Start(), 0);
  // The socket is needed only to get the next provider loaded and started, which is the first of
  // the two starts expected at the end.
  Socket();
  Cleanup();

  const WSAPROTOCOL_INFOW added =
      MakeChainEntry(StandardCatalog::kChainGuid, 1007, {StandardCatalog::kLayeredId, StandardCatalog::kBaseId});
  // The standard chain entry is replaced by 1007, so the old and the new catalog can be told apart
  // by which entry still opens a socket.
  host_.Catalog().Entries() = {catalog_.layered, catalog_.base, added};
  const int enumerations = host_.Catalog().EnumerationCalls();
  ASSERT_EQ(Start(added), 0);
  EXPECT_GT(host_.Catalog().EnumerationCalls(), enumerations);
  int error = 0;
  EXPECT_NE(Socket(added, &error), INVALID_SOCKET) << error;
  EXPECT_EQ(Socket(catalog_.chain, &error), INVALID_SOCKET) << "the entry is gone from the new catalog";
  EXPECT_EQ(error, WSASYSNOTREADY);
  EXPECT_EQ(fake_.StartupCalls(), 2) << "the next provider was started anew";
}

// The process's commit charge (PagefileUsage: Wine leaves PrivateUsage at 0).
SIZE_T CommittedBytes() {
  // Zeroed, so that a failed query yields 0, which the caller's check for a missing measurement
  // catches.
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

TEST_F(StartupTest, RepeatedFailedFirstStartsLeaveNothingBehind) {
  // A long catalog whose last record fails: every failed start has made all the entries
  // before it, and must give them back.
  std::vector<WSAPROTOCOL_INFOW>& entries = host_.Catalog().Entries();
  // Sixty records, 2000 to 2059, share the base provider's GUID and so have a path; each is made
  // before the last record fails.
  for (DWORD id = 2000; id < 2060; ++id) entries.push_back(MakeBaseEntry(StandardCatalog::kBaseGuid, id));
  entries.push_back(MakeBaseEntry({0x4321, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}}, 2999));  // no path
  // A warm-up, so that one-time allocations and heap growth are already part of the first reading.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Start(), WSAEINVAL);
  const SIZE_T before = CommittedBytes();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Start(), WSAEINVAL);
  const SIZE_T after = CommittedBytes();
  ASSERT_NE(before, 0u) << "no commit charge to measure";
  // 1000 starts leaking 60 entries of about 1.2 kB each would be 70 MB.
  EXPECT_LT(after > before ? after - before : 0, SIZE_T{8} << 20);

  // Without the record that has no path, the long catalog is usable, so the same DLL must now
  // start properly after 1050 failures.
  entries.pop_back();
  ExpectCleanFirstStart();
}

}  // namespace
}  // namespace tarvelo::provider_dll
