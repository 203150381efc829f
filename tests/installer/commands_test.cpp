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
#include "tools/installer/lsp_categories.h"

namespace tarvelo::installer {
namespace {

using namespace test;

// Runs whole commands through RunCommand against a FakePlatform that holds the catalog in memory
// and a CapturedReporter that keeps the output. A test prepares the platform, sometimes with a
// failure set for a given call, runs one or more commands, and then judges the exit status, the
// text in out or err, and the entries left in the catalog. The platform keeps its state from one
// command to the next, which is how install, list and remove are tested in sequence. The reporter
// is reset between commands wherever a text match must come from the latest one alone.
Command Install(std::wstring dll = L"C:\\Tarvelo\\Tarvelo.DLL", bool tcp = true) {
  Command command;
  command.kind = CommandKind::install;
  command.dll32 = std::move(dll);
  command.includeTcp = tcp;
  return command;
}

// Leaves all options at their defaults, which is enough for list, remove and help.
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
  // The step of one moves past the newline just matched; without it the search would find the same
  // row forever. A star in the very first line is not counted, as no newline stands before it.
  for (size_t at = 0; (at = listing.find(L"\n*", at)) != std::wstring::npos; ++at) ++marked;
  return marked;
}

// The catalog's ids and fields as far as a comparison needs: the same entries in one order.
bool SameCatalog(const Catalog& a, const Catalog& b) {
  // Must come first: the loop indexes b by the size of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compares raw bytes, so the part of szProtocol behind its terminator counts too. An entry has
    // to be carried over whole to be equal; one rebuilt with the same visible name may differ.
    if (std::memcmp(&a[i], &b[i], sizeof(WSAPROTOCOL_INFOW)) != 0) return false;
  }
  return true;
}

TEST(Commands, InstallListRemoveRoundTripOnWindows) {
  const Catalog original = WindowsCatalog();
  FakePlatform system(original);
  CapturedReporter report;

  // ASSERT rather than EXPECT, because the rest of the test reads what this install left in the
  // catalog.
  ASSERT_EQ(RunCommand(Install(), system, report), kExitSuccess) << report.err;
  EXPECT_TRUE(report.err.empty()) << report.err;
  EXPECT_TRUE(Has(report.out, L"Tarvelo is installed"));

  const DWORD layered = FindLayeredEntryId(system.catalog32.entries);
  // An id of 0 means no layered entry was found, and the chain search below would have nothing to
  // look for.
  ASSERT_NE(layered, 0u);
  EXPECT_EQ(system.catalog32.paths[GuidText(providerGuid)], L"C:\\Tarvelo\\Tarvelo.DLL");
  EXPECT_EQ(system.catalog32.paths[GuidText(chainGuid)], L"C:\\Tarvelo\\Tarvelo.DLL");
  // UDP and TCP of both families by default.
  const std::vector<DWORD> bases{1001, 1002, 1004, 1005};
  // The answer runs parallel to bases: chains[i] is the id of the chain over bases[i], or 0 when
  // there is none.
  const std::vector<DWORD> chains = FindChains(system.catalog32.entries, layered, bases);
  for (size_t i = 0; i < bases.size(); ++i) {
    ASSERT_NE(chains[i], 0u) << bases[i];
    // The chain has to stand directly ahead of its base, not just somewhere before it. This
    // catalog has no other provider's chains that could come between them.
    EXPECT_EQ(PositionOf(system.catalog32.entries, chains[i]) + 1,
              PositionOf(system.catalog32.entries, bases[i]));
  }
  // One layered entry and four chains, one for each base.
  EXPECT_EQ(system.catalog32.entries.size(), original.size() + 5);
  EXPECT_EQ(system.catalog32.categories[GuidText(providerGuid)],
            static_cast<DWORD>(LSP_INBOUND_MODIFY | LSP_OUTBOUND_MODIFY));

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  EXPECT_EQ(MarkedRows(report.out), 5u);
  EXPECT_TRUE(Has(report.out, L"inbound-modify outbound-modify")) << report.out;
  EXPECT_TRUE(Has(report.out, L"C:\\Tarvelo\\Tarvelo.DLL"));

  // Taken after the first install, so that the refused second one is compared with the installed
  // state and not with the original.
  const Catalog installed = system.catalog32.entries;
  report = {};
  EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"already installed")) << report.err;
  EXPECT_TRUE(SameCatalog(system.catalog32.entries, installed));

  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitSuccess) << report.err;
  // Equality here covers order as well as content: the remaining entries must be back in the
  // sequence they had before the install.
  EXPECT_TRUE(SameCatalog(system.catalog32.entries, original));
  // Two calls take out five entries because WSCDeinstallProvider works by provider GUID, and the
  // four chains share chainGuid. The chains refer to the layered entry by its id, so removing that
  // entry first would leave them pointing at nothing.
  ASSERT_EQ(system.catalog32.deinstalled.size(), 2u);  // chains first, then the layered entry
  EXPECT_TRUE(SameGuid(system.catalog32.deinstalled[0], chainGuid));
  EXPECT_TRUE(SameGuid(system.catalog32.deinstalled[1], providerGuid));
  EXPECT_TRUE(Has(report.out, L"no longer in the 32-bit catalog"));

  report = {};
  // Removing what is not there counts as success, so remove can be repeated without harm.
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitSuccess);
  EXPECT_TRUE(Has(report.out, L"not installed: nothing to remove"));
}

TEST(Commands, InstallLayersOverWhatTheCommandLineAsks) {
  // The bases of the vendor catalog: TCP/IPv4, UDP/IPv4, TCP/IPv6, UDP/IPv6.
  const std::vector<DWORD> bases{1001, 1002, 1004, 1005};
  struct Case {
    std::vector<std::wstring> arguments;
    std::vector<bool> chained;  // per base
  };
  const Case cases[] = {
      {{L"install"}, {true, true, true, true}},
      {{L"install", L"--tcp"}, {true, true, true, true}},
      {{L"install", L"--udp-only"}, {false, true, false, true}},
  };
  for (const Case& c : cases) {
    const std::wstring what = c.arguments.back();
    // Goes through the parser instead of Install(), so that the defaults the parser sets are
    // tested together with what the install makes of them.
    const Command command = ParseCommandLine(c.arguments, CatalogWidth::bits32);
    ASSERT_EQ(command.kind, CommandKind::install) << what;
    FakePlatform system(CatalogWithVendorLayer());
    CapturedReporter report;
    ASSERT_EQ(RunCommand(command, system, report), kExitSuccess) << what << ": " << report.err;
    // No --dll: the DLL beside the tool.
    EXPECT_EQ(system.catalog32.paths[GuidText(providerGuid)],
              L"C:\\Program Files\\Tarvelo\\Tarvelo.DLL") << what;
    const DWORD layered = FindLayeredEntryId(system.catalog32.entries);
    const std::vector<DWORD> chains = FindChains(system.catalog32.entries, layered, bases);
    for (size_t i = 0; i < bases.size(); ++i) {
      // For --udp-only the chains over 1001 and 1004 must be 0 and those over 1002 and 1005 must
      // exist.
      EXPECT_EQ(chains[i] != 0, c.chained[i]) << what << ", base " << bases[i];
    }
    // Ahead of the vendor's chains over UDP/IPv4 (1011) and, when layered, TCP/IPv4 (1012), and
    // said so.
    EXPECT_LT(PositionOf(system.catalog32.entries, chains[1]),
              PositionOf(system.catalog32.entries, 1011)) << what;
    EXPECT_TRUE(Has(report.out, L"ahead of another provider's chains 1011")) << what << ": " << report.out;
    // An equality, not a plain check: with --udp-only nothing is layered over TCP/IPv4, so chain
    // 1012 must not be mentioned at all.
    EXPECT_EQ(Has(report.out, L"ahead of another provider's chains 1012"), c.chained[0])
        << what << ": " << report.out;
  }
}

TEST(Commands, WineLikeSystemIsReportedAsItAnswers) {
  // Wine's catalog calls answer success and change nothing: the tool must say so, not claim an
  // install.
  const Catalog original = WindowsCatalog();
  FakePlatform system(original, FakePlatform::Behaviour::wine);
  CapturedReporter report;
  EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused);
  // The message gives the answer as the system gave it, then the lines below check that the tool
  // says what it found in the catalog instead.
  EXPECT_TRUE(Has(report.err, L"WSCInstallProvider answered success (error 0)")) << report.err;
  EXPECT_TRUE(Has(report.err, L"the system did not install it"));
  EXPECT_TRUE(Has(report.err, L"nothing was installed"));
  EXPECT_FALSE(Has(report.out, L"Tarvelo is installed"));
  // Chains need the id of the layered entry, and that id is known only once the entry can be read
  // back. The first call is therefore also the last.
  EXPECT_EQ(system.catalog32.Calls(L"install"), 1);  // no chains over a layered id not seen
  EXPECT_EQ(system.catalog32.Calls(L"order"), 0);

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  EXPECT_TRUE(Has(report.out, L"(WSCGetProviderPath gave no path)"));
  EXPECT_TRUE(Has(report.out, L"Tarvelo is not installed"));

  // An installed catalog that Wine's remove answers but does not change.
  FakePlatform windows(original);
  ASSERT_EQ(RunCommand(Install(), windows, report), kExitSuccess);
  // The wine behaviour never lets an install through, so the installed entries have to be made on
  // a Windows-like platform and handed over; otherwise remove would find nothing and succeed.
  FakePlatform stuck(windows.catalog32.entries, FakePlatform::Behaviour::wine);
  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), stuck, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"WSCDeinstallProvider answered success")) << report.err;
  EXPECT_TRUE(Has(report.err, L"did not remove them"));
  EXPECT_FALSE(Has(report.out, L"no longer in the"));
}

TEST(Commands, AFailedInstallStepIsNamedAndUndone) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::wstring message;
    // No row below sets this, so each case installs over all four bases, which is why the messages
    // speak of 4 chains and name 1001 1002 1004 1005.
    bool tcp = true;
  };
  // The pairs hold which call fails, counted from 1, and the error it gives. The layered entry is
  // the first WSCInstallProvider call and the chains are the second, so {2, WSAENOBUFS} lets the
  // layered entry in and fails the chains with 10055. The ignore flags cover the other kind of
  // failure, a call that answers success without effect, which shows only when the catalog is read
  // back.
  const Case cases[] = {
      {"layered entry refused", [](FakePlatform& s) { s.catalog32.failInstall = {1, WSAEINVAL}; },
       L"WSCInstallProvider failed with error 10022 for the layered entry"},
      {"chains refused", [](FakePlatform& s) { s.catalog32.failInstall = {2, WSAENOBUFS}; },
       L"WSCInstallProvider failed with error 10055 for the 4 protocol chain entries"},
      {"chains answered but absent", [](FakePlatform& s) { s.catalog32.ignoreChainInstall = true; },
       L"no Tarvelo chain over base entries 1001 1002 1004 1005"},
      {"order refused", [](FakePlatform& s) { s.catalog32.failOrder = {1, WSAEINVAL}; },
       L"WSCWriteProviderOrder failed with error 10022"},
      {"order answered but not written", [](FakePlatform& s) { s.catalog32.ignoreOrder = true; },
       L"not in the order written"},
      {"catalog unreadable after the layered entry",
       [](FakePlatform& s) { s.catalog32.failEnum = {2, WSAENOBUFS}; },
       L"WSCEnumProtocols failed with error 10055"},
      {"categories refused", [](FakePlatform& s) { s.catalog32.failSetInfo = {1, WSANO_RECOVERY}; },
       L"WSCSetProviderInfo failed with error 11003"},
      {"categories answered but not written",
       [](FakePlatform& s) { s.catalog32.ignoreCategories = true; },
       L"reads the categories none instead of inbound-modify outbound-modify"},
      {"categories not readable", [](FakePlatform& s) { s.catalog32.failGetInfo = {1, WSAEINVAL}; },
       L"WSCGetProviderInfo failed with error 10022"},
  };
  for (const Case& c : cases) {
    const Catalog original = WindowsCatalog();
    FakePlatform system(original);
    c.arrange(system);
    CapturedReporter report;
    EXPECT_EQ(RunCommand(Install(L"C:\\Tarvelo\\Tarvelo.DLL", c.tcp), system, report),
              kExitRefused)
        << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    // The undo must restore the order too, even when the failure comes after the new order was
    // written, as in the categories cases.
    EXPECT_TRUE(SameCatalog(system.catalog32.entries, original)) << c.what;
    EXPECT_FALSE(Has(report.out, L"Tarvelo is installed")) << c.what;
    // Whatever reached the catalog was taken out again, and the report says so.
    if (system.catalog32.Calls(L"deinstall") > 0) {
      EXPECT_TRUE(Has(report.err, L"the install was undone")) << c.what << ": " << report.err;
    }
  }
}

TEST(Commands, AnUndoThatFailsSaysWhatIsLeft) {
  FakePlatform system(WindowsCatalog());
  // The chains fail, so the install starts its undo; the first deinstall call, made by that undo,
  // then fails as well. What stays behind is the layered entry alone, with id 2000, and the user
  // is told which command to run for it.
  system.catalog32.failInstall = {2, WSAENOBUFS};
  system.catalog32.failDeinstall = {1, WSAEACCES};
  CapturedReporter report;
  EXPECT_EQ(RunCommand(Install(), system, report), kExitRefused);
  EXPECT_TRUE(Has(report.err, L"WSCDeinstallProvider failed with error 10013")) << report.err;
  EXPECT_TRUE(Has(report.err, L"still in the 32-bit catalog: entries 2000"));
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
  // Leaves the TCP entries in place, so the refusal is for the lack of UDP and not for an empty
  // catalog.
  std::erase_if(tcpOnly, [](const auto& e) { return e.iProtocol == IPPROTO_UDP; });
  // A path or DLL that cannot be used ends with kExitBadUsage, while missing rights or a catalog
  // that cannot be read or layered over ends with kExitRefused. The long path is 3 characters of
  // drive and root plus 260 letters, 263 in all; the limit of 259 is MAX_PATH less the terminator.
  const Case cases[] = {
      {"not elevated", [](FakePlatform& s) { s.rights.allowed = false; }, Install(), kExitRefused,
       L"needs administrator rights"},
      {"rights unknown",
       [](FakePlatform& s) { s.rights = {{false, ERROR_ACCESS_DENIED}, false, L"CheckTokenMembership"}; },
       Install(), kExitRefused, L"CheckTokenMembership failed with error 5"},
      {"unusable DLL",
       [](FakePlatform& s) { s.dll[CatalogWidth::bits32] = {false, L"does not export WSPStartup"}; }, Install(L"C:\\x.dll"),
       kExitBadUsage, L"cannot install C:\\x.dll into the 32-bit catalog: it does not export WSPStartup"},
      {"path too long", [](FakePlatform&) {}, Install(L"C:\\" + std::wstring(MAX_PATH, L'a')),
       kExitBadUsage, L"longer than 259 characters"},
      {"path unusable",
       [](FakePlatform& s) { s.fullPathAnswer = {{false, ERROR_INVALID_NAME}, L"", L"GetFullPathNameW"}; },
       Install(L"C:\\bad|name"), kExitBadUsage, L"GetFullPathNameW failed with error 123"},
      {"catalog unreadable", [](FakePlatform& s) { s.catalog32.failEnum = {1, WSAENOBUFS}; }, Install(),
       kExitRefused, L"WSCEnumProtocols failed with error 10055"},
      {"no UDP base", [&](FakePlatform& s) { s.catalog32.entries = tcpOnly; }, Install(), kExitRefused,
       L"no UDP base provider"},
      {"list on an unreadable catalog", [](FakePlatform& s) { s.catalog32.failEnum = {1, WSAEFAULT}; },
       Verb(CommandKind::list), kExitRefused, L"WSCEnumProtocols failed with error 10014"},
  };
  for (const Case& c : cases) {
    FakePlatform system(WindowsCatalog());
    c.arrange(system);
    // Taken after arrange, because the case without a UDP base replaces the entries; an earlier
    // copy would make that case look like a change by the tool.
    const Catalog before = system.catalog32.entries;
    CapturedReporter report;
    EXPECT_EQ(RunCommand(c.command, system, report), c.status) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    EXPECT_TRUE(SameCatalog(system.catalog32.entries, before)) << c.what;
    // An install that was undone would also leave the catalog equal, so the call count is needed
    // to show that none was tried.
    EXPECT_EQ(system.catalog32.Calls(L"install"), 0) << c.what;
  }
}

TEST(Commands, RemoveRefusalsAndFailures) {
  FakePlatform windows(WindowsCatalog());
  CapturedReporter report;
  ASSERT_EQ(RunCommand(Install(), windows, report), kExitSuccess);
  // Each case starts from a copy of this one installed catalog, so a removal in one case cannot
  // affect the next.
  const Catalog installed = windows.catalog32.entries;

  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::wstring message;
    // Whether the catalog is expected to differ afterwards. Only a failure at the second deinstall
    // call leaves it half done: the chains are gone and entry 2000 remains.
    bool anyRemoved;
  };
  const Case cases[] = {
      {"not elevated", [](FakePlatform& s) { s.rights.allowed = false; },
       L"needs administrator rights", false},
      {"chains refused", [](FakePlatform& s) { s.catalog32.failDeinstall = {1, WSAEACCES}; },
       L"WSCDeinstallProvider failed with error 10013 for Tarvelo's protocol chains", false},
      {"layered entry refused", [](FakePlatform& s) { s.catalog32.failDeinstall = {2, WSAEINVAL}; },
       L"still in the 32-bit catalog: entries 2000", true},
      {"a vendor above Tarvelo that owns other entries",
       [](FakePlatform& s) {
         // Held by value, since push_back may move the entries and would leave a reference
         // dangling. Chain 3000 runs through Tarvelo's 2000, while 3001 has the same provider GUID
         // but does not. Deinstalling that GUID to free 2000 would take 3001 along, so remove
         // refuses and names 3001.
         const WSAPROTOCOL_INFOW udp = EntryById(s.catalog32.entries, 1002);
         s.catalog32.entries.push_back(ChainEntry(3000, L"Vendor above", kVendorChainGuid, udp,
                                        {1010, 2000, 1002}));
         s.catalog32.entries.push_back(ChainEntry(3001, L"Vendor", kVendorChainGuid, udp, {1010, 1002}));
       },
       L"entries 3001 of the 32-bit catalog belong to a provider", false},
  };
  for (const Case& c : cases) {
    FakePlatform system(installed);
    c.arrange(system);
    // The vendor case adds two entries in arrange, so the copy has to be made after it.
    const Catalog before = system.catalog32.entries;
    report = {};
    EXPECT_EQ(RunCommand(Verb(CommandKind::remove), system, report), kExitRefused) << c.what;
    EXPECT_TRUE(Has(report.err, c.message)) << c.what << ": " << report.err;
    EXPECT_EQ(!SameCatalog(system.catalog32.entries, before), c.anyRemoved) << c.what;
    EXPECT_FALSE(Has(report.out, L"no longer in the")) << c.what;
  }

  // With nothing to remove, no rights are needed.
  FakePlatform clean(WindowsCatalog());
  // Rights are denied on purpose: a check made too early would turn this run into a refusal, as in
  // the first case above.
  clean.rights.allowed = false;
  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::remove), clean, report), kExitSuccess);
  EXPECT_EQ(clean.rightsChecks, 0);
}

TEST(Commands, ListShowsEveryEntryAndMarksTarvelos) {
  FakePlatform system(CatalogWithVendorLayer());
  CapturedReporter report;
  ASSERT_EQ(RunCommand(Install(L"C:\\T\\Tarvelo.DLL"), system, report), kExitSuccess);
  // The path is expected in the listing as stored, with its environment variable not expanded.
  system.catalog32.paths[GuidText(kTcpIpGuid)] = L"%SystemRoot%\\system32\\mswsock.dll";
  // One provider whose path cannot be read must not stop the listing: its row shows the error in
  // place of the path and the command still succeeds.
  system.catalog32.pathErrors[GuidText(kVendorGuid)] = WSAEINVAL;

  report = {};
  ASSERT_EQ(RunCommand(Verb(CommandKind::list), system, report), kExitSuccess);
  EXPECT_EQ(Lines(report.out), system.catalog32.entries.size() + 3);  // title, header, rows, summary
  for (const WSAPROTOCOL_INFOW& entry : system.catalog32.entries) {
    EXPECT_TRUE(Has(report.out, std::to_wstring(entry.dwCatalogEntryId))) << entry.dwCatalogEntryId;
  }
  EXPECT_TRUE(Has(report.out, L"%SystemRoot%\\system32\\mswsock.dll"));
  EXPECT_TRUE(Has(report.out, L"(WSCGetProviderPath error 10022)"));
  EXPECT_TRUE(Has(report.out, L"(WSCGetProviderPath gave no path)"));  // the IPX provider
  EXPECT_TRUE(Has(report.out, L"layered"));
  EXPECT_TRUE(Has(report.out, L"2000 1002"));  // Tarvelo's chain over UDP/IPv4
  // Ids are given from 2000 upwards in this fake catalog: the layered entry first, then the
  // chains.
  EXPECT_TRUE(Has(report.out, L"Tarvelo is installed (*): layered entry 2000, chains 2001 2002"));
  // Categories of every layered entry: Tarvelo's as set, the vendor's as it has none.
  EXPECT_TRUE(Has(report.out, L"inbound-modify outbound-modify"));
  EXPECT_TRUE(Has(report.out, L"none"));
  // One path lookup per provider, not per entry.
  EXPECT_EQ(system.catalog32.Calls(L"path"), 7);
  // The vendor has a layered entry and chains of its own here, and none of them may carry the
  // mark.
  EXPECT_EQ(MarkedRows(report.out), 5u);
}

TEST(Commands, UsageAndHelp) {
  FakePlatform system(WindowsCatalog());
  CapturedReporter report;
  // The kind is left at its default, which RunCommand answers as a misuse.
  Command bad;
  bad.error = L"unknown command 'frobnicate'";
  EXPECT_EQ(RunCommand(bad, system, report), kExitBadUsage);
  EXPECT_TRUE(Has(report.err, L"unknown command 'frobnicate'"));
  EXPECT_TRUE(Has(report.err, L"usage: tarvelo-install"));
  EXPECT_EQ(Lines(report.err), 2u);  // the reason and one usage line, not the whole help
  EXPECT_TRUE(report.out.empty());

  report = {};
  EXPECT_EQ(RunCommand(Verb(CommandKind::help), system, report), kExitSuccess);
  EXPECT_TRUE(Has(report.out, L"install [--dll PATH] [--udp-only]"));
  EXPECT_TRUE(report.err.empty());
  // Neither the misuse nor the help run may read the catalog, so both work even where it cannot be
  // read.
  EXPECT_EQ(system.catalog32.Calls(L"enum"), 0);
}

}  // namespace
}  // namespace tarvelo::installer
