/*
 * Works out, over a copy of the catalog, which records an install adds, where its chains belong in
 * the order and what a removal takes. Records refer to each other by catalog id, so the steps
 * depend on one another: PlanInstall gives the layered entry and the bases, PlanChains needs the
 * id that entry received, and FindChains and PlanOrder see only chains already present in the
 * catalog they are given. Entries are recognised by two GUIDs and, for chains, by the layered ids
 * they name.
 */
#include "tools/installer/catalog_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace tarvelo::installer {
namespace {

// Chain lengths come from the system; never index past the seven slots a record has.
int ChainLength(const WSAPROTOCOL_INFOW& entry) {
  // A length of 9 counts as 7 and a negative one as 0.
  return std::clamp(entry.ProtocolChain.ChainLen, 0, MAX_PROTOCOL_CHAIN);
}

// Layered entries (0), base entries (1) and negative lengths are not chains, so whatever passes
// has at least two slots in use.
bool IsProtocolChain(const WSAPROTOCOL_INFOW& entry) {
  return entry.ProtocolChain.ChainLen > BASE_PROTOCOL;
}

bool ChainNames(const WSAPROTOCOL_INFOW& entry, DWORD id) {
  // The slots of a base or layered entry are not looked at, so their contents cannot be taken for
  // a reference.
  if (!IsProtocolChain(entry)) return false;
  const int length = ChainLength(entry);
  for (int i = 0; i < length; ++i) {
    if (entry.ProtocolChain.ChainEntries[i] == id) return true;
  }
  return false;
}

// The base a chain ends in, or the entry's own id for a base entry; 0 for a layered entry.
DWORD ReachedBase(const WSAPROTOCOL_INFOW& entry) {
  if (entry.ProtocolChain.ChainLen == BASE_PROTOCOL) return entry.dwCatalogEntryId;
  if (!IsProtocolChain(entry)) return 0;
  // The length is between 2 and 7 here, so the index is between 1 and 6. A chain [1010, 1001]
  // gives 1001.
  return entry.ProtocolChain.ChainEntries[ChainLength(entry) - 1];
}

// The pointer leads into the catalog itself and holds only while that vector is unchanged. The
// first entry wins if an id occurs twice.
const WSAPROTOCOL_INFOW* FindEntry(const Catalog& catalog, DWORD id) {
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (entry.dwCatalogEntryId == id) return &entry;
  }
  return nullptr;
}

// Needs the GUID and a real chain length. ClassifyEntries goes by the GUID alone, so an entry with
// chainGuid that is no chain still counts as Tarvelo's but is not moved by PlanOrder.
bool IsOurChain(const WSAPROTOCOL_INFOW& entry) {
  return SameGuid(entry.ProviderId, chainGuid) && IsProtocolChain(entry);
}

// Goes by the GUID whatever the chain length, unlike FindLayeredEntryId, so chains through any
// entry bearing providerGuid are recognised.
std::vector<DWORD> LayeredIds(const Catalog& catalog) {
  std::vector<DWORD> ids;
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (SameGuid(entry.ProviderId, providerGuid)) ids.push_back(entry.dwCatalogEntryId);
  }
  return ids;
}

bool NamesAny(const WSAPROTOCOL_INFOW& entry, const std::vector<DWORD>& ids) {
  return std::any_of(ids.begin(), ids.end(), [&](DWORD id) { return ChainNames(entry, id); });
}

bool IsUdp(const WSAPROTOCOL_INFOW& entry) {
  return entry.iSocketType == SOCK_DGRAM && entry.iProtocol == IPPROTO_UDP;
}

bool IsTcp(const WSAPROTOCOL_INFOW& entry) {
  return entry.iSocketType == SOCK_STREAM && entry.iProtocol == IPPROTO_TCP;
}

// szProtocol holds WSAPROTOCOL_LEN characters and a terminator: a long name is cut. The name
// read from a record may lack its terminator, so it is measured within the field.
void SetName(WSAPROTOCOL_INFOW& entry, const wchar_t* prefix, const wchar_t* name) {
  std::wstring text(prefix);
  text.append(name, wcsnlen(name, WSAPROTOCOL_LEN + 1));
  // With WSAPROTOCOL_LEN at 255 and the eight characters of "Tarvelo ", a base name longer than
  // 247 loses its tail.
  text.resize(std::min<size_t>(text.size(), WSAPROTOCOL_LEN));
  // The record is a copy of a base entry: clearing the whole field removes the rest of a longer
  // old name and leaves the terminator in place.
  std::fill(std::begin(entry.szProtocol), std::end(entry.szProtocol), L'\0');
  std::copy(text.begin(), text.end(), entry.szProtocol);
}

}  // namespace

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::wstring GuidText(const GUID& g) {
  // The text takes 38 characters with braces and dashes, 39 with the terminator.
  wchar_t text[40];
  std::swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::vector<EntryRole> ClassifyEntries(const Catalog& catalog) {
  // Collected before the pass below because a chain may stand ahead of the layered entry it names.
  const std::vector<DWORD> layered = LayeredIds(catalog);
  std::vector<EntryRole> roles;
  roles.reserve(catalog.size());
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (SameGuid(entry.ProviderId, providerGuid)) {
      roles.push_back(EntryRole::tarveloLayered);
    } else if (SameGuid(entry.ProviderId, chainGuid) || NamesAny(entry, layered)) {
      roles.push_back(EntryRole::tarveloChain);
    } else {
      roles.push_back(EntryRole::foreign);
    }
  }
  return roles;
}

std::vector<DWORD> TarveloEntryIds(const Catalog& catalog) {
  const std::vector<EntryRole> roles = ClassifyEntries(catalog);
  std::vector<DWORD> ids;
  for (size_t i = 0; i < catalog.size(); ++i) {
    if (roles[i] != EntryRole::foreign) ids.push_back(catalog[i].dwCatalogEntryId);
  }
  return ids;
}

// Chains and layered entries are skipped, so another vendor's layer is not layered over. With UDP
// 1001 and TCP 1002, both IPv4 bases, udpOnly gives {1001}; otherwise the result is {1001, 1002}.
std::vector<DWORD> BaseEntriesToLayer(const Catalog& catalog, bool udpOnly) {
  std::vector<DWORD> ids;
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (entry.ProtocolChain.ChainLen != BASE_PROTOCOL) continue;
    if (entry.iAddressFamily != AF_INET && entry.iAddressFamily != AF_INET6) continue;
    if (IsUdp(entry) || (!udpOnly && IsTcp(entry))) ids.push_back(entry.dwCatalogEntryId);
  }
  return ids;
}

InstallPlan PlanInstall(const Catalog& catalog, bool udpOnly) {
  InstallPlan plan;
  // Any trace counts as installed, even a lone chain without its layered entry, and the ids found
  // are returned with the refusal.
  plan.installedIds = TarveloEntryIds(catalog);
  if (!plan.installedIds.empty()) {
    plan.refusal = InstallRefusal::alreadyInstalled;
    return plan;
  }
  // Tarvelo's work is on datagrams: without a UDP base there is nothing worth layering over.
  const std::vector<DWORD> udpBases = BaseEntriesToLayer(catalog, true);
  if (udpBases.empty()) {
    plan.refusal = InstallRefusal::noUdpBase;
    return plan;
  }
  // TCP bases can join only here. The check above looks at UDP alone, so a catalog with nothing
  // but TCP bases is refused whatever udpOnly says.
  plan.baseIds = BaseEntriesToLayer(catalog, udpOnly);

  // The layered entry describes the provider itself; hidden, as applications never choose it.
  WSAPROTOCOL_INFOW& layered = plan.layeredEntry;
  // The id was just read from this same catalog, so FindEntry has a match. The first UDP base
  // serves as the template, and the fields that would make it a base entry are then replaced.
  layered = *FindEntry(catalog, udpBases.front());
  layered.ProviderId = providerGuid;
  // The system assigns the id on installation; FindLayeredEntryId reads it back from the catalog
  // afterwards.
  layered.dwCatalogEntryId = 0;
  layered.ProtocolChain = {};
  layered.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  layered.dwServiceFlags1 &= ~static_cast<DWORD>(XP1_IFS_HANDLES);
  layered.dwProviderFlags |= PFL_HIDDEN;
  SetName(layered, L"", kLayeredEntryName);
  return plan;
}

DWORD FindLayeredEntryId(const Catalog& catalog) {
  DWORD id = 0;
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (SameGuid(entry.ProviderId, providerGuid) &&
        entry.ProtocolChain.ChainLen == LAYERED_PROTOCOL) {
      id = entry.dwCatalogEntryId;
    }
  }
  return id;
}

ChainPlan PlanChains(const Catalog& catalog, DWORD layeredId, const std::vector<DWORD>& baseIds) {
  ChainPlan plan;
  for (DWORD baseId : baseIds) {
    const WSAPROTOCOL_INFOW* base = FindEntry(catalog, baseId);
    // The base may have gone since the ids were gathered, or its id may now belong to something
    // else. Skipped bases make entries shorter than baseIds, so the two must not be matched by
    // index.
    if (base == nullptr || base->ProtocolChain.ChainLen != BASE_PROTOCOL) {
      plan.missingBaseIds.push_back(baseId);
      continue;
    }
    WSAPROTOCOL_INFOW chain = *base;
    chain.ProviderId = chainGuid;
    chain.dwCatalogEntryId = 0;
    chain.ProtocolChain = {};
    chain.ProtocolChain.ChainLen = 2;
    // The layer comes first and the base last. ReachedBase takes the last slot as the base and
    // FindChains compares both places, so they depend on this order.
    chain.ProtocolChain.ChainEntries[0] = layeredId;
    chain.ProtocolChain.ChainEntries[1] = baseId;
    chain.dwServiceFlags1 &= ~static_cast<DWORD>(XP1_IFS_HANDLES);
    SetName(chain, kChainNamePrefix, base->szProtocol);
    plan.entries.push_back(chain);
  }
  return plan;
}

std::vector<DWORD> FindChains(const Catalog& catalog, DWORD layeredId,
                              const std::vector<DWORD>& baseIds) {
  // Parallel to baseIds: found[i] answers baseIds[i], and a base without a chain keeps its 0.
  std::vector<DWORD> found(baseIds.size(), 0);
  for (size_t i = 0; i < baseIds.size(); ++i) {
    for (const WSAPROTOCOL_INFOW& entry : catalog) {
      // The length must be exactly 2, so a longer chain that merely contains the same two ids is
      // not taken for this one.
      if (IsOurChain(entry) && entry.ProtocolChain.ChainLen == 2 &&
          entry.ProtocolChain.ChainEntries[0] == layeredId &&
          entry.ProtocolChain.ChainEntries[1] == baseIds[i]) {
        found[i] = entry.dwCatalogEntryId;
        break;
      }
    }
  }
  return found;
}

std::vector<DWORD> CatalogOrder(const Catalog& catalog) {
  std::vector<DWORD> ids;
  ids.reserve(catalog.size());
  for (const WSAPROTOCOL_INFOW& entry : catalog) ids.push_back(entry.dwCatalogEntryId);
  return ids;
}

std::vector<DWORD> PlanOrder(const Catalog& catalog) {
  // Example: bases 1001 and 1002, layered entry 1010, chains 1011 [1010, 1001] and 1012 [1010,
  // 1002]. The others are 1001, 1002, 1010; the chains get slots 0 and 1, and the order becomes
  // 1011, 1001, 1012, 1002, 1010.
  std::vector<const WSAPROTOCOL_INFOW*> others;
  std::vector<const WSAPROTOCOL_INFOW*> ours;
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    (IsOurChain(entry) ? ours : others).push_back(&entry);
  }
  // Each of ours goes before the first other entry reaching its base; several aimed at one
  // place keep their catalog order. A chain whose base has gone stays at the end.
  std::vector<std::vector<DWORD>> before(others.size() + 1);
  for (const WSAPROTOCOL_INFOW* chain : ours) {
    const DWORD base = ReachedBase(*chain);
    // One past the last other entry: the extra list in `before`, kept unless a match is found.
    size_t slot = others.size();
    for (size_t i = 0; i < others.size(); ++i) {
      if (ReachedBase(*others[i]) == base) {
        slot = i;
        break;
      }
    }
    before[slot].push_back(chain->dwCatalogEntryId);
  }
  std::vector<DWORD> order;
  order.reserve(catalog.size());
  // Runs one step past the others to write that extra list; stopping earlier would drop chains
  // without a base from the order.
  for (size_t i = 0; i <= others.size(); ++i) {
    order.insert(order.end(), before[i].begin(), before[i].end());
    if (i < others.size()) order.push_back(others[i]->dwCatalogEntryId);
  }
  return order;
}

// Expects a catalog in which the chain already has its new place, since only entries after it and
// before its base are looked at. With the order 1011 [1010, 1001], 1020 [1019, 1001], 1001, the
// answer for 1011 is {1020}. An unknown chain id gives an empty list.
std::vector<DWORD> LayersPassedOver(const Catalog& catalog, DWORD chainId) {
  std::vector<DWORD> ids;
  const WSAPROTOCOL_INFOW* chain = FindEntry(catalog, chainId);
  if (chain == nullptr) return ids;
  const DWORD base = ReachedBase(*chain);
  bool after = false;
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    // Comparing addresses works because FindEntry returned a pointer into this same vector.
    if (&entry == chain) {
      after = true;
    } else if (after && entry.dwCatalogEntryId == base) {
      break;
    } else if (after && IsProtocolChain(entry) && !IsOurChain(entry) &&
               ReachedBase(entry) == base) {
      ids.push_back(entry.dwCatalogEntryId);
    }
  }
  return ids;
}

RemovalPlan PlanRemoval(const Catalog& catalog) {
  RemovalPlan plan;
  const std::vector<DWORD> layered = LayeredIds(catalog);
  // Keeps the first position of each GUID, so a provider with several chains is listed once.
  auto addProvider = [&](const GUID& guid) {
    for (const GUID& known : plan.providers) {
      if (SameGuid(known, guid)) return;
    }
    plan.providers.push_back(guid);
  };

  // Foreign providers first: their chains run through Tarvelo and break without it.
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    if (!SameGuid(entry.ProviderId, providerGuid) && !SameGuid(entry.ProviderId, chainGuid) &&
        NamesAny(entry, layered)) {
      addProvider(entry.ProviderId);
    }
  }
  bool haveChains = false;
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    haveChains = haveChains || SameGuid(entry.ProviderId, chainGuid);
  }
  if (haveChains) addProvider(chainGuid);
  if (!layered.empty()) addProvider(providerGuid);

  // A second pass, because it needs the finished provider list: removal by GUID takes all entries
  // of a provider, not just those that led to its being listed.
  for (const WSAPROTOCOL_INFOW& entry : catalog) {
    const bool going = std::any_of(plan.providers.begin(), plan.providers.end(),
                                   [&](const GUID& g) { return SameGuid(g, entry.ProviderId); });
    if (!going) continue;
    plan.entryIds.push_back(entry.dwCatalogEntryId);
    // Suppose a foreign provider owns 1020 [1010, 1001] and 1021 [1019, 1001], with 1010 Tarvelo's
    // layered entry. Both ids go into entryIds, but only 1021 is a conflict, as it does not name
    // 1010.
    const bool ours = SameGuid(entry.ProviderId, providerGuid) ||
                      SameGuid(entry.ProviderId, chainGuid) || NamesAny(entry, layered);
    if (!ours) plan.conflictIds.push_back(entry.dwCatalogEntryId);
  }
  return plan;
}

}  // namespace tarvelo::installer
