// Start and clean-up as a Winsock host does them, and the DLL's export table.

#include <cstring>

#include "tests/socket-provider/provider_host.h"

namespace tarvelo::test {
namespace {

// The table and data belong to the caller, so a test can also inspect what a refused start left in
// them.
int Start(WORD version, WSPPROC_TABLE& table, WSPDATA& data) {
  WSAPROTOCOL_INFOW protocol{};
  return ProviderStartup()(version, &data, &protocol, RefusingUpcalls(), &table);
}

bool AllSlotsFilled(const WSPPROC_TABLE& table) {
  void* slots[30];
  // The table is read as 30 plain pointers. If its size ever differs, the build stops here instead
  // of the loop missing entries or the copy overrunning.
  static_assert(sizeof(slots) == sizeof(table));
  std::memcpy(slots, &table, sizeof(slots));
  for (void* slot : slots) {
    if (slot == nullptr) return false;
  }
  return true;
}

// True while the real Winsock of this process is started (the test itself never starts it).
bool RealWinsockStarted() {
  // Calls Winsock directly, not through a provider table. Its start count is per process, so a
  // start made by the provider shows here. Only WSANOTINITIALISED means "not started"; any other
  // failure comes from a running Winsock.
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return WSAGetLastError() != WSANOTINITIALISED;
  closesocket(s);
  return true;
}

TEST(SocketProviderStartup, ExportsOnlyUndecoratedWSPStartup) {
  // A module handle is the address the image is mapped at, so the headers can be read in place and
  // each relative address is added to this base.
  const auto* base = reinterpret_cast<const BYTE*>(ProviderModule());
  ASSERT_NE(base, nullptr);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  // Functions and names are counted separately because an export may have an ordinal only;
  // checking names alone would miss it. The name count is asserted, since names[0] is read next.
  EXPECT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "WSPStartup");
}

TEST(SocketProviderStartup, AnswersVersion22ToRequestsFrom22Up) {
  // MAKEWORD puts the major version in the low byte, so numeric order is not version order: 3.0 is
  // 0x0003, below 2.2 at 0x0202, yet it must be accepted.
  for (WORD requested : {MAKEWORD(2, 2), MAKEWORD(2, 3), MAKEWORD(3, 0)}) {
    SCOPED_TRACE(requested);
    WSPPROC_TABLE table{};
    WSPDATA data{};
    ASSERT_EQ(Start(requested, table, data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    EXPECT_TRUE(AllSlotsFilled(table));
    int error = -1;
    // Balances this round's start, so none is left over for the tests that count them.
    EXPECT_EQ(table.lpWSPCleanup(&error), 0);
  }
}

TEST(SocketProviderStartup, RefusesLowerVersionsWithoutCountingAStart) {
  WSPPROC_TABLE started{};
  WSPDATA data{};
  // One start stays open during the refusals. Had a refused call been counted too, the second
  // cleanup at the end would succeed instead of failing.
  ASSERT_EQ(Start(MAKEWORD(2, 2), started, data), 0);

  // The last entry is version 0.2: its minor byte matches 2.2, so a check of that byte alone would
  // wrongly accept it.
  for (WORD requested : {MAKEWORD(1, 1), MAKEWORD(1, 0), MAKEWORD(2, 0), MAKEWORD(2, 1), MAKEWORD(0, 2)}) {
    SCOPED_TRACE(requested);
    WSPPROC_TABLE table{};
    WSPDATA refused{};
    EXPECT_EQ(Start(requested, table, refused), WSAVERNOTSUPPORTED);
    EXPECT_EQ(refused.wHighVersion, MAKEWORD(2, 2));  // tells the host what it could have asked for
    EXPECT_EQ(table.lpWSPSocket, nullptr);
  }

  // Only the one real start is there to balance.
  int error = -1;
  EXPECT_EQ(started.lpWSPCleanup(&error), 0);
  EXPECT_EQ(started.lpWSPCleanup(&error), SOCKET_ERROR);
  EXPECT_EQ(error, WSANOTINITIALISED);
}

TEST(SocketProviderStartup, RefusesMissingOutParameters) {
  WSPPROC_TABLE table{};
  WSPDATA data{};
  WSAPROTOCOL_INFOW protocol{};
  EXPECT_EQ(ProviderStartup()(MAKEWORD(2, 2), &data, &protocol, RefusingUpcalls(), nullptr), WSAEFAULT);
  EXPECT_EQ(ProviderStartup()(MAKEWORD(2, 2), nullptr, &protocol, RefusingUpcalls(), &table), WSAEFAULT);
  EXPECT_EQ(table.lpWSPCleanup, nullptr);
  // A refused call must not leave the real Winsock started behind it.
  EXPECT_FALSE(RealWinsockStarted());
}

TEST(SocketProviderStartup, CleanupBalancesStartsAndReleasesTheRealWinsock) {
  // Holds only if earlier tests in this process balanced their starts.
  ASSERT_FALSE(RealWinsockStarted());
  WSPPROC_TABLE table{};
  WSPDATA data{};
  ASSERT_EQ(Start(MAKEWORD(2, 2), table, data), 0);
  // Two starts need two cleanups: Winsock must survive the first, stop at the second, and a third
  // has nothing left to balance.
  ASSERT_EQ(Start(MAKEWORD(2, 2), table, data), 0);
  EXPECT_TRUE(RealWinsockStarted());

  int error = -1;
  EXPECT_EQ(table.lpWSPCleanup(&error), 0);
  EXPECT_TRUE(RealWinsockStarted());
  EXPECT_EQ(table.lpWSPCleanup(&error), 0);
  EXPECT_FALSE(RealWinsockStarted());
  EXPECT_EQ(table.lpWSPCleanup(&error), SOCKET_ERROR);
  EXPECT_EQ(error, WSANOTINITIALISED);
}

}  // namespace
}  // namespace tarvelo::test
