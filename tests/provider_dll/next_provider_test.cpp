// Finding, loading and starting the next provider of a protocol chain entry on first need,
// and every way that can fail.

#include <string>

#include "provider/provider_guid.h"
#include "tests/provider_dll/provider_test.h"

namespace tarvelo::provider_dll {
namespace {

using testhost::BuiltFile;
using testhost::MakeChainEntry;
using testhost::MakeLayeredEntry;
using testhost::Widen;

// Tests how the provider picks, loads and starts the layer below it for a chain entry. Each test
// shapes the catalog, the fake's script or the path of the next provider, calls Start, and then
// makes a socket or an address conversion, which is what triggers the load. The outcome is read
// from the error, from the fake's counts of starts and cleanups, and from whether its DLL is still
// loaded. Base and middle layer share one fake DLL, so only the record a call carried tells which
// of them was meant.
constexpr DWORD kOwn = StandardCatalog::kLayeredId;
constexpr DWORD kBase = StandardCatalog::kBaseId;
constexpr DWORD kMiddle = 1010;  // another layered provider, served by the fake as well
// Ties the middle layer's catalog entry to its DLL path; both are registered under it in SetUp.
const GUID kMiddleGuid = {0x6E1F0B52, 0x3C1D, 0x4E8A, {0x9B, 0x7F, 0x2D, 0x4A, 0x5C, 0x6E, 0x7F, 0x10}};

class NextProviderTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    host_.Catalog().Entries().push_back(MakeLayeredEntry(kMiddleGuid, kMiddle, L"Another layer"));
    host_.Catalog().SetProviderPath(kMiddleGuid, Widen(BuiltFile(testhost::FakeProvider::kDllName)));
  }
  // Registers the chain and returns a copy, so a test can alter the returned record while the
  // catalog keeps the sound one.
  WSAPROTOCOL_INFOW AddChain(DWORD id, std::initializer_list<DWORD> chain) {
    const WSAPROTOCOL_INFOW info = MakeChainEntry(StandardCatalog::kChainGuid, id, chain);
    host_.Catalog().Entries().push_back(info);
    return info;
  }
  int AddressToString(const WSAPROTOCOL_INFOW& info, int* error) {
    WSAPROTOCOL_INFOW copy = info;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    wchar_t text[64];
    DWORD length = 64;
    *error = 0;
    return table_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof address, &copy, text, &length,
                                       error);
  }
};

// Where the next layer is the base provider it is started with, and its sockets made with, the
// base entry's own record (carrying the caller's reserved word); a layer in between gets the
// caller's record itself.
TEST_F(NextProviderTest, TheNextLayerIsStartedAndUsedWithTheRightRecord) {
  struct Case {
    const char* name;
    DWORD id;
    std::initializer_list<DWORD> chain;
    bool nextIsBase;
  };
  // What follows kOwn in the chain decides: in [own, other layer, base] it is the middle layer, so
  // the base entry further down plays no part. The row of seven fills the record, with the next
  // layer in its last place.
  const Case cases[] = {
      {"[own, base]", 1020, {kOwn, kBase}, true},
      {"[other, own, base]", 1021, {kMiddle, kOwn, kBase}, true},
      {"seven entries, own sixth", 1022, {kMiddle, kMiddle, kMiddle, kMiddle, kMiddle, kOwn, kBase}, true},
      {"[own, other layer, base]", 1023, {kOwn, kMiddle, kBase}, false},
  };
  for (const Case& c : cases) AddChain(c.id, c.chain);
  ASSERT_EQ(Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each chain entry starts the next provider anew, so the count grows by one per row although
    // all rows use the same DLL.
    const int startsBefore = fake_.StartupCalls();
    const WSAPROTOCOL_INFOW caller = WithReserved(*host_.Catalog().FindEntry(c.id), 0xA5A50001);
    // The start takes the catalog's base record without the caller's reserved word, or the
    // caller's record with it; the sockets below get the word in either case.
    const WSAPROTOCOL_INFOW& expected = c.nextIsBase ? catalog_.base : caller;

    int error = 0;
    ASSERT_NE(Socket(caller, &error), INVALID_SOCKET) << error;
    ASSERT_EQ(fake_.StartupCalls(), startsBefore + 1);
    EXPECT_EQ(fake_.State().startupVersionRequested, 0x0202);
    const WSAPROTOCOL_INFOW started = fake_.State().startupProtocolInfo;
    EXPECT_TRUE(SameRecord(started, expected)) << "started with entry " << started.dwCatalogEntryId;
    const WSPUPCALLTABLE upcalls = fake_.State().startupUpcalls;
    const WSPUPCALLTABLE hosts = host_.UpcallTable();
    EXPECT_EQ(std::memcmp(&upcalls, &hosts, sizeof hosts), 0) << "the host's upcalls are handed on";

    // The second socket and the address conversions reuse the started provider and get the
    // same record.
    for (int round = 0; round < 2; ++round) {
      ASSERT_NE(Socket(caller, &error), INVALID_SOCKET) << error;
      const CallRecord socket = fake_.LastCall(FakeSlot::Socket);
      EXPECT_TRUE(SameRecord(socket.protocolInfo, WithReserved(expected, 0xA5A50001)))
          << "socket made with entry " << socket.protocolInfo.dwCatalogEntryId << ", reserved "
          << socket.protocolInfo.dwProviderReserved;
    }
    EXPECT_EQ(AddressToString(caller, &error), 0) << error;
    EXPECT_TRUE(SameRecord(fake_.LastCall(FakeSlot::AddressToString).protocolInfo, c.nextIsBase ? catalog_.base : caller));
    EXPECT_EQ(fake_.StartupCalls(), startsBefore + 1) << "loaded once per chain entry";
  }
}

// No next layer can be found for these records: 10091, and nothing is loaded or made.
TEST_F(NextProviderTest, RecordsWithoutANextLayerFindNoProvider) {
  // Changes a copy only. For ChainLen 9 the catalog still holds entry 1034 with the length it was
  // made with, so the refusal rests on the record the caller hands in.
  auto withLength = [](WSAPROTOCOL_INFOW info, int length) {
    info.ProtocolChain.ChainLen = length;
    return info;
  };
  const WSAPROTOCOL_INFOW ownLast = AddChain(1030, {kBase, kOwn});
  const WSAPROTOCOL_INFOW ownAbsent = AddChain(1031, {kMiddle, kBase});
  const WSAPROTOCOL_INFOW nextUnknown = AddChain(1032, {kOwn, 4242});
  const WSAPROTOCOL_INFOW notInCatalog = MakeChainEntry(StandardCatalog::kChainGuid, 1033, {kOwn, kBase});
  // Lengths beyond the seven entries a record holds: a corrupt record, not a chain.
  const WSAPROTOCOL_INFOW length9 = withLength(AddChain(1034, {kOwn, kBase}), 9);
  const WSAPROTOCOL_INFOW length255 = withLength(AddChain(1035, {kOwn, kBase}), 255);
  const WSAPROTOCOL_INFOW negative = withLength(AddChain(1036, {kOwn, kBase}), -1);
  struct Case {
    const char* name;
    WSAPROTOCOL_INFOW info;
  };
  const Case cases[] = {
      {"own id last", ownLast},
      {"own id absent", ownAbsent},
      {"the provider's layered entry (ChainLen 0)", catalog_.layered},
      {"a base entry", catalog_.base},
      {"the next id is not in the catalog", nextUnknown},
      {"the caller's entry is not in the catalog", notInCatalog},
      {"ChainLen 9", length9},
      {"ChainLen 255", length255},
      {"ChainLen -1", negative},
  };
  ASSERT_EQ(Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    EXPECT_EQ(Socket(c.info, &error), INVALID_SOCKET);
    EXPECT_EQ(error, WSASYSNOTREADY);
    EXPECT_EQ(AddressToString(c.info, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSASYSNOTREADY);
    EXPECT_EQ(fake_.StartupCalls(), 0);
    EXPECT_FALSE(fake_.IsLoaded());
    EXPECT_TRUE(host_.Handles().All().empty());
  }
  int error = 0;
  EXPECT_EQ(table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSASYSNOTREADY) << "no record at all";
  EXPECT_EQ(fake_.StartupCalls(), 0);
}

// A next provider that answers another version is cleaned up once and unloaded, and the next
// call for the entry tries again.
TEST_F(NextProviderTest, AVersionRefusalCleansUpOnceAndUnloads) {
  struct Case {
    const char* name;
    int cleanupResult;
    int expected;
  };
  // The cleanup result alone decides between the two errors. The WSAENETDOWN that the cleanup is
  // scripted with is not passed on in either row.
  const Case cases[] = {
      {"WSPCleanup answers 0", 0, WSAEINVALIDPROVIDER},
      {"WSPCleanup fails", SOCKET_ERROR, WSAVERNOTSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reset();
    fake_.State().socketKind = testhost::LowerSocketKind::Invented;
    fake_.State().answerVersion = MAKEWORD(1, 1);
    fake_.Slot(FakeSlot::Cleanup) = {c.cleanupResult, WSAENETDOWN};
    ASSERT_EQ(Start(), 0);
    // The second attempt shows that the refusal is not remembered: the next provider is loaded,
    // started and cleaned up again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      int error = 0;
      EXPECT_EQ(Socket(catalog_.chain, &error), INVALID_SOCKET);
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(fake_.StartupCalls(), attempt);
      EXPECT_EQ(fake_.CleanupCalls(), attempt) << "exactly one WSPCleanup per refused start";
      EXPECT_FALSE(fake_.IsLoaded());
    }
    EXPECT_TRUE(fake_.MadeSockets().empty());

    // Now the fake answers version 2.2. Two refused starts and this one make three starts, and
    // their cleanups make three as well.
    fake_.State().answerVersion = MAKEWORD(2, 2);
    fake_.Slot(FakeSlot::Cleanup) = {};
    Socket();
    EXPECT_EQ(fake_.StartupCalls(), 3);
    Cleanup();
    EXPECT_EQ(fake_.CleanupCalls(), 3) << "the good start is balanced once, the refused ones not again";
    EXPECT_EQ(fake_.ActiveStarts(), 0);
  }
}

TEST_F(NextProviderTest, ATableWithANullSlotIsRefused) {
  // These are positions in WSPPROC_TABLE, including its first and last slot. With slot 5 empty
  // there is no WSPCleanup to call, so that start cannot be balanced and the count stays 0.
  const int slots[] = {0, 5, 16, 29};  // WSPAccept, WSPCleanup, WSPIoctl, WSPStringToAddress
  for (int slot : slots) {
    SCOPED_TRACE(slot);
    fake_.Reset();
    fake_.State().socketKind = testhost::LowerSocketKind::Invented;
    fake_.State().nullSlot = slot;
    ASSERT_EQ(Start(), 0);
    int error = 0;
    EXPECT_EQ(Socket(catalog_.chain, &error), INVALID_SOCKET);
    EXPECT_EQ(error, WSAEINVALIDPROCTABLE);
    EXPECT_EQ(fake_.CleanupCalls(), slot == 5 ? 0 : 1) << "its start is balanced where it can be";
    EXPECT_FALSE(fake_.IsLoaded());
    Cleanup();
    EXPECT_EQ(fake_.StartupCalls(), 1);
  }
}

TEST_F(NextProviderTest, ANextProviderThatFailsItsStartIsUnloadedWithItsError) {
  fake_.State().startupResult = WSAENETDOWN;
  ASSERT_EQ(Start(), 0);
  int error = 0;
  EXPECT_EQ(Socket(catalog_.chain, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAENETDOWN);
  EXPECT_EQ(fake_.CleanupCalls(), 0) << "a failed start is not balanced";
  EXPECT_FALSE(fake_.IsLoaded());
}

// The catalog's path of the next provider, with environment variables, as LoadLibraryA gets it.
TEST_F(NextProviderTest, TheNextProvidersPathIsExpandedAndMustFitWhole) {
  const std::string bin = testhost::ExecutableDirectory();
  const std::string file = std::string("\\") + testhost::FakeProvider::kDllName;
  // The fake's path grown to exactly `length` characters with "\." steps (and one "\..\bin"
  // for an odd difference; bin is the folder the tests run from).
  auto pathOfLength = [&](size_t length) {
    // With 201 characters to fill, the odd step takes 7 and 97 two-character steps take the other
    // 194, and the path still leads to the same file. length must leave room for bin and file, and
    // for those 7 characters when the rest is odd.
    std::string path = bin;
    const size_t rest = length - bin.size() - file.size();
    size_t steps = rest;
    if (rest % 2 != 0) {
      path += "\\..\\bin";
      steps -= 7;
    }
    for (size_t i = 0; i < steps / 2; ++i) path += "\\.";
    return path + file;
  };
  SetEnvironmentVariableA("TARVELO_TEST_BIN", bin.c_str());
  SetEnvironmentVariableA("TARVELO_TEST_FAKE_259", pathOfLength(259).c_str());
  SetEnvironmentVariableA("TARVELO_TEST_FAKE_260", pathOfLength(260).c_str());
  SetEnvironmentVariableA("TARVELO_TEST_FAKE_400", pathOfLength(400).c_str());
  // A null value removes the variable, in case the process inherited one of that name.
  SetEnvironmentVariableA("TARVELO_TEST_UNSET", nullptr);

  struct Case {
    const char* name;
    std::wstring path;
    int expected;
  };
  // 259 characters and the terminating zero just fill MAX_PATH (260), and one more does not fit.
  // An unset variable stays in the text as written when Windows expands it, so that path names no
  // file.
  const Case cases[] = {
      {"a variable in the path", L"%TARVELO_TEST_BIN%" + Widen(file), 0},
      {"expanded to 259 characters", L"%TARVELO_TEST_FAKE_259%", 0},
      {"expanded to 260 characters", L"%TARVELO_TEST_FAKE_260%", WSASYSCALLFAILURE},
      {"expanded to 400 characters", L"%TARVELO_TEST_FAKE_400%", WSASYSCALLFAILURE},
      {"an unset variable", L"%TARVELO_TEST_UNSET%" + Widen(file), WSAEPROVIDERFAILEDINIT},
      {"no such file", Widen(bin) + L"\\NoSuchProvider.dll", WSAEPROVIDERFAILEDINIT},
      {"a DLL without WSPStartup", L"kernel32.dll", WSAEPROVIDERFAILEDINIT},
      {"a character the ANSI code page lacks", Widen(bin) + L"\\\u4E2D.dll", WSAEPROVIDERFAILEDINIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalog's path itself is short enough in every row; only its expansion grows too long.
    ASSERT_LT(c.path.size(), size_t{MAX_PATH});
    // The path is set before Start and the fake is reset, so each row begins from the standard
    // catalog with just its own path changed.
    testhost::InstallStandardCatalog(host_.Catalog());
    host_.Catalog().SetProviderPath(StandardCatalog::kBaseGuid, c.path);
    fake_.Reset();
    fake_.State().socketKind = testhost::LowerSocketKind::Invented;
    ASSERT_EQ(Start(), 0);
    int error = 0;
    const SOCKET s = Socket(catalog_.chain, &error);
    if (c.expected == 0) {
      EXPECT_NE(s, INVALID_SOCKET) << error;
      EXPECT_TRUE(fake_.IsLoaded());
    } else {
      EXPECT_EQ(s, INVALID_SOCKET);
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(fake_.StartupCalls(), 0);
    }
    Cleanup();
  }
  // The row that named kernel32.dll as next provider must leave it loaded in the process.
  EXPECT_NE(GetModuleHandleA("kernel32.dll"), nullptr);
  // Removed again so that later tests in this process do not see them; TARVELO_TEST_UNSET was
  // never set.
  for (const char* name : {"TARVELO_TEST_BIN", "TARVELO_TEST_FAKE_259", "TARVELO_TEST_FAKE_260", "TARVELO_TEST_FAKE_400"}) {
    SetEnvironmentVariableA(name, nullptr);
  }
}

}  // namespace
}  // namespace tarvelo::provider_dll
