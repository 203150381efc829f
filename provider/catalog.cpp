/*
 * Builds the process's list of catalog records and resolves a record to the provider below this
 * one in its chain. LoadCatalog fills the list that Catalog() must already name, and the own entry
 * it finds gives the id GetLowerProvider looks for in a chain. A next provider is created on the
 * first request and kept in the entry for later ones. One lock covers both linking and loading,
 * and FreeCatalog gives everything back.
 */
#include "provider/catalog.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "provider/chain_search.h"
#include "provider/provider_guid.h"
#include "provider/provider_state.h"

namespace tarvelo {
namespace {

bool IsOwnEntry(const WSAPROTOCOL_INFOW& info) {
  return std::memcmp(&info.ProviderId, &providerGuid, sizeof(GUID)) == 0;
}

// The caller holds catalog->lock. The entry found stays owned by the list, and its pointer is good
// until FreeCatalog.
CatalogEntry* FindLocked(CatalogList* catalog, DWORD catalogEntryId) {
  for (ListLinks* l = catalog->entries.next; l != &catalog->entries; l = l->next) {
    CatalogEntry* e = RecordOf<CatalogEntry>(l);
    if (e->protocolInfo.dwCatalogEntryId == catalogEntryId) return e;
  }
  return nullptr;
}

}  // namespace

CatalogList*& Catalog() {
  static CatalogList* catalog = nullptr;
  return catalog;
}

CatalogList* NewCatalog() {
  auto* catalog = new (std::nothrow) CatalogList;
  if (catalog == nullptr) return nullptr;
  catalog->entries.InitEmpty();
  catalog->ownEntry = nullptr;
  return catalog;
}

int LoadCatalog() {
  CatalogList* catalog = Catalog();
  DWORD length = 0;
  int error = 0;
  // With no buffer this call is expected to fail. It is made only for the size in bytes it leaves
  // in length.
  WSCEnumProtocols(nullptr, nullptr, &length, &error);
  auto* records = static_cast<WSAPROTOCOL_INFOW*>(std::malloc(length == 0 ? 1 : length));
  if (records == nullptr) return WSA_NOT_ENOUGH_MEMORY;
  const int count = WSCEnumProtocols(nullptr, records, &length, &error);
  // A count beyond what the buffer holds would read past it.
  if (count == SOCKET_ERROR || count <= 0 ||
      static_cast<DWORD>(count) > length / sizeof(WSAPROTOCOL_INFOW)) {
    std::free(records);
    return WSASYSNOTREADY;
  }

  // Turns 0 with the first entry allocated; if no allocation succeeds, the error stands.
  int result = WSASYSNOTREADY;
  for (int i = 0; i < count; ++i) {
    // Zeroed memory matters: a null lowerProvider is what tells GetLowerProvider that nothing is
    // loaded yet.
    auto* entry = static_cast<CatalogEntry*>(std::calloc(1, sizeof(CatalogEntry)));
    if (entry == nullptr) continue;
    result = 0;
    entry->protocolInfo = records[i];
    int pathError = 0;
    int capacity = MAX_PATH;
    Upcalls().lpWPUGetProviderPath(&entry->protocolInfo.ProviderId, entry->providerPath, &capacity,
                                   &pathError);
    // The error variable decides, not the return value. Entries linked before the failure stay in
    // the list.
    if (pathError != 0) {
      std::free(entry);
      std::free(records);
      return pathError;
    }
    entry->providerPath[MAX_PATH - 1] = L'\0';
    // Taken per entry and after the path lookup, so the call to the host runs outside the lock.
    LockGuard guard(catalog->lock);
    entry->links.InsertBefore(&catalog->entries);
    // With several own entries the last in catalog order counts.
    if (IsOwnEntry(entry->protocolInfo)) catalog->ownEntry = entry;
  }
  if (result == 0 && catalog->ownEntry == nullptr) result = WSASYSNOTREADY;
  std::free(records);
  return result;
}

int FindCatalogEntry(DWORD catalogEntryId, CatalogEntry** out) {
  CatalogList* catalog = Catalog();
  *out = nullptr;
  if (catalog == nullptr) return WSASYSNOTREADY;
  LockGuard guard(catalog->lock);
  *out = FindLocked(catalog, catalogEntryId);
  return *out != nullptr ? 0 : WSASYSNOTREADY;
}

int GetLowerProvider(const WSAPROTOCOL_INFOW* protocolInfo, LowerProviderLookup* out) {
  *out = {nullptr, nullptr};
  CatalogList* catalog = Catalog();
  if (catalog == nullptr || catalog->ownEntry == nullptr || protocolInfo == nullptr) {
    return WSASYSNOTREADY;
  }
  const DWORD ownId = catalog->ownEntry->protocolInfo.dwCatalogEntryId;

  LockGuard guard(catalog->lock);
  CatalogEntry* entry = FindLocked(catalog, protocolInfo->dwCatalogEntryId);
  if (entry == nullptr) return WSASYSNOTREADY;

  // Both cached fields are set only after the provider has started, so a failed attempt leaves the
  // entry untouched and the next call tries again. The lock is held throughout, so two threads
  // cannot load for the same entry at once.
  if (entry->lowerProvider == nullptr) {
    // A length beyond the seven entries a record holds makes it a corrupt record, not a longer
    // chain: cut to seven it could still name a next layer, but not with the right record.
    if (protocolInfo->ProtocolChain.ChainLen > MAX_PROTOCOL_CHAIN) return WSASYSNOTREADY;
    uint32_t chain[kMaxChainEntries];
    static_assert(sizeof chain == sizeof protocolInfo->ProtocolChain.ChainEntries);
    std::memcpy(chain, protocolInfo->ProtocolChain.ChainEntries, sizeof chain);
    // With own id 10 and the chain 10, 20, the next id is 20 and it is the last, so the provider
    // starts with entry 20's own record.
    const ChainPosition position = FindNextLayer(protocolInfo->ProtocolChain.ChainLen, chain, ownId);
    if (!position.found) return WSASYSNOTREADY;
    CatalogEntry* nextEntry = FindLocked(catalog, position.nextId);
    if (nextEntry == nullptr) return WSASYSNOTREADY;

    // The base provider is started with its own record; a layer in between with ours.
    WSAPROTOCOL_INFOW* startInfo = position.nextIsLast ? &nextEntry->protocolInfo
                                                       : const_cast<WSAPROTOCOL_INFOW*>(protocolInfo);
    LowerProvider* provider = nullptr;
    const int result = CreateLowerProvider(nextEntry->providerPath, startInfo, &provider);
    if (result != 0) return result;
    entry->lowerProvider = provider;
    entry->nextEntry = nextEntry;
  }
  out->provider = entry->lowerProvider;
  // nextEntry is set whenever lowerProvider is, so it can be read on the cached path too.
  if (entry->nextEntry->protocolInfo.ProtocolChain.ChainLen == BASE_PROTOCOL) {
    out->baseEntry = entry->nextEntry;
  }
  return 0;
}

void FreeCatalog(CatalogList* catalog) {
  if (catalog == nullptr) return;
  {
    // The inner block ends the guard before the delete; otherwise it would unlock a lock already
    // destroyed.
    LockGuard guard(catalog->lock);
    while (!catalog->entries.IsEmpty()) {
      CatalogEntry* entry = RecordOf<CatalogEntry>(catalog->entries.next);
      entry->links.Unlink();
      ReleaseLowerProvider(entry->lowerProvider);
      std::free(entry);
    }
    catalog->ownEntry = nullptr;
  }
  delete catalog;
}

}  // namespace tarvelo
