// Outbound rules through Tarvelo.DLL: the cost of matching, pass-through with no rules, and
// one rule's datagrams on time while another rule's cap is full.

#include <winsock2.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/dll_bench.h"
#include "emulation/rules_block.h"
#include "tests/support/isolated_main/isolated_run.h"

namespace tarvelo::bench {
namespace {

struct RuleFor {
  uint16_t port;  // 0: any port
  EmulationSettings settings;
};

// The process's own conditions zero and these outbound UDP rules for 127.0.0.1, in order.
void ApplyRules(DllBench& b, const std::vector<RuleFor>& rules) {
  RuleSet set;
  set.count = static_cast<uint32_t>(rules.size());
  for (uint32_t i = 0; i < set.count; ++i) {
    RuleConditions& rule = set.rules[i];
    rule.ruleId = i + 1;
    rule.filter.family = RuleFamily::kIpv4;
    rule.filter.prefixLength = 32;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    memcpy(rule.filter.address, &loopback, 4);
    rule.filter.portLow = rule.filter.portHigh = rules[i].port;
    rule.filter.protocols = kRuleUdp;
    rule.filter.directions = kRuleOutbound;
    rule.settings = rules[i].settings;
  }
  unsigned char message[kMaxSettingsMessageSize];
  const size_t size = EncodeSettingsWithRules(EmulationSettings{}, SettingsExtension{}, &set, message, sizeof message);
  b.Controller()->SendRaw(b.Controller()->LatestHiddenWindow(), message, static_cast<DWORD>(size));
}

// Sixteen rules naming ports no datagram here goes to, none asking for anything.
std::vector<RuleFor> SixteenUnmatched() {
  std::vector<RuleFor> rules;
  for (uint16_t i = 0; i < kMaxRules; ++i) rules.push_back({static_cast<uint16_t>(60000 + i), EmulationSettings{}});
  return rules;
}

void PassThroughWithoutRules(DllBench& b) {
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  SOCKET sink = PlainUdp();  // never read: the system drops what overflows, for both sides alike
  const sockaddr_in to = NameOf(sink);
  char data[100] = {};
  // Rules given and taken away again: the road must be today's.
  ApplyRules(b, SixteenUnmatched());
  ApplyRules(b, {});
  constexpr int kCalls = 300;
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  auto [d, t] = SideBySide(
      15, [&] { return PerCall(kCalls, [&] { SendOne(next, direct, to, data, 100, b.ThreadId()); }); },
      [&] { return PerCall(kCalls, [&] { SendOne(b.Dll(), through, to, data, 100, b.ThreadId()); }); });
  PrintRow("pass-through WSPSendTo, no rules (after rules were cleared), real UDP (100 B)", Format("%.1f µs", t * 1e6),
           Format("%.1f µs direct", d * 1e6), Format("%.3f", t / d), "≤ 1.05", Verdict(t / d <= 1.05));
  closesocket(sink);
}

void MatchCost(DllBench& b) {
  SOCKET through = b.DllSocket(Chain::kFake);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char data[100] = {};
  constexpr int kCalls = 20000;
  const std::vector<RuleFor> sixteen = SixteenUnmatched();
  auto [none, all] = SideBySide(
      9,
      [&] {
        ApplyRules(b, {});
        return PerCall(kCalls, [&] { SendOne(b.Dll(), through, to, data, sizeof data, b.ThreadId()); });
      },
      [&] {
        ApplyRules(b, sixteen);
        return PerCall(kCalls, [&] { SendOne(b.Dll(), through, to, data, sizeof data, b.ThreadId()); });
      });
  ApplyRules(b, {});
  PrintRow("match cost per WSPSendTo, 16 rules none matching, next provider returns at once",
           Format("+%.0f ns", (all - none) * 1e9), Format("%.0f ns with no rules", none * 1e9),
           Format("%.2f", all / none), "— (shown)", "shown");
}

// Extra delay (ms) over a 50 ms rule's latency of 300 datagrams 5 ms apart; with `capFull`,
// another rule's 64 kbps cap holds 12.5 s of backlog for another receiver all the while.
std::vector<double> DelayedRuleExtra(DllBench& b, uint32_t run, bool capFull, size_t* cappedArrived) {
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  Receiver capped, delayed;
  EmulationSettings cap{};
  cap.outboundKbps = 64;
  EmulationSettings latency{};
  latency.latencyMs = 50;
  ApplyRules(b, {{ntohs(capped.Address().sin_port), cap}, {ntohs(delayed.Address().sin_port), latency}});
  char data[1000] = {};
  for (uint32_t i = 0; capFull && i < 100; ++i) {
    Stamp stamp{run, i, Seconds()};
    memcpy(data, &stamp, sizeof stamp);
    SendOne(b.Dll(), through, capped.Address(), data, sizeof data, b.ThreadId());
  }
  constexpr uint32_t kCount = 300;
  for (uint32_t i = 0; i < kCount; ++i) {
    Stamp stamp{run, i, Seconds()};
    memcpy(data, &stamp, sizeof stamp);
    SendOne(b.Dll(), through, delayed.Address(), data, 100, b.ThreadId());
    Sleep(5);
  }
  delayed.WaitFor(run, kCount, 1000);
  *cappedArrived = capped.CountOf(run);
  std::vector<double> extra;
  for (const Receiver::Arrival& a : delayed.Of(run)) extra.push_back((a.at - a.stamp.sentAt) * 1000.0 - 50.0);
  ApplyRules(b, {});  // the capped backlog leaves at once
  b.Close(b.Dll(), through);
  return extra;
}

void TwoRules(DllBench& b) {
  size_t unused = 0, cappedArrived = 0;
  const std::vector<double> alone = DelayedRuleExtra(b, 1, false, &unused);
  const std::vector<double> extra = DelayedRuleExtra(b, 2, true, &cappedArrived);
  if (extra.empty() || alone.empty()) {
    PrintRow("two rules, different destinations: extra delay over 50 ms latency", "failed: nothing arrived", "—",
             "—", "median ≤ 1 ms, p99 ≤ 2 ms", "missed");
    return;
  }
  const double median = Median(extra), p99 = Percentile(extra, 0.99);
  PrintRow(Format("two rules, different destinations: extra delay over 50 ms latency while the other rule's 64 kbps "
                  "cap is full (%zu of 300 arrived, %zu of 100 capped ones meanwhile)",
                  extra.size(), cappedArrived),
           Format("median %+.2f ms, p99 %+.2f ms", median, p99),
           Format("median %+.2f ms, p99 %+.2f ms with the capped rule idle", Median(alone), Percentile(alone, 0.99)),
           Format("p99 / 2 ms = %.2f", p99 / 2), "median ≤ 1 ms, p99 ≤ 2 ms",
           Verdict(median <= 1.0 && p99 <= 2.0 && extra.size() == 300));
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"passthrough", "match", "tworules"};
  DllBench b;
  if (!b.Start() || !b.OpenController()) return 1;
  for (const std::string& part : parts) {
    if (part == "passthrough") {
      PassThroughWithoutRules(b);
    } else if (part == "match") {
      MatchCost(b);
    } else if (part == "tworules") {
      TwoRules(b);
    } else {
      std::fprintf(stderr, "unknown part %s\n", part.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

// On a desktop of its own: another program's window titled "Tarvelo" must not take our reports.
int main(int argc, char** argv) {
  return tarvelo::testing::RunIsolated(argc, argv, tarvelo::testing::JoinArguments(argc, argv), &Run);
}
