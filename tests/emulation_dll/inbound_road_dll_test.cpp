// Which road a receive takes through the DLL, seen from the fake next provider: with every
// inbound field zero (in a message that carries them) receives are forwarded and the record's
// gate holds WSPRecv back as before; with an inbound condition a datagram socket's receives are
// served from the provider's queue, which reads the next provider only when its select says a
// datagram is there, while a stream socket's go straight through.

#include "emulation/settings_extension.h"
#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

class InboundRoadDllTest : public EmulationDllTest {
 protected:
  // With a controller present, so that the next tick keeps the settings in force.
  void StartWithController() {
    Controller();
    Start();
  }
  void ApplyFull(const EmulationSettings& settings, const SettingsExtension& extension) {
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings(settings, extension, message);
    SendSettingsMessage(message, sizeof message);
  }
  void MakeNonBlocking(SOCKET s) {
    u_long on = 1;
    DWORD returned = 0;
    int error = 0;
    ASSERT_EQ(table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, &threadId_, &error),
              0);
  }
  struct Outcome {
    int result;
    int error;
    DWORD received;
  };
  Outcome RecvFrom(SOCKET s) {
    WSABUF wsa{sizeof buffer_, buffer_};
    DWORD flags = 0;
    Outcome o{0, 0, 0xABCD};
    o.result = table_.lpWSPRecvFrom(s, &wsa, 1, &o.received, &flags, nullptr, nullptr, nullptr, nullptr, &threadId_,
                                    &o.error);
    return o;
  }
  Outcome Recv(SOCKET s) {
    WSABUF wsa{sizeof buffer_, buffer_};
    DWORD flags = 0;
    Outcome o{0, 0, 0xABCD};
    o.result = table_.lpWSPRecv(s, &wsa, 1, &o.received, &flags, nullptr, nullptr, &threadId_, &o.error);
    return o;
  }
  char buffer_[2000];
};

TEST_F(InboundRoadDllTest, EveryInboundFieldZeroLeavesTheReceivesAndTheGateAsBefore) {
  StartWithController();
  ApplyFull(EmulationSettings{64, 0, 0, 0, 0, 0, 0}, SettingsExtension{});
  SOCKET s = Socket();
  const std::string data(1000, 'r');
  fake_.SetReceiveData(data.data(), data.size());
  const int fromCalls = fake_.Calls(FakeSlot::RecvFrom);
  Outcome o = RecvFrom(s);
  ASSERT_EQ(o.result, 0) << o.error;
  EXPECT_EQ(o.received, 1000u);
  EXPECT_EQ(fake_.Calls(FakeSlot::RecvFrom), fromCalls + 1) << "forwarded";
  const int recvCalls = fake_.Calls(FakeSlot::Recv);
  o = Recv(s);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.received, 0u) << "held back by the record's gate";
  EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls);
}

TEST_F(InboundRoadDllTest, AnInboundConditionServesDatagramSocketsFromTheQueue) {
  StartWithController();
  SettingsExtension latency{};
  latency.inboundLatencyMs = 80;
  ApplyFull(EmulationSettings{}, latency);
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  SOCKET stream = Socket(SOCK_STREAM);
  MakeNonBlocking(s);
  fake_.SetReceiveData("inbound!", 8);
  fake_.SetSelectReady(0, {});  // nothing has arrived below

  const int fromCalls = fake_.Calls(FakeSlot::RecvFrom);
  const int recvCalls = fake_.Calls(FakeSlot::Recv);
  Outcome o = RecvFrom(s);
  EXPECT_EQ(o.result, SOCKET_ERROR);
  EXPECT_EQ(o.error, WSAEWOULDBLOCK);
  o = Recv(s);
  EXPECT_EQ(o.error, WSAEWOULDBLOCK);
  EXPECT_EQ(fake_.Calls(FakeSlot::RecvFrom), fromCalls) << "not read while its select shows nothing";
  EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls);

  // Datagrams arrive below: taken in at once, served only when due.
  fake_.SetSelectReady(0, {lower});
  const double arrivedMs = NowMs();
  o = RecvFrom(s);
  fake_.SetSelectReady(0, {});
  EXPECT_EQ(o.error, WSAEWOULDBLOCK) << "arrived, not due";
  EXPECT_GT(fake_.Calls(FakeSlot::RecvFrom), fromCalls) << "taken in";
  ASSERT_TRUE(WaitUntil([&] { return (o = Recv(s)).result == 0; }, 2000));
  EXPECT_GE(NowMs() - arrivedMs, 75.0);
  EXPECT_EQ(std::string(buffer_, o.received), "inbound!");
  EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls) << "WSPRecv of the datagram socket never reached below";

  const Outcome fromStream = Recv(stream);
  EXPECT_EQ(fromStream.result, 0);
  EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls + 1) << "a stream socket's receive goes straight through";
}

}  // namespace
}  // namespace tarvelo::emulation_dll
