// Which road a receive takes through the DLL, seen from the fake next provider: with every
// inbound field zero (in a message that carries them) receives are forwarded and the record's
// gate holds WSPRecv back as before; with an inbound condition a datagram socket's receives are
// served from the provider's queue, which takes arrivals in through one overlapped receive of
// its own kept outstanding below, while a stream socket's go straight through.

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

TEST_F(InboundRoadDllTest, AnInboundConditionTakesInThroughOneOverlappedReceiveOfItsOwn) {
  StartWithController();
  SettingsExtension latency{};
  latency.inboundLatencyMs = 80;
  // Outstanding until the socket closes, as a receive on a quiet socket is.
  fake_.Slot(FakeSlot::RecvFrom).overlapped = testhost::OverlappedMode::NeverComplete;
  ApplyFull(EmulationSettings{}, latency);
  SOCKET s = Socket();
  const SOCKET lower = LatestLowerSocket();
  SOCKET stream = Socket(SOCK_STREAM);
  MakeNonBlocking(s);

  const int fromCalls = fake_.Calls(FakeSlot::RecvFrom);
  const int recvCalls = fake_.Calls(FakeSlot::Recv);
  Outcome o = RecvFrom(s);
  EXPECT_EQ(o.result, SOCKET_ERROR);
  EXPECT_EQ(o.error, WSAEWOULDBLOCK) << "nothing taken in yet";
  o = Recv(s);
  EXPECT_EQ(o.error, WSAEWOULDBLOCK);
  ASSERT_TRUE(WaitUntil([&] { return fake_.Calls(FakeSlot::RecvFrom) > fromCalls; }, 2000))
      << "the provider's own receive is issued";
  const testhost::CallRecord call = fake_.LastCall(FakeSlot::RecvFrom);
  EXPECT_EQ(call.socket, lower);
  EXPECT_NE(call.overlapped, 0u);
  EXPECT_NE(call.completionRoutine, 0u) << "completed on the provider's thread that issued it";
  EXPECT_TRUE(call.threadIdGiven);
  ASSERT_EQ(call.bufferCount, 1u);
  EXPECT_GE(call.bufferLengths[0], 65507u) << "room for any datagram";
  Sleep(100);
  EXPECT_EQ(fake_.Calls(FakeSlot::RecvFrom), fromCalls + 1) << "one receive outstanding, no polling";
  EXPECT_EQ(RecvFrom(s).error, WSAEWOULDBLOCK);
  EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls) << "WSPRecv of the datagram socket never reached below";

  const Outcome fromStream = Recv(stream);
  EXPECT_EQ(fromStream.result, 0);
  EXPECT_EQ(fake_.Calls(FakeSlot::Recv), recvCalls + 1) << "a stream socket's receive goes straight through";
}

}  // namespace
}  // namespace tarvelo::emulation_dll
