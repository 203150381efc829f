#pragma once
// Whether a file image can be Tarvelo's provider for a catalog: a DLL of that catalog's width
// (PE32 for i386, PE32+ for x64) that exports WSPStartup by name and whose version resource
// names the product "Tarvelo". Plain code over the bytes; the file may be anything, so every
// offset is checked.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvelo::installer {

// The width of a Winsock catalog and of the DLLs it may name.
enum class CatalogWidth { bits32, bits64 };

const wchar_t* WidthText(CatalogWidth width);  // "32-bit" or "64-bit"

enum class ImageVerdict {
  ok,
  notPe,          // no MZ / PE signature, or too short to hold the headers
  wrongMachine,   // not built for the catalog's machine (i386 or x64)
  wrongKind,      // optional header is not the kind of that machine (PE32 or PE32+)
  notDll,         // an executable, not a DLL
  malformed,      // headers, export or resource tables point outside the file
  noWSPStartup,   // no export named WSPStartup
  notTarvelo,     // a provider DLL, but not Tarvelo's: no version resource naming the product
};

struct ImageCheck {
  ImageVerdict verdict;
  std::string detail;  // one sentence for the user, without the path
};

// The product name the build writes into Tarvelo.DLL's version resource.
inline constexpr char kProductName[] = "Tarvelo";

ImageCheck CheckProviderImage(const uint8_t* data, size_t size, CatalogWidth width);

}  // namespace tarvelo::installer
