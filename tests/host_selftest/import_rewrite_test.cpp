// The host's import rewriting, proven on HostProbe.dll: its ws2_32 calls and its lookup of
// WPUCompleteOverlappedRequest land in the host, everything else reaches Wine as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "winsock_host/module_paths.h"
#include "winsock_host/test_host.h"

namespace tarvelo::testhost {
namespace {

using EnumerateFn = int (*)(LPWSAPROTOCOL_INFOW, LPDWORD, LPINT);
using CloseFn = int (*)(SOCKET, int*);
using CompleteFn = int (*)(SOCKET, LPWSAOVERLAPPED, DWORD, DWORD, LPINT);
using LookupFn = FARPROC (*)(const char*);
using ModuleFn = HMODULE (*)(const char*);
using UpcallsFn = const WSPUPCALLTABLE* (*)();

// The cast to unsigned char is needed because std::tolower is undefined for a negative char other
// than EOF.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Google Test builds a new fixture for every test, so a setting made on host_, such as a hidden
// module, ends with the test that made it. SetUp loads the probe DLL and resolves its exports. The
// tests then call those exports and compare what the probe saw with what host_ recorded.
class ImportRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes Google Test skip the test body, so no test runs without a
    // loaded module.
    ASSERT_TRUE(host_.Load(BuiltFile("HostProbe.dll").c_str()));
    enumerate_ = Probe<EnumerateFn>("ProbeEnumerate");
    close_ = Probe<CloseFn>("ProbeCloseSocket");
    complete_ = Probe<CompleteFn>("ProbeComplete");
    lookup_ = Probe<LookupFn>("ProbeLookup");
    moduleHandle_ = Probe<ModuleFn>("ProbeModuleHandle");
    upcalls_ = Probe<UpcallsFn>("ProbeUpcalls");
    // GetProcAddress answers null for an export that is not there. Checking the pointers here
    // keeps the tests from calling through null.
    ASSERT_TRUE(enumerate_ && close_ && complete_ && lookup_ && moduleHandle_ && upcalls_);
  }

  // Fn must match the export's real signature, because neither the compiler nor GetProcAddress
  // checks it. The step through void* keeps compilers from warning about a cast between unrelated
  // function types.
  template <typename Fn>
  Fn Probe(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(host_.Module(), name)));
  }

  // Returns the provider's startup result: 0 on success, otherwise a Winsock error code. The
  // procedure table is dropped, since callers look at the result or at what the probe kept.
  int Start() {
    WSPPROC_TABLE table{};
    return host_.Startup(MakeBaseEntry(GUID{}, 1), &table);
  }

  // Both sides are lowered before comparing, so the spelling of "dll!function" in the host's list
  // may differ in case from the test's.
  bool Rewritten(const std::string& entry) const {
    for (const std::string& done : host_.RewrittenImports()) {
      if (Lower(done) == Lower(entry)) return true;
    }
    return false;
  }

  // The pointers below lead into the module this host loaded, so they must not be called once
  // Unload has released it.
  TestHost host_;
  EnumerateFn enumerate_ = nullptr;
  CloseFn close_ = nullptr;
  CompleteFn complete_ = nullptr;
  LookupFn lookup_ = nullptr;
  ModuleFn moduleHandle_ = nullptr;
  UpcallsFn upcalls_ = nullptr;
};

TEST_F(ImportRewriteTest, RewritesTheWinsockImportsAndTheLoaderLookups) {
  for (const char* entry : {"ws2_32.dll!WSCEnumProtocols", "ws2_32.dll!closesocket",
                            "ws2_32.dll!WSAGetLastError", "kernel32.dll!GetProcAddress",
                            "kernel32.dll!GetModuleHandleA"}) {
    // EXPECT rather than ASSERT, so one missing import does not hide the result for the others.
    EXPECT_TRUE(Rewritten(entry)) << entry;
  }
}

TEST_F(ImportRewriteTest, CatalogEnumerationReachesTheSyntheticCatalog) {
  host_.Catalog().Entries() = {MakeBaseEntry(GUID{}, 7), MakeLayeredEntry(GUID{}, 8)};
  DWORD length = 0;
  int error = 0;
  // The usual two-step query: with no buffer and length 0 the call fails with WSAENOBUFS and
  // writes the size it needs, here two records.
  EXPECT_EQ(enumerate_(nullptr, &length, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOBUFS);
  ASSERT_EQ(length, 2 * sizeof(WSAPROTOCOL_INFOW));

  WSAPROTOCOL_INFOW records[2];
  // length still holds the size from the first call and now states the size of records. The ASSERT
  // above guarantees that it matches the array.
  ASSERT_EQ(enumerate_(records, &length, &error), 2);
  EXPECT_EQ(records[0].dwCatalogEntryId, 7u);
  EXPECT_EQ(records[1].dwCatalogEntryId, 8u);
  // The failed size query counts as well, hence 2.
  EXPECT_EQ(host_.Catalog().EnumerationCalls(), 2);
}

TEST_F(ImportRewriteTest, CloseSocketIsRecordedAndClosesRealSocketsOnly) {
  SOCKET real = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(real, INVALID_SOCKET);
  // No socket call returned this value. A plain closesocket would refuse it, while the host's
  // answers 0.
  const SOCKET invented = 0x7A000000;
  int error = -1;
  EXPECT_EQ(close_(real, &error), 0);
  EXPECT_EQ(close_(invented, &error), 0);
  EXPECT_EQ(host_.ClosedSockets(), (std::vector<SOCKET>{real, invented}));
  int type = 0;
  int typeLength = sizeof(type);
  // A closed handle can no longer be queried, so this failure shows that the host passed the real
  // socket on to Winsock besides recording it.
  EXPECT_EQ(getsockopt(real, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength),
            SOCKET_ERROR)
      << "the real socket was not closed";
}

TEST_F(ImportRewriteTest, ASetCloseSocketFailureReachesTheCallersWSAGetLastError) {
  SOCKET real = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(real, INVALID_SOCKET);
  host_.SetCloseSocketResult(SOCKET_ERROR, WSAENETDOWN);
  // Taken before the call so that earlier reads do not matter. The difference of one shows that
  // the probe fetched its error through the host.
  const int lastErrorCalls = host_.LastErrorCalls();
  int error = 0;
  EXPECT_EQ(close_(real, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENETDOWN);
  EXPECT_EQ(host_.LastErrorCalls(), lastErrorCalls + 1);

  // The failure closed nothing; once cleared, the socket closes for real.
  int type = 0;
  int typeLength = sizeof(type);
  EXPECT_EQ(getsockopt(real, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength), 0);
  host_.ClearCloseSocketResult();
  EXPECT_EQ(close_(real, &error), 0);
  EXPECT_EQ(getsockopt(real, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength),
            SOCKET_ERROR);
}

TEST_F(ImportRewriteTest, CompletionLookupAnswersTheHostsFunctionOrNothing) {
  HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
  EXPECT_EQ(reinterpret_cast<void*>(lookup_("WPUCompleteOverlappedRequest")),
            reinterpret_cast<void*>(TestHost::CompletionFunction()));
  // Another export of the same DLL must come back with its true address, so the redirection goes
  // by function name and not by module.
  EXPECT_EQ(lookup_("WSASendTo"), GetProcAddress(ws2, "WSASendTo"));

  host_.SetCompletionExportMissing(true);
  EXPECT_EQ(lookup_("WPUCompleteOverlappedRequest"), nullptr);
  // With the export missing, the provider cannot get its completion function and refuses to start.
  EXPECT_EQ(Start(), WSAVERNOTSUPPORTED);
  EXPECT_EQ(lookup_("WSASendTo"), GetProcAddress(ws2, "WSASendTo"));
}

TEST_F(ImportRewriteTest, StartedProbeCompletesThroughTheHost) {
  ASSERT_EQ(Start(), 0);
  WSAOVERLAPPED overlapped{};
  int error = 0;
  // The host refuses the handle but records the attempt, so the completion below can be checked
  // even though the call fails.
  EXPECT_EQ(complete_(0x7A000000, &overlapped, 0, 5, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);  // not a handle the host made
  ASSERT_EQ(host_.Completions().size(), 1u);
  EXPECT_EQ(host_.Completions()[0].overlapped, &overlapped);
}

TEST_F(ImportRewriteTest, HiddenWinsockModuleFailsTheStart) {
  host_.SetWs2ModuleHidden(true);
  // Asked in capitals on purpose: hiding must ignore case, as GetModuleHandle itself does.
  EXPECT_EQ(moduleHandle_("WS2_32.DLL"), nullptr);
  EXPECT_EQ(moduleHandle_("kernel32.dll"), GetModuleHandleA("kernel32.dll"));
  EXPECT_EQ(Start(), WSAVERNOTSUPPORTED);
  host_.SetWs2ModuleHidden(false);
  EXPECT_EQ(moduleHandle_("ws2_32.dll"), GetModuleHandleA("ws2_32.dll"));
}

TEST_F(ImportRewriteTest, StartupPassesTheHostsUpcallTable) {
  ASSERT_EQ(Start(), 0);
  const WSPUPCALLTABLE expected = host_.UpcallTable();
  // Comparing bytes works because the table consists of function pointers alone, with no padding
  // that could differ.
  EXPECT_EQ(std::memcmp(upcalls_(), &expected, sizeof(expected)), 0);
}

TEST_F(ImportRewriteTest, UnloadReleasesTheModule) {
  EXPECT_TRUE(host_.Unload());
  // The loader still finds a module while a reference to it remains, so null here means that the
  // last one was given up.
  EXPECT_EQ(GetModuleHandleA("HostProbe.dll"), nullptr);
  EXPECT_FALSE(host_.Unload());
  WSPPROC_TABLE table{};
  // Startup without a module must answer with an error code instead of calling into unloaded code.
  EXPECT_EQ(host_.Startup(MakeBaseEntry(GUID{}, 1), &table), WSAEINVALIDPROVIDER);
}

}  // namespace
}  // namespace tarvelo::testhost
