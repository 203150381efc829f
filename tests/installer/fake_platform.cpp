/*
 * Carries out the installer's catalog calls on lists in memory and answers with Winsock error
 * codes. Most calls follow one sequence: pick the catalog with Of, answer kMissing if the call is
 * absent, let Fails count it and perhaps inject an error, then validate and change the lists. The
 * Wine exits of the changing calls come after Fails, so injected errors work there too. Entries
 * carry their provider's GUID, and paths and categories are keyed by its text, so removing a
 * provider has to clear all three.
 */
#include "tests/installer/fake_platform.h"

#include <algorithm>

namespace tarvelo::installer::test {
namespace {

// The third field tells an absent call from one that ran and failed; failures elsewhere here leave
// it at its default.
const CallResult kMissing{false, 0, true};

}  // namespace

int FakeCatalog::Calls(const std::wstring& kind) const {
  const auto found = calls.find(kind);
  // Looks up with find, so asking about a kind that was not called adds no zero entry to the map.
  return found == calls.end() ? 0 : found->second;
}

// The 64-bit catalog exists here too, but starts empty. New ids count from 2000 in one catalog and
// 5000 in the other, so a new id shows which catalog gave it.
FakePlatform::FakePlatform(Catalog initial, Behaviour behaviour)
    : tool(CatalogWidth::bits32),
      behaviour(behaviour),
      catalog32(std::move(initial), 2000),
      catalog64({}, 5000) {}

FakePlatform::FakePlatform(Catalog initial32, Catalog initial64, Behaviour behaviour)
    : tool(CatalogWidth::bits64),
      behaviour(behaviour),
      catalog32(std::move(initial32), 2000),
      catalog64(std::move(initial64), 5000) {}

bool FakePlatform::Fails(FakeCatalog& of, FakeCatalog::Failure& failure, const wchar_t* kind,
                         int* error) {
  // Counts before comparing, and compares for equality, so one call fails and later ones work
  // again: with call = 2 the first succeeds, the second fails and the third succeeds. The error is
  // written either way and means something only when the result is true.
  const int count = ++of.calls[kind];
  *error = failure.error;
  return failure.call != 0 && count == failure.call;
}

std::vector<std::wstring> FakePlatform::MissingCalls(CatalogWidth catalog) {
  // Reports catalogCallsMissing alone. The absence of the category calls shows only when they are
  // made and answer kMissing.
  if (!Of(catalog).catalogCallsMissing) return {};
  return {CallName(CatalogCall::enumerate, catalog, tool),
          CallName(CatalogCall::install, catalog, tool)};
}

CallResult FakePlatform::EnumProtocols(CatalogWidth catalog, Catalog* out) {
  FakeCatalog& of = Of(catalog);
  // Tested before Fails, so a call the system lacks is not counted as made.
  if (of.catalogCallsMissing) return kMissing;
  int error = 0;
  if (Fails(of, of.failEnum, L"enum", &error)) return {false, error};
  *out = of.entries;
  return {true, 0};
}

CallResult FakePlatform::GetProviderPath(CatalogWidth catalog, const GUID& provider,
                                         std::wstring* path) {
  FakeCatalog& of = Of(catalog);
  // Counts for itself instead of through Fails, because its errors are chosen by provider and not
  // by call number. A provider with no recorded path gets success and an empty string.
  ++of.calls[L"path"];
  const std::wstring key = GuidText(provider);
  if (of.pathErrors.count(key)) return {false, of.pathErrors[key]};
  // Wine answers success and writes nothing.
  *path = behaviour == Behaviour::wine || !of.paths.count(key) ? L"" : of.paths[key];
  return {true, 0};
}

CallResult FakePlatform::Add(FakeCatalog& into, const GUID& provider, const std::wstring& dllPath,
                             const std::vector<WSAPROTOCOL_INFOW>& entries) {
  // Works on a copy of each entry, since the provider and id are overwritten and the caller's
  // records must stay as they were. Two entries added to a new 32-bit catalog get ids 2000 and
  // 2001. Nothing is checked here, so InstallProvider must do that first.
  for (WSAPROTOCOL_INFOW entry : entries) {
    entry.ProviderId = provider;
    entry.dwCatalogEntryId = into.nextId++;
    into.entries.push_back(entry);
  }
  into.paths[GuidText(provider)] = dllPath;
  return {true, 0};
}

CallResult FakePlatform::InstallProvider(CatalogWidth catalog, const GUID& provider,
                                         const std::wstring& dllPath,
                                         const std::vector<WSAPROTOCOL_INFOW>& entries) {
  FakeCatalog& of = Of(catalog);
  if (of.catalogCallsMissing) return kMissing;
  int error = 0;
  if (Fails(of, of.failInstall, L"install", &error)) return {false, error};
  if (behaviour == Behaviour::wine) return {true, 0};
  if (of.ignoreChainInstall && SameGuid(provider, chainGuid)) return {true, 0};
  // WSCInstallProvider64_32 writes both catalogs and refuses a GUID either one holds.
  const bool both = catalog != tool;
  // Both catalogs are searched before the first Add, so a refusal leaves both unchanged. When one
  // catalog is concerned the list holds it twice, which merely repeats the search.
  for (FakeCatalog* each : {&of, both ? &Of(tool) : &of}) {
    for (const WSAPROTOCOL_INFOW& existing : each->entries) {
      if (SameGuid(existing.ProviderId, provider)) return {false, WSANO_RECOVERY};
    }
  }
  // Chains must name entries that exist, as Windows checks.
  for (const WSAPROTOCOL_INFOW& entry : entries) {
    // Lengths 0 and 1 name no chain to follow and pass unchecked. For longer chains each id must
    // already be in the target catalog; entries of this same call have no id yet, so a layered
    // entry has to be installed before the chains that name it.
    for (int i = 0; i < entry.ProtocolChain.ChainLen && entry.ProtocolChain.ChainLen > 1; ++i) {
      const DWORD id = entry.ProtocolChain.ChainEntries[i];
      const bool known = std::any_of(of.entries.begin(), of.entries.end(), [&](const auto& e) {
        return e.dwCatalogEntryId == id;
      });
      if (!known) return {false, WSAEINVAL};
    }
  }
  Add(of, provider, dllPath, entries);
  // The same records, chain ids and all, land in the 64-bit catalog too.
  if (both) Add(Of(tool), provider, dllPath, entries);
  return {true, 0};
}

CallResult FakePlatform::DeinstallProvider(CatalogWidth catalog, const GUID& provider) {
  FakeCatalog& of = Of(catalog);
  if (of.catalogCallsMissing) return kMissing;
  int error = 0;
  if (Fails(of, of.failDeinstall, L"deinstall", &error)) return {false, error};
  // Recorded before the Wine exit and the lookup, so tests see the attempt even when nothing is
  // removed.
  of.deinstalled.push_back(provider);
  if (behaviour == Behaviour::wine) return {true, 0};
  const auto gone = std::remove_if(of.entries.begin(), of.entries.end(), [&](const auto& entry) {
    return SameGuid(entry.ProviderId, provider);
  });
  if (gone == of.entries.end()) return {false, WSAEINVAL};
  // Unlike an install, this touches the named catalog alone; a copy in the other one needs its own
  // call.
  of.entries.erase(gone, of.entries.end());
  of.paths.erase(GuidText(provider));
  of.categories.erase(GuidText(provider));
  return {true, 0};
}

CallResult FakePlatform::WriteProviderOrder(CatalogWidth catalog, const std::vector<DWORD>& order) {
  FakeCatalog& of = Of(catalog);
  if (of.catalogCallsMissing) return kMissing;
  int error = 0;
  if (Fails(of, of.failOrder, L"order", &error)) return {false, error};
  if (behaviour == Behaviour::wine || of.ignoreOrder) return {true, 0};
  // Only a permutation of every id is accepted.
  std::vector<DWORD> sortedOrder(order), ids = CatalogOrder(of.entries);
  // Sorts copies, as the given order is still needed below. With ids 1, 2, 3 the order 3, 1, 2
  // passes, while 1, 1, 2 and 1, 2 are refused.
  std::sort(sortedOrder.begin(), sortedOrder.end());
  std::sort(ids.begin(), ids.end());
  if (sortedOrder != ids) return {false, WSAEINVAL};
  Catalog reordered;
  for (DWORD id : order) {
    // The result can be dereferenced unchecked because the comparison above proved that each id
    // exists.
    reordered.push_back(*std::find_if(of.entries.begin(), of.entries.end(),
                                      [&](const auto& e) { return e.dwCatalogEntryId == id; }));
  }
  of.entries = reordered;
  return {true, 0};
}

CallResult FakePlatform::GetLspCategories(CatalogWidth catalog, const GUID& provider,
                                          DWORD* categories) {
  FakeCatalog& of = Of(catalog);
  if (of.infoCallsMissing) return kMissing;
  int error = 0;
  if (Fails(of, of.failGetInfo, L"getInfo", &error)) return {false, error};
  const auto found = of.categories.find(GuidText(provider));
  // Whether the provider exists is decided by the entries, not by the categories map: an installed
  // provider with none set answers 0, an unknown one WSAEINVAL.
  const bool layered = std::any_of(of.entries.begin(), of.entries.end(), [&](const auto& e) {
    return SameGuid(e.ProviderId, provider);
  });
  if (!layered) return {false, WSAEINVAL};
  *categories = found == of.categories.end() ? 0 : found->second;
  return {true, 0};
}

CallResult FakePlatform::SetLspCategories(CatalogWidth catalog, const GUID& provider,
                                          DWORD categories) {
  FakeCatalog& of = Of(catalog);
  if (of.infoCallsMissing) return kMissing;
  int error = 0;
  if (Fails(of, of.failSetInfo, L"setInfo", &error)) return {false, error};
  const bool known = std::any_of(of.entries.begin(), of.entries.end(), [&](const auto& e) {
    return SameGuid(e.ProviderId, provider);
  });
  if (!known) return {false, WSAEINVAL};
  // With ignoreCategories the call still succeeds, and a later read returns the old value.
  if (!of.ignoreCategories) of.categories[GuidText(provider)] = categories;
  return {true, 0};
}

RightsCheck FakePlatform::CheckCatalogRights() {
  ++rightsChecks;
  return rights;
}

PathResult FakePlatform::DefaultDllPath(CatalogWidth catalog) {
  return {{true, 0},
          catalog == tool ? L"C:\\Program Files\\Tarvelo\\Tarvelo.DLL"
                          : L"C:\\Program Files\\Tarvelo\\x86\\Tarvelo.DLL",
          L"GetModuleFileNameW"};
}

PathResult FakePlatform::FullPath(const std::wstring& path) {
  // A test's answer wins if it is a failure or carries a path; the default, success with an empty
  // path, echoes the input.
  if (!fullPathAnswer.call.ok || !fullPathAnswer.path.empty()) return fullPathAnswer;
  return {{true, 0}, path, L"GetFullPathNameW"};
}

DllCheck FakePlatform::CheckDll(CatalogWidth catalog, const std::wstring& fullPath) {
  checkedDlls.emplace_back(catalog, fullPath);
  const auto found = dll.find(catalog);
  return found == dll.end() ? DllCheck{true, L""} : found->second;
}

}  // namespace tarvelo::installer::test
