#pragma once
// Reads a DLL file from disk and checks its image: the thin file layer around
// CheckProviderImage.

#include <string>

#include "tools/installer/platform.h"

namespace tarvelo::installer {

DllCheck CheckDllFile(const std::wstring& path);

}  // namespace tarvelo::installer
