/*
 * Turns catalog records into aligned lines of text. FormatCatalog first builds each row as strings
 * with the small converters, then measures the columns, then pads and joins them, since a column's
 * width is known only after its last row. Numbers the converters have no word for are printed as
 * digits.
 */
#include "tools/installer/catalog_listing.h"

#include <algorithm>
#include <cwchar>

namespace tarvelo::installer {
namespace {

// Text already at or over the width is returned whole; nothing is cut.
std::wstring Padded(std::wstring text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), L' ');
  return text;
}

// The search for the terminator stops at the end of the field, so a name that lacks one is not
// read past it.
std::wstring Name(const WSAPROTOCOL_INFOW& entry) {
  return std::wstring(entry.szProtocol, wcsnlen(entry.szProtocol, WSAPROTOCOL_LEN + 1));
}

}  // namespace

std::wstring FamilyText(int family) {
  switch (family) {
    case AF_INET: return L"IPv4";
    case AF_INET6: return L"IPv6";
    case AF_IPX: return L"IPX";
    case AF_NETBIOS: return L"NetBIOS";
    case AF_IRDA: return L"IrDA";
    case 32: return L"Bluetooth";  // AF_BTH
    default: return std::to_wstring(family);
  }
}

std::wstring SocketTypeText(int type) {
  switch (type) {
    case SOCK_STREAM: return L"stream";
    case SOCK_DGRAM: return L"dgram";
    case SOCK_RAW: return L"raw";
    case SOCK_RDM: return L"rdm";
    case SOCK_SEQPACKET: return L"seqpacket";
    default: return std::to_wstring(type);
  }
}

std::wstring ProtocolText(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP: return L"TCP";
    case IPPROTO_UDP: return L"UDP";
    default: return std::to_wstring(protocol);
  }
}

std::wstring ChainText(const WSAPROTOCOL_INFOW& entry) {
  const int length = entry.ProtocolChain.ChainLen;
  // Layered (0) and base (1) lengths are sorted out before the loop, which would otherwise print a
  // base entry's first slot as if it were a chain of one.
  if (length == LAYERED_PROTOCOL) return L"layered";
  if (length == BASE_PROTOCOL) return L"base";
  // The length comes from the record, but ChainEntries has only MAX_PROTOCOL_CHAIN (7) slots: a
  // length of 8 gives "bad length 8" instead of a read past the array.
  if (length < 0 || length > MAX_PROTOCOL_CHAIN) {
    return L"bad length " + std::to_wstring(length);
  }
  std::wstring text;
  for (int i = 0; i < length; ++i) {
    if (i) text += L' ';
    text += std::to_wstring(entry.ProtocolChain.ChainEntries[i]);
  }
  return text;
}

std::vector<std::wstring> FormatCatalog(const Catalog& catalog, const std::vector<EntryRole>& roles,
                                        const std::vector<std::wstring>& paths,
                                        const std::vector<std::wstring>& categories) {
  struct Row {
    std::wstring mark, id, family, type, protocol, chain, name, categories, path;
  };
  std::vector<Row> rows;
  // The header is an ordinary row, so its labels count towards the widths and line up with the
  // cells below.
  rows.push_back({L" ", L"id", L"family", L"type", L"proto", L"chain", L"name", L"categories",
                  L"path"});
  for (size_t i = 0; i < catalog.size(); ++i) {
    const WSAPROTOCOL_INFOW& entry = catalog[i];
    // The three side lists may be shorter than the catalog: an entry without a role is left
    // unmarked, one without a path or categories gets an empty cell.
    const bool ours = i < roles.size() && roles[i] != EntryRole::foreign;
    rows.push_back({ours ? L"*" : L" ", std::to_wstring(entry.dwCatalogEntryId),
                    FamilyText(entry.iAddressFamily), SocketTypeText(entry.iSocketType),
                    ProtocolText(entry.iProtocol), ChainText(entry), Name(entry),
                    i < categories.size() ? categories[i] : std::wstring(),
                    i < paths.size() ? paths[i] : std::wstring()});
  }
  size_t widths[7] = {};
  for (const Row& row : rows) {
    // The order here fixes which width belongs to which column and must match the indexes used
    // when the lines are joined. The mark is always one character and the path comes last, so
    // neither is measured.
    const std::wstring* cells[7] = {&row.id,    &row.family, &row.type,      &row.protocol,
                                    &row.chain, &row.name,   &row.categories};
    for (int c = 0; c < 7; ++c) widths[c] = std::max(widths[c], cells[c]->size());
  }
  std::vector<std::wstring> lines;
  for (const Row& row : rows) {
    lines.push_back(row.mark + L" " + Padded(row.id, widths[0]) + L"  " +
                    Padded(row.family, widths[1]) + L"  " + Padded(row.type, widths[2]) + L"  " +
                    Padded(row.protocol, widths[3]) + L"  " + Padded(row.chain, widths[4]) +
                    L"  " + Padded(row.name, widths[5]) + L"  " + Padded(row.categories, widths[6]) +
                    L"  " + row.path);
  }
  return lines;
}

}  // namespace tarvelo::installer
