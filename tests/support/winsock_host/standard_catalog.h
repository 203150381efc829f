#pragma once
// The catalog most provider tests want: the provider's layered entry (ProviderId
// tarvelo::providerGuid), a base UDP entry served by FakeNextProvider.dll and a protocol chain
// entry [layered id, base id], with the DLL paths registered for every ProviderId in it.
//
//   StandardCatalog ids = InstallStandardCatalog(host.Catalog());
//   host.Startup(ids.chain, &table);

#include <string>

#include "tests/support/winsock_host/synthetic_catalog.h"

namespace tarvelo::testhost {

struct StandardCatalog {
  static constexpr DWORD kLayeredId = 1001;
  static constexpr DWORD kBaseId = 1002;
  static constexpr DWORD kChainId = 1003;
  static const GUID kBaseGuid;   // the fake base provider's ProviderId
  static const GUID kChainGuid;  // the chain entry's ProviderId (not providerGuid: the layered
                                 // entry must stay the only one that bears it)
  WSAPROTOCOL_INFOW layered;
  WSAPROTOCOL_INFOW base;
  WSAPROTOCOL_INFOW chain;
};

// Replaces the catalog's entries and paths with the standard ones, in the order layered, base,
// chain. The DLL paths default to the built Tarvelo.DLL and FakeNextProvider.dll beside the
// test executable.
StandardCatalog InstallStandardCatalog(SyntheticCatalog& catalog);
StandardCatalog InstallStandardCatalog(SyntheticCatalog& catalog, const std::wstring& providerPath,
                                       const std::wstring& nextProviderPath);

}  // namespace tarvelo::testhost
