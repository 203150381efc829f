#pragma once
// The process's copy of the Winsock catalog, the provider's own layered entry in it, and the
// next providers, loaded on first need per protocol chain entry and cached there.

#include "common/critical_section.h"
#include "common/intrusive_list.h"
#include "provider/lower_provider.h"
#include "common/winsock.h"

namespace tarvelo {

static_assert(sizeof(WSAPROTOCOL_INFOW) == 628, "catalog records are 628 bytes");

struct CatalogEntry {
  ListLinks links;  // first member: the list walks these
  wchar_t providerPath[MAX_PATH];  // as the host gives it, variables not yet expanded
  WSAPROTOCOL_INFOW protocolInfo;
  LowerProvider* lowerProvider;    // owned; null until first needed
  CatalogEntry* nextEntry;         // the layer below ours in this entry's chain; not owned
};

struct CatalogList {
  ListLinks entries;     // in catalog order
  CriticalSection lock;  // the list, lowerProvider / nextEntry, and next-provider loading
  CatalogEntry* ownEntry;
};

// The catalog of the current start; null while not started.
CatalogList*& Catalog();

// Makes an empty catalog list; null without memory.
CatalogList* NewCatalog();

// Reads the whole catalog into Catalog() and finds the own entry: 0 or a Winsock error.
int LoadCatalog();

// The entry with that catalog id, or 10091 and null.
int FindCatalogEntry(DWORD catalogEntryId, CatalogEntry** out);

struct LowerProviderLookup {
  LowerProvider* provider;
  CatalogEntry* baseEntry;  // the next layer's entry when it is a base provider, else null
};

// The next provider for the chain entry the caller came through, loaded and started on first
// need. 0 or a Winsock error (the lookup then holds nulls).
int GetLowerProvider(const WSAPROTOCOL_INFOW* protocolInfo, LowerProviderLookup* out);

// Releases every entry with its next provider, then the list itself.
void FreeCatalog(CatalogList* catalog);

}  // namespace tarvelo
