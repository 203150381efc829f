// Each setting on real UDP through the DLL, with the socket next provider beneath and a
// stand-in controller: datagrams sent through the provider arrive at a plain socket, and what
// arrives shows the condition. Bounds are wide: the pump works in passes of about 30 ms.

#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

TEST_F(RealUdpTest, WithoutSettingsDatagramsPassStraightThrough) {
  Send(50, 100, 0);
  const std::vector<Arrival> a = Collect(500);
  EXPECT_EQ(a.size(), 50u);
  EXPECT_LT(MedianDelayMs(a), 20);
}

TEST_F(RealUdpTest, LatencyDelaysEveryDatagram) {
  Apply({0, 0, 0, 0, 0, 100, 0});
  Send(40, 100, 5);
  const std::vector<Arrival> a = Collect();
  EXPECT_EQ(a.size(), 40u);
  for (const Arrival& x : a) EXPECT_GE(x.delayUs, 95000) << x.sequence;
  EXPECT_LT(MedianDelayMs(a), 250);
}

// A connected UDP socket's sends (WSPSend) see the conditions as WSPSendTo's do.
TEST_F(RealUdpTest, ConnectedSendsSeeLatencyAndLoss) {
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(sender_, reinterpret_cast<sockaddr*>(&sinkAddress_), sizeof sinkAddress_, nullptr,
                                nullptr, nullptr, nullptr, &error),
            0)
      << error;
  Apply({0, 0, 0, 0, 0, 100, 0});
  Send(40, 100, 5, 0, true);
  std::vector<Arrival> a = Collect();
  EXPECT_EQ(a.size(), 40u);
  for (const Arrival& x : a) EXPECT_GE(x.delayUs, 95000) << x.sequence;
  EXPECT_LT(MedianDelayMs(a), 250);

  Apply({0, 0, 0.5f, 0, 0, 0, 0});
  Send(400, 50, 0, 0, true);
  a = Collect(600);
  EXPECT_GT(a.size(), 120u);
  EXPECT_LT(a.size(), 280u);
}

TEST_F(RealUdpTest, OutboundCapPacesTheFlow) {
  Apply({0, 256, 0, 0, 0, 0, 0});
  Send(200, 200, 0);  // 40,000 bytes: 1.25 s at 256 kbps
  const std::vector<Arrival> a = Collect();
  ASSERT_EQ(a.size(), 200u) << "the cap delays, it does not drop";
  const double seconds = static_cast<double>(a.back().atUs - a.front().atUs) / 1e6;
  const double kbps = 199 * 200 * 8 / 1000.0 / seconds;
  EXPECT_GT(kbps, 256 * 0.7);
  EXPECT_LT(kbps, 256 * 1.3);
}

TEST_F(RealUdpTest, LossDropsAboutTheChanceAsked) {
  Apply({0, 0, 0.5f, 0, 0, 0, 0});
  Send(400, 50, 0);
  const std::vector<Arrival> a = Collect(600);
  EXPECT_GT(a.size(), 120u);
  EXPECT_LT(a.size(), 280u);
}

TEST_F(RealUdpTest, ReorderingWithABurstChangesTheOrder) {
  Apply({0, 0, 0, 1.0f, 0, 0, 150});
  Send(30, 50, 2);
  const std::vector<Arrival> a = Collect(600);
  ASSERT_EQ(a.size(), 30u);
  int outOfOrder = 0;
  for (size_t i = 1; i < a.size(); ++i) outOfOrder += a[i].sequence < a[i - 1].sequence ? 1 : 0;
  EXPECT_GT(outOfOrder, 0);
}

TEST_F(RealUdpTest, HoldLimitWithABurstKeepsOnlyTheFirstFew) {
  Apply({0, 0, 0, 0, 3, 0, 300});
  Send(20, 50, 0);  // all within one burst
  const std::vector<Arrival> a = Collect(800);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].sequence, 0u);
  EXPECT_EQ(a[2].sequence, 2u);
}

TEST_F(RealUdpTest, InboundCapHoldsBackRecvAfterRecvFrom) {
  SOCKET receiver = NewSocket(0);
  sockaddr_in address;
  int length = sizeof address;
  int error = 0;
  table_.lpWSPGetSockName(receiver, reinterpret_cast<sockaddr*>(&address), &length, &error);
  Apply({64, 0, 0, 0, 0, 0, 0});
  Sleep(100);
  SOCKET plain = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  char data[1000] = {};
  for (int i = 0; i < 2; ++i) {
    sendto(plain, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  closesocket(plain);
  char in[2000];
  WSABUF buffer{sizeof in, in};
  DWORD got = 0, flags = 0;
  WSATHREADID thread = {};
  ASSERT_EQ(table_.lpWSPRecvFrom(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, nullptr, nullptr, &thread,
                                 &error),
            0);
  EXPECT_EQ(got, 1000u);
  const DWORD charged = GetTickCount();
  // 1000 bytes at 64 kbps: recv answers zero bytes for about 125 ms, then the next datagram.
  got = 99;
  flags = 0;
  EXPECT_EQ(table_.lpWSPRecv(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, &thread, &error), 0);
  EXPECT_EQ(got, 0u);
  do {
    Sleep(5);
    got = 0;
    flags = 0;
    ASSERT_EQ(table_.lpWSPRecv(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, &thread, &error), 0);
  } while (got == 0 && GetTickCount() - charged < 2000);
  EXPECT_EQ(got, 1000u);
  EXPECT_GE(GetTickCount() - charged, 100u);
}

TEST_F(RealUdpTest, TheControllerGoingAwayEndsTheEmulation) {
  Apply({0, 0, 0, 0, 0, 300, 0});
  Send(5, 50, 0);
  controller_.Close();
  Sleep(800);  // the next tick finds no controller
  Send(5, 50, 0);
  const std::vector<Arrival> a = Collect(600);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_LT(a.back().delayUs, 100000) << "sent after the settings went to zero";
}

}  // namespace
}  // namespace tarvelo
