#pragma once
// The standard catalog over the fake: the built Tarvelo.DLL layered over FakeNextProvider.dll,
// both beside the test executable, which must depend on tarvelo_provider and FakeNextProvider.
//
//   StandardCatalog ids = InstallStandardCatalog(host.Catalog());

#include "tests/support/fake_provider/fake_provider_control.h"
#include "winsock_host/module_paths.h"
#include "winsock_host/standard_catalog.h"

namespace tarvelo::testhost {

inline StandardCatalog InstallStandardCatalog(SyntheticCatalog& catalog) {
  return InstallStandardCatalog(catalog, Widen(BuiltFile("Tarvelo.DLL")),
                                Widen(BuiltFile(FakeProvider::kDllName)));
}

}  // namespace tarvelo::testhost
