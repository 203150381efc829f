#pragma once
// A GoogleTest fixture for DLL-level tests of the provider: a TestHost with the standard
// catalog, the fake next provider reset to its defaults, and the built Tarvelo.DLL loaded with
// its imports pointed at the host. Start it with StartChain(); TearDown unloads it.
//
//   class ProviderStartTest : public tarvelo::testhost::ProviderDllTest {};
//   TEST_F(ProviderStartTest, ...) { ASSERT_EQ(StartChain(), 0); ... table_.lpWSPSocket ... }
//
// The test executable must depend on the targets tarvelo_provider and FakeNextProvider so that
// both DLLs are built beside it.

#include <gtest/gtest.h>

#include "tests/support/fake_provider/fake_catalog.h"
#include "winsock_host/module_paths.h"
#include "winsock_host/test_host.h"

namespace tarvelo::testhost {

class ProviderDllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Reset();
    catalog_ = InstallStandardCatalog(host_.Catalog());
    ASSERT_TRUE(host_.Load(BuiltFile("Tarvelo.DLL").c_str()))
        << "Tarvelo.DLL not found beside the test executable";
  }

  void TearDown() override { host_.Unload(); }

  // WSPStartup through the chain entry, as ws2_32 starts a layered provider.
  int StartChain(WORD version = MAKEWORD(2, 2)) {
    return host_.Startup(catalog_.chain, &table_, version, &data_);
  }

  TestHost host_;
  FakeProvider& fake_ = FakeNextProvider();
  StandardCatalog catalog_{};
  WSPPROC_TABLE table_{};
  WSPDATA data_{};
};

}  // namespace tarvelo::testhost
