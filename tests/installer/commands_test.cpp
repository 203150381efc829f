// list, install and remove over a catalog in memory: the whole round trip on a Windows-like
// system, truthful reports on a Wine-like one, refusals that change nothing, and failed
// steps that are named with their error and undone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/installer/catalog_fixture.h"
#include "tests/installer/fake_platform.h"
#include "tools/installer/commands.h"

namespace tarvelo::installer {
namespace {

using namespace test;

Command Install(std::wstring dll = L"C:\\Tarvelo\\Tarvelo.DLL", bool udpOnly = false) {
  Command command;
  command.kind = CommandKind::install;
  command.dllPath = std::move(dll);
  command.udpOnly = udpOnly;
  return command;
}

Command Verb(CommandKind kind) {
  Command command;
  command.kind = kind;
  return command;
}

bool Has(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

size_t Lines(const std::wstring& text) { return std::count(text.begin(), text.end(), L'\n'); }

// Rows of `list` marked as Tarvelo's: the mark opens the line, and the header comes first.
size_t MarkedRows(const std::wstring& listing) {
  size_t marked = 0;
  for (size_t at = 0; (at = listing.find(L"\n*", at)) != std::wstring::npos; ++at) ++marked;
  return marked;
}

// The catalog's ids and fields as far as a comparison needs: the same entries in one order.
bool SameCatalog(const Catalog& a, const Catalog& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(WSAPROTOCOL_INFOW)) != 0) return false;
  }
  return true;
}

TEST(Commands, InstallListRemoveRoundTripOnWindows) {
  const Catalog original = WindowsCatalog();
  FakePlatform system(original);
  CapturedReporter report;

  ASSERT_EQ(RunCommand(Install(), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(report.err.empty()) << report.err;
  EXPECT_TRUE(Has(report.out, L"Tarvelo is installed"));

  const DWORD layered = FindLayeredEntryId(system.catalog);
  ASSERT_NE(layered, 0u);
  EXPECT_EQ(system.paths[GuidText(providerGuid)], L"C:\\Tarvelo\\Tarvelo.DLL");
  EXPECT_EQ(system.paths[GuidText(chainGuid)], L"C:\\Tarvelo\\Tarvelo.DLL");
  const std::vector<DWORD> bases{1001, 1002, 1004, 1005};
  const std::vector<DWORD> chains = FindChains(system.catalog, layered, bases);
  for (size_t i = 0; i < bases.size(); ++i) {
    ASSERT_NE(chains[i], 0u) << bases[i];
    EXPECT_EQ(PositionOf(system.catalog, chains[i]) + 1, PositionOf(system.catalog, bases[i]));
  }
  EXPECT_EQ(system.catalog.size(), original.size() + 5);

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  EXPECT_EQ(MarkedRows(report.out), 5u);
  EXPECT_TRUE(Has(report.out, L"C:\\Tarvelo\\Tarvelo.DLL"));

  const Catalog installed = system.catalog;
  report = {};
  EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"already installed")) << report.err;
  EXPECT_TRUE(SameCatalog(system.catalog, installed));

  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(SameCatalog(system.catalog, original));
  ASSERT_EQ(system.deinstalled.size(), 2u);  // chains first, then the layered entry
  EXPECT_TRUE(SameGuid(system.deinstalled[0], chainGuid));
  EXPECT_TRUE(SameGuid(system.deinstalled[1], providerGuid));
  EXPECT_TRUE(Has(report.out, L"no longer in the catalog"));

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitSuccess);
  EXPECT_TRUE(Has(report.out, L"not installed: nothing to remove"));
}

TEST(Commands, UdpOnlyAndTheDefaultDll) {
  FakePlatform system(CatalogWithVendorLayer());
  CapturedReporter report;
  ASSERT_EQ(RunCommand(Install(L"", true), system, report), kExitSuccess) << report.err;
  EXPECT_EQ(system.paths[GuidText(providerGuid)], L"C:\\Program Files\\Tarvelo\\Tarvelo.DLL");
  const DWORD layered = FindLayeredEntryId(system.catalog);
  const std::vector<DWORD> chains = FindChains(system.catalog, layered, {1001, 1002, 1004, 1005});
  EXPECT_EQ(chains[0], 0u);
  EXPECT_EQ(chains[2], 0u);
  ASSERT_NE(chains[1], 0u);
  ASSERT_NE(chains[3], 0u);
  // Ahead of the vendor's chain over UDP/IPv4, and said so.
  EXPECT_LT(PositionOf(system.catalog, chains[1]), PositionOf(system.catalog, 1011));
  EXPECT_TRUE(Has(report.out, L"ahead of another provider's chains 1011")) << report.out;
}

TEST(Commands, WineLikeSystemIsReportedAsItAnswers) {
  // Wine's catalog calls answer success and change nothing: the tool must say so, not claim an
  // install.
  const Catalog original = WindowsCatalog();
  FakePlatform system(original, FakePlatform::Behaviour::wine);
  CapturedReporter report;
  EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"WSCInstallProvider answered success (error 0)")) << report.err;
  EXPECT_TRUE(Has(report.err, L"the system did not install it"));
  EXPECT_TRUE(Has(report.err, L"nothing was installed"));
  EXPECT_FALSE(Has(report.out, L"Tarvelo is installed"));
  EXPECT_EQ(system.Calls(L"WSCInstallProvider"), 1);  // no chains over a layered id not seen
  EXPECT_EQ(system.Calls(L"WSCWriteProviderOrder"), 0);

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  EXPECT_TRUE(Has(report.out, L"(WSCGetProviderPath gave no path)"));
  EXPECT_TRUE(Has(report.out, L"Tarvelo is not installed"));

  // An installed catalog that Wine's remove answers but does not change.
  FakePlatform windows(original);
  ASSERT_EQ(RunCommand(Install(), windows, report), kExitSuccess);
  FakePlatform stuck(windows.catalog, FakePlatform::Behaviour::wine);
  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), stuck, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"WSCDeinstallProvider answered success")) << report.err;
  EXPECT_TRUE(Has(report.err, L"did not remove them"));
  EXPECT_FALSE(Has(report.out, L"no longer in the catalog"));
}

TEST(Commands, AFailedInstallStepIsNamedAndUndone) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::wstring message;
  };
  const Case cases[] = {
      {"layered entry refused", [](FakePlatform& s) { s.failInstall = {1, WSAEINVAL}; },
       L"WSCInstallProvider failed with error 10022 for the layered entry"},
      {"chains refused", [](FakePlatform& s) { s.failInstall = {2, WSAENOBUFS}; },
       L"WSCInstallProvider failed with error 10055 for the 4 protocol chain entries"},
      {"chains answered but absent", [](FakePlatform& s) { s.ignoreChainInstall = true; },
       L"no Tarvelo chain over base entries 1001 1002 1004 1005"},
      {"order refused", [](FakePlatform& s) { s.failOrder = {1, WSAEINVAL}; },
       L"WSCWriteProviderOrder failed with error 10022"},
      {"order answered but not written", [](FakePlatform& s) { s.ignoreOrder = true; },
       L"not in the order written"},
      {"catalog unreadable after the layered entry",
       [](FakePlatform& s) { s.failEnum = {2, WSAENOBUFS}; },
       L"WSCEnumProtocols failed with error 10055"},
  };
  for (const Case& c : cases) {
    const Catalog original = WindowsCatalog();
    FakePlatform system(original);
    c.arrange(system);
    CapturedReporter report;
    EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    EXPECT_TRUE(SameCatalog(system.catalog, original)) << c.what;
    EXPECT_FALSE(Has(report.out, L"Tarvelo is installed")) << c.what;
    // Whatever reached the catalog was taken out again, and the report says so.
    if (system.Calls(L"WSCDeinstallProvider") > 0) {
      EXPECT_TRUE(Has(report.err, L"the install was undone")) << c.what << ": " << report.err;
    }
  }
}

TEST(Commands, AnUndoThatFailsSaysWhatIsLeft) {
  FakePlatform system(WindowsCatalog());
  system.failInstall = {2, WSAENOBUFS};
  system.failDeinstall = {1, WSAEACCES};
  CapturedReporter report;
  EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"WSCDeinstallProvider failed with error 10013")) << report.err;
  EXPECT_TRUE(Has(report.err, L"still in the catalog: entries 2000"));
  EXPECT_TRUE(Has(report.err, L"run 'tarvelo-install remove'"));
}

TEST(Commands, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    Command command;
    int status;
    std::wstring message;
  };
  Catalog tcpOnly = WindowsCatalog();
  std::erase_if(tcpOnly, [](const auto& e) { return e.iProtocol == IPPROTO_UDP; });
  const Case cases[] = {
      {"not elevated", [](FakePlatform& s) { s.rights.allowed = false; }, Install(), kExitRefused,
       L"needs administrator rights"},
      {"rights unknown",
       [](FakePlatform& s) { s.rights = {{false, ERROR_ACCESS_DENIED}, false, L"CheckTokenMembership"}; },
       Install(), kExitRefused, L"CheckTokenMembership failed with error 5"},
      {"unusable DLL",
       [](FakePlatform& s) { s.dll = {false, L"does not export WSPStartup"}; }, Install(L"C:\\x.dll"),
       kExitBadUsage, L"cannot install C:\\x.dll: it does not export WSPStartup"},
      {"path too long", [](FakePlatform&) {}, Install(L"C:\\" + std::wstring(MAX_PATH, L'a')),
       kExitBadUsage, L"longer than 259 characters"},
      {"path unusable",
       [](FakePlatform& s) { s.fullPathAnswer = {{false, ERROR_INVALID_NAME}, L"", L"GetFullPathNameW"}; },
       Install(L"C:\\bad|name"), kExitBadUsage, L"GetFullPathNameW failed with error 123"},
      {"catalog unreadable", [](FakePlatform& s) { s.failEnum = {1, WSAENOBUFS}; }, Install(),
       kExitRefused, L"WSCEnumProtocols failed with error 10055"},
      {"no UDP base", [&](FakePlatform& s) { s.catalog = tcpOnly; }, Install(), kExitRefused,
       L"no UDP base provider"},
      {"list on an unreadable catalog", [](FakePlatform& s) { s.failEnum = {1, WSAEFAULT}; },
       Verb(CommandKind::list), kExitRefused, L"WSCEnumProtocols failed with error 10014"},
  };
  for (const Case& c : cases) {
    FakePlatform system(WindowsCatalog());
    c.arrange(system);
    const Catalog before = system.catalog;
    CapturedReporter report;
    EXPECT_EQ(RunCommand(c.command, system, report), c.status) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    EXPECT_TRUE(SameCatalog(system.catalog, before)) << c.what;
    EXPECT_EQ(system.Calls(L"WSCInstallProvider"), 0) << c.what;
  }
}

TEST(Commands, RemoveRefusalsAndFailures) {
  FakePlatform windows(WindowsCatalog());
  CapturedReporter report;
  ASSERT_EQ(RunCommand(Install(), windows, report), kExitSuccess);
  const Catalog installed = windows.catalog;

  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::wstring message;
    bool anyRemoved;
  };
  const Case cases[] = {
      {"not elevated", [](FakePlatform& s) { s.rights.allowed = false; },
       L"needs administrator rights", false},
      {"chains refused", [](FakePlatform& s) { s.failDeinstall = {1, WSAEACCES}; },
       L"WSCDeinstallProvider failed with error 10013 for Tarvelo's protocol chains", false},
      {"layered entry refused", [](FakePlatform& s) { s.failDeinstall = {2, WSAEINVAL}; },
       L"still in the catalog: entries 2000", true},
      {"a vendor above Tarvelo that owns other entries",
       [](FakePlatform& s) {
         const WSAPROTOCOL_INFOW udp = EntryById(s.catalog, 1002);
         s.catalog.push_back(ChainEntry(3000, L"Vendor above", kVendorChainGuid, udp,
                                        {1010, 2000, 1002}));
         s.catalog.push_back(ChainEntry(3001, L"Vendor", kVendorChainGuid, udp, {1010, 1002}));
       },
       L"entries 3001 belong to a provider", false},
  };
  for (const Case& c : cases) {
    FakePlatform system(installed);
    c.arrange(system);
    const Catalog before = system.catalog;
    report = {};
    EXPECT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitRefused) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    EXPECT_EQ(!SameCatalog(system.catalog, before), c.anyRemoved) << c.what;
    EXPECT_FALSE(Has(report.out, L"no longer in the catalog")) << c.what;
  }

  // With nothing to remove, no rights are needed.
  FakePlatform clean(WindowsCatalog());
  clean.rights.allowed = false;
  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), clean, report), kExitSuccess);
  EXPECT_EQ(clean.Calls(L"rights"), 0);
}

TEST(Commands, ListShowsEveryEntryAndMarksTarvelos) {
  FakePlatform system(CatalogWithVendorLayer());
  CapturedReporter report;
  ASSERT_EQ(RunCommand(Install(L"C:\\T\\Tarvelo.DLL", true), system, report), kExitSuccess);
  system.paths[GuidText(kTcpIpGuid)] = L"%SystemRoot%\\system32\\mswsock.dll";
  system.pathErrors[GuidText(kVendorGuid)] = WSAEINVAL;

  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  EXPECT_EQ(Lines(report.out), system.catalog.size() + 2);  // header, rows, summary
  for (const WSAPROTOCOL_INFOW& entry : system.catalog) {
    EXPECT_TRUE(Has(report.out, std::to_wstring(entry.dwCatalogEntryId))) << entry.dwCatalogEntryId;
  }
  EXPECT_TRUE(Has(report.out, L"%SystemRoot%\\system32\\mswsock.dll"));
  EXPECT_TRUE(Has(report.out, L"(WSCGetProviderPath error 10022)"));
  EXPECT_TRUE(Has(report.out, L"(WSCGetProviderPath gave no path)"));  // the IPX provider
  EXPECT_TRUE(Has(report.out, L"layered"));
  EXPECT_TRUE(Has(report.out, L"2000 1002"));  // Tarvelo's chain over UDP/IPv4
  EXPECT_TRUE(Has(report.out, L"Tarvelo is installed (*): layered entry 2000, chains 2001 2002"));
  // One path lookup per provider, not per entry.
  EXPECT_EQ(system.Calls(L"WSCGetProviderPath"), 7);
  EXPECT_EQ(MarkedRows(report.out), 3u);
}

TEST(Commands, UsageAndHelp) {
  FakePlatform system(WindowsCatalog());
  CapturedReporter report;
  Command bad;
  bad.error = L"unknown command 'frobnicate'";
  EXPECT_EQ(RunCommand(bad, system, report), kExitBadUsage);
  EXPECT_TRUE(Has(report.err, L"unknown command 'frobnicate'"));
  EXPECT_TRUE(Has(report.err, L"usage: tarvelo-install"));
  EXPECT_TRUE(report.out.empty());

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::help), system, report), kExitSuccess);
  EXPECT_TRUE(Has(report.out, L"install [--dll PATH] [--udp-only]"));
  EXPECT_TRUE(report.err.empty());
  EXPECT_EQ(system.Calls(L"WSCEnumProtocols"), 0);
}

}  // namespace
}  // namespace tarvelo::installer
