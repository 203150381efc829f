#include "tests/installer/fake_platform.h"

#include <algorithm>

namespace tarvelo::installer::test {

bool FakePlatform::Fails(Failure& failure, const wchar_t* name, int* error) {
  const int count = ++calls_[name];
  *error = failure.error;
  return failure.call != 0 && count == failure.call;
}

int FakePlatform::Calls(const std::wstring& name) const {
  const auto found = calls_.find(name);
  return found == calls_.end() ? 0 : found->second;
}

CallResult FakePlatform::EnumProtocols(Catalog* out) {
  int error = 0;
  if (Fails(failEnum, L"WSCEnumProtocols", &error)) return {false, error};
  *out = catalog;
  return {true, 0};
}

CallResult FakePlatform::GetProviderPath(const GUID& provider, std::wstring* path) {
  ++calls_[L"WSCGetProviderPath"];
  const std::wstring key = GuidText(provider);
  if (pathErrors.count(key)) return {false, pathErrors[key]};
  // Wine answers success and writes nothing.
  *path = behaviour == Behaviour::wine || !paths.count(key) ? L"" : paths[key];
  return {true, 0};
}

CallResult FakePlatform::InstallProvider(const GUID& provider, const std::wstring& dllPath,
                                         const std::vector<WSAPROTOCOL_INFOW>& entries) {
  int error = 0;
  if (Fails(failInstall, L"WSCInstallProvider", &error)) return {false, error};
  if (behaviour == Behaviour::wine) return {true, 0};
  if (ignoreChainInstall && SameGuid(provider, chainGuid)) return {true, 0};
  for (const WSAPROTOCOL_INFOW& existing : catalog) {
    if (SameGuid(existing.ProviderId, provider)) return {false, WSAEINVAL};
  }
  // Chains must name entries that exist, as Windows checks.
  for (const WSAPROTOCOL_INFOW& entry : entries) {
    for (int i = 0; i < entry.ProtocolChain.ChainLen && entry.ProtocolChain.ChainLen > 1; ++i) {
      const DWORD id = entry.ProtocolChain.ChainEntries[i];
      const bool known = std::any_of(catalog.begin(), catalog.end(), [&](const auto& e) {
        return e.dwCatalogEntryId == id;
      });
      if (!known) return {false, WSAEINVAL};
    }
  }
  for (WSAPROTOCOL_INFOW entry : entries) {
    entry.ProviderId = provider;
    entry.dwCatalogEntryId = nextId_++;
    catalog.push_back(entry);
  }
  paths[GuidText(provider)] = dllPath;
  return {true, 0};
}

CallResult FakePlatform::DeinstallProvider(const GUID& provider) {
  int error = 0;
  if (Fails(failDeinstall, L"WSCDeinstallProvider", &error)) return {false, error};
  deinstalled.push_back(provider);
  if (behaviour == Behaviour::wine) return {true, 0};
  const auto gone = std::remove_if(catalog.begin(), catalog.end(), [&](const auto& entry) {
    return SameGuid(entry.ProviderId, provider);
  });
  if (gone == catalog.end()) return {false, WSAEINVAL};
  catalog.erase(gone, catalog.end());
  paths.erase(GuidText(provider));
  return {true, 0};
}

CallResult FakePlatform::WriteProviderOrder(const std::vector<DWORD>& order) {
  int error = 0;
  if (Fails(failOrder, L"WSCWriteProviderOrder", &error)) return {false, error};
  if (behaviour == Behaviour::wine || ignoreOrder) return {true, 0};
  // Only a permutation of every id is accepted.
  std::vector<DWORD> sortedOrder(order), ids = CatalogOrder(catalog);
  std::sort(sortedOrder.begin(), sortedOrder.end());
  std::sort(ids.begin(), ids.end());
  if (sortedOrder != ids) return {false, WSAEINVAL};
  Catalog reordered;
  for (DWORD id : order) {
    reordered.push_back(*std::find_if(catalog.begin(), catalog.end(),
                                      [&](const auto& e) { return e.dwCatalogEntryId == id; }));
  }
  catalog = reordered;
  return {true, 0};
}

RightsCheck FakePlatform::CheckCatalogRights() {
  ++calls_[L"rights"];
  return rights;
}

PathResult FakePlatform::DefaultDllPath() {
  return {{true, 0}, L"C:\\Program Files\\Tarvelo\\Tarvelo.DLL", L"GetModuleFileNameW"};
}

PathResult FakePlatform::FullPath(const std::wstring& path) {
  if (!fullPathAnswer.call.ok || !fullPathAnswer.path.empty()) return fullPathAnswer;
  return {{true, 0}, path, L"GetFullPathNameW"};
}

DllCheck FakePlatform::CheckDll(const std::wstring&) {
  ++calls_[L"dll"];
  return dll;
}

}  // namespace tarvelo::installer::test
