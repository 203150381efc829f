#include "tools/installer/lsp_categories.h"

#include <cwchar>

namespace tarvelo::installer {

std::wstring CategoriesText(DWORD categories) {
  static const struct {
    DWORD flag;
    const wchar_t* name;
  } kNames[] = {
      {LSP_SYSTEM, L"system"},           {LSP_INSPECTOR, L"inspector"},
      {LSP_REDIRECTOR, L"redirector"},   {LSP_PROXY, L"proxy"},
      {LSP_FIREWALL, L"firewall"},       {LSP_INBOUND_MODIFY, L"inbound-modify"},
      {LSP_OUTBOUND_MODIFY, L"outbound-modify"}, {LSP_CRYPTO_COMPRESS, L"crypto-compress"},
      {LSP_LOCAL_CACHE, L"local-cache"},
  };
  if (categories == 0) return L"none";
  std::wstring text;
  DWORD left = categories;
  for (const auto& known : kNames) {
    if ((categories & known.flag) == 0) continue;
    if (!text.empty()) text += L' ';
    text += known.name;
    left &= ~known.flag;
  }
  if (left != 0) {
    wchar_t hex[16];
    std::swprintf(hex, 16, L"0x%lX", static_cast<unsigned long>(left));
    if (!text.empty()) text += L' ';
    text += hex;
  }
  return text;
}

}  // namespace tarvelo::installer
