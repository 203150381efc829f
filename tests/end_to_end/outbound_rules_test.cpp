// Outbound rules on real UDP through the DLL: each destination's datagrams by their own rule.

#include "tests/end_to_end/real_udp_fixture.h"
#include "tests/end_to_end/rules_fixture.h"

namespace tarvelo::endtoend {
namespace {

// These tests send stamped datagrams through the DLL's function table to plain loopback sockets
// and tell from delay and spacing which rule each datagram met. A test installs a rule list with
// ApplyRules, starts CollectAt on a thread per receiver, sends with SendTo, then joins the threads
// before it reads the arrivals. The collector must already be running when sending starts, because
// a delay is the moment recv returns minus the send time in the stamp. Datagrams left waiting in a
// socket buffer would look delayed by a rule.
class OutboundRulesTest : public RealUdpTest {
 protected:
  using Receiver = PlainUdp;
  Receiver NewReceiver() { return receivers_.New(); }
  void TearDown() override {
    RealUdpTest::TearDown();
    receivers_.CloseAll();
  }

  struct RuleFor {
    uint16_t port;
    EmulationSettings settings;
  };
  // The process's own conditions zero, and one outbound UDP rule per port, in order.
  void ApplyRules(const std::vector<RuleFor>& rules) {
    std::vector<RuleConditions> list;
    for (size_t i = 0; i < rules.size(); ++i) {
      // The first argument counts from 1 in list order, so two ports get 1 and 2.
      list.push_back(LoopbackRule(static_cast<uint32_t>(i + 1), rules[i].port, kRuleUdp, kRuleOutbound));
      list.back().settings = rules[i].settings;
    }
    SendRules(controller_, hidden_, list);
  }

  void SendTo(SOCKET from, const Receiver& to, uint32_t sequence, int size, bool connected = false) {
    // At least a whole Stamp, so the copy below fits even when a smaller size is asked for.
    std::vector<char> data(static_cast<size_t>(std::max<int>(size, sizeof(Stamp))));
    Stamp stamp{sequence, NowUs()};
    memcpy(data.data(), &stamp, sizeof stamp);
    WSABUF buffer{static_cast<ULONG>(data.size()), data.data()};
    DWORD sent = 0;
    int error = 0;
    WSATHREADID thread = {};
    // A connected socket sends without an address, so the peer set by connect or join decides the
    // destination and `to` plays no part. A failed ASSERT leaves only this helper; the test goes
    // on and still joins its threads.
    if (connected) {
      ASSERT_EQ(table_.lpWSPSend(from, &buffer, 1, &sent, 0, nullptr, nullptr, &thread, &error), 0) << error;
    } else {
      ASSERT_EQ(table_.lpWSPSendTo(from, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to.address),
                                   sizeof to.address, nullptr, nullptr, &thread, &error),
                0)
          << error;
    }
  }

  // What reaches a receiver until nothing more comes for `quietMs`, each timed as it comes.
  static std::vector<Arrival> CollectAt(SOCKET s, DWORD quietMs) {
    std::vector<Arrival> arrivals;
    // The timeout applies to each recv, so the quiet period starts again after every datagram.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quietMs), sizeof quietMs);
    char data[4096];
    for (;;) {
      const int got = recv(s, data, sizeof data, 0);
      // A timeout makes recv return -1. The cast keeps the comparison signed; against an unsigned
      // sizeof, -1 would count as huge and the loop would not stop.
      if (got < static_cast<int>(sizeof(Stamp))) break;
      Stamp stamp;
      memcpy(&stamp, data, sizeof stamp);
      const int64_t now = NowUs();
      arrivals.push_back({stamp.sequence, now - stamp.sentUs, now, {}});
    }
    return arrivals;
  }

  PlainUdpSockets receivers_;
};

TEST_F(OutboundRulesTest, EachDestinationGoesByItsOwnRuleAndOneMatchingNoneIsUntouched) {
  const Receiver capped = NewReceiver(), delayed = NewReceiver(), plain = NewReceiver();
  EmulationSettings cap{};
  // At 64 kbps, 1000 bytes or 8000 bits take 125 ms. The 15 gaps come to 1875 ms, and the check
  // below asks for 1500.
  cap.outboundKbps = 64;
  EmulationSettings latency{};
  latency.latencyMs = 100;
  ApplyRules({{capped.Port(), cap}, {delayed.Port(), latency}});

  std::vector<Arrival> atCapped, atDelayed, atPlain;
  // The quiet time of 1500 ms far outlasts a 125 ms gap, so the collector does not stop between
  // two capped datagrams.
  std::thread a([&] { atCapped = CollectAt(capped.socket, 1500); });
  std::thread b([&] { atDelayed = CollectAt(delayed.socket, 1500); });
  std::thread c([&] { atPlain = CollectAt(plain.socket, 1500); });
  // 16 KB to the capped receiver is two seconds at 64 kbps, all of it sent up front; the other
  // two get theirs while that backlog is full.
  for (uint32_t i = 0; i < 16; ++i) SendTo(sender_, capped, i, 1000);
  for (uint32_t i = 0; i < 20; ++i) {
    SendTo(sender_, delayed, i, 100);
    SendTo(sender_, plain, i, 100);
    Sleep(20);
  }
  // Joined before any ASSERT can return: destroying a joinable std::thread terminates the process.
  // The vectors are also complete only from here on.
  a.join();
  b.join();
  c.join();

  ASSERT_EQ(atCapped.size(), 16u);
  // 15 gaps of 125 ms after the first, which leaves at once.
  EXPECT_GE((atCapped.back().atUs - atCapped.front().atUs) / 1000, 1500);
  ASSERT_EQ(atDelayed.size(), 20u);
  for (const Arrival& x : atDelayed) EXPECT_GE(x.delayUs / 1000, 95) << "datagram " << x.sequence;
  // The upper bound is on the median, so a few datagrams held up by a busy machine do not fail the
  // test.
  EXPECT_LT(MedianDelayMs(atDelayed), 400);
  ASSERT_EQ(atPlain.size(), 20u);
  EXPECT_LT(MedianDelayMs(atPlain), 50);
}

TEST_F(OutboundRulesTest, AConnectedSocketTakesItsPeersRuleAndARulesChangeMatchesItAgain) {
  const Receiver peer = NewReceiver(), other = NewReceiver();
  SOCKET connected = NewSocket(0);
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(connected, reinterpret_cast<const sockaddr*>(&peer.address), sizeof peer.address,
                                nullptr, nullptr, nullptr, nullptr, &error),
            0)
      << error;
  EmulationSettings latency{};
  latency.latencyMs = 150;
  struct Case {
    const char* name;
    std::vector<RuleFor> rules;
    bool delayed;
  };
  // The cases run in order on one socket that is never reconnected, so only the rules change. The
  // first lists another port's zero rule ahead of the peer's, so taking the first rule regardless
  // of port would show no delay.
  const Case cases[] = {
      {"the peer's rule", {{other.Port(), EmulationSettings{}}, {peer.Port(), latency}}, true},
      {"the rules changed: no rule names the peer", {{other.Port(), latency}}, false},
      {"the peer named again", {{peer.Port(), latency}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRules(c.rules);
    std::vector<Arrival> arrivals;
    std::thread receiver([&] { arrivals = CollectAt(peer.socket, 800); });
    for (uint32_t i = 0; i < 5; ++i) {
      SendTo(connected, peer, i, 100, true);
      Sleep(10);
    }
    receiver.join();
    ASSERT_EQ(arrivals.size(), 5u);
    if (c.delayed) {
      for (const Arrival& x : arrivals) EXPECT_GE(x.delayUs / 1000, 145) << "datagram " << x.sequence;
    } else {
      // Half the 150 ms latency separates a delayed run from an untouched one.
      EXPECT_LT(MedianDelayMs(arrivals), 75);
    }
  }
}

// A join connects the socket as a connect does: its next send matches the leaf, though the
// rules stayed the same.
TEST_F(OutboundRulesTest, AJoinedLeafIsMatchedAfreshAsAConnectIs) {
  const Receiver peer = NewReceiver(), leaf = NewReceiver();
  EmulationSettings latency{};
  latency.latencyMs = 150;
  // Applied once for all steps; from here on only the socket's peer changes.
  ApplyRules({{peer.Port(), latency}});
  SOCKET s = NewSocket(0);
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(s, reinterpret_cast<const sockaddr*>(&peer.address), sizeof peer.address, nullptr,
                                nullptr, nullptr, nullptr, &error),
            0)
      << error;
  struct Step {
    const char* name;
    const Receiver* to;
    bool delayed;
  };
  const Step steps[] = {{"connected to the rule's peer", &peer, true},
                        {"joined to a leaf no rule names", &leaf, false},
                        {"joined to the rule's peer again", &peer, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The first step uses the connect above. It is recognised by address, which works because the
    // loop variable is a reference into the array.
    if (&step != &steps[0]) {
      ASSERT_EQ(table_.lpWSPJoinLeaf(s, reinterpret_cast<const sockaddr*>(&step.to->address),
                                     sizeof step.to->address, nullptr, nullptr, nullptr, nullptr, JL_BOTH, &error),
                s)
          << error;
    }
    std::vector<Arrival> arrivals;
    // Listens only at this step's target, so datagrams still going to the former peer would leave
    // the count short of 5.
    std::thread receiver([&] { arrivals = CollectAt(step.to->socket, 800); });
    for (uint32_t i = 0; i < 5; ++i) {
      SendTo(s, *step.to, i, 100, true);
      Sleep(10);
    }
    receiver.join();
    ASSERT_EQ(arrivals.size(), 5u);
    if (step.delayed) {
      for (const Arrival& x : arrivals) EXPECT_GE(x.delayUs / 1000, 145) << "datagram " << x.sequence;
    } else {
      EXPECT_LT(MedianDelayMs(arrivals), 75);
    }
  }
}

}  // namespace
}  // namespace tarvelo::endtoend
