// The usual catalog of a provider host.

#include "winsock_host/standard_catalog.h"

#include "provider/provider_guid.h"

namespace tarvelo::testhost {

// {6E1F0B52-3C1D-4E8A-9B7F-2D4A5C6E7F01}
const GUID StandardCatalog::kBaseGuid = {
    0x6E1F0B52, 0x3C1D, 0x4E8A, {0x9B, 0x7F, 0x2D, 0x4A, 0x5C, 0x6E, 0x7F, 0x01}};
// {6E1F0B52-3C1D-4E8A-9B7F-2D4A5C6E7F02}
const GUID StandardCatalog::kChainGuid = {
    0x6E1F0B52, 0x3C1D, 0x4E8A, {0x9B, 0x7F, 0x2D, 0x4A, 0x5C, 0x6E, 0x7F, 0x02}};

StandardCatalog InstallStandardCatalog(SyntheticCatalog& catalog, const std::wstring& providerPath,
                                       const std::wstring& nextProviderPath) {
  StandardCatalog ids;
  ids.layered = MakeLayeredEntry(providerGuid, StandardCatalog::kLayeredId, L"Tarvelo");
  ids.base = MakeBaseEntry(StandardCatalog::kBaseGuid, StandardCatalog::kBaseId);
  ids.chain = MakeChainEntry(StandardCatalog::kChainGuid, StandardCatalog::kChainId,
                             {StandardCatalog::kLayeredId, StandardCatalog::kBaseId},
                             L"Tarvelo over UDP/IP");
  catalog.Clear();
  catalog.Entries() = {ids.layered, ids.base, ids.chain};
  catalog.SetProviderPath(providerGuid, providerPath);
  catalog.SetProviderPath(StandardCatalog::kBaseGuid, nextProviderPath);
  catalog.SetProviderPath(StandardCatalog::kChainGuid, providerPath);
  return ids;
}

}  // namespace tarvelo::testhost
