// UDP through the provider's slots without overlapped structures, and the errors that the real
// Winsock gives back through them.

#include <cstring>
#include <string>

#include "tests/socket-provider/provider_host.h"

namespace tarvelo::test {
namespace {

using UdpTest = SocketProviderTest;

// Sends datagrams between loopback sockets through the slots in table_, first along the paths that
// succeed and then along those that must fail. The failure tests check two things: the slot's
// return value and the code left in the last argument, since these calls report errors there and
// not through the thread's last error. Sockets come from BoundUdp or Open, and a test waits with
// WaitReadable before it expects data, because the receives block by default.
TEST_F(UdpTest, SendToAndRecvFromCarryBytesAndSourceAddress) {
  const SOCKET sender = BoundUdp();
  const SOCKET receiver = BoundUdp();
  const sockaddr_in to = NameOf(receiver);

  char first[] = "hello, ";
  char second[] = "datagram";
  // Two buffers make one datagram: 7 and 8 bytes are gathered into 15, and the single receive
  // below must return them joined.
  WSABUF parts[2] = {{7, first}, {8, second}};
  DWORD sent = 0;
  int error = -1;
  ASSERT_EQ(table_.lpWSPSendTo(sender, parts, 2, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to),
                               nullptr, nullptr, nullptr, &error),
            0);
  // The variable started at -1, so this shows that a successful send writes 0 and does not just
  // leave it alone.
  EXPECT_EQ(error, 0);
  EXPECT_EQ(sent, 15u);

  ASSERT_TRUE(WaitReadable(receiver));
  char data[64] = {};
  WSABUF buffer{sizeof(data), data};
  DWORD received = 0;
  DWORD flags = 0;
  sockaddr_in from{};
  // In and out: it goes in as the room at from and comes back as the size of the address written
  // there.
  int fromLength = sizeof(from);
  ASSERT_EQ(table_.lpWSPRecvFrom(receiver, &buffer, 1, &received, &flags, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength, nullptr, nullptr, nullptr, &error),
            0)
      << error;
  EXPECT_EQ(received, 15u);
  EXPECT_EQ(std::string(data, received), "hello, datagram");
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(fromLength, static_cast<int>(sizeof(from)));
  EXPECT_TRUE(SameAddress(from, NameOf(sender)));
}

TEST_F(UdpTest, ConnectedSocketSendsAndReceives) {
  const SOCKET a = BoundUdp();
  const SOCKET b = BoundUdp();
  const sockaddr_in bAddress = NameOf(b);
  int error = -1;
  // Connecting a datagram socket sends nothing; it fixes the default peer. That is what lets the
  // WSPSend below work without an address, and b need not take part.
  ASSERT_EQ(table_.lpWSPConnect(a, reinterpret_cast<const sockaddr*>(&bAddress), sizeof(bAddress), nullptr, nullptr,
                                nullptr, nullptr, &error),
            0)
      << error;
  sockaddr_in peer{};
  int peerLength = sizeof(peer);
  ASSERT_EQ(table_.lpWSPGetPeerName(a, reinterpret_cast<sockaddr*>(&peer), &peerLength, &error), 0);
  EXPECT_TRUE(SameAddress(peer, bAddress));

  char text[] = "connected";
  WSABUF out{9, text};
  DWORD sent = 0;
  ASSERT_EQ(table_.lpWSPSend(a, &out, 1, &sent, 0, nullptr, nullptr, nullptr, &error), 0) << error;
  EXPECT_EQ(sent, 9u);

  ASSERT_TRUE(WaitReadable(b));
  char data[16] = {};
  WSABUF in{sizeof(data), data};
  DWORD received = 0;
  DWORD flags = 0;
  // b is bound but not connected, which is enough to receive without asking for the source.
  ASSERT_EQ(table_.lpWSPRecv(b, &in, 1, &received, &flags, nullptr, nullptr, nullptr, &error), 0) << error;
  EXPECT_EQ(std::string(data, received), "connected");
}

TEST_F(UdpTest, RealErrorsComeBackThroughLpErrno) {
  const SOCKET receiver = BoundUdp();
  const sockaddr_in to = NameOf(receiver);
  int error = 0;

  // A datagram larger than the buffer: the real Winsock's WSAEMSGSIZE, buffer filled.
  const SOCKET sender = BoundUdp();
  EXPECT_EQ(SendDatagram(sender, to, "0123456789", 10), 10u);
  ASSERT_TRUE(WaitReadable(receiver));
  char small[4] = {};
  WSABUF buffer{sizeof(small), small};
  DWORD received = 0;
  DWORD flags = 0;
  // Ten bytes meet a buffer of four: "0123" is kept and the other six are discarded with the
  // datagram. The queue is then empty, which the non-blocking receive below relies on.
  EXPECT_EQ(table_.lpWSPRecv(receiver, &buffer, 1, &received, &flags, nullptr, nullptr, nullptr, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEMSGSIZE);
  EXPECT_EQ(std::string(small, 4), "0123");

  // Non-blocking mode set through WSPIoctl, then a receive with nothing queued.
  u_long on = 1;
  DWORD returned = 0;
  // Without this the next receive would wait forever, since nobody sends to this socket again.
  ASSERT_EQ(table_.lpWSPIoctl(receiver, FIONBIO, &on, sizeof(on), nullptr, 0, &returned, nullptr, nullptr, nullptr,
                              &error),
            0);
  buffer = {sizeof(small), small};
  EXPECT_EQ(table_.lpWSPRecv(receiver, &buffer, 1, &received, &flags, nullptr, nullptr, nullptr, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEWOULDBLOCK);

  // A second socket on the same port.
  int exclusive = 1;
  const SOCKET other = Open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // The option has to be set before the bind to have an effect on it. The bind then asks for the
  // very address that receiver still holds.
  EXPECT_EQ(table_.lpWSPSetSockOpt(other, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                                   sizeof(exclusive), &error),
            0);
  EXPECT_EQ(table_.lpWSPBind(other, reinterpret_cast<const sockaddr*>(&to), sizeof(to), &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEADDRINUSE);
}

TEST_F(UdpTest, ClosedSocketIsNotASocket) {
  const SOCKET s = BoundUdp();
  int error = -1;
  ASSERT_EQ(table_.lpWSPCloseSocket(s, &error), 0);
  EXPECT_EQ(error, 0);
  // The handle is already closed, so the fixture must not go on counting it among its open
  // sockets.
  Forget(s);

  char text[] = "x";
  WSABUF buffer{1, text};
  DWORD sent = 0;
  const sockaddr_in to = Loopback(9);
  // The address is well formed, so the closed handle is the one thing wrong with the call. No
  // socket is opened after the close, because a new one could take over the same handle value and
  // make these calls succeed.
  EXPECT_EQ(table_.lpWSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr,
                               nullptr, nullptr, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
}

TEST_F(UdpTest, RefusedSlotsAnswerWithAnError) {
  int error = 0;
  EXPECT_EQ(table_.lpWSPCancelBlockingCall(&error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEOPNOTSUPP);

  // No multipoint sessions: a datagram socket joins a leaf by being connected to it, in place;
  // a stream socket joins none.
  const SOCKET s = BoundUdp();
  const sockaddr_in to = Loopback(9);
  error = 0;
  // The answer is s itself and no new socket, so there is no second handle to close. The peer name
  // read afterwards shows that the join really connected it.
  EXPECT_EQ(table_.lpWSPJoinLeaf(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr, nullptr, nullptr,
                                 nullptr, JL_BOTH, &error),
            s);
  sockaddr_in peer{};
  int peerLength = sizeof peer;
  ASSERT_EQ(table_.lpWSPGetPeerName(s, reinterpret_cast<sockaddr*>(&peer), &peerLength, &error), 0) << error;
  // Both ports are in network byte order, so they compare without conversion.
  EXPECT_EQ(peer.sin_port, to.sin_port);
  const SOCKET stream = Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  error = 0;
  // This slot returns a SOCKET, so its failure value is INVALID_SOCKET and not SOCKET_ERROR.
  EXPECT_EQ(table_.lpWSPJoinLeaf(stream, reinterpret_cast<const sockaddr*>(&to), sizeof(to), nullptr, nullptr, nullptr,
                                 nullptr, JL_BOTH, &error),
            INVALID_SOCKET);
  EXPECT_EQ(error, WSAEOPNOTSUPP);

  // No QoS templates here: a failure, never a success or an error of 0.
  char name[] = "G711";
  WSABUF qosName{4, name};
  QOS qos{};
  error = 0;
  EXPECT_FALSE(table_.lpWSPGetQOSByName(s, &qosName, &qos, &error));
  // The exact code is left open; what counts is that FALSE comes with a reason a caller can read.
  EXPECT_NE(error, 0);
}

}  // namespace
}  // namespace tarvelo::test
