#pragma once
// Reads a DLL file from disk and checks its image: the thin file layer around
// CheckProviderImage.

#include <string>

#include "tools/installer/platform.h"

namespace tarvelo::installer {

// Whether the file at path can be Tarvelo's provider for the catalog of that width.
DllCheck CheckDllFile(const std::wstring& path, CatalogWidth width);

}  // namespace tarvelo::installer
