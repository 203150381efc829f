// How exactly the provider emulates, on real UDP through the DLL: the delay it adds against
// the latency set, when a burst leaves against its deadline, the spacing and rate it lets
// through against the caps set (both directions), and the share it drops against the loss
// chance set, with the delay of what it delivers.
//
//   tarvelo-bench-fidelity [delay | burst | rate | loss]...   (none: all four)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/dll_bench.h"
#include "tests/support/isolated_main/isolated_run.h"

namespace tarvelo::bench {
namespace {

constexpr EmulationSettings kIdle = {};
// Each rate is measured over this long (seconds), to keep the whole run short.
constexpr double kRateSeconds = 3.0;
// Each datagram leaves when its conditions say, within this much (median, p99).
constexpr double kMedianMs = 1.0;
constexpr double kP99Ms = 2.0;
// Caps hold within this share.
constexpr double kRateTolerance = 0.03;

uint32_t nextRun = 1;

void SendStamped(WSPPROC_TABLE& table, SOCKET s, const sockaddr_in& to, uint32_t run, uint32_t sequence, char* data,
                 ULONG length, WSATHREADID* threadId) {
  Stamp stamp{run, sequence, Seconds()};
  std::memcpy(data, &stamp, sizeof stamp);
  SendOne(table, s, to, data, length, threadId);
}

// Sends `length`-byte stamped datagrams at `kbps` for `seconds`, paced by the clock.
uint32_t SendPaced(WSPPROC_TABLE& table, SOCKET s, const sockaddr_in& to, uint32_t run, ULONG length, double kbps,
                   double seconds, WSATHREADID* threadId) {
  std::vector<char> data(length);
  const double start = Seconds();
  const double bytesPerSecond = kbps * 1000.0 / 8.0;
  uint32_t sent = 0;
  for (;;) {
    const double elapsed = Seconds() - start;
    if (elapsed >= seconds) break;
    if ((sent + 1) * static_cast<double>(length) <= elapsed * bytesPerSecond + length) {
      SendStamped(table, s, to, run, sent++, data.data(), length, threadId);
    } else {
      Sleep(1);
    }
  }
  return sent;
}

// Rate of a run's arrivals within [from, to] seconds: the bytes after the first arrival over
// the time from the first to the last.
double ArrivalKbps(const std::vector<Receiver::Arrival>& arrivals, double from, double to) {
  double first = -1, last = -1, bytes = 0;
  for (const Receiver::Arrival& a : arrivals) {
    if (a.at < from || a.at > to) continue;
    if (first < 0 || a.at < first) first = a.at;
    if (a.at > last) last = a.at;
  }
  for (const Receiver::Arrival& a : arrivals) {
    if (a.at > first && a.at <= last) bytes += a.bytes;
  }
  return last > first ? bytes * 8.0 / 1000.0 / (last - first) : 0.0;
}

// --- delay -------------------------------------------------------------------------------

void Delay(DllBench& b) {
  constexpr int kDatagrams = 300;
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> gap(1, 9);  // ms between sends: every phase of a pass
  char data[100] = {};

  // The loopback's own delay, for scale.
  const uint32_t directRun = nextRun++;
  for (int i = 0; i < 100; ++i) {
    SendStamped(next, direct, to, directRun, i, data, sizeof data, b.ThreadId());
    Sleep(1);
  }
  receiver.WaitFor(directRun, 100, 500);
  std::vector<double> directMs;
  for (const Receiver::Arrival& a : receiver.Of(directRun)) directMs.push_back((a.at - a.stamp.sentAt) * 1000.0);
  const double loopback = Median(directMs);

  for (uint32_t latency : {20u, 100u, 500u}) {
    b.Apply({0, 0, 0.0f, 0.0f, 0, latency, 0});
    const uint32_t run = nextRun++;
    for (int i = 0; i < kDatagrams; ++i) {
      SendStamped(dll, through, to, run, i, data, sizeof data, b.ThreadId());
      Sleep(gap(random));
    }
    const size_t got = receiver.WaitFor(run, kDatagrams, latency + 1000);
    std::vector<double> errors;
    const std::vector<Receiver::Arrival> arrivals = receiver.Of(run);
    for (const Receiver::Arrival& a : arrivals) errors.push_back((a.at - a.stamp.sentAt) * 1000.0 - latency);
    b.Apply(kIdle);
    b.WaitDrained(5000);
    const double median = Median(errors), p99 = Percentile(errors, 0.99), least = Percentile(errors, 0.0);
    std::string measured = Format("median %+.2f ms, p99 %+.2f ms, least %+.2f ms", median, p99, least);
    if (got != kDatagrams) measured += Format(" (%zu of %d arrived)", got, kDatagrams);
    PrintRow(Format("added delay, latency %u ms (%d datagrams 1–9 ms apart)", latency, kDatagrams), measured,
             Format("loopback %.2f ms", loopback), Format("p99 / %.0f ms = %.2f", kP99Ms, p99 / kP99Ms),
             Format("median ≤ %.0f ms, p99 ≤ %.0f ms", kMedianMs, kP99Ms),
             Verdict(median <= kMedianMs && p99 <= kP99Ms && got == kDatagrams));
  }
}

// --- burst -------------------------------------------------------------------------------

// Groups of datagrams a few milliseconds apart, each group well after the previous burst has
// left: a burst collects from its first datagram's admission (here its capture) and leaves at
// that plus the interval, so every datagram of a group is due at its first send + interval.
void Burst(DllBench& b) {
  constexpr uint32_t kIntervalMs = 50;
  constexpr int kGroups = 40;
  constexpr int kPerGroup = 4;
  WSPPROC_TABLE& dll = b.Dll();
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  char data[100] = {};
  b.Apply({0, 0, 0.0f, 0.0f, 0, 0, kIntervalMs});
  const uint32_t run = nextRun++;
  std::vector<double> groupStart;
  uint32_t sequence = 0;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < kPerGroup; ++i) {
      if (i == 0) groupStart.push_back(Seconds());
      SendStamped(dll, through, to, run, sequence++, data, sizeof data, b.ThreadId());
      Sleep(5);
    }
    Sleep(kIntervalMs + 40);
  }
  const size_t got = receiver.WaitFor(run, sequence, 1000);
  b.Apply(kIdle);
  b.WaitDrained(5000);
  std::vector<double> errors;
  for (const Receiver::Arrival& a : receiver.Of(run)) {
    const double deadline = groupStart[a.stamp.sequence / kPerGroup] + kIntervalMs / 1000.0;
    errors.push_back((a.at - deadline) * 1000.0);
  }
  const double median = Median(errors), p99 = Percentile(errors, 0.99), least = Percentile(errors, 0.0);
  std::string measured = Format("median %+.2f ms, p99 %+.2f ms, least %+.2f ms", median, p99, least);
  if (got != sequence) measured += Format(" (%zu of %u arrived)", got, sequence);
  PrintRow(Format("burst %u ms: arrival against the deadline (%d bursts of %d)", kIntervalMs, kGroups, kPerGroup),
           measured, "deadline: first send + interval", Format("p99 / %.0f ms = %.2f", kP99Ms, p99 / kP99Ms),
           Format("within %.0f ms of the deadline (p99), none early", kP99Ms),
           Verdict(p99 <= kP99Ms && least >= -0.5 && got == sequence));
}

// --- rate --------------------------------------------------------------------------------

constexpr ULONG kRateDatagram = 1000;
constexpr double kOffered = 2.0;  // the sender offers twice the cap

void OutboundRate(DllBench& b, Receiver& receiver, int32_t kbps) {
  WSPPROC_TABLE& dll = b.Dll();
  static SOCKET through = b.DllSocket(Chain::kRealUdp);
  const uint32_t run = nextRun++;
  b.Apply({0, kbps, 0.0f, 0.0f, 0, 0, 0});
  const double start = Seconds();
  SendPaced(dll, through, receiver.Address(), run, kRateDatagram, kbps * kOffered, kRateSeconds, b.ThreadId());
  const double end = Seconds();
  const double achieved = ArrivalKbps(receiver.Of(run), start, end);
  b.Apply(kIdle);  // what is still queued leaves at once
  b.WaitDrained(10000);
  const double ratio = achieved / kbps;
  PrintRow(Format("outbound cap %d kbps (%lu B datagrams, %.0f× offered, %.0f s)", kbps,
                  static_cast<unsigned long>(kRateDatagram), kOffered, kRateSeconds),
           Format("%.1f kbps", achieved), Format("%d kbps cap", kbps), Format("%.3f", ratio), "0.97 – 1.03",
           Verdict(std::fabs(ratio - 1.0) <= kRateTolerance));
}

// Under a cap a backlog leaves one datagram per cap interval: the gaps between arrivals
// against that interval.
void OutboundSpacing(DllBench& b, Receiver& receiver) {
  constexpr int32_t kKbps = 64;
  constexpr ULONG kBytes = 200;  // 25 ms at 64 kbps
  const double intervalMs = kBytes * 8.0 / kKbps;
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  const uint32_t run = nextRun++;
  b.Apply({0, kKbps, 0.0f, 0.0f, 0, 0, 0});
  SendPaced(dll, through, receiver.Address(), run, kBytes, kKbps * kOffered, kRateSeconds, b.ThreadId());
  std::vector<Receiver::Arrival> arrivals = receiver.Of(run);
  b.Apply(kIdle);
  b.WaitDrained(10000);
  std::sort(arrivals.begin(), arrivals.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
  std::vector<double> deviations;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    deviations.push_back(std::fabs((arrivals[i].at - arrivals[i - 1].at) * 1000.0 - intervalMs));
  }
  const double median = Median(deviations), p99 = Percentile(deviations, 0.99);
  PrintRow(Format("spacing under an outbound cap of %d kbps (%lu B datagrams, 2× offered, %zu gaps)", kKbps,
                  static_cast<unsigned long>(kBytes), deviations.size()),
           Format("|gap − interval| median %.2f ms, p99 %.2f ms", median, p99),
           Format("cap interval %.1f ms", intervalMs), Format("p99 / %.0f ms = %.2f", kP99Ms, p99 / kP99Ms),
           Format("within %.0f ms of the interval (p99)", kP99Ms), Verdict(!deviations.empty() && p99 <= kP99Ms));
}

// The inbound gate is charged by WSPRecvFrom and enforced by WSPRecv alone, which answers zero
// bytes while it is closed. So the receiver does what a throttled program must: it tests the
// gate with a WSPRecv of MSG_PEEK before each WSPRecvFrom, and tries again while the answer is
// zero bytes.
void InboundRate(DllBench& b, int32_t kbps) {
  WSPPROC_TABLE& dll = b.Dll();
  static SOCKET receiving = [&] {
    SOCKET s = b.DllSocket(Chain::kRealUdp);
    b.NonBlocking(dll, s);
    b.SetReceiveBuffer(dll, s, 4 << 20);
    return s;
  }();
  const sockaddr_in address = b.NameOf(dll, receiving);
  b.Apply({kbps, 0, 0.0f, 0.0f, 0, 0, 0});
  const uint32_t run = nextRun++;
  std::thread feeder([&] {
    SOCKET plain = PlainUdp();
    std::vector<char> data(kRateDatagram);
    const double start = Seconds();
    const double bytesPerSecond = kbps * kOffered * 1000.0 / 8.0;
    uint32_t sent = 0;
    while (Seconds() - start < kRateSeconds + 0.2) {
      if ((sent + 1) * static_cast<double>(kRateDatagram) <= (Seconds() - start) * bytesPerSecond + kRateDatagram) {
        Stamp stamp{run, sent++, Seconds()};
        std::memcpy(data.data(), &stamp, sizeof stamp);
        sendto(plain, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
      } else {
        Sleep(1);
      }
    }
    closesocket(plain);
  });
  std::vector<double> times;
  std::vector<uint32_t> sizes;
  char in[2048];
  const double start = Seconds();
  while (Seconds() - start < kRateSeconds) {
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = MSG_PEEK;
    int error = 0;
    if (dll.lpWSPRecv(receiving, &buffer, 1, &bytes, &flags, nullptr, nullptr, b.ThreadId(), &error) != 0 ||
        bytes == 0) {
      SwitchToThread();  // nothing waiting, or the gate is closed: test again
      continue;
    }
    flags = 0;
    sockaddr_in from{};
    int fromLength = sizeof from;
    if (dll.lpWSPRecvFrom(receiving, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                          nullptr, nullptr, b.ThreadId(), &error) == 0) {
      Stamp stamp;
      std::memcpy(&stamp, in, sizeof stamp);
      if (stamp.run == run) {
        times.push_back(Seconds());
        sizes.push_back(bytes);
      }
    }
  }
  feeder.join();
  b.Apply(kIdle);
  // Empties the socket for the next cap: WSPRecvFrom is never held back.
  for (;;) {
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = 0;
    int error = 0;
    if (dll.lpWSPRecvFrom(receiving, &buffer, 1, &bytes, &flags, nullptr, nullptr, nullptr, nullptr, b.ThreadId(),
                          &error) != 0) {
      break;
    }
  }
  double bytes = 0;
  for (size_t i = 1; i < sizes.size(); ++i) bytes += sizes[i];
  const double achieved = times.size() > 1 ? bytes * 8.0 / 1000.0 / (times.back() - times.front()) : 0.0;
  const double ratio = achieved / kbps;
  PrintRow(Format("inbound cap %d kbps (%lu B datagrams, %.0f× offered, %.0f s; WSPRecv MSG_PEEK before each WSPRecvFrom)",
                  kbps, static_cast<unsigned long>(kRateDatagram), kOffered, kRateSeconds),
           Format("%.1f kbps", achieved), Format("%d kbps cap", kbps), Format("%.3f", ratio), "0.97 – 1.03",
           Verdict(std::fabs(ratio - 1.0) <= kRateTolerance));
}

void Rate(DllBench& b) {
  Receiver receiver;
  OutboundSpacing(b, receiver);
  for (int32_t kbps : {64, 256, 1000, 10000}) OutboundRate(b, receiver, kbps);
  for (int32_t kbps : {64, 256, 1000, 10000}) InboundRate(b, kbps);
}

// --- loss --------------------------------------------------------------------------------

// The smallest k with P(X <= k) >= q for X ~ Binomial(n, p).
int BinomialQuantile(int n, double p, double q) {
  double cumulative = 0;
  for (int k = 0; k <= n; ++k) {
    const double logPmf = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                          (n - k) * std::log1p(-p);
    cumulative += std::exp(logPmf);
    if (cumulative >= q) return k;
  }
  return n;
}

void Loss(DllBench& b) {
  constexpr int kDatagrams = 4000;
  constexpr double kPerSecond = 4000;  // paced, so that the receiver's socket never overflows
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  auto send = [&](WSPPROC_TABLE& table, SOCKET s, uint32_t run) {
    char data[100] = {};
    const double start = Seconds();
    for (int i = 0; i < kDatagrams; ++i) {
      while ((Seconds() - start) * kPerSecond < i) Sleep(1);
      SendStamped(table, s, to, run, i, data, sizeof data, b.ThreadId());
    }
  };
  // The same paced sends without the provider: what the path itself loses.
  const uint32_t control = nextRun++;
  send(next, direct, control);
  const size_t controlGot = receiver.WaitFor(control, kDatagrams, 500);
  std::vector<double> controlMs;
  for (const Receiver::Arrival& a : receiver.Of(control)) controlMs.push_back((a.at - a.stamp.sentAt) * 1000.0);
  const double pathMs = Median(controlMs);

  for (float chance : {0.01f, 0.10f, 0.50f}) {
    b.Apply({0, 0, chance, 0.0f, 0, 0, 0});
    const uint32_t run = nextRun++;
    send(dll, through, run);
    const size_t got = receiver.WaitFor(run, kDatagrams, 500);
    b.Apply(kIdle);
    b.WaitDrained(5000);
    const int lost = kDatagrams - static_cast<int>(got);
    const int low = BinomialQuantile(kDatagrams, chance, 0.005);
    const int high = BinomialQuantile(kDatagrams, chance, 0.995);
    const double measured = static_cast<double>(lost) / kDatagrams;
    PrintRow(Format("loss %.0f %% (%d datagrams)", chance * 100.0, kDatagrams),
             Format("%.2f %% (%d lost)", measured * 100.0, lost),
             Format("99 %% interval %.2f – %.2f %%; path alone lost %d", low * 100.0 / kDatagrams,
                    high * 100.0 / kDatagrams, kDatagrams - static_cast<int>(controlGot)),
             Format("%.3f", measured / chance), "inside the 99 % binomial interval", Verdict(lost >= low && lost <= high));
    if (chance != 0.10f) continue;
    // Loss alone holds nothing back: what is delivered leaves at once.
    std::vector<double> added;
    for (const Receiver::Arrival& a : receiver.Of(run)) added.push_back((a.at - a.stamp.sentAt) * 1000.0 - pathMs);
    const double median = Median(added), p99 = Percentile(added, 0.99);
    PrintRow(Format("added delay of delivered datagrams, loss 10 %% alone (%zu delivered)", added.size()),
             Format("median %+.2f ms, p99 %+.2f ms", median, p99), Format("direct path %.2f ms", pathMs),
             Format("p99 / %.0f ms = %.2f", kP99Ms, p99 / kP99Ms), Format("p99 ≤ %.0f ms", kP99Ms),
             Verdict(!added.empty() && p99 <= kP99Ms));
  }
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"delay", "burst", "rate", "loss"};
  DllBench b;
  if (!b.Start()) return 1;
  if (!b.OpenController()) return 1;
  for (const std::string& part : parts) {
    if (part == "delay") {
      Delay(b);
    } else if (part == "burst") {
      Burst(b);
    } else if (part == "rate") {
      Rate(b);
    } else if (part == "loss") {
      Loss(b);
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
