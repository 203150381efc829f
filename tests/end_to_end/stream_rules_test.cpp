// Rules on TCP connections through the DLL: the program holds two connections to two plain
// listeners, and a rule on one listener's port conditions that connection only, in the
// direction the rule names. Bounds are wide, for a loaded machine.

#include <memory>

#include "tests/end_to_end/rules_fixture.h"
#include "tests/end_to_end/stream_pair_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

constexpr int64_t kMs = 1000;

class StreamRulesTest : public StreamPairTest {
 protected:
  // Rule `ruleId` on TCP to or from loopback port `port`, in `direction`, with `extension`.
  static RuleConditions On(uint32_t ruleId, uint16_t port, uint8_t direction, const SettingsExtension& extension) {
    RuleConditions rule = LoopbackRule(ruleId, port, kRuleTcp, direction);
    rule.extension = extension;
    return rule;
  }
  // The process's own conditions all zero, and the rules; in force when this returns.
  void ApplyRules(const std::vector<RuleConditions>& list) {
    SendRules(controller_, hidden_, list);
    Sleep(300);  // the roads engage at the pump's next pass
  }
  // A stamp sent by the program on `pair` and how long the plain peer waited for it.
  int64_t ProgramToPeerUs(const StreamPair& pair) {
    const int64_t sent = NowUs();
    char data[sizeof sent];
    memcpy(data, &sent, sizeof sent);
    WSABUF buffer{sizeof data, data};
    DWORD bytes = 0;
    int error = 0;
    WSATHREADID thread = {};
    EXPECT_EQ(table_.lpWSPSend(pair.program, &buffer, 1, &bytes, 0, nullptr, nullptr, &thread, &error), 0) << error;
    return ReadStampUs([&](char* into, int size) { return recv(pair.peer, into, size, 0); });
  }
  // A stamp sent by the plain peer and how long the program's receive took to have it.
  int64_t PeerToProgramUs(const StreamPair& pair) {
    const int64_t sent = NowUs();
    send(pair.peer, reinterpret_cast<const char*>(&sent), sizeof sent, 0);
    return ReadStampUs([&](char* into, int size) {
      WSABUF buffer{static_cast<ULONG>(size), into};
      DWORD bytes = 0, flags = 0;
      int error = 0;
      WSATHREADID thread = {};
      return table_.lpWSPRecv(pair.program, &buffer, 1, &bytes, &flags, nullptr, nullptr, &thread, &error) == 0
                 ? static_cast<int>(bytes)
                 : -1;
    });
  }
  template <typename Read>
  static int64_t ReadStampUs(Read read) {
    char data[sizeof(int64_t)];
    int got = 0;
    while (got < static_cast<int>(sizeof data)) {
      const int n = read(data + got, static_cast<int>(sizeof data) - got);
      if (n <= 0) {
        ADD_FAILURE() << "the stamp did not arrive";
        return -1;
      }
      got += n;
    }
    int64_t sent;
    memcpy(&sent, data, sizeof sent);
    return NowUs() - sent;
  }
};

TEST_F(StreamRulesTest, ARuleConditionsOnlyTheConnectionToItsPortInItsDirection) {
  // The listeners' ports are known once they listen: the pairs are made, then the rules
  // given, which each connection matches at its next call.
  const StreamPair a = ProgramToPlain();
  const StreamPair b = ProgramToPlain();
  SetProgramTimeout(a.program, 5000);
  SetProgramTimeout(b.program, 5000);
  sockaddr_in peerA{}, peerB{};
  int length = sizeof peerA;
  getsockname(a.peer, reinterpret_cast<sockaddr*>(&peerA), &length);
  length = sizeof peerB;
  getsockname(b.peer, reinterpret_cast<sockaddr*>(&peerB), &length);
  SettingsExtension slowOut{};
  slowOut.streamLatencyMs = 150;
  SettingsExtension slowIn{};
  slowIn.streamInboundLatencyMs = 150;
  ApplyRules({On(1, ntohs(peerA.sin_port), kRuleOutbound, slowOut), On(2, ntohs(peerB.sin_port), kRuleInbound, slowIn)});

  struct Case {
    const char* name;
    const StreamPair* pair;
    bool outbound;
    bool held;
  } cases[] = {
      {"A's sends, rule 1", &a, true, true},
      {"B's sends, no rule", &b, true, false},
      {"B's receives, rule 2", &b, false, true},
      {"A's receives, no rule", &a, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t delayUs = c.outbound ? ProgramToPeerUs(*c.pair) : PeerToProgramUs(*c.pair);
    if (c.held) {
      EXPECT_GE(delayUs, 140 * kMs);
      EXPECT_LT(delayUs, 3000 * kMs);
    } else {
      EXPECT_GE(delayUs, 0);
      EXPECT_LT(delayUs, 80 * kMs) << "no rule matched: straight through";
    }
  }
}


// A connect waits one round trip under the conditions of the rule its peer matches, made by
// either call; a connect to a peer no rule matches answers at once.
TEST_F(StreamRulesTest, AConnectWaitsTheRoundTripOfThePeersRuleOnly) {
  sockaddr_in slowAddress{}, fastAddress{};
  SOCKET slow = PlainListener(&slowAddress);
  SOCKET fast = PlainListener(&fastAddress);
  SettingsExtension both{};
  both.streamLatencyMs = 100;
  both.streamInboundLatencyMs = 100;
  ApplyRules({On(1, ntohs(slowAddress.sin_port), 0, both)});

  struct Case {
    const char* name;
    bool connectEx;
    SOCKET listener;
    const sockaddr_in* to;
    bool held;
  } cases[] = {
      {"connect, rule 1", false, slow, &slowAddress, true},
      {"connect, no rule", false, fast, &fastAddress, false},
      {"ConnectEx, rule 1", true, slow, &slowAddress, true},
      {"ConnectEx, no rule", true, fast, &fastAddress, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET s = ProgramStream();
    int error = 0;
    const int64_t issued = NowUs();
    if (!c.connectEx) {
      ASSERT_EQ(ConnectProgram(s, *c.to), 0);
    } else {
      sockaddr_in local = Loopback(0);
      ASSERT_EQ(table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&local), sizeof local, &error), 0) << error;
      LPFN_CONNECTEX connectEx = nullptr;
      GUID guid = WSAID_CONNECTEX;
      DWORD returned = 0;
      ASSERT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &connectEx,
                                  sizeof connectEx, &returned, nullptr, nullptr, nullptr, &error),
                0)
          << error;
      WSAOVERLAPPED overlapped{};
      overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      DWORD sent = 0;
      const BOOL ok = connectEx(s, reinterpret_cast<const sockaddr*>(c.to), sizeof *c.to, nullptr, 0, &sent,
                                reinterpret_cast<LPOVERLAPPED>(&overlapped));
      ASSERT_TRUE(ok || GetLastError() == WSA_IO_PENDING) << GetLastError();
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
      CloseHandle(overlapped.hEvent);
    }
    const int64_t tookUs = NowUs() - issued;
    SOCKET peer = accept(c.listener, nullptr, nullptr);
    if (peer != INVALID_SOCKET) closesocket(peer);
    if (c.held) {
      EXPECT_GE(tookUs, 190 * kMs) << "the rule's latency each way";
      EXPECT_LT(tookUs, 3000 * kMs);
    } else {
      EXPECT_LT(tookUs, 80 * kMs) << "no rule matched: at once";
    }
    CloseProgram(s);
  }
}

}  // namespace
}  // namespace tarvelo
