/*
 * Maps a catalog operation to the name of the Winsock function that does it, for a tool of one
 * width working on a catalog of the same or the other width.
 */
#include "tools/installer/platform.h"

namespace tarvelo::installer {

std::wstring CallName(CatalogCall call, CatalogWidth catalog, CatalogWidth toolWidth) {
  // Only whether the widths differ counts: a 64-bit tool enumerating the 32-bit catalog gets
  // WSCEnumProtocols32, while equal widths get WSCEnumProtocols.
  const bool cross = catalog != toolWidth;
  switch (call) {
    case CatalogCall::enumerate: return cross ? L"WSCEnumProtocols32" : L"WSCEnumProtocols";
    case CatalogCall::providerPath:
      return cross ? L"WSCGetProviderPath32" : L"WSCGetProviderPath";
    case CatalogCall::install: return cross ? L"WSCInstallProvider64_32" : L"WSCInstallProvider";
    case CatalogCall::deinstall:
      return cross ? L"WSCDeinstallProvider32" : L"WSCDeinstallProvider";
    case CatalogCall::writeOrder:
      return cross ? L"WSCWriteProviderOrder32" : L"WSCWriteProviderOrder";
    case CatalogCall::getInfo: return cross ? L"WSCGetProviderInfo32" : L"WSCGetProviderInfo";
    case CatalogCall::setInfo: return cross ? L"WSCSetProviderInfo32" : L"WSCSetProviderInfo";
  }
  return L"?";
}

}  // namespace tarvelo::installer
