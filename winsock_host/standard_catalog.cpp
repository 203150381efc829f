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
  // Clear also resets the catalog's injected failures and call counters, so installing again gives
  // a fresh start.
  catalog.Clear();
  catalog.Entries() = {ids.layered, ids.base, ids.chain};
  const int protocols[3][2] = {{AF_INET6, SOCK_DGRAM}, {AF_INET, SOCK_STREAM}, {AF_INET6, SOCK_STREAM}};
  const wchar_t* const names[3] = {L"UDP/IPv6", L"TCP/IP", L"TCP/IPv6"};
  for (int i = 0; i < 3; ++i) {
    const DWORD baseId = StandardCatalog::kOtherBaseIds[i];
    const std::wstring baseName = std::wstring(L"Base ") + names[i] + L" provider";
    const std::wstring chainName = std::wstring(L"Tarvelo over ") + names[i];
    // MakeBaseEntry and MakeChainEntry produce UDP/IPv4 records, so ForProtocol has to adjust each
    // one. For i = 1 the base gets id 1013 and the chain id 1014, with chain entries [1001, 1013],
    // both as TCP over IPv4.
    ids.otherBases[i] =
        ForProtocol(MakeBaseEntry(StandardCatalog::kBaseGuid, baseId, baseName.c_str()), protocols[i][0], protocols[i][1]);
    ids.otherChains[i] = ForProtocol(MakeChainEntry(StandardCatalog::kChainGuid, baseId + 1,
                                                    {StandardCatalog::kLayeredId, baseId}, chainName.c_str()),
                                     protocols[i][0], protocols[i][1]);
    catalog.Entries().push_back(ids.otherBases[i]);
    catalog.Entries().push_back(ids.otherChains[i]);
  }
  catalog.SetProviderPath(providerGuid, providerPath);
  // One path per ProviderId is enough: all four bases share kBaseGuid and lead to the next DLL,
  // while the chains share kChainGuid and lead to the provider, whose layered id comes first in
  // their chain entries.
  catalog.SetProviderPath(StandardCatalog::kBaseGuid, nextProviderPath);
  catalog.SetProviderPath(StandardCatalog::kChainGuid, providerPath);
  return ids;
}

// UDP/IPv4 is not in otherChains, so it reaches the final return, as does a pair that has no entry
// at all. The reference points into this StandardCatalog and must not outlive it.
const WSAPROTOCOL_INFOW& StandardCatalog::ChainFor(int family, int type) const {
  for (const WSAPROTOCOL_INFOW& entry : otherChains) {
    if (entry.iAddressFamily == family && entry.iSocketType == type) return entry;
  }
  return chain;
}

}  // namespace tarvelo::testhost
