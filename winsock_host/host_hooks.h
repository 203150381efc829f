#pragma once
// The functions the host puts into a loaded DLL: the import replacements and the upcall table.
// Each forwards to TestHost::Current(), or behaves as the real function when there is none.

#include <winsock2.h>
#include <ws2spi.h>

#include <vector>

#include "winsock_host/import_rewriter.h"

namespace tarvelo::testhost {

std::vector<ImportReplacement> Ws2Replacements();
std::vector<ImportReplacement> Kernel32Replacements();
WSPUPCALLTABLE HostUpcallTable();
LPWPUCOMPLETEOVERLAPPEDREQUEST HostCompletionFunction();

}  // namespace tarvelo::testhost
