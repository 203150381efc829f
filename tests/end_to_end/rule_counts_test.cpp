// What each rule counted, as the extended report gives it to the controller, against what the
// receivers saw, on real UDP through the DLL both ways; and the process's own counts beside
// them, which still take in every datagram whichever rule it went by.

#include <map>
#include <memory>

#include "tests/end_to_end/real_udp_fixture.h"
#include "tests/end_to_end/rules_fixture.h"

namespace tarvelo::endtoend {
namespace {

// Sends datagrams both ways between provider sockets and two plain loopback sockets, each plain
// socket's port matched by a rule of its own: one rule loses everything, the other only delays.
// The counts in the controller's reports run on, so a snapshot is taken before the traffic and
// another after it, and only the differences are checked. Those differences are compared with what
// was sent and with what the sockets received. The rules must be in force, and a report made under
// them must have arrived, before the first snapshot.
constexpr size_t Kind(DatagramCount kind) { return static_cast<size_t>(kind); }
constexpr size_t Kind(InboundCount kind) { return static_cast<size_t>(kind); }

class RuleCountsTest : public RealUdpTest {
 protected:
  // A plain socket on loopback, not through the provider: it sends to the provider's socket
  // and counts what the provider's sender sends it.
  using Peer = PlainUdp;
  Peer NewPeer() { return peers_.New(); }
  // The base class is torn down first, so the plain sockets stay open until that is done. CloseAll
  // empties its list, so the later call from the destructor of peers_ closes nothing twice.
  void TearDown() override {
    RealUdpTest::TearDown();
    peers_.CloseAll();
  }

  // A send must answer 0 even when a rule then loses the datagram. A failed ASSERT_EQ returns from
  // this helper only, so the calling test carries on.
  void SendThrough(const Peer& to, int count) {
    char data[100] = {};
    for (int i = 0; i < count; ++i) {
      WSABUF buffer{sizeof data, data};
      DWORD sent = 0;
      int error = 0;
      WSATHREADID thread = {};
      ASSERT_EQ(table_.lpWSPSendTo(sender_, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to.address),
                                   sizeof to.address, nullptr, nullptr, &thread, &error),
                0)
          << error;
    }
  }
  static void SendPlain(const Peer& from, const sockaddr_in& to, int count) {
    char data[100] = {};
    for (int i = 0; i < count; ++i) {
      sendto(from.socket, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  // Datagrams reaching a plain socket until none comes for `quietMs`.
  static int CountAt(SOCKET s, DWORD quietMs) {
    // The timeout applies to each recv, so it starts afresh with each datagram and the whole count
    // may take longer than `quietMs`. Any failure ends the loop just as the timeout does.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quietMs), sizeof quietMs);
    char data[256];
    int count = 0;
    while (recv(s, data, sizeof data, 0) > 0) ++count;
    return count;
  }
  // Datagrams a socket through the provider receives until none comes for `quietMs`, by the
  // source port (host order).
  std::map<uint16_t, int> CountThrough(SOCKET s, DWORD quietMs) {
    int error = 0;
    table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quietMs), sizeof quietMs,
                           &error);
    std::map<uint16_t, int> counts;
    for (;;) {
      char data[256];
      WSABUF buffer{sizeof data, data};
      DWORD bytes = 0, flags = 0;
      sockaddr_in from{};
      // The receive takes the length as both input and output, so it is set again for each
      // datagram.
      int fromLength = sizeof from;
      WSATHREADID thread = {};
      if (table_.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                               nullptr, nullptr, &thread, &error) != 0) {
        break;
      }
      ++counts[ntohs(from.sin_port)];
    }
    return counts;
  }

  // The latest report's three parts.
  struct Counts {
    // The value initialisers leave zeros in `own` and `ownInbound` when no report has come yet.
    ExtendedReport own{};
    InboundReportCounts ownInbound{};
    RulesReportCounts rules{};
  };
  Counts Latest() {
    Counts c;
    const std::vector<ExtendedReport> reports = controller_.ExtendedReports();
    if (!reports.empty()) c.own = reports.back();
    const std::vector<InboundReportCounts> inbound = controller_.InboundCounts();
    if (!inbound.empty()) c.ownInbound = inbound.back();
    c.rules = controller_.LatestRulesCounts();
    return c;
  }

  // Owns the sockets; a Peer is a plain copy of the handle and address and closes nothing.
  PlainUdpSockets peers_;
};

TEST_F(RuleCountsTest, EachRuleCountsWhatWentByItAndTheProcessCountsEverything) {
  // The system picks the ports at bind, so the sockets must exist before the rules that name their
  // ports.
  const Peer lossy = NewPeer(), plain = NewPeer();
  RuleConditions lose = LoopbackRule(1, lossy.Port(), kRuleUdp);
  // A chance of 1 leaves nothing to luck, so the lost counts can be checked exactly. Each
  // direction has its own setting: outbound in `settings`, inbound in `extension`.
  lose.settings.lossChance = 1.0f;
  lose.extension.inboundLossChance = 1.0f;
  RuleConditions delay = LoopbackRule(2, plain.Port(), kRuleUdp);
  // Far shorter than the 800 ms quiet time below, so a delayed datagram still arrives before the
  // counting stops.
  delay.settings.latencyMs = 20;
  delay.extension.inboundLatencyMs = 20;
  SendRules(controller_, hidden_, {lose, delay});
  SOCKET receiver = NewSocket(0);
  sockaddr_in receiverAddress{};
  int length = sizeof receiverAddress;
  int error = 0;
  // The peers send straight to this socket, so they need the address it is bound to.
  table_.lpWSPGetSockName(receiver, reinterpret_cast<sockaddr*>(&receiverAddress), &length, &error);
  ExtendedReport ignored;
  ASSERT_TRUE(NextExtendedReport(ignored));  // one made under the rules
  const Counts before = Latest();
  // An ASSERT, since the rows below index rules[0] and rules[1].
  ASSERT_EQ(before.rules.count, 2u);

  // Four different numbers, so a count credited to the wrong rule or direction cannot match by
  // chance.
  constexpr int kToLossy = 20, kToPlain = 30, kFromLossy = 15, kFromPlain = 25;
  int atLossy = -1, atPlain = -1;
  // The threads write to locals by reference, so these are read only after the joins. The test
  // body must not return before then: destroying a std::thread that is still joinable ends the
  // process.
  std::thread a([&] { atLossy = CountAt(lossy.socket, 800); });
  std::thread b([&] { atPlain = CountAt(plain.socket, 800); });
  SendThrough(lossy, kToLossy);
  SendThrough(plain, kToPlain);
  SendPlain(lossy, receiverAddress, kFromLossy);
  SendPlain(plain, receiverAddress, kFromPlain);
  std::map<uint16_t, int> atReceiver = CountThrough(receiver, 800);
  a.join();
  b.join();
  EXPECT_EQ(atLossy, 0);
  EXPECT_EQ(atPlain, kToPlain);
  // operator[] adds a zero for a port never seen, which is the expected case here.
  EXPECT_EQ(atReceiver[lossy.Port()], 0);
  EXPECT_EQ(atReceiver[plain.Port()], kFromPlain);

  // Counted by the pump and the take-in thread as the datagrams went: the next reports carry
  // them all.
  const auto settled = [&](const Counts& c) {
    // Waits for rule 1's losses (20 out, 15 in) and rule 2's deliveries. The deliveries are
    // matched against what the sockets really received, so a datagram missing at a receiver does
    // not by itself use up the whole wait.
    return c.rules.rules[0].outbound[Kind(DatagramCount::kLost)].datagrams -
                   before.rules.rules[0].outbound[Kind(DatagramCount::kLost)].datagrams ==
               static_cast<uint64_t>(kToLossy) &&
           c.rules.rules[1].outbound[Kind(DatagramCount::kDelivered)].datagrams -
                   before.rules.rules[1].outbound[Kind(DatagramCount::kDelivered)].datagrams ==
               static_cast<uint64_t>(atPlain) &&
           c.rules.rules[0].inbound[Kind(InboundCount::kLost)].datagrams -
                   before.rules.rules[0].inbound[Kind(InboundCount::kLost)].datagrams ==
               static_cast<uint64_t>(kFromLossy) &&
           c.rules.rules[1].inbound[Kind(InboundCount::kDelivered)].datagrams -
                   before.rules.rules[1].inbound[Kind(InboundCount::kDelivered)].datagrams ==
               static_cast<uint64_t>(atReceiver[plain.Port()]);
  };
  // The result is not checked: after a timeout the rows below show which count is off.
  WaitUntil([&] { return settled(Latest()); }, 5000);
  const Counts after = Latest();
  EXPECT_EQ(after.rules.count, 2u);
  EXPECT_EQ(after.rules.rules[0].ruleId, 1u);
  EXPECT_EQ(after.rules.rules[1].ruleId, 2u);

  // Rows are read as after minus before; `rule` is the index in the report, one less than the
  // rule's id here.
  struct OutboundRow {
    const char* name;
    size_t rule;
    DatagramCount kind;
    uint64_t expected;
  } outbound[] = {
      {"rule 1 captured", 0, DatagramCount::kCaptured, kToLossy},
      {"rule 1 lost", 0, DatagramCount::kLost, kToLossy},
      {"rule 1 delivered", 0, DatagramCount::kDelivered, static_cast<uint64_t>(atLossy)},
      {"rule 2 captured", 1, DatagramCount::kCaptured, kToPlain},
      {"rule 2 delivered", 1, DatagramCount::kDelivered, static_cast<uint64_t>(atPlain)},
      {"rule 2 lost", 1, DatagramCount::kLost, 0},
  };
  for (const OutboundRow& row : outbound) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(after.rules.rules[row.rule].outbound[Kind(row.kind)].datagrams -
                  before.rules.rules[row.rule].outbound[Kind(row.kind)].datagrams,
              row.expected);
  }
  // The same checks for the other direction, where kTakenIn stands in place of kCaptured.
  struct InboundRow {
    const char* name;
    size_t rule;
    InboundCount kind;
    uint64_t expected;
  } inbound[] = {
      {"rule 1 taken in", 0, InboundCount::kTakenIn, kFromLossy},
      {"rule 1 lost", 0, InboundCount::kLost, kFromLossy},
      {"rule 1 delivered", 0, InboundCount::kDelivered, static_cast<uint64_t>(atReceiver[lossy.Port()])},
      {"rule 2 taken in", 1, InboundCount::kTakenIn, kFromPlain},
      {"rule 2 delivered", 1, InboundCount::kDelivered, static_cast<uint64_t>(atReceiver[plain.Port()])},
      {"rule 2 lost", 1, InboundCount::kLost, 0},
  };
  for (const InboundRow& row : inbound) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(after.rules.rules[row.rule].inbound[Kind(row.kind)].datagrams -
                  before.rules.rules[row.rule].inbound[Kind(row.kind)].datagrams,
              row.expected);
  }

  // The process's own counts: every datagram, whichever rule it went by.
  EXPECT_EQ(after.own.captured.datagrams - before.own.captured.datagrams, uint64_t{kToLossy + kToPlain});
  // The totals join both rules: outbound 20 + 30 = 50 captured, 20 lost and 30 delivered; inbound
  // 15 + 25 = 40 taken in, 15 lost and 25 delivered.
  EXPECT_EQ(after.own.lost.datagrams - before.own.lost.datagrams, uint64_t{kToLossy});
  EXPECT_EQ(after.own.delivered.datagrams - before.own.delivered.datagrams, static_cast<uint64_t>(atPlain));
  EXPECT_EQ(after.ownInbound.takenIn.datagrams - before.ownInbound.takenIn.datagrams,
            uint64_t{kFromLossy + kFromPlain});
  EXPECT_EQ(after.ownInbound.lost.datagrams - before.ownInbound.lost.datagrams, uint64_t{kFromLossy});
  EXPECT_EQ(after.ownInbound.delivered.datagrams - before.ownInbound.delivered.datagrams,
            static_cast<uint64_t>(atReceiver[plain.Port()]));
}

}  // namespace
}  // namespace tarvelo::endtoend
