#pragma once
// The catalog a host of the provider usually wants: the provider's layered entry (ProviderId
// tarvelo::providerGuid), a base UDP entry served by the next provider DLL and a protocol chain
// entry [layered id, base id], with the DLL paths registered for every ProviderId in it.
// Beside them, as the installer writes them by default, a base entry and a chain over it for
// UDP/IPv6, TCP/IPv4 and TCP/IPv6, so that a socket of each reaches the provider through the
// record Winsock would hand it.
//
//   StandardCatalog ids = InstallStandardCatalog(host.Catalog(), providerPath, nextPath);
//   host.Startup(ids.chain, &table);
//   table.lpWSPSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &ids.ChainFor(AF_INET6, SOCK_DGRAM), ...);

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
  // UDP/IPv6, TCP/IPv4 and TCP/IPv6 in that order; each chain's id is its base's plus one.
  static constexpr DWORD kOtherBaseIds[3] = {1011, 1013, 1015};
  WSAPROTOCOL_INFOW layered;
  WSAPROTOCOL_INFOW base;
  WSAPROTOCOL_INFOW chain;
  WSAPROTOCOL_INFOW otherBases[3];
  WSAPROTOCOL_INFOW otherChains[3];

  // The chain entry of that family (AF_INET, AF_INET6) and type (SOCK_DGRAM, SOCK_STREAM).
  const WSAPROTOCOL_INFOW& ChainFor(int family, int type) const;
};

// Replaces the catalog's entries and paths with the standard ones, in the order layered, base,
// chain, then each other base followed by its chain.
StandardCatalog InstallStandardCatalog(SyntheticCatalog& catalog, const std::wstring& providerPath,
                                       const std::wstring& nextProviderPath);

}  // namespace tarvelo::testhost
