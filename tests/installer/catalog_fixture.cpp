/*
 * Builds Winsock catalog records in memory, so the installer's tests need no real catalog. Base
 * records start from zeroed memory, and layered entries and chains are derived from such a record
 * by replacing its chain, ids and name. The two ready-made catalogs are put together from these
 * builders and returned by value, so a test may edit its copy freely. The lookups throw for an
 * unknown id, which turns a wrong expectation into a failed test instead of a bad index.
 */
#include "tests/installer/catalog_fixture.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

namespace tarvelo::installer::test {
namespace {

void Name(WSAPROTOCOL_INFOW& entry, const wchar_t* name) {
  // wcsncpy writes no terminator when the name fills the count, hence the next line. It also pads
  // with zeros, so a chain's new name leaves nothing of the base's name behind to upset byte
  // comparisons.
  std::wcsncpy(entry.szProtocol, name, WSAPROTOCOL_LEN);
  entry.szProtocol[WSAPROTOCOL_LEN] = L'\0';
}

}  // namespace

WSAPROTOCOL_INFOW BaseEntry(DWORD id, const wchar_t* name, int family, int type, int protocol,
                            const GUID& provider) {
  WSAPROTOCOL_INFOW entry{};
  // Every type other than SOCK_STREAM gets the UDP flags, the raw entry included.
  entry.dwServiceFlags1 = type == SOCK_STREAM ? kTcpFlags : kUdpFlags;
  entry.dwProviderFlags = PFL_MATCHES_PROTOCOL_ZERO;
  entry.ProviderId = provider;
  entry.dwCatalogEntryId = id;
  entry.ProtocolChain.ChainLen = BASE_PROTOCOL;
  // A base names itself as the one element of its chain. Code that renumbers an entry must change
  // both fields.
  entry.ProtocolChain.ChainEntries[0] = id;
  entry.iVersion = 2;
  entry.iAddressFamily = family;
  entry.iMaxSockAddr = family == AF_INET6 ? 28 : 16;
  entry.iMinSockAddr = family == AF_INET6 ? 28 : 16;
  entry.iSocketType = type;
  entry.iProtocol = protocol;
  entry.dwMessageSize = type == SOCK_STREAM ? 0 : 65467;
  Name(entry, name);
  return entry;
}

WSAPROTOCOL_INFOW LayeredEntry(DWORD id, const wchar_t* name, const GUID& provider) {
  WSAPROTOCOL_INFOW entry = BaseEntry(id, name, AF_INET, SOCK_DGRAM, IPPROTO_UDP, provider);
  // Wipes the id that BaseEntry put into the chain.
  entry.ProtocolChain = {};
  entry.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  entry.dwProviderFlags |= PFL_HIDDEN;
  return entry;
}

WSAPROTOCOL_INFOW ChainEntry(DWORD id, const wchar_t* name, const GUID& provider,
                             const WSAPROTOCOL_INFOW& base, std::initializer_list<DWORD> chain) {
  WSAPROTOCOL_INFOW entry = base;
  entry.ProviderId = provider;
  entry.dwCatalogEntryId = id;
  entry.dwServiceFlags1 &= ~static_cast<DWORD>(XP1_IFS_HANDLES);
  entry.ProtocolChain = {};
  entry.ProtocolChain.ChainLen = static_cast<int>(chain.size());
  // Ids run from the top layer down to the base, as in {1010, 1001}. The list must fit the
  // MAX_PROTOCOL_CHAIN slots of ChainEntries.
  std::copy(chain.begin(), chain.end(), entry.ProtocolChain.ChainEntries);
  Name(entry, name);
  return entry;
}

Catalog WindowsCatalog() {
  return {
      BaseEntry(1001, L"MSAFD Tcpip [TCP/IP]", AF_INET, SOCK_STREAM, IPPROTO_TCP, kTcpIpGuid),
      BaseEntry(1002, L"MSAFD Tcpip [UDP/IP]", AF_INET, SOCK_DGRAM, IPPROTO_UDP, kTcpIpGuid),
      BaseEntry(1003, L"MSAFD Tcpip [RAW/IP]", AF_INET, SOCK_RAW, 0, kTcpIpGuid),
      BaseEntry(1004, L"MSAFD Tcpip [TCP/IPv6]", AF_INET6, SOCK_STREAM, IPPROTO_TCP, kTcpIp6Guid),
      BaseEntry(1005, L"MSAFD Tcpip [UDP/IPv6]", AF_INET6, SOCK_DGRAM, IPPROTO_UDP, kTcpIp6Guid),
      BaseEntry(1030, L"MSAFD nwlnkipx [IPX]", AF_IPX, SOCK_DGRAM, 1000, kIpxGuid),
  };
}

Catalog CatalogWithVendorLayer() {
  Catalog catalog = WindowsCatalog();
  const WSAPROTOCOL_INFOW tcp = catalog[0];
  const WSAPROTOCOL_INFOW udp = catalog[1];
  // The resulting order is 1012, 1011, the Windows entries from 1001 to 1030, then 1010.
  catalog.insert(catalog.begin(),
                 {ChainEntry(1012, L"Vendor over [TCP/IP]", kVendorChainGuid, tcp, {1010, 1001}),
                  ChainEntry(1011, L"Vendor over [UDP/IP]", kVendorChainGuid, udp, {1010, 1002})});
  catalog.push_back(LayeredEntry(1010, L"Vendor layer", kVendorGuid));
  return catalog;
}

// The reference points into the given catalog, so it must not outlive it or be kept across an
// insertion.
const WSAPROTOCOL_INFOW& EntryById(const Catalog& catalog, DWORD id) {
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (entry.dwCatalogEntryId == id) return entry;
  }
  throw std::out_of_range("no catalog entry " + std::to_string(id));
}

size_t PositionOf(const Catalog& catalog, DWORD id) {
  return PositionOf(CatalogOrder(catalog), id);
}

size_t PositionOf(const std::vector<DWORD>& order, DWORD id) {
  const auto at = std::find(order.begin(), order.end(), id);
  if (at == order.end()) throw std::out_of_range("id not in the order " + std::to_string(id));
  return static_cast<size_t>(at - order.begin());
}

}  // namespace tarvelo::installer::test
