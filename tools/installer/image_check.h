#pragma once
// Whether a file image can be Tarvelo's provider: a PE32 DLL for i386 that exports WSPStartup
// by name. Plain code over the bytes; the file may be anything, so every offset is checked.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvelo::installer {

enum class ImageVerdict {
  ok,
  notPe,          // no MZ / PE signature, or too short to hold the headers
  wrongMachine,   // not built for i386
  notPe32,        // optional header is not the 32-bit kind
  notDll,         // an executable, not a DLL
  malformed,      // headers or export tables point outside the file
  noWSPStartup,   // no export named WSPStartup
};

struct ImageCheck {
  ImageVerdict verdict;
  std::string detail;  // one sentence for the user, without the path
};

ImageCheck CheckProviderImage(const uint8_t* data, size_t size);

}  // namespace tarvelo::installer
