#pragma once
// The catalog a host of the provider usually wants: the provider's layered entry (ProviderId
// tarvelo::providerGuid), a base UDP entry served by the next provider DLL and a protocol chain
// entry [layered id, base id], with the DLL paths registered for every ProviderId in it.
//
//   StandardCatalog ids = InstallStandardCatalog(host.Catalog(), providerPath, nextPath);
//   host.Startup(ids.chain, &table);

#include <string>

#include "winsock_host/synthetic_catalog.h"

namespace tarvelo::testhost {

struct StandardCatalog {
  static constexpr DWORD kLayeredId = 1001;
  static constexpr DWORD kBaseId = 1002;
  static constexpr DWORD kChainId = 1003;
  static const GUID kBaseGuid;   // the base (next) provider's ProviderId
  static const GUID kChainGuid;  // the chain entry's ProviderId (not providerGuid: the layered
                                 // entry must stay the only one that bears it)
  WSAPROTOCOL_INFOW layered;
  WSAPROTOCOL_INFOW base;
  WSAPROTOCOL_INFOW chain;
};

// Replaces the catalog's entries and paths with the standard ones, in the order layered, base,
// chain.
StandardCatalog InstallStandardCatalog(SyntheticCatalog& catalog, const std::wstring& providerPath,
                                       const std::wstring& nextProviderPath);

}  // namespace tarvelo::testhost
