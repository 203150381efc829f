// The synthetic catalog: the two-call protocol of WSCEnumProtocols, its switches, the provider
// paths, the entry helpers and the standard catalog.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/provider_guid.h"
#include "tests/support/fake_provider/fake_catalog.h"
#include "winsock_host/standard_catalog.h"
#include "winsock_host/test_host.h"

namespace tarvelo::testhost {
namespace {

// Exercises an in-memory list of WSAPROTOCOL_INFOW records: enumeration, provider path lookup, and
// the helpers that build single entries and a whole standard catalog. The fixture tests go through
// a TestHost whose catalog SetUp refills with three records, so expected sizes, ids and call
// counts start afresh in each test. The later tests need no host and call the helpers or a
// SyntheticCatalog directly. Buffers are measured in bytes, not records, so the sizes expected
// below rest on the one asserted here.
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628);

// The two differ in the first field alone, and the path test relies on no path being set for the
// second.
const GUID kSomeGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const GUID kOtherGuid = {0x55555555, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override gives the filter test its TCP record; the other two must stay non-TCP for it to
    // find a single match.
    WSAPROTOCOL_INFOW tcp = MakeBaseEntry(kOtherGuid, 3);
    tcp.iProtocol = IPPROTO_TCP;
    catalog().Entries() = {MakeBaseEntry(kSomeGuid, 1), MakeLayeredEntry(kSomeGuid, 2), tcp};
  }

  SyntheticCatalog& catalog() { return host_.Catalog(); }

  TestHost host_;
  // Three records of 628 bytes make 1884, the smallest length that holds this catalog.
  const DWORD kAll = 3 * sizeof(WSAPROTOCOL_INFOW);
};

TEST_F(CatalogTest, SizeQueryThenCopy) {
  DWORD length = 0;
  int error = 0;
  EXPECT_EQ(catalog().Enumerate(nullptr, nullptr, &length, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOBUFS);
  EXPECT_EQ(length, kAll);

  std::vector<WSAPROTOCOL_INFOW> buffer(3);
  // One byte short, 1883, must fail as the null buffer did. The failed call writes 1884 back into
  // length, which is why the next call can pass it on unchanged.
  length = kAll - 1;
  error = 0;
  EXPECT_EQ(catalog().Enumerate(nullptr, buffer.data(), &length, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOBUFS);
  EXPECT_EQ(length, kAll);

  ASSERT_EQ(catalog().Enumerate(nullptr, buffer.data(), &length, &error), 3);
  EXPECT_EQ(buffer[0].dwCatalogEntryId, 1u);
  EXPECT_EQ(buffer[2].iProtocol, IPPROTO_TCP);
  // Refused calls count as well as the one that copied.
  EXPECT_EQ(catalog().EnumerationCalls(), 3);
}

TEST_F(CatalogTest, ProtocolFilterSelectsRecords) {
  const INT tcpOnly[] = {IPPROTO_TCP, 0};
  WSAPROTOCOL_INFOW buffer[3];
  DWORD length = sizeof(buffer);
  int error = 0;
  ASSERT_EQ(catalog().Enumerate(tcpOnly, buffer, &length, &error), 1);
  // The match is third in the catalog but lands in the first slot, so filtered records are packed
  // from the start of the buffer.
  EXPECT_EQ(buffer[0].dwCatalogEntryId, 3u);
}

TEST_F(CatalogTest, SwitchesShapeTheCopyingCall) {
  struct Case {
    const char* name;
    int failError;
    bool noEntries;
    DWORD reported;
    int expectedResult;
    int expectedError;
    DWORD expectedSize;
  };
  const Case cases[] = {
      {"failure", WSAENETDOWN, false, 0, SOCKET_ERROR, WSAENETDOWN, kAll},
      {"no entries", 0, true, 0, 0, 0, kAll},
      {"larger size", 0, false, 1u << 20, 3, 0, 1u << 20},
  };
  for (const Case& c : cases) {
    // Each row sets all three switches, so a zero or false also clears what the row before left
    // on.
    catalog().FailEnumeration(c.failError);
    catalog().AnswerNoEntries(c.noEntries);
    catalog().ReportNeededLength(c.reported);
    DWORD length = 0;
    int error = 0;
    // Even the failure row answers the size query with 1884 bytes; its own error is expected from
    // the copying call.
    EXPECT_EQ(catalog().Enumerate(nullptr, nullptr, &length, &error), SOCKET_ERROR) << c.name;
    EXPECT_EQ(length, c.expectedSize) << c.name;
    // Records are copied into a buffer that holds them all, whatever size was reported.
    std::vector<WSAPROTOCOL_INFOW> buffer(3);
    // Needed after the last row's query, which left 1048576 here though 1884 bytes are enough for
    // the three records.
    length = kAll;
    error = 0;
    EXPECT_EQ(catalog().Enumerate(nullptr, buffer.data(), &length, &error), c.expectedResult)
        << c.name;
    EXPECT_EQ(error, c.expectedError) << c.name;
  }
}

TEST_F(CatalogTest, ProviderPathsThroughTheUpcall) {
  const std::wstring registered = L"%SystemRoot%\\system32\\fake.dll";
  catalog().SetProviderPath(kSomeGuid, registered);
  const WSPUPCALLTABLE upcalls = host_.UpcallTable();
  GUID id = kSomeGuid;
  WCHAR path[MAX_PATH];
  int capacity = MAX_PATH;
  int error = 0;
  ASSERT_EQ(upcalls.lpWPUGetProviderPath(&id, path, &capacity, &error), 0);
  // The path comes back with %SystemRoot% unexpanded, so expanding it falls to the caller.
  EXPECT_EQ(std::wstring(path), registered);
  EXPECT_EQ(catalog().LastProviderPathCapacity(), MAX_PATH);

  capacity = 5;
  EXPECT_EQ(upcalls.lpWPUGetProviderPath(&id, path, &capacity, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
  // A short buffer gets back the needed count in characters with the ending null: 30 for the path
  // and one more, 31.
  EXPECT_EQ(capacity, static_cast<int>(registered.size() + 1));

  GUID unknown = kOtherGuid;
  capacity = MAX_PATH;
  EXPECT_EQ(upcalls.lpWPUGetProviderPath(&unknown, path, &capacity, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);

  // Set last because it makes even the registered id fail.
  catalog().FailProviderPath(WSASYSCALLFAILURE);
  EXPECT_EQ(upcalls.lpWPUGetProviderPath(&id, path, &capacity, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSASYSCALLFAILURE);
  EXPECT_EQ(catalog().ProviderPathCalls(), 4);
}

TEST(CatalogEntries, HelpersWriteTheChainAsInstalled) {
  const WSAPROTOCOL_INFOW layered = MakeLayeredEntry(kSomeGuid, 10);
  const WSAPROTOCOL_INFOW base = MakeBaseEntry(kOtherGuid, 11);
  const WSAPROTOCOL_INFOW chain = MakeChainEntry(kSomeGuid, 12, {10, 20, 11});
  // ChainLen tells the kind of entry too: 0 is layered, 1 is base, more is a chain.
  EXPECT_EQ(layered.ProtocolChain.ChainLen, LAYERED_PROTOCOL);
  EXPECT_EQ(base.ProtocolChain.ChainLen, BASE_PROTOCOL);
  EXPECT_EQ(base.ProtocolChain.ChainEntries[0], 11u);
  ASSERT_EQ(chain.ProtocolChain.ChainLen, 3);
  EXPECT_EQ(chain.ProtocolChain.ChainEntries[1], 20u);
  EXPECT_EQ(chain.dwCatalogEntryId, 12u);
  EXPECT_TRUE(IsEqualGUID(chain.ProviderId, kSomeGuid));
  EXPECT_EQ(chain.iSocketType, SOCK_DGRAM);
}

TEST(CatalogEntries, StandardCatalogPlacesTheProviderAboveTheFake) {
  SyntheticCatalog catalog;
  const StandardCatalog ids = InstallStandardCatalog(catalog);
  ASSERT_EQ(catalog.Entries().size(), 9u);
  int ownEntries = 0;
  for (const WSAPROTOCOL_INFOW& entry : catalog.Entries()) {
    ownEntries += IsEqualGUID(entry.ProviderId, providerGuid) ? 1 : 0;
  }
  EXPECT_EQ(ownEntries, 1);
  EXPECT_EQ(ids.layered.dwCatalogEntryId, StandardCatalog::kLayeredId);
  EXPECT_EQ(ids.chain.ProtocolChain.ChainEntries[0], StandardCatalog::kLayeredId);
  EXPECT_EQ(ids.chain.ProtocolChain.ChainEntries[1], StandardCatalog::kBaseId);

  // A chain over each protocol the installer layers over, through the one layered entry and
  // onto a base of the same protocol, as Winsock picks an entry by family, type and protocol.
  const int protocols[4][3] = {{AF_INET, SOCK_DGRAM, IPPROTO_UDP},
                               {AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
                               {AF_INET, SOCK_STREAM, IPPROTO_TCP},
                               {AF_INET6, SOCK_STREAM, IPPROTO_TCP}};
  for (const auto& p : protocols) {
    // Family and type are enough to pick a chain; the protocol is checked on what comes back.
    const WSAPROTOCOL_INFOW& chain = ids.ChainFor(p[0], p[1]);
    SCOPED_TRACE(chain.dwCatalogEntryId);
    EXPECT_EQ(chain.iAddressFamily, p[0]);
    EXPECT_EQ(chain.iSocketType, p[1]);
    EXPECT_EQ(chain.iProtocol, p[2]);
    // The sizes of sockaddr_in6 and sockaddr_in.
    EXPECT_EQ(chain.iMaxSockAddr, p[0] == AF_INET6 ? 28 : 16);
    ASSERT_EQ(chain.ProtocolChain.ChainLen, 2);
    EXPECT_EQ(chain.ProtocolChain.ChainEntries[0], StandardCatalog::kLayeredId);
    // Links are catalog ids, not positions, so the base has to be looked up.
    const WSAPROTOCOL_INFOW* base = catalog.FindEntry(chain.ProtocolChain.ChainEntries[1]);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->ProtocolChain.ChainLen, BASE_PROTOCOL);
    EXPECT_EQ(base->iAddressFamily, p[0]);
    EXPECT_EQ(base->iSocketType, p[1]);
    EXPECT_EQ(base->iProtocol, p[2]);
    ASSERT_NE(catalog.FindEntry(chain.dwCatalogEntryId), nullptr);
  }

  // Every ProviderId in the catalog has a path, since a provider asks for each.
  for (const WSAPROTOCOL_INFOW& entry : catalog.Entries()) {
    GUID id = entry.ProviderId;
    WCHAR path[MAX_PATH];
    int capacity = MAX_PATH;
    int error = 0;
    ASSERT_EQ(catalog.GetProviderPath(&id, path, &capacity, &error), 0);
    const std::wstring text(path);
    const std::wstring expected = entry.ProtocolChain.ChainLen == BASE_PROTOCOL
                                      ? L"\\FakeNextProvider.dll"
                                      : L"\\Tarvelo.DLL";
    // Only the ending is compared, so the folder in front of the file name may vary.
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  }
}

}  // namespace
}  // namespace tarvelo::testhost
