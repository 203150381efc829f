// The host's catalog records and provider paths.

#include "winsock_host/synthetic_catalog.h"

#include <ws2tcpip.h>

#include <cstring>
#include <cwchar>

namespace tarvelo::testhost {
namespace {

// Serves protocol records and provider DLL paths from memory, in the form Winsock's enumeration
// and path queries use. The Make functions start from one UDP/IPv4 record and set its chain part;
// ForProtocol turns a copy into another family or type. Enumerate and GetProviderPath answer from
// entries_ and paths_ under lock_, count their calls and can be set to fail. Clear empties both
// lists and drops the failures and counts.
WSAPROTOCOL_INFOW UdpRecord(const GUID& providerId, DWORD catalogEntryId, const wchar_t* name) {
  WSAPROTOCOL_INFOW info{};
  info.dwServiceFlags1 = XP1_CONNECTIONLESS | XP1_MESSAGE_ORIENTED | XP1_SUPPORT_BROADCAST |
                         XP1_SUPPORT_MULTIPOINT | XP1_IFS_HANDLES;
  info.ProviderId = providerId;
  info.dwCatalogEntryId = catalogEntryId;
  info.iVersion = 2;
  info.iAddressFamily = AF_INET;
  info.iMaxSockAddr = sizeof(sockaddr_in);
  info.iMinSockAddr = sizeof(sockaddr_in);
  info.iSocketType = SOCK_DGRAM;
  info.iProtocol = IPPROTO_UDP;
  info.dwMessageSize = 65467;
  // info is zeroed and szProtocol has one element more than WSAPROTOCOL_LEN, so a name that fills
  // the limit still ends in a null.
  std::wcsncpy(info.szProtocol, name, WSAPROTOCOL_LEN);
  return info;
}

}  // namespace

WSAPROTOCOL_INFOW MakeLayeredEntry(const GUID& providerId, DWORD catalogEntryId,
                                   const wchar_t* name) {
  WSAPROTOCOL_INFOW info = UdpRecord(providerId, catalogEntryId, name);
  info.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  return info;
}

WSAPROTOCOL_INFOW MakeBaseEntry(const GUID& providerId, DWORD catalogEntryId,
                                const wchar_t* name) {
  WSAPROTOCOL_INFOW info = UdpRecord(providerId, catalogEntryId, name);
  info.ProtocolChain.ChainLen = BASE_PROTOCOL;
  info.ProtocolChain.ChainEntries[0] = catalogEntryId;
  return info;
}

WSAPROTOCOL_INFOW MakeChainEntry(const GUID& providerId, DWORD catalogEntryId,
                                 std::initializer_list<DWORD> chain, const wchar_t* name) {
  WSAPROTOCOL_INFOW info = UdpRecord(providerId, catalogEntryId, name);
  int length = 0;
  for (DWORD id : chain) {
    // Ids past MAX_PROTOCOL_CHAIN are dropped, since ChainEntries has no room for them; ChainLen
    // counts those kept.
    if (length == MAX_PROTOCOL_CHAIN) break;
    info.ProtocolChain.ChainEntries[length++] = id;
  }
  info.ProtocolChain.ChainLen = length;
  return info;
}

WSAPROTOCOL_INFOW ForProtocol(WSAPROTOCOL_INFOW record, int family, int type) {
  record.iAddressFamily = family;
  record.iMaxSockAddr = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  record.iMinSockAddr = record.iMaxSockAddr;
  record.iSocketType = type;
  // Any other type keeps the protocol, flags and message size the record came with, so a
  // SOCK_DGRAM result is right only if a UDP record went in.
  if (type == SOCK_STREAM) {
    record.iProtocol = IPPROTO_TCP;
    record.dwServiceFlags1 = XP1_GUARANTEED_DELIVERY | XP1_GUARANTEED_ORDER | XP1_GRACEFUL_CLOSE |
                             XP1_EXPEDITED_DATA | XP1_IFS_HANDLES;
    record.dwMessageSize = 0;
  }
  return record;
}

// The result points into entries_ and no lock is taken, so use it before the entries are changed
// or cleared.
const WSAPROTOCOL_INFOW* SyntheticCatalog::FindEntry(DWORD catalogEntryId) const {
  for (const WSAPROTOCOL_INFOW& entry : entries_) {
    if (entry.dwCatalogEntryId == catalogEntryId) return &entry;
  }
  return nullptr;
}

void SyntheticCatalog::SetProviderPath(const GUID& providerId, const std::wstring& path) {
  LockGuard guard(lock_);
  // Replacing in place keeps one path per GUID; GetProviderPath stops at the first match, so a
  // second entry would never be seen.
  for (auto& [id, existing] : paths_) {
    if (IsEqualGUID(id, providerId)) {
      existing = path;
      return;
    }
  }
  paths_.emplace_back(providerId, path);
}

void SyntheticCatalog::Clear() {
  LockGuard guard(lock_);
  entries_.clear();
  paths_.clear();
  failEnumeration_ = 0;
  answerNoEntries_ = false;
  reportedLength_ = 0;
  failProviderPath_ = 0;
  enumerationCalls_ = 0;
  providerPathCalls_ = 0;
  lastCapacity_ = -1;
}

int SyntheticCatalog::EnumerationCalls() const {
  LockGuard guard(lock_);
  return enumerationCalls_;
}

int SyntheticCatalog::ProviderPathCalls() const {
  LockGuard guard(lock_);
  return providerPathCalls_;
}

int SyntheticCatalog::LastProviderPathCapacity() const {
  LockGuard guard(lock_);
  return lastCapacity_;
}

int SyntheticCatalog::Enumerate(const INT* protocols, WSAPROTOCOL_INFOW* buffer, DWORD* length,
                                INT* error) {
  LockGuard guard(lock_);
  ++enumerationCalls_;
  std::vector<const WSAPROTOCOL_INFOW*> selected;
  for (const WSAPROTOCOL_INFOW& entry : entries_) {
    bool wanted = protocols == nullptr;
    // A null list selects everything; a list holding only its zero terminator selects nothing.
    // With the standard catalog, {IPPROTO_TCP, 0} picks four of the nine entries.
    for (const INT* p = protocols; p != nullptr && *p != 0; ++p) wanted |= *p == entry.iProtocol;
    if (wanted) selected.push_back(&entry);
  }
  if (length == nullptr) {
    if (error != nullptr) *error = WSAEFAULT;
    return SOCKET_ERROR;
  }
  const DWORD needed = static_cast<DWORD>(selected.size() * sizeof(WSAPROTOCOL_INFOW));
  const DWORD reported = reportedLength_ > needed ? reportedLength_ : needed;
  // The check uses needed while the caller is told reported, which may be larger, so a buffer
  // below the advertised size still passes if the records fit. An injected failure comes later and
  // shows only once the buffer is large enough.
  if (buffer == nullptr || *length < needed) {
    *length = reported;
    if (error != nullptr) *error = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  if (failEnumeration_ != 0) {
    if (error != nullptr) *error = failEnumeration_;
    return SOCKET_ERROR;
  }
  if (answerNoEntries_) return 0;
  for (size_t i = 0; i < selected.size(); ++i) buffer[i] = *selected[i];
  return static_cast<int>(selected.size());
}

int SyntheticCatalog::GetProviderPath(const GUID* providerId, WCHAR* path, INT* capacity,
                                      INT* error) {
  LockGuard guard(lock_);
  ++providerPathCalls_;
  // -1 stands for a null capacity and also for no call since Clear; ProviderPathCalls tells the
  // two apart.
  lastCapacity_ = capacity != nullptr ? *capacity : -1;
  auto fail = [error](int code) {
    if (error != nullptr) *error = code;
    return SOCKET_ERROR;
  };
  if (failProviderPath_ != 0) return fail(failProviderPath_);
  if (providerId == nullptr || path == nullptr || capacity == nullptr) return fail(WSAEFAULT);
  for (const auto& [id, registered] : paths_) {
    if (!IsEqualGUID(id, *providerId)) continue;
    // Counted in characters with the terminator: a path of 20 needs 21, so a capacity of 20 fails
    // and is set to 21.
    const int needed = static_cast<int>(registered.size()) + 1;
    if (*capacity < needed) {
      *capacity = needed;
      return fail(WSAEFAULT);
    }
    std::memcpy(path, registered.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
    *capacity = needed;
    return 0;
  }
  return fail(WSAEINVAL);
}

}  // namespace tarvelo::testhost
