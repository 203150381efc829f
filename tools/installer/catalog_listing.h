#pragma once
// The rows `tarvelo-install list` prints for a catalog. Plain code over the records.

#include <string>
#include <vector>

#include "tools/installer/catalog_plan.h"

namespace tarvelo::installer {

std::wstring FamilyText(int family);
std::wstring SocketTypeText(int type);
std::wstring ProtocolText(int protocol);
std::wstring ChainText(const WSAPROTOCOL_INFOW& entry);  // "layered", "base" or the ids

// A header line, then one line per entry in catalog order: mark ('*' for Tarvelo's), catalog
// id, family, socket type, protocol, chain, name, LSP categories, path. paths[i] and
// categories[i] are shown for catalog[i].
std::vector<std::wstring> FormatCatalog(const Catalog& catalog, const std::vector<EntryRole>& roles,
                                        const std::vector<std::wstring>& paths,
                                        const std::vector<std::wstring>& categories);

}  // namespace tarvelo::installer
