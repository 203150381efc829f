#pragma once
// Synthetic Winsock catalogs for the installer's tests, shaped as Windows builds them: base
// entries (ChainLen 1, carrying XP1_IFS_HANDLES), layered entries (ChainLen 0) and protocol
// chains of other vendors.

#include <initializer_list>
#include <vector>

#include "tools/installer/catalog_plan.h"

namespace tarvelo::installer::test {

// Made-up provider GUIDs of the system's base providers and of another vendor.
inline constexpr GUID kTcpIpGuid = {0x0B1E0001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
inline constexpr GUID kTcpIp6Guid = {0x0B1E0006, 0, 0, {6, 6, 6, 6, 6, 6, 6, 6}};
inline constexpr GUID kIpxGuid = {0x0B1E0030, 0, 0, {3, 3, 3, 3, 3, 3, 3, 3}};
inline constexpr GUID kVendorGuid = {0x7E7D0001, 0, 0, {7, 7, 7, 7, 7, 7, 7, 7}};
inline constexpr GUID kVendorChainGuid = {0x7E7D0002, 0, 0, {7, 7, 7, 7, 7, 7, 7, 8}};

constexpr DWORD kUdpFlags = XP1_IFS_HANDLES | XP1_SUPPORT_MULTIPOINT | XP1_SUPPORT_BROADCAST |
                            XP1_MESSAGE_ORIENTED | XP1_CONNECTIONLESS;
constexpr DWORD kTcpFlags = XP1_IFS_HANDLES | XP1_GRACEFUL_CLOSE | XP1_EXPEDITED_DATA |
                            XP1_GUARANTEED_ORDER | XP1_GUARANTEED_DELIVERY;

WSAPROTOCOL_INFOW BaseEntry(DWORD id, const wchar_t* name, int family, int type, int protocol,
                            const GUID& provider);
WSAPROTOCOL_INFOW LayeredEntry(DWORD id, const wchar_t* name, const GUID& provider);
// A chain over base, with base's family, type, protocol and flags.
WSAPROTOCOL_INFOW ChainEntry(DWORD id, const wchar_t* name, const GUID& provider,
                             const WSAPROTOCOL_INFOW& base, std::initializer_list<DWORD> chain);

// 1001 TCP/IPv4, 1002 UDP/IPv4, 1003 RAW/IPv4, 1004 TCP/IPv6, 1005 UDP/IPv6, 1030 IPX.
Catalog WindowsCatalog();

// WindowsCatalog with another vendor's layered entry 1010 and its chains 1011 over UDP/IPv4
// and 1012 over TCP/IPv4, each placed ahead of its base as installers do.
Catalog CatalogWithVendorLayer();

const WSAPROTOCOL_INFOW& EntryById(const Catalog& catalog, DWORD id);
size_t PositionOf(const Catalog& catalog, DWORD id);
size_t PositionOf(const std::vector<DWORD>& order, DWORD id);

}  // namespace tarvelo::installer::test
