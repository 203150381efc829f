// The 64-bit tool over both catalogs in memory: each catalog gets the DLL of its width and
// chains over its own ids, the copies that WSCInstallProvider64_32 leaves in the 64-bit
// catalog are taken out again, a failure in the second catalog undoes the first, and a
// catalog this system cannot reach is named before anything changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/installer/catalog_fixture.h"
#include "tests/installer/fake_platform.h"
#include "tools/installer/commands.h"
#include "tools/installer/lsp_categories.h"

namespace tarvelo::installer {
namespace {

using namespace test;

constexpr CatalogWidth k32 = CatalogWidth::bits32;
constexpr CatalogWidth k64 = CatalogWidth::bits64;
const std::wstring kDll64 = L"C:\\Tarvelo\\Tarvelo.DLL";
const std::wstring kDll32 = L"C:\\Tarvelo\\x86\\Tarvelo.DLL";

// The 64-bit catalog of the same machine: the same providers under other ids.
Catalog Windows64Catalog() {
  Catalog catalog = WindowsCatalog();
  // A base entry carries its own id a second time in the first chain slot, so both are shifted
  // together: 1001 becomes 1101 in both places. The distinct ids reveal a chain built over the
  // other catalog's bases.
  for (WSAPROTOCOL_INFOW& entry : catalog) {
    entry.dwCatalogEntryId += 100;
    entry.ProtocolChain.ChainEntries[0] += 100;
  }
  return catalog;
}

// The first argument is the 32-bit catalog and the second the 64-bit one.
FakePlatform BothCatalogs() { return FakePlatform(WindowsCatalog(), Windows64Catalog()); }

Command Verb(CommandKind kind, CatalogChoice catalogs = CatalogChoice::all) {
  Command command;
  command.kind = kind;
  command.catalogs = catalogs;
  return command;
}

// Names a DLL just for the catalogs chosen: only32 leaves dll64 unset, only64 leaves dll32 unset,
// and all sets both.
Command Install(CatalogChoice catalogs = CatalogChoice::all) {
  Command command = Verb(CommandKind::install, catalogs);
  if (catalogs != CatalogChoice::only32) command.dll64 = kDll64;
  if (catalogs != CatalogChoice::only64) command.dll32 = kDll32;
  return command;
}

bool Has(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

// Compares raw bytes in order, so a changed id, flag, name or position counts as a difference. The
// size check must come first, because std::equal reads as many entries from b as a has. Bytes
// behind a name's terminator count too, which works because the fixture starts from zeroed
// records.
bool SameCatalog(const Catalog& a, const Catalog& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

// Compares with freshly built fixtures, so it suits tests that start from BothCatalogs and do not
// edit the entries themselves. RefusalsBeforeAnyChange does edit them and therefore takes its own
// copies.
bool Unchanged(FakePlatform& system) {
  return SameCatalog(system.catalog32.entries, WindowsCatalog()) &&
         SameCatalog(system.catalog64.entries, Windows64Catalog());
}

// Tarvelo's entries of one catalog: its layered entry, and chains over that catalog's own ids.
void ExpectInstalled(FakeCatalog& catalog, const std::vector<DWORD>& bases,
                     const std::wstring& dll, const char* what) {
  // 0 stands for no layered entry. An ASSERT in this helper leaves the helper alone, and the
  // calling test goes on.
  const DWORD layered = FindLayeredEntryId(catalog.entries);
  ASSERT_NE(layered, 0u) << what;
  // The result runs parallel to bases, with 0 where a base has no chain from this layered entry.
  const std::vector<DWORD> chains = FindChains(catalog.entries, layered, bases);
  for (size_t i = 0; i < chains.size(); ++i) {
    ASSERT_NE(chains[i], 0u) << what << " base " << bases[i];
    // The chain must sit directly ahead of its base. If it stood behind, Winsock would pick the
    // base first and pass the chain by.
    EXPECT_EQ(PositionOf(catalog.entries, chains[i]) + 1, PositionOf(catalog.entries, bases[i]))
        << what;
  }
  // One layered entry plus one chain for each base: four bases give 5. A copy left over from the
  // other catalog's install would raise the count.
  EXPECT_EQ(TarveloEntryIds(catalog.entries).size(), 1 + bases.size()) << what;
  EXPECT_EQ(catalog.paths[GuidText(providerGuid)], dll) << what;
  EXPECT_EQ(catalog.paths[GuidText(chainGuid)], dll) << what;
  EXPECT_EQ(catalog.categories[GuidText(providerGuid)], kTarveloCategories) << what;
}

TEST(BothCatalogs, InstallListRemoveRoundTrip) {
  FakePlatform system = BothCatalogs();
  CapturedReporter report;
  // The whole cycle runs on one system, so list and remove work on what the install really left
  // behind.
  ASSERT_EQ(RunCommand(Install(), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(report.err.empty()) << report.err;
  ExpectInstalled(system.catalog32, {1001, 1002, 1004, 1005}, kDll32, "32-bit");
  ExpectInstalled(system.catalog64, {1101, 1102, 1104, 1105}, kDll64, "64-bit");
  // Each DLL was checked for its own catalog.
  EXPECT_EQ(system.checkedDlls,
            (std::vector<std::pair<CatalogWidth, std::wstring>>{{k32, kDll32}, {k64, kDll64}}));
  // WSCInstallProvider64_32 also wrote the 32-bit entries into the 64-bit catalog; they went.
  EXPECT_EQ(system.catalog64.deinstalled.size(), 2u);
  // The report for each catalog goes to the normal output, while the error output stayed empty
  // above.
  EXPECT_TRUE(Has(report.out, L"Tarvelo is installed in the 32-bit catalog")) << report.out;
  EXPECT_TRUE(Has(report.out, L"Tarvelo is installed in the 64-bit catalog")) << report.out;

  // The report is emptied between commands, otherwise the searches below could match text from the
  // install.
  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess) << report.err;
  const size_t title32 = report.out.find(L"32-bit Winsock catalog:");
  const size_t title64 = report.out.find(L"64-bit Winsock catalog:");
  ASSERT_NE(title32, std::wstring::npos) << report.out;
  ASSERT_NE(title64, std::wstring::npos) << report.out;
  // Cuts the listing at the second title so that each catalog's section can be checked alone. This
  // relies on the 32-bit section being printed first.
  const std::wstring first = report.out.substr(title32, title64 - title32);
  const std::wstring second = report.out.substr(title64);
  // A section must show its own DLL and not the other one. The line break ends the searched text
  // right after the 64-bit path.
  EXPECT_TRUE(Has(first, kDll32) && !Has(first, kDll64 + L"\n")) << first;
  EXPECT_TRUE(Has(second, kDll64) && !Has(second, kDll32)) << second;
  for (const std::wstring* part : {&first, &second}) {
    EXPECT_TRUE(Has(*part, L"Tarvelo is installed (*)")) << *part;
    EXPECT_TRUE(Has(*part, L"inbound-modify outbound-modify")) << *part;
  }

  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitSuccess) << report.err;
  // The original bytes must be back in both catalogs, order included, not just a catalog without
  // Tarvelo's entries.
  EXPECT_TRUE(Unchanged(system));
  EXPECT_TRUE(Has(report.out, L"no longer in the 32-bit catalog"));
  EXPECT_TRUE(Has(report.out, L"no longer in the 64-bit catalog"));
}

TEST(BothCatalogs, DefaultDllsAndOneCatalogAlone) {
  FakePlatform system = BothCatalogs();
  CapturedReporter report;
  // No DLL is named in this command, so the tool falls back to its default paths, with the 32-bit
  // DLL in the x86 folder.
  ASSERT_EQ(RunCommand(Verb(CommandKind::install), system, report), kExitSuccess) << report.err;
  EXPECT_EQ(system.catalog64.paths[GuidText(providerGuid)],
            L"C:\\Program Files\\Tarvelo\\Tarvelo.DLL");
  EXPECT_EQ(system.catalog32.paths[GuidText(providerGuid)],
            L"C:\\Program Files\\Tarvelo\\x86\\Tarvelo.DLL");

  // Removing one catalog leaves the other installed.
  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::remove, CatalogChoice::only64), system, report),
            kExitSuccess);
  EXPECT_TRUE(SameCatalog(system.catalog64.entries, Windows64Catalog()));
  // The layered entry and its four chains are still there.
  EXPECT_EQ(TarveloEntryIds(system.catalog32.entries).size(), 5u);

  // The 32-bit catalog alone, while the 64-bit one holds nothing of Tarvelo's.
  FakePlatform fresh = BothCatalogs();
  report = {};
  // A new system is needed here: the first one still holds a 32-bit install, and that would be
  // refused as already installed.
  ASSERT_EQ(RunCommand(Install(CatalogChoice::only32), fresh, report), kExitSuccess) << report.err;
  ExpectInstalled(fresh.catalog32, {1001, 1002, 1004, 1005}, kDll32, "32-bit alone");
  // The 32-bit install call writes copies into the 64-bit catalog as well, so an unchanged catalog
  // shows that they were taken out even though that catalog was not chosen.
  EXPECT_TRUE(SameCatalog(fresh.catalog64.entries, Windows64Catalog()));
}

TEST(BothCatalogs, AFailureInTheSecondCatalogUndoesTheFirst) {
  // One row per fault: arrange plants it in a fresh system, and message is a part of the error
  // text it must produce. A pair such as {2, WSAENOBUFS} makes the second call of that kind fail
  // with that error.
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::wstring message;
  };
  // The 64-bit catalog's own calls: 1st and 2nd deinstall take out the copies of the 32-bit
  // install; installs 1 and 2 are its own layered entry and chains.
  const Case cases[] = {
      {"64-bit layered entry refused",
       [](FakePlatform& s) { s.catalog64.failInstall = {1, WSANO_RECOVERY}; },
       L"WSCInstallProvider failed with error 11003 for the layered entry in the 64-bit catalog"},
      {"64-bit chains refused", [](FakePlatform& s) { s.catalog64.failInstall = {2, WSAENOBUFS}; },
       L"for the 4 protocol chain entries in the 64-bit catalog"},
      {"64-bit order refused", [](FakePlatform& s) { s.catalog64.failOrder = {1, WSAEINVAL}; },
       L"WSCWriteProviderOrder failed with error 10022"},
      {"64-bit categories refused",
       [](FakePlatform& s) { s.catalog64.failSetInfo = {1, WSAEACCES}; },
       L"WSCSetProviderInfo failed with error 10013"},
      {"64-bit chains answered but absent",
       [](FakePlatform& s) { s.catalog64.ignoreChainInstall = true; },
       L"no Tarvelo chain over base entries 1101 1102 1104 1105"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the fake counts its calls and keeps its planted fault.
    FakePlatform system = BothCatalogs();
    c.arrange(system);
    CapturedReporter report;
    EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused) << c.what;
    // In the last case the install call itself reports success. The message can therefore come
    // only from looking the chains up in the catalog afterwards, where all four bases turn out to
    // have none.
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    // The 32-bit catalog was finished and reported before the fault struck, so the user has
    // already read a success. That is why the error output must say that it was undone.
    EXPECT_TRUE(Has(report.out, L"Tarvelo is installed in the 32-bit catalog")) << c.what;
    EXPECT_TRUE(Has(report.err, L"the install was undone in the 32-bit catalog"))
        << c.what << ": " << report.err;
    // Both catalogs must be back, including whatever the second one had already taken in before
    // its fault.
    EXPECT_TRUE(Unchanged(system)) << c.what;
  }
}

TEST(BothCatalogs, FailuresWhileWritingTheFirstCatalogAreUndoneInBoth) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::wstring message;
  };
  // The 32-bit catalog is written first, so these faults strike before the 64-bit install starts.
  // The first row is planted in the 64-bit catalog all the same, since that is where the copy of
  // the layered entry has to be taken out.
  const Case cases[] = {
      {"copy of the layered entry stays in the 64-bit catalog",
       [](FakePlatform& s) { s.catalog64.failDeinstall = {1, WSAEACCES}; },
       L"WSCInstallProvider64_32 also wrote Tarvelo's layered entry"},
      {"32-bit chains refused", [](FakePlatform& s) { s.catalog32.failInstall = {2, WSAENOBUFS}; },
       L"WSCInstallProvider64_32 failed with error 10055 for the 4 protocol chain entries in "
       L"the 32-bit catalog"},
      {"32-bit order refused", [](FakePlatform& s) { s.catalog32.failOrder = {1, WSAEINVAL}; },
       L"WSCWriteProviderOrder32 failed with error 10022"},
      {"32-bit categories not read back",
       [](FakePlatform& s) { s.catalog32.failGetInfo = {1, WSAEINVAL}; },
       L"WSCGetProviderInfo32 failed with error 10022"},
  };
  for (const Case& c : cases) {
    FakePlatform system = BothCatalogs();
    c.arrange(system);
    CapturedReporter report;
    EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    // No catalog may be reported as installed, since the first one never got finished.
    EXPECT_FALSE(Has(report.out, L"Tarvelo is installed in")) << c.what;
    EXPECT_EQ(system.catalog64.Calls(L"install"), 0) << c.what;  // the 64-bit step never began
    // The one deinstall refusal is not repeated on undo in this fake, so both end clean.
    EXPECT_TRUE(Unchanged(system)) << c.what << ": " << report.err;
  }
}

TEST(BothCatalogs, RefusalsBeforeAnyChange) {
  // Unlike the tables above, each row brings its own command and exit status: an unusable DLL ends
  // in kExitBadUsage, the state of a catalog in kExitRefused.
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    Command command;
    int status;
    std::wstring message;
  };
  const Case cases[] = {
      {"32-bit catalog unreachable", [](FakePlatform& s) { s.catalog32.catalogCallsMissing = true; },
       Install(), kExitRefused, L"'--catalog 64' installs into the other catalog alone"},
      {"32-bit DLL unusable",
       [](FakePlatform& s) { s.dll[k32] = {false, L"is a 64-bit (x64) image"}; }, Install(),
       kExitBadUsage, L"into the 32-bit catalog: it is a 64-bit (x64) image"},
      {"64-bit DLL unusable",
       [](FakePlatform& s) { s.dll[k64] = {false, L"is not Tarvelo's provider"}; }, Install(),
       kExitBadUsage, L"into the 64-bit catalog: it is not Tarvelo's provider"},
      {"already installed in the 64-bit catalog only",
       [](FakePlatform& s) {
         // A lone layered entry without chains is enough to count as installed, and its id appears
         // in the message.
         s.catalog64.entries.push_back(LayeredEntry(5000, L"Tarvelo", providerGuid));
       },
       Install(), kExitRefused, L"already installed in the 64-bit catalog (entries 5000)"},
      {"32-bit alone while the 64-bit catalog holds Tarvelo",
       [](FakePlatform& s) {
         // The same state as above, but now the 64-bit catalog is not the one chosen. It matters
         // still, because the 32-bit install leaves copies there and WSCDeinstallProvider works by
         // GUID, so taking them out would also take the entries that were there before.
         s.catalog64.entries.push_back(LayeredEntry(5000, L"Tarvelo", providerGuid));
       },
       Install(CatalogChoice::only32), kExitRefused, L"holds no Tarvelo entry"},
      {"64-bit catalog without UDP",
       [](FakePlatform& s) {
         // Takes out UDP of both address families, 1102 and 1105. With one of them left the
         // catalog would still have a UDP base.
         std::erase_if(s.catalog64.entries, [](const auto& e) { return e.iProtocol == IPPROTO_UDP; });
       },
       Install(), kExitRefused, L"the 64-bit catalog has no UDP base provider"},
  };
  for (const Case& c : cases) {
    FakePlatform system = BothCatalogs();
    c.arrange(system);
    // Taken after arrange, since several rows edit the entries and the plain fixtures would no
    // longer match.
    const Catalog before32 = system.catalog32.entries, before64 = system.catalog64.entries;
    CapturedReporter report;
    EXPECT_EQ(RunCommand(c.command, system, report), c.status) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    EXPECT_TRUE(SameCatalog(system.catalog32.entries, before32)) << c.what;
    EXPECT_TRUE(SameCatalog(system.catalog64.entries, before64)) << c.what;
    // Comparing contents alone would also accept a write that was undone later. Counting the
    // install calls rules that out.
    EXPECT_EQ(system.catalog32.Calls(L"install") + system.catalog64.Calls(L"install"), 0)
        << c.what;
  }
}

// Wine's 64-bit ws2_32 has no calls for the 32-bit catalog: the 64-bit catalog still works.
TEST(BothCatalogs, AnUnreachableCatalogIsNamedAndTheOtherServed) {
  FakePlatform system = BothCatalogs();
  system.catalog32.catalogCallsMissing = true;
  CapturedReporter report;
  // An unreachable catalog does not fail the listing; it gets a line with the reason in place of
  // its entries.
  EXPECT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(Has(report.out, L"32-bit Winsock catalog: cannot be read here: WSCEnumProtocols32 "
                              L"is not available")) << report.out;
  EXPECT_TRUE(Has(report.out, L"64-bit Winsock catalog:\n")) << report.out;

  report = {};
  // Choosing the 64-bit catalog alone avoids the refusal that an install into both meets on such a
  // system.
  ASSERT_EQ(RunCommand(Install(CatalogChoice::only64), system, report), kExitSuccess)
      << report.err;
  ExpectInstalled(system.catalog64, {1101, 1102, 1104, 1105}, kDll64, "64-bit alone");

  report = {};
  // Removal covers both catalogs by default and still succeeds here, with a note about the one it
  // could not reach. An install into both is stricter and refuses.
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(Has(report.out, L"the 32-bit catalog cannot be reached here")) << report.out;
  EXPECT_TRUE(SameCatalog(system.catalog64.entries, Windows64Catalog()));
}

// Before Vista there are no LSP categories: the install goes on without them and says so.
TEST(BothCatalogs, MissingCategoryCallsAreANoteNotAFailure) {
  FakePlatform system = BothCatalogs();
  system.catalog32.infoCallsMissing = true;
  system.catalog64.infoCallsMissing = true;
  CapturedReporter report;
  // ExpectInstalled is not used in this test, because it demands stored categories and none can be
  // written here.
  ASSERT_EQ(RunCommand(Install(), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(Has(report.out, L"note: WSCSetProviderInfo32 is not available")) << report.out;
  EXPECT_TRUE(Has(report.out, L"note: WSCSetProviderInfo is not available")) << report.out;
  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  // The listing must cope with the missing calls as well and shows n/a where it has nothing to
  // read.
  EXPECT_TRUE(Has(report.out, L"n/a")) << report.out;
}

}  // namespace
}  // namespace tarvelo::installer
