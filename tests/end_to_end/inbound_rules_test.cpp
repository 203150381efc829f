// Rules on the way in, on real UDP through the DLL: plain sockets send stamped datagrams to a
// socket made through the provider, and a rule on one sender's address and port holds only
// that sender's datagrams. Bounds are wide, for a loaded machine.

#include <memory>
#include <vector>

#include "tests/end_to_end/real_udp_fixture.h"
#include "tests/end_to_end/rules_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

struct Received {
  uint32_t sequence;
  uint16_t fromPort;  // host order
  int64_t delayUs;
};

class InboundRulesTest : public RealUdpTest {
 protected:
  // A plain sending socket bound on loopback; its port (host order).
  uint16_t NewPlainSender(SOCKET* s) {
    const PlainUdp plain = plain_.New();
    *s = plain.socket;
    return plain.Port();
  }
  void TearDown() override {
    plain_.CloseAll();
    RealUdpTest::TearDown();
  }
  SOCKET NewReceiver(sockaddr_in* address) {
    SOCKET s = NewSocket(0);
    int length = sizeof *address;
    int error = 0;
    table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(address), &length, &error);
    DWORD timeoutMs = 1500;
    table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs,
                           &error);
    return s;
  }
  // Rule `ruleId` on datagrams coming from loopback port `port`, holding each `latencyMs`.
  static RuleConditions DelayFrom(uint32_t ruleId, uint16_t port, uint32_t latencyMs) {
    RuleConditions rule = LoopbackRule(ruleId, port, kRuleUdp, kRuleInbound);
    rule.extension.inboundLatencyMs = latencyMs;
    return rule;
  }
  // The process's own conditions (all zero unless given), and the rules; in force when this
  // returns.
  void ApplyRules(const std::vector<RuleConditions>& list, const EmulationSettings& own = {}) {
    SendRules(controller_, hidden_, list, own);
  }
  static void SendFrom(SOCKET from, const sockaddr_in& to, uint32_t sequence) {
    Stamp stamp{sequence, NowUs()};
    sendto(from, reinterpret_cast<const char*>(&stamp), sizeof stamp, 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }
  // Blocking receives through the provider until `count` came or one times out.
  std::vector<Received> Receive(SOCKET s, size_t count) {
    std::vector<Received> got;
    while (got.size() < count) {
      char data[256];
      WSABUF buffer{sizeof data, data};
      DWORD bytes = 0, flags = 0;
      sockaddr_in from{};
      int fromLength = sizeof from;
      int error = 0;
      WSATHREADID thread = {};
      if (table_.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                               nullptr, nullptr, &thread, &error) != 0 ||
          bytes < sizeof(Stamp)) {
        ADD_FAILURE() << "receive " << got.size() << " failed: " << error;
        break;
      }
      Stamp stamp;
      memcpy(&stamp, data, sizeof stamp);
      got.push_back({stamp.sequence, ntohs(from.sin_port), NowUs() - stamp.sentUs});
    }
    return got;
  }

  static void SendSized(SOCKET from, const sockaddr_in& to, uint32_t sequence, int size) {
    std::vector<char> data(static_cast<size_t>(size));
    Stamp stamp{sequence, NowUs()};
    memcpy(data.data(), &stamp, sizeof stamp);
    sendto(from, data.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One blocking receive through the provider: the bytes it answered, -1 on an error.
  int RecvOnce(SOCKET s) {
    char data[2048];
    WSABUF buffer{sizeof data, data};
    DWORD bytes = 0, flags = 0;
    int error = 0;
    WSATHREADID thread = {};
    if (table_.lpWSPRecv(s, &buffer, 1, &bytes, &flags, nullptr, nullptr, &thread, &error) != 0) return -1;
    return static_cast<int>(bytes);
  }
  int RecvFromOnce(SOCKET s) {
    char data[2048];
    WSABUF buffer{sizeof data, data};
    DWORD bytes = 0, flags = 0;
    int error = 0;
    WSATHREADID thread = {};
    if (table_.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, nullptr, nullptr, nullptr, nullptr, &thread, &error) !=
        0) {
      return -1;
    }
    return static_cast<int>(bytes);
  }

  PlainUdpSockets plain_;
};

constexpr int64_t kMs = 1000;

TEST_F(InboundRulesTest, ARuleOnOneSenderHoldsItsDatagramsWhileAnotherSendersArriveAtOnce) {
  SOCKET a, b;
  const uint16_t portA = NewPlainSender(&a);
  const uint16_t portB = NewPlainSender(&b);
  sockaddr_in receiverAddress{};
  SOCKET receiver = NewReceiver(&receiverAddress);
  ApplyRules({DelayFrom(1, portA, 100)});
  for (uint32_t i = 0; i < 3; ++i) {
    SendFrom(a, receiverAddress, i);
    SendFrom(b, receiverAddress, 100 + i);
  }
  const std::vector<Received> got = Receive(receiver, 6);
  ASSERT_EQ(got.size(), 6u);
  uint32_t nextA = 0, nextB = 100;
  for (size_t i = 0; i < got.size(); ++i) {
    const Received& r = got[i];
    SCOPED_TRACE(::testing::Message() << "datagram " << r.sequence << " from " << r.fromPort);
    if (r.fromPort == portB) {
      EXPECT_EQ(r.sequence, nextB++) << "B's in their order";
      EXPECT_LT(r.delayUs, 60 * kMs) << "no rule: straight through";
      EXPECT_LT(i, 3u) << "B's come before A's held ones";
    } else {
      ASSERT_EQ(r.fromPort, portA);
      EXPECT_EQ(r.sequence, nextA++) << "A's in their order";
      EXPECT_GE(r.delayUs, 95 * kMs) << "held by rule 1";
      EXPECT_LT(r.delayUs, 2000 * kMs);
    }
  }
}

TEST_F(InboundRulesTest, AConnectedSocketTakesItsPeersRuleAndMatchesAgainWhenTheRulesChange) {
  SOCKET a, other;
  const uint16_t portA = NewPlainSender(&a);
  const uint16_t portOther = NewPlainSender(&other);
  sockaddr_in receiverAddress{};
  SOCKET receiver = NewReceiver(&receiverAddress);
  sockaddr_in peer = Loopback(portA);
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(receiver, reinterpret_cast<sockaddr*>(&peer), sizeof peer, nullptr, nullptr, nullptr,
                                nullptr, &error),
            0)
      << error;
  ApplyRules({DelayFrom(1, portA, 100)});
  SendFrom(a, receiverAddress, 1);
  std::vector<Received> got = Receive(receiver, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].delayUs, 95 * kMs) << "the peer's rule";
  EXPECT_LT(got[0].delayUs, 2000 * kMs);

  // The rule now names another port: the peer matches no rule and passes straight through
  // (the road stays engaged, as a rule still holds datagrams).
  ApplyRules({DelayFrom(1, portOther, 100)});
  SendFrom(a, receiverAddress, 2);
  got = Receive(receiver, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sequence, 2u);
  EXPECT_LT(got[0].delayUs, 60 * kMs) << "matched again under the new rules";

  ApplyRules({DelayFrom(2, portOther, 100), DelayFrom(3, portA, 200)});
  SendFrom(a, receiverAddress, 3);
  got = Receive(receiver, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].delayUs, 195 * kMs) << "the second rule, the first to match";
  EXPECT_LT(got[0].delayUs, 2000 * kMs);
}

// The record's inbound cap gates receives by the process's own conditions: a datagram from a
// rule's source is not charged to it, and a socket connected to that source is not held by
// it, whether the rule holds datagrams on the way in (the inbound road) or not.
TEST_F(InboundRulesTest, TheProcessReceiveGateLeavesARulesDatagramsToTheRule) {
  SOCKET a, b;
  const uint16_t portA = NewPlainSender(&a);
  const uint16_t portB = NewPlainSender(&b);
  EmulationSettings own{};
  own.inboundKbps = 8;  // a 1000-byte datagram closes the gate for a second
  RuleConditions outboundOnly = DelayFrom(1, portA, 0);
  outboundOnly.settings.latencyMs = 30;
  struct Case {
    const char* name;
    RuleConditions rule;
  } cases[] = {{"a rule with outbound conditions only", outboundOnly},
               {"a rule on the inbound road", DelayFrom(1, portA, 20)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRules({c.rule}, own);
    sockaddr_in address{};
    SOCKET fromA = NewReceiver(&address);
    const sockaddr_in peer = Loopback(portA);
    int error = 0;
    ASSERT_EQ(table_.lpWSPConnect(fromA, reinterpret_cast<const sockaddr*>(&peer), sizeof peer, nullptr, nullptr,
                                  nullptr, nullptr, &error),
              0)
        << error;
    SendSized(a, address, 1, 1000);
    EXPECT_EQ(RecvFromOnce(fromA), 1000) << "taken with WSPRecvFrom";
    SendSized(a, address, 2, 1000);
    EXPECT_EQ(RecvOnce(fromA), 1000) << "a rule's datagrams are not held by the process's gate";
  }

  // What no rule matches still meets the process's own gate.
  sockaddr_in address{};
  SOCKET fromB = NewReceiver(&address);
  const sockaddr_in peer = Loopback(portB);
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(fromB, reinterpret_cast<const sockaddr*>(&peer), sizeof peer, nullptr, nullptr,
                                nullptr, nullptr, &error),
            0)
      << error;
  SendSized(b, address, 3, 1000);
  EXPECT_EQ(RecvFromOnce(fromB), 1000);
  SendSized(b, address, 4, 1000);
  Sleep(50);
  EXPECT_EQ(RecvOnce(fromB), 0) << "held: a completed receive of zero bytes";
}

}  // namespace
}  // namespace tarvelo
