// A TCP exchange over the provider's slots, and select over real fd_sets.

#include <string>

#include "tests/socket-provider/provider_host.h"

namespace tarvelo::test {
namespace {

using TcpTest = SocketProviderTest;
using SelectTest = SocketProviderTest;

// Runs a TCP conversation and a series of selects through the function pointers in the fixture's
// table_, so each call under test takes the path a WSPPROC_TABLE caller would. Receive and Send
// wrap a single plain call with one buffer and no overlapped structure. They block like the
// sockets beneath them, so the TCP test calls WaitReadable before an accept or a receive. The
// select test reuses its fd_sets from one call to the next, so its steps depend on their order.
std::string Receive(const WSPPROC_TABLE& table, SOCKET s, int* error) {
  char data[64] = {};
  WSABUF in{sizeof(data), data};
  DWORD received = 0;
  DWORD flags = 0;
  // A failure must not look like an orderly close, which succeeds with zero bytes and gives an
  // empty string.
  if (table.lpWSPRecv(s, &in, 1, &received, &flags, nullptr, nullptr, nullptr, error) != 0) return "<error>";
  return std::string(data, received);
}

bool Send(const WSPPROC_TABLE& table, SOCKET s, const char* text, int* error) {
  // WSABUF has no const form, hence the cast. The length leaves out the terminator, so "ping" goes
  // out as 4 bytes.
  WSABUF out{static_cast<u_long>(std::char_traits<char>::length(text)), const_cast<char*>(text)};
  DWORD sent = 0;
  return table.lpWSPSend(s, &out, 1, &sent, 0, nullptr, nullptr, nullptr, error) == 0 && sent == out.len;
}

TEST_F(TcpTest, ConnectAcceptExchangeAndOrderlyShutdown) {
  const SOCKET listener = Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in any = Loopback(0);
  int error = -1;
  ASSERT_EQ(table_.lpWSPBind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any), &error), 0) << error;
  ASSERT_EQ(table_.lpWSPListen(listener, 4, &error), 0) << error;
  // The port is read back after the bind because the system picks it when port 0 is asked for.
  const sockaddr_in listening = NameOf(listener);

  const SOCKET client = Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The backlog completes the handshake, so this blocking connect returns before anyone accepts
  // and one thread can play both ends.
  ASSERT_EQ(table_.lpWSPConnect(client, reinterpret_cast<const sockaddr*>(&listening), sizeof(listening), nullptr,
                                nullptr, nullptr, nullptr, &error),
            0)
      << error;

  ASSERT_TRUE(WaitReadable(listener));  // a pending connection: the accept does not block
  sockaddr_in peer{};
  int peerLength = sizeof(peer);
  const SOCKET server =
      table_.lpWSPAccept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, nullptr, 0, &error);
  ASSERT_NE(server, INVALID_SOCKET) << error;
  // This socket came from the accept and not from Open, so it is added to the fixture's list by
  // hand.
  sockets_.push_back(server);
  EXPECT_TRUE(SameAddress(peer, NameOf(client)));

  sockaddr_in clientPeer{};
  int clientPeerLength = sizeof(clientPeer);
  ASSERT_EQ(table_.lpWSPGetPeerName(client, reinterpret_cast<sockaddr*>(&clientPeer), &clientPeerLength, &error), 0);
  EXPECT_TRUE(SameAddress(clientPeer, listening));

  ASSERT_TRUE(Send(table_, client, "ping", &error)) << error;
  ASSERT_TRUE(WaitReadable(server));
  EXPECT_EQ(Receive(table_, server, &error), "ping");
  ASSERT_TRUE(Send(table_, server, "pong", &error)) << error;
  ASSERT_TRUE(WaitReadable(client));
  EXPECT_EQ(Receive(table_, client, &error), "pong");

  ASSERT_EQ(table_.lpWSPShutdown(client, SD_SEND, &error), 0) << error;
  ASSERT_TRUE(WaitReadable(server));
  EXPECT_EQ(Receive(table_, server, &error), "");  // end of stream

  EXPECT_EQ(table_.lpWSPListen(client, 1, &error), SOCKET_ERROR);  // a connected socket cannot listen
  EXPECT_NE(error, 0);
}

TEST_F(SelectTest, ReducesEachSetToItsReadySockets) {
  const SOCKET quiet = BoundUdp();
  const SOCKET busy = BoundUdp();
  const SOCKET sender = BoundUdp();
  EXPECT_EQ(SendDatagram(sender, NameOf(busy), "ready", 5), 5u);

  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(quiet, &readable);
  FD_SET(busy, &readable);
  FD_SET(quiet, &failed);
  timeval timeout{5, 0};
  int error = -1;
  // Winsock ignores the first argument. The result counts ready sockets over all three sets: busy
  // alone gives 1.
  ASSERT_EQ(table_.lpWSPSelect(0, &readable, &writable, &failed, &timeout, &error), 1) << error;
  EXPECT_EQ(readable.fd_count, 1u);
  EXPECT_TRUE(FD_ISSET(busy, &readable));
  EXPECT_EQ(failed.fd_count, 0u);

  // Writable at once; nothing to read on the quiet one.
  FD_ZERO(&readable);
  // Select rewrites its sets in place, so they are filled again before the next call.
  FD_ZERO(&writable);
  FD_SET(quiet, &readable);
  FD_SET(quiet, &writable);
  timeval now{0, 0};
  ASSERT_EQ(table_.lpWSPSelect(0, &readable, &writable, &failed, &now, &error), 1) << error;
  EXPECT_EQ(readable.fd_count, 0u);
  EXPECT_TRUE(FD_ISSET(quiet, &writable));

  // Timeout with nothing ready: zero, sets emptied.
  FD_ZERO(&writable);
  // The call before left readable empty, so adding quiet makes it the one socket in the three
  // sets.
  FD_SET(quiet, &readable);
  timeval brief{0, 50000};
  EXPECT_EQ(table_.lpWSPSelect(0, &readable, &writable, &failed, &brief, &error), 0);
  EXPECT_EQ(readable.fd_count, 0u);

  // No socket at all in any set.
  EXPECT_EQ(table_.lpWSPSelect(0, &readable, &writable, &failed, &now, &error), SOCKET_ERROR);
  // The timeout above emptied the sets, which is what makes this call invalid.
  EXPECT_EQ(error, WSAEINVAL);
}

}  // namespace
}  // namespace tarvelo::test
