#pragma once
// The LSP categories of Tarvelo's layered entry and their text. Programs that choose which
// categories of layered providers they accept (WSCSetApplicationCategory) load Tarvelo only
// when they accept both of its categories.

#include <winsock2.h>
#include <ws2spi.h>

#include <string>

namespace tarvelo::installer {

// Tarvelo delays, drops and reorders what a program sends and holds back what it receives:
// it modifies traffic both ways. It inspects nothing for others, redirects nothing, and has no
// business in system services (no LSP_SYSTEM).
inline constexpr DWORD kTarveloCategories = LSP_INBOUND_MODIFY | LSP_OUTBOUND_MODIFY;

// "inbound-modify outbound-modify", "none", unknown bits as hex.
std::wstring CategoriesText(DWORD categories);

}  // namespace tarvelo::installer
