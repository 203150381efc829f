// The catalog logic over synthetic catalogs: which entries an install writes and with what
// fields, where they go in the order, and what a removal takes out.

#include <gtest/gtest.h>

#include <cwchar>

#include "tests/installer/catalog_fixture.h"
#include "tools/installer/catalog_plan.h"

namespace tarvelo::installer {
namespace {

using namespace test;

// The length is bounded by the field, so a name without a terminator does not run into the memory
// behind it.
std::wstring NameOf(const WSAPROTOCOL_INFOW& entry) {
  return std::wstring(entry.szProtocol, wcsnlen(entry.szProtocol, WSAPROTOCOL_LEN + 1));
}

// What Windows would hold after the layered entry (2000) and chains over bases (2001...) were
// installed at the end, before the order is written.
Catalog WithTarveloAppended(Catalog catalog, bool udpOnly = false) {
  // The given catalog must not hold Tarvelo yet, or the plan would be a refusal without usable
  // bases. For the Windows catalog the chains 2001 to 2004 lie over 1001, 1002, 1004 and 1005;
  // with udpOnly, 2001 and 2002 lie over 1002 and 1005.
  const InstallPlan plan = PlanInstall(catalog, udpOnly);
  WSAPROTOCOL_INFOW layered = plan.layeredEntry;
  layered.dwCatalogEntryId = 2000;
  catalog.push_back(layered);
  DWORD id = 2001;
  // The planned entries live in their own vector, so appending to catalog inside the loop does not
  // disturb the iteration. Taking chain by value allows it to be given an id.
  for (WSAPROTOCOL_INFOW chain : PlanChains(catalog, 2000, plan.baseIds).entries) {
    chain.dwCatalogEntryId = id++;
    catalog.push_back(chain);
  }
  return catalog;
}

// An id that order leaves out is dropped from the result, and an id unknown to the catalog throws.
Catalog Reordered(const Catalog& catalog, const std::vector<DWORD>& order) {
  Catalog result;
  for (DWORD id : order) result.push_back(EntryById(catalog, id));
  return result;
}

TEST(InstallPlan, LayersOverUdpAndTcpOfBothFamilies) {
  const Catalog catalog = WindowsCatalog();
  const InstallPlan all = PlanInstall(catalog, false);
  ASSERT_EQ(all.refusal, InstallRefusal::none);
  EXPECT_EQ(all.baseIds, (std::vector<DWORD>{1001, 1002, 1004, 1005}));  // no RAW, no IPX

  const InstallPlan udp = PlanInstall(catalog, true);
  ASSERT_EQ(udp.refusal, InstallRefusal::none);
  EXPECT_EQ(udp.baseIds, (std::vector<DWORD>{1002, 1005}));
}

TEST(InstallPlan, LayeredEntryIsTheProvidersOwn) {
  const WSAPROTOCOL_INFOW layered = PlanInstall(WindowsCatalog(), false).layeredEntry;
  EXPECT_TRUE(SameGuid(layered.ProviderId, providerGuid));
  EXPECT_EQ(layered.ProtocolChain.ChainLen, LAYERED_PROTOCOL);
  // The id stays 0 in the plan, since the catalog hands out the real one when the entry is
  // installed.
  EXPECT_EQ(layered.dwCatalogEntryId, 0u);
  EXPECT_EQ(layered.dwServiceFlags1 & XP1_IFS_HANDLES, 0u);
  EXPECT_NE(layered.dwProviderFlags & PFL_HIDDEN, 0u);
  EXPECT_EQ(NameOf(layered), L"Tarvelo");
}

TEST(InstallPlan, EachChainIsLayeredIdThenBaseIdWithTheBasesFields) {
  const Catalog catalog = WindowsCatalog();
  const InstallPlan plan = PlanInstall(catalog, false);
  // 2000 is not in this catalog: PlanChains takes the layered id as given and looks up just the
  // bases.
  const ChainPlan chains = PlanChains(catalog, 2000, plan.baseIds);
  ASSERT_TRUE(chains.missingBaseIds.empty());
  ASSERT_EQ(chains.entries.size(), plan.baseIds.size());
  // The entries come in the order of baseIds, which allows pairing them by index.
  for (size_t i = 0; i < chains.entries.size(); ++i) {
    const WSAPROTOCOL_INFOW& chain = chains.entries[i];
    const WSAPROTOCOL_INFOW& base = EntryById(catalog, plan.baseIds[i]);
    EXPECT_TRUE(SameGuid(chain.ProviderId, chainGuid));
    // Providers are deinstalled by GUID. Sharing one would make it impossible to take out the
    // chains before the layered entry.
    EXPECT_FALSE(SameGuid(chain.ProviderId, providerGuid));
    ASSERT_EQ(chain.ProtocolChain.ChainLen, 2);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[0], 2000u);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[1], base.dwCatalogEntryId);
    EXPECT_EQ(NameOf(chain), L"Tarvelo " + NameOf(base));
    // Handles come from WPUCreateSocketHandle: everything of the base but the IFS flag.
    EXPECT_EQ(chain.dwServiceFlags1, base.dwServiceFlags1 & ~static_cast<DWORD>(XP1_IFS_HANDLES));
    // Makes sure the base had the flag to begin with, otherwise the comparison above would prove
    // nothing.
    EXPECT_NE(base.dwServiceFlags1 & XP1_IFS_HANDLES, 0u);
    EXPECT_EQ(chain.dwProviderFlags, base.dwProviderFlags);
    EXPECT_EQ(chain.iAddressFamily, base.iAddressFamily);
    EXPECT_EQ(chain.iSocketType, base.iSocketType);
    EXPECT_EQ(chain.iProtocol, base.iProtocol);
    EXPECT_EQ(chain.iMaxSockAddr, base.iMaxSockAddr);
    EXPECT_EQ(chain.dwMessageSize, base.dwMessageSize);
    EXPECT_EQ(chain.dwCatalogEntryId, 0u);
  }
}

TEST(InstallPlan, LongOrUnterminatedBaseNamesAreCutToTheField) {
  Catalog catalog = WindowsCatalog();
  // Fill the whole field, terminator slot included, as a damaged record could.
  std::fill(std::begin(catalog[1].szProtocol), std::end(catalog[1].szProtocol), L'U');
  // 1002 is the id of catalog[1], the entry damaged above.
  const ChainPlan chains = PlanChains(catalog, 2000, {1002});
  ASSERT_EQ(chains.entries.size(), 1u);
  const WSAPROTOCOL_INFOW& chain = chains.entries[0];
  EXPECT_EQ(chain.szProtocol[WSAPROTOCOL_LEN], L'\0');
  // The prefix "Tarvelo " takes 8 characters, so of the 255 that fit before the terminator 247 are
  // left for the base's name.
  EXPECT_EQ(NameOf(chain), L"Tarvelo " + std::wstring(WSAPROTOCOL_LEN - 8, L'U'));
}

TEST(InstallPlan, BasesThatLeftTheCatalogAreReported) {
  Catalog catalog = WindowsCatalog();
  catalog.erase(catalog.begin() + 1);  // UDP/IPv4 gone
  const ChainPlan chains = PlanChains(catalog, 2000, {1001, 1002, 1005});
  // A base may vanish between planning the install and planning the chains. Its id is handed back,
  // and the chains over 1001 and 1005 are still planned.
  EXPECT_EQ(chains.missingBaseIds, (std::vector<DWORD>{1002}));
  EXPECT_EQ(chains.entries.size(), 2u);
}

TEST(InstallPlan, RefusesWithoutUdpBase) {
  Catalog noUdp = WindowsCatalog();
  std::erase_if(noUdp, [](const auto& e) { return e.iProtocol == IPPROTO_UDP; });
  // A UDP chain of another vendor is no base to layer over.
  Catalog onlyAChain = noUdp;
  // This entry has the UDP protocol but a chain of two, so looking at the protocol alone would
  // wrongly take it for a base.
  onlyAChain.push_back(ChainEntry(1011, L"Vendor UDP", kVendorChainGuid, WindowsCatalog()[1],
                                  {1010, 1002}));
  for (const Catalog& catalog : {noUdp, onlyAChain, Catalog{}}) {
    for (bool udpOnly : {false, true}) {
      // The TCP bases are still present in noUdp, yet the plan is refused even when udpOnly is
      // false: UDP is required in both modes.
      EXPECT_EQ(PlanInstall(catalog, udpOnly).refusal, InstallRefusal::noUdpBase);
    }
  }
}

TEST(InstallPlan, RefusesWhenAnyTarveloEntryIsPresent) {
  const Catalog installed = WithTarveloAppended(WindowsCatalog());
  Catalog chainsOnly = installed;  // a broken earlier install: chains without layered entry
  std::erase_if(chainsOnly, [](const auto& e) { return SameGuid(e.ProviderId, providerGuid); });
  Catalog layeredOnly = installed;
  std::erase_if(layeredOnly, [](const auto& e) { return SameGuid(e.ProviderId, chainGuid); });

  const InstallPlan again = PlanInstall(installed, false);
  EXPECT_EQ(again.refusal, InstallRefusal::alreadyInstalled);
  // The ids are listed in catalog order, where the layered entry was appended before its chains.
  EXPECT_EQ(again.installedIds, (std::vector<DWORD>{2000, 2001, 2002, 2003, 2004}));
  EXPECT_EQ(PlanInstall(chainsOnly, false).installedIds,
            (std::vector<DWORD>{2001, 2002, 2003, 2004}));
  // Asking for UDP alone makes no difference; either half of an earlier install blocks a new one.
  EXPECT_EQ(PlanInstall(layeredOnly, true).installedIds, (std::vector<DWORD>{2000}));
}

TEST(InstallPlan, AnotherVendorsLayerIsNoBaseAndStaysUntouched) {
  const Catalog catalog = CatalogWithVendorLayer();
  const InstallPlan plan = PlanInstall(catalog, false);
  ASSERT_EQ(plan.refusal, InstallRefusal::none);
  EXPECT_EQ(plan.baseIds, (std::vector<DWORD>{1001, 1002, 1004, 1005}));
  // Foreign covers everything that is not Tarvelo's, the system's bases as much as the vendor's
  // layer and chains.
  for (EntryRole role : ClassifyEntries(catalog)) EXPECT_EQ(role, EntryRole::foreign);
}

TEST(Classify, MarksLayeredEntryChainsAndChainsThroughIt) {
  Catalog catalog = WithTarveloAppended(WindowsCatalog(), true);  // 2000, 2001, 2002
  // Another vendor layered above Tarvelo, and an entry with a damaged chain length.
  catalog.push_back(ChainEntry(3000, L"Vendor above", kVendorChainGuid, catalog[1],
                               {1010, 2000, 1002}));
  WSAPROTOCOL_INFOW damaged = catalog[0];
  damaged.dwCatalogEntryId = 3001;
  // Far more than ChainEntries can hold. Classifying must not follow this length past the end of
  // the array.
  damaged.ProtocolChain.ChainLen = 1000;
  catalog.push_back(damaged);

  const std::vector<EntryRole> roles = ClassifyEntries(catalog);
  ASSERT_EQ(roles.size(), catalog.size());
  for (size_t i = 0; i < catalog.size(); ++i) {
    const DWORD id = catalog[i].dwCatalogEntryId;
    // 2001, 2002 and the vendor's 3000 are expected as chains. The damaged 3001 falls outside the
    // range and stays foreign, like the bases.
    const EntryRole expected = id == 2000                ? EntryRole::tarveloLayered
                               : id >= 2001 && id < 3001 ? EntryRole::tarveloChain
                                                         : EntryRole::foreign;
    EXPECT_EQ(roles[i], expected) << id;
  }
  EXPECT_EQ(FindLayeredEntryId(catalog), 2000u);
  EXPECT_EQ(FindLayeredEntryId(WindowsCatalog()), 0u);
}

TEST(Order, EachChainMovesJustBeforeItsBase) {
  const Catalog appended = WithTarveloAppended(WindowsCatalog());
  const std::vector<DWORD> order = PlanOrder(appended);
  // Each chain is lifted from the end to the place ahead of its base, for example 2001 before
  // 1001. The other entries keep their relative order, and the layered entry stays last.
  EXPECT_EQ(order, (std::vector<DWORD>{2001, 1001, 2002, 1002, 1003, 2003, 1004, 2004, 1005,
                                       1030, 2000}));
  // Written, the order is stable: planning again changes nothing.
  EXPECT_EQ(PlanOrder(Reordered(appended, order)), order);
  // Nothing of Tarvelo's: the order stays as it is.
  EXPECT_EQ(PlanOrder(WindowsCatalog()), CatalogOrder(WindowsCatalog()));
}

TEST(Order, ChainsGoAheadOfAnotherVendorsChainsOverTheSameBase) {
  // Winsock serves a socket by the first matching entry: behind the vendor's chain, Tarvelo's
  // would never be chosen.
  const Catalog appended = WithTarveloAppended(CatalogWithVendorLayer());
  const std::vector<DWORD> order = PlanOrder(appended);
  // 2001 over TCP/IPv4 and 2002 over UDP/IPv4 both reach their bases first through the vendor's
  // chains 1012 and 1011, which lead the catalog.
  EXPECT_EQ(order, (std::vector<DWORD>{2001, 1012, 2002, 1011, 1001, 1002, 1003, 2003, 1004,
                                       2004, 1005, 1030, 1010, 2000}));
  const Catalog written = Reordered(appended, order);
  // Names the other vendor's chains over the same base that now come after the given chain: 1012
  // for TCP/IPv4 and 1011 for UDP/IPv4. Nobody else is layered over 1004, so 2003 passes over
  // nothing.
  EXPECT_EQ(LayersPassedOver(written, 2001), (std::vector<DWORD>{1012}));
  EXPECT_EQ(LayersPassedOver(written, 2002), (std::vector<DWORD>{1011}));
  EXPECT_TRUE(LayersPassedOver(written, 2003).empty());
}

TEST(Order, FindChainsMatchesOnlyTarvelosChainsOverThoseBases) {
  Catalog catalog = WithTarveloAppended(WindowsCatalog(), true);  // 2001 over 1002, 2002 over 1005
  // This chain runs through 2000 to 1001 but has another provider's GUID. It must not be taken for
  // Tarvelo's, so the answer for 1001 below is 0.
  catalog.push_back(ChainEntry(3000, L"Vendor", kVendorChainGuid, catalog[0], {2000, 1001}));
  EXPECT_EQ(FindChains(catalog, 2000, {1002, 1005, 1001}), (std::vector<DWORD>{2001, 2002, 0}));
  // The layered id has to match as well: 2001 lies over 1002, but through 2000 and not 1999.
  EXPECT_EQ(FindChains(catalog, 1999, {1002}), (std::vector<DWORD>{0}));
}

TEST(Removal, ChainsFirstThenTheLayeredEntry) {
  const Catalog installed = Reordered(WithTarveloAppended(WindowsCatalog()),
                                      PlanOrder(WithTarveloAppended(WindowsCatalog())));
  const RemovalPlan plan = PlanRemoval(installed);
  ASSERT_EQ(plan.providers.size(), 2u);
  // The chains refer to the layered entry by its id, so they go first; the other way round they
  // would point at an entry that no longer exists.
  EXPECT_TRUE(SameGuid(plan.providers[0], chainGuid));
  EXPECT_TRUE(SameGuid(plan.providers[1], providerGuid));
  // These ids follow the catalog's order, in which 2000 is last once the order has been written.
  // The sequence of removal is given by providers, not by this list.
  EXPECT_EQ(plan.entryIds, (std::vector<DWORD>{2001, 2002, 2003, 2004, 2000}));
  EXPECT_TRUE(plan.conflictIds.empty());
}

TEST(Removal, NothingInstalledPlansNothingAndLeavesOtherVendorsAlone) {
  for (const Catalog& catalog : {WindowsCatalog(), CatalogWithVendorLayer(), Catalog{}}) {
    const RemovalPlan plan = PlanRemoval(catalog);
    EXPECT_TRUE(plan.providers.empty());
    EXPECT_TRUE(plan.entryIds.empty());
  }
  const RemovalPlan beside = PlanRemoval(WithTarveloAppended(CatalogWithVendorLayer(), true));
  // The order was not written here, so 2000 still stands ahead of its chains. The vendor's 1010,
  // 1011 and 1012 are not listed.
  EXPECT_EQ(beside.entryIds, (std::vector<DWORD>{2000, 2001, 2002}));
  EXPECT_TRUE(beside.conflictIds.empty());
}

TEST(Removal, LeftoversOfABrokenInstallGo) {
  Catalog chainsOnly = WithTarveloAppended(WindowsCatalog(), true);
  std::erase_if(chainsOnly, [](const auto& e) { return SameGuid(e.ProviderId, providerGuid); });
  const RemovalPlan plan = PlanRemoval(chainsOnly);
  // A provider without entries is left out of the plan, so the missing layered entry causes no
  // pointless deinstall call.
  ASSERT_EQ(plan.providers.size(), 1u);
  EXPECT_TRUE(SameGuid(plan.providers[0], chainGuid));
  EXPECT_EQ(plan.entryIds, (std::vector<DWORD>{2001, 2002}));
}

TEST(Removal, ForeignChainsThroughTarveloGoFirstUnlessTheirProviderOwnsMore) {
  Catalog catalog = WithTarveloAppended(WindowsCatalog(), true);
  catalog.push_back(ChainEntry(3000, L"Vendor above", kVendorChainGuid, catalog[1],
                               {1010, 2000, 1002}));
  const RemovalPlan plan = PlanRemoval(catalog);
  ASSERT_EQ(plan.providers.size(), 3u);
  // The vendor's chain depends on 2000, so its provider is taken out before Tarvelo's own layered
  // entry.
  EXPECT_TRUE(SameGuid(plan.providers[0], kVendorChainGuid));
  EXPECT_TRUE(SameGuid(plan.providers[2], providerGuid));
  EXPECT_EQ(plan.entryIds, (std::vector<DWORD>{2000, 2001, 2002, 3000}));
  EXPECT_TRUE(plan.conflictIds.empty());

  // The same vendor also owns a chain straight over the base: removing by its GUID would take
  // that one as well.
  catalog.push_back(ChainEntry(3001, L"Vendor over UDP", kVendorChainGuid, catalog[1],
                               {1010, 1002}));
  // The conflict is 3001, the entry that would be lost without need, and not 3000, which has to go
  // in any case.
  EXPECT_EQ(PlanRemoval(catalog).conflictIds, (std::vector<DWORD>{3001}));
}

}  // namespace
}  // namespace tarvelo::installer
