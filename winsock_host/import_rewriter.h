#pragma once
// Rewrites a loaded module's import address table: every import by name of the given functions
// from the given DLL is pointed at a replacement. The import descriptors are walked directly,
// as the loader wrote them; imports by ordinal and other DLLs' imports are left alone.

#include <windows.h>

#include <string>
#include <vector>

namespace tarvelo::testhost {

struct ImportReplacement {
  const char* function;
  void* replacement;
};

// Returns the entries rewritten, each as "dll!function" (dll as the module names it);
// none when the module has no import table.
std::vector<std::string> RewriteImports(HMODULE module, const char* dllName,
                                        const std::vector<ImportReplacement>& replacements);

}  // namespace tarvelo::testhost
