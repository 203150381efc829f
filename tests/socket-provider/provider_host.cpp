/*
 * Hosts a socket provider DLL inside the test process. RefusingUpcalls builds the table SetUp
 * passes to WSPStartup, which in return fills table_; the fixture's socket helpers call through
 * that table, so they depend on a successful SetUp. Open records each valid socket in sockets_,
 * and TearDown closes those before it balances the start with lpWSPCleanup. Open, BoundUdp, NameOf
 * and SendDatagram report a provider failure as a non-fatal expectation and still return, so the
 * test carries on with whatever value came back.
 */
#include "tests/socket-provider/provider_host.h"

namespace tarvelo::test {
namespace {

WINBOOL WSPAPI RefuseCloseEvent(WSAEVENT, LPINT e) { *e = WSAEOPNOTSUPP; return FALSE; }
int WSPAPI RefuseCloseSocketHandle(SOCKET, LPINT e) { *e = WSAEOPNOTSUPP; return SOCKET_ERROR; }
WSAEVENT WSPAPI RefuseCreateEvent(LPINT e) { *e = WSAEOPNOTSUPP; return WSA_INVALID_EVENT; }
SOCKET WSPAPI RefuseCreateSocketHandle(DWORD, DWORD_PTR, LPINT e) { *e = WSAEOPNOTSUPP; return INVALID_SOCKET; }
// No error pointer in this signature, so the refusal is just 0, which reads as "not in the set".
int WSPAPI RefuseFDIsSet(SOCKET, fd_set*) { return 0; }
int WSPAPI RefuseGetProviderPath(LPGUID, WCHAR*, LPINT, LPINT e) { *e = WSAEOPNOTSUPP; return SOCKET_ERROR; }
SOCKET WSPAPI RefuseModifyIFSHandle(DWORD, SOCKET, LPINT e) { *e = WSAEOPNOTSUPP; return INVALID_SOCKET; }
WINBOOL WSPAPI RefusePostMessage(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
int WSPAPI RefuseQueryBlockingCallback(DWORD, LPBLOCKINGCALLBACK*, PDWORD_PTR, LPINT e) {
  *e = WSAEOPNOTSUPP;
  return SOCKET_ERROR;
}
int WSPAPI RefuseQuerySocketHandleContext(SOCKET, PDWORD_PTR, LPINT e) { *e = WSAEOPNOTSUPP; return SOCKET_ERROR; }
int WSPAPI RefuseQueueApc(LPWSATHREADID, LPWSAUSERAPC, DWORD_PTR, LPINT e) { *e = WSAEOPNOTSUPP; return SOCKET_ERROR; }
WINBOOL WSPAPI RefuseResetEvent(WSAEVENT, LPINT e) { *e = WSAEOPNOTSUPP; return FALSE; }
WINBOOL WSPAPI RefuseSetEvent(WSAEVENT, LPINT e) { *e = WSAEOPNOTSUPP; return FALSE; }
int WSPAPI RefuseOpenCurrentThread(LPWSATHREADID, LPINT e) { *e = WSAEOPNOTSUPP; return SOCKET_ERROR; }
int WSPAPI RefuseCloseThread(LPWSATHREADID, LPINT e) { *e = WSAEOPNOTSUPP; return SOCKET_ERROR; }

}  // namespace

HMODULE ProviderModule() {
  // Initialised on the first call only. A failed load is kept as well: later calls return the same
  // null without trying again. Nothing here frees the module, so pointers taken from it stay valid
  // from test to test.
  static const HMODULE module = LoadLibraryA(SOCKET_PROVIDER_DLL);
  return module;
}

LPWSPSTARTUP ProviderStartup() {
  const HMODULE module = ProviderModule();
  if (module == nullptr) return nullptr;
  // A missing export gives null here too, so callers need a single null check for both a failed
  // load and a missing WSPStartup.
  return reinterpret_cast<LPWSPSTARTUP>(reinterpret_cast<void*>(GetProcAddress(module, "WSPStartup")));
}

WSPUPCALLTABLE RefusingUpcalls() {
  // Left uninitialised, so each entry must be assigned below; one left out would hand the provider
  // an indeterminate pointer.
  WSPUPCALLTABLE upcalls;
  upcalls.lpWPUCloseEvent = RefuseCloseEvent;
  upcalls.lpWPUCloseSocketHandle = RefuseCloseSocketHandle;
  upcalls.lpWPUCreateEvent = RefuseCreateEvent;
  upcalls.lpWPUCreateSocketHandle = RefuseCreateSocketHandle;
  upcalls.lpWPUFDIsSet = RefuseFDIsSet;
  upcalls.lpWPUGetProviderPath = RefuseGetProviderPath;
  upcalls.lpWPUModifyIFSHandle = RefuseModifyIFSHandle;
  upcalls.lpWPUPostMessage = RefusePostMessage;
  upcalls.lpWPUQueryBlockingCallback = RefuseQueryBlockingCallback;
  upcalls.lpWPUQuerySocketHandleContext = RefuseQuerySocketHandleContext;
  upcalls.lpWPUQueueApc = RefuseQueueApc;
  upcalls.lpWPUResetEvent = RefuseResetEvent;
  upcalls.lpWPUSetEvent = RefuseSetEvent;
  upcalls.lpWPUOpenCurrentThread = RefuseOpenCurrentThread;
  upcalls.lpWPUCloseThread = RefuseCloseThread;
  return upcalls;
}

// Takes the port in host order. Port 0 lets bind pick a free one, which NameOf then reports.
sockaddr_in Loopback(u_short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  // Compares the fields as stored, in network order, and leaves out the sin_zero padding, which
  // says nothing about the address.
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void SocketProviderTest::SetUp() {
  const LPWSPSTARTUP startup = ProviderStartup();
  ASSERT_NE(startup, nullptr) << "cannot load " << SOCKET_PROVIDER_DLL << " or find WSPStartup";
  WSPDATA data{};
  WSAPROTOCOL_INFOW protocol{};
  // A fatal failure here makes gtest skip the test body, but TearDown still runs.
  ASSERT_EQ(startup(MAKEWORD(2, 2), &data, &protocol, RefusingUpcalls(), &table_), 0);
}

void SocketProviderTest::TearDown() {
  int error = 0;
  for (SOCKET s : sockets_) table_.lpWSPCloseSocket(s, &error);
  sockets_.clear();
  // Still null when SetUp failed before the provider filled the table; then there is no start to
  // balance.
  if (table_.lpWSPCleanup != nullptr) {
    EXPECT_EQ(table_.lpWSPCleanup(&error), 0);
  }
}

SOCKET SocketProviderTest::Open(int af, int type, int protocol) {
  int error = -1;
  const SOCKET s = table_.lpWSPSocket(af, type, protocol, nullptr, 0, 0, &error);
  EXPECT_NE(s, INVALID_SOCKET) << "error " << error;
  if (s != INVALID_SOCKET) sockets_.push_back(s);
  return s;
}

SOCKET SocketProviderTest::BoundUdp() {
  const SOCKET s = Open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const sockaddr_in any = Loopback(0);
  int error = -1;
  EXPECT_EQ(table_.lpWSPBind(s, reinterpret_cast<const sockaddr*>(&any), sizeof(any), &error), 0) << error;
  return s;
}

sockaddr_in SocketProviderTest::NameOf(SOCKET s) {
  sockaddr_in name{};
  int length = sizeof(name);
  int error = -1;
  EXPECT_EQ(table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
  return name;
}

bool SocketProviderTest::WaitReadable(SOCKET s, DWORD ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  fd_set none1, none2;
  FD_ZERO(&none1);
  FD_ZERO(&none2);
  // Splits milliseconds into seconds and microseconds: 5000 becomes 5 s and 0 us, 1500 becomes 1 s
  // and 500000 us.
  timeval timeout{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
  int error = -1;
  // Exactly one ready socket counts as success, so a timeout (0) and SOCKET_ERROR both come back
  // as false.
  return table_.lpWSPSelect(0, &readable, &none1, &none2, &timeout, &error) == 1;
}

DWORD SocketProviderTest::SendDatagram(SOCKET from, const sockaddr_in& to, const char* data, int length) {
  // WSABUF has no const form; a send only reads the buffer, so casting const away is sound.
  WSABUF buffer{static_cast<u_long>(length), const_cast<char*>(data)};
  DWORD sent = 0;
  int error = -1;
  EXPECT_EQ(table_.lpWSPSendTo(from, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to),
                               nullptr, nullptr, nullptr, &error),
            0)
      << error;
  return sent;
}

// Takes a socket off the list so that TearDown does not close it. An unknown socket changes
// nothing, and the loop must end after erase because that invalidates the iterator.
void SocketProviderTest::Forget(SOCKET s) {
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (*it == s) {
      sockets_.erase(it);
      return;
    }
  }
}

}  // namespace tarvelo::test
