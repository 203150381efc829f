// How exactly the provider emulates, on real UDP through the DLL: the delay it adds against
// the latency set, when a burst leaves against its deadline, the spacing and rate it lets
// through against the caps set (both directions), and the share it drops against the loss
// chance set, with the delay of what it delivers.
//
// The newer conditions likewise: jitter's spread, bounds, correlation and order; duplication and
// corruption against their chances; two-state loss against its chances. The inbound road: the
// delay its latency adds to what a receive hands over, and the rate its cap lets through.
//
//   tarvelo-bench-fidelity [delay | burst | rate | loss | jitter | duplication | twostate | inbound]...
//   (none: all)

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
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

// The loopback's own delay, for scale: the median of 100 direct sends.
double LoopbackMs(DllBench& b, Receiver& receiver, const sockaddr_in& to) {
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  char data[100] = {};
  const uint32_t directRun = nextRun++;
  for (int i = 0; i < 100; ++i) {
    SendStamped(next, direct, to, directRun, i, data, sizeof data, b.ThreadId());
    Sleep(1);
  }
  receiver.WaitFor(directRun, 100, 500);
  std::vector<double> directMs;
  for (const Receiver::Arrival& a : receiver.Of(directRun)) directMs.push_back((a.at - a.stamp.sentAt) * 1000.0);
  return Median(directMs);
}

// 300 datagrams 1–9 ms apart (every phase of a pass) under `latency`: one row of their added
// delay, named `label`.
void AddedDelayRow(DllBench& b, Receiver& receiver, SOCKET through, const sockaddr_in& to, uint32_t latency,
                   double loopback, const std::string& label) {
  constexpr int kDatagrams = 300;
  WSPPROC_TABLE& dll = b.Dll();
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> gap(1, 9);
  char data[100] = {};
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
  PrintRow(Format("%s (%d datagrams 1–9 ms apart)", label.c_str(), kDatagrams), measured,
           Format("loopback %.2f ms", loopback), Format("p99 / %.0f ms = %.2f", kP99Ms, p99 / kP99Ms),
           Format("median ≤ %.0f ms, p99 ≤ %.0f ms", kMedianMs, kP99Ms),
           Verdict(median <= kMedianMs && p99 <= kP99Ms && got == kDatagrams));
}

// What the delay rows share: a receiver, a socket through the DLL and the loopback's delay.
struct DelayRig {
  explicit DelayRig(DllBench& b)
      : to(receiver.Address()), through(b.DllSocket(Chain::kRealUdp)), loopback(LoopbackMs(b, receiver, to)) {}
  void Row(DllBench& b, uint32_t latency, const std::string& label) {
    AddedDelayRow(b, receiver, through, to, latency, loopback, label);
  }
  Receiver receiver;
  const sockaddr_in to;
  const SOCKET through;
  const double loopback;
};

void Delay(DllBench& b) {
  DelayRig rig(b);
  for (uint32_t latency : {20u, 100u, 500u}) rig.Row(b, latency, Format("added delay, latency %u ms", latency));
}

// The same under a controller that takes long to answer each report, or never answers within
// the report's bound: the reports wait, the datagrams do not.
void StalledControllerDelay(DllBench& b) {
  DelayRig rig(b);
  for (DWORD answerMs : {80u, 5000u}) {
    b.Controller()->SetAnswerDelay(answerMs);
    rig.Row(b, 100,
            answerMs > 1000 ? std::string("added delay, latency 100 ms, controller never answers a report")
                            : Format("added delay, latency 100 ms, controller answers each report in %lu ms",
                                     static_cast<unsigned long>(answerMs)));
  }
  b.Controller()->SetAnswerDelay(0);
}

// Latency rows only (for a run while every core is kept busy by another process): the label
// says so.
void BusyDelay(DllBench& b) {
  DelayRig rig(b);
  for (uint32_t latency : {20u, 100u}) {
    rig.Row(b, latency, Format("added delay, latency %u ms, every core kept busy by another process", latency));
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

// What a peer outside the provider sends the receiver under test: kRateDatagram-byte stamped
// datagrams to `to` at `kbps`, paced by the clock, from a plain socket of its own, while
// `more(seconds since the start)` holds; the bytes offered are counted when asked.
void FeedPlainPaced(const sockaddr_in& to, uint32_t run, double kbps, const std::function<bool(double)>& more,
                    std::atomic<uint64_t>* offered = nullptr) {
  SOCKET plain = PlainUdp();
  std::vector<char> data(kRateDatagram);
  const double start = Seconds();
  const double bytesPerSecond = kbps * 1000.0 / 8.0;
  uint32_t sent = 0;
  while (more(Seconds() - start)) {
    if ((sent + 1) * static_cast<double>(kRateDatagram) <= (Seconds() - start) * bytesPerSecond + kRateDatagram) {
      Stamp stamp{run, sent++, Seconds()};
      std::memcpy(data.data(), &stamp, sizeof stamp);
      sendto(plain, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (offered != nullptr) *offered += kRateDatagram;
    } else {
      Sleep(1);
    }
  }
  closesocket(plain);
}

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
    FeedPlainPaced(address, run, kbps * kOffered, [](double elapsed) { return elapsed < kRateSeconds + 0.2; });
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
    PacedCalls(kDatagrams, kPerSecond, [&](int i) { SendStamped(table, s, to, run, i, data, sizeof data, b.ThreadId()); });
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

// --- the newer conditions ------------------------------------------------------------------

// Sends `count` datagrams of 100 bytes at `perSecond`, paced by the clock; `fill` writes each.
template <typename Fill>
void SendCounted(WSPPROC_TABLE& table, SOCKET s, const sockaddr_in& to, int count, double perSecond,
                 WSATHREADID* threadId, Fill fill) {
  char data[100] = {};
  PacedCalls(count, perSecond, [&](int i) {
    fill(static_cast<uint32_t>(i), data);
    SendOne(table, s, to, data, sizeof data, threadId);
  });
}

double StdDev(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  double squares = 0;
  for (double x : v) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / (v.size() - 1));
}

// Lag-1 autocorrelation of a series.
double Lag1(const std::vector<double>& v) {
  if (v.size() < 3) return 0;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  double products = 0, squares = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    squares += (v[i] - mean) * (v[i] - mean);
    if (i > 0) products += (v[i] - mean) * (v[i - 1] - mean);
  }
  return squares > 0 ? products / squares : 0;
}

// Jitter on real UDP: each row's added delays (arrival - send - latency - the loopback's own),
// in send order. Rows that measure the distribution let jitter reorder, so every datagram
// shows its own draw; the order row keeps the socket's order.
void Jitter(DllBench& b) {
  constexpr double kPerSecond = 3000;
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);

  const uint32_t directRun = nextRun++;
  SendCounted(next, direct, to, 300, kPerSecond, b.ThreadId(), [&](uint32_t i, char* data) {
    Stamp stamp{directRun, i, Seconds()};
    std::memcpy(data, &stamp, sizeof stamp);
  });
  receiver.WaitFor(directRun, 300, 500);
  std::vector<double> directMs;
  for (const Receiver::Arrival& a : receiver.Of(directRun)) directMs.push_back((a.at - a.stamp.sentAt) * 1000.0);
  const double loopback = Median(directMs);

  enum class Check { kSpread, kBounds, kCorrelation, kOrder };
  struct Row {
    Check check;
    JitterDistribution distribution;
    uint32_t jitterMs;
    float correlation;
    uint32_t latencyMs;
    int count;
  };
  const Row rows[] = {
      {Check::kSpread, JitterDistribution::kNormal, 10, 0.0f, 100, 3000},
      {Check::kSpread, JitterDistribution::kNormal, 50, 0.0f, 400, 3000},
      {Check::kBounds, JitterDistribution::kUniform, 20, 0.0f, 100, 3000},
      {Check::kCorrelation, JitterDistribution::kNormal, 20, 0.5f, 200, 3000},
      {Check::kOrder, JitterDistribution::kNormal, 20, 0.0f, 100, 1000},
  };
  for (const Row& row : rows) {
    SettingsExtension e{};
    e.jitterMs = row.jitterMs;
    e.jitterDistribution = static_cast<uint32_t>(row.distribution);
    e.jitterCorrelation = row.correlation;
    e.jitterReorders = row.check == Check::kOrder ? 0 : 1;
    b.Apply({0, 0, 0.0f, 0.0f, 0, row.latencyMs, 0}, e);
    const uint32_t run = nextRun++;
    SendCounted(dll, through, to, row.count, kPerSecond, b.ThreadId(), [&](uint32_t i, char* data) {
      Stamp stamp{run, i, Seconds()};
      std::memcpy(data, &stamp, sizeof stamp);
    });
    const size_t got = receiver.WaitFor(run, row.count, row.latencyMs + 1000);
    b.Apply(kIdle);
    b.WaitDrained(5000);
    const std::vector<Receiver::Arrival> arrivals = receiver.Of(run);  // in arrival order
    std::vector<double> added(row.count, 0.0);
    int inversions = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      const Receiver::Arrival& a = arrivals[i];
      if (a.stamp.sequence < added.size()) {
        added[a.stamp.sequence] = (a.at - a.stamp.sentAt) * 1000.0 - row.latencyMs - loopback;
      }
      if (i > 0 && a.stamp.sequence < arrivals[i - 1].stamp.sequence) ++inversions;
    }
    const bool all = got == static_cast<size_t>(row.count);
    const std::string missing = all ? "" : Format(" (%zu of %d arrived)", got, row.count);
    const double sd = StdDev(added);
    const char* name = row.distribution == JitterDistribution::kUniform ? "uniform" : "normal";
    switch (row.check) {
      case Check::kSpread:
        PrintRow(Format("jitter normal %u ms on latency %u ms, free to reorder (%d datagrams)", row.jitterMs,
                        row.latencyMs, row.count),
                 Format("standard deviation %.2f ms, median %+.2f ms%s", sd, Median(added), missing.c_str()),
                 Format("%u ms set", row.jitterMs), Format("%.3f", sd / row.jitterMs), "0.95 – 1.05",
                 Verdict(all && std::fabs(sd / row.jitterMs - 1.0) <= 0.05));
        break;
      case Check::kBounds: {
        const double least = Percentile(added, 0.0), most = Percentile(added, 1.0);
        PrintRow(Format("jitter %s ±%u ms on latency %u ms, free to reorder (%d datagrams)", name, row.jitterMs,
                        row.latencyMs, row.count),
                 Format("added %+.2f to %+.2f ms, standard deviation %.2f ms%s", least, most, sd, missing.c_str()),
                 Format("bounds ±%u ms, standard deviation %.2f ms", row.jitterMs, row.jitterMs / std::sqrt(3.0)),
                 Format("%.3f", sd / (row.jitterMs / std::sqrt(3.0))),
                 Format("within −%u − 0.5 and +%u + %.0f ms", row.jitterMs, row.jitterMs, kP99Ms),
                 Verdict(all && least >= -(row.jitterMs + 0.5) && most <= row.jitterMs + kP99Ms));
        break;
      }
      case Check::kCorrelation: {
        const double lag1 = Lag1(added);
        PrintRow(Format("jitter normal %u ms, correlation %.0f %%, free to reorder (%d datagrams)", row.jitterMs,
                        row.correlation * 100.0, row.count),
                 Format("lag-1 autocorrelation of the delays %.3f, standard deviation %.2f ms%s", lag1, sd,
                        missing.c_str()),
                 Format("correlation %.2f set", row.correlation), Format("%.3f", lag1 / row.correlation),
                 "within ±0.1 of the correlation", Verdict(all && std::fabs(lag1 - row.correlation) <= 0.1));
        break;
      }
      case Check::kOrder:
        PrintRow(Format("jitter normal %u ms on latency %u ms keeping the socket's order (%d datagrams, one socket)",
                        row.jitterMs, row.latencyMs, row.count),
                 Format("%d arrivals out of order, standard deviation %.2f ms%s", inversions, sd, missing.c_str()),
                 "0 out of order", "—", "none out of order, none lost", Verdict(all && inversions == 0));
        break;
    }
  }
}

// The content of datagram `k` of the duplication and corruption rows: its number, then bytes
// that differ from one datagram to the next.
void FillPattern(uint32_t k, char* data) {
  std::memcpy(data, &k, sizeof k);
  for (size_t i = sizeof k; i < 100; ++i) data[i] = static_cast<char>(k * 131 + i * 7);
}

int DifferingBits(const char* x, const char* y, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    for (unsigned v = static_cast<unsigned char>(x[i] ^ y[i]); v != 0; v &= v - 1) ++bits;
  }
  return bits;
}

// What a plain socket receives while `send` runs, in arrival order, whole.
template <typename Send>
std::vector<std::vector<char>> ReceiveRaw(Send send) {
  SOCKET sink = PlainUdp();
  SetReceiveTimeout(sink, 500);
  const sockaddr_in to = NameOf(sink);
  std::atomic<bool> sent{false};
  std::vector<std::vector<char>> arrivals;
  std::thread receiving([&] {
    char data[2048];
    for (;;) {
      const int n = recv(sink, data, sizeof data, 0);
      if (n > 0) {
        arrivals.emplace_back(data, data + n);
      } else if (sent) {
        break;  // quiet for the time-out after the last send
      }
    }
  });
  send(to);
  sent = true;
  receiving.join();
  closesocket(sink);
  return arrivals;
}

void DuplicationAndCorruption(DllBench& b) {
  constexpr int kDatagrams = 4000;
  constexpr double kPerSecond = 4000;
  constexpr float kChance = 0.10f;
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  const int low = BinomialQuantile(kDatagrams, kChance, 0.005);
  const int high = BinomialQuantile(kDatagrams, kChance, 0.995);
  const std::string interval =
      Format("99 %% interval %.2f – %.2f %%", low * 100.0 / kDatagrams, high * 100.0 / kDatagrams);
  auto run = [&] {
    return ReceiveRaw([&](const sockaddr_in& to) {
      SendCounted(dll, through, to, kDatagrams, kPerSecond, b.ThreadId(), &FillPattern);
    });
  };

  SettingsExtension e{};
  e.duplicateChance = kChance;
  b.Apply({}, e);
  std::vector<std::vector<char>> arrivals = run();
  b.Apply(kIdle);
  b.WaitDrained(5000);
  std::vector<int> copies(kDatagrams, 0);
  int altered = 0;
  for (const std::vector<char>& a : arrivals) {
    uint32_t k = 0;
    if (a.size() != 100) {
      ++altered;
      continue;
    }
    std::memcpy(&k, a.data(), sizeof k);
    char expected[100];
    FillPattern(k, expected);
    if (k >= kDatagrams || std::memcmp(a.data(), expected, 100) != 0) {
      ++altered;
      continue;
    }
    ++copies[k];
  }
  int duplicated = 0, missing = 0, more = 0;
  for (int c : copies) {
    duplicated += c == 2 ? 1 : 0;
    missing += c == 0 ? 1 : 0;
    more += c > 2 ? 1 : 0;
  }
  PrintRow(Format("duplication 10 %% (%d datagrams)", kDatagrams),
           Format("%.2f %% (%d sent twice; %d missing, %d altered, %d more than twice)", duplicated * 100.0 / kDatagrams,
                  duplicated, missing, altered, more),
           interval, Format("%.3f", duplicated / (kChance * kDatagrams)), "inside the 99 % binomial interval",
           Verdict(duplicated >= low && duplicated <= high && missing == 0 && altered == 0 && more == 0));

  e = SettingsExtension{};
  e.corruptChance = kChance;
  b.Apply({}, e);
  arrivals = run();
  b.Apply(kIdle);
  b.WaitDrained(5000);
  // Nothing reorders here: the k-th arrival is datagram k (a flipped bit may be in its number).
  int corrupted = 0, otherwise = 0;
  for (size_t k = 0; k < arrivals.size(); ++k) {
    char expected[100];
    FillPattern(static_cast<uint32_t>(k), expected);
    const int bits = arrivals[k].size() == 100 ? DifferingBits(arrivals[k].data(), expected, 100) : -1;
    corrupted += bits == 1 ? 1 : 0;
    otherwise += bits != 0 && bits != 1 ? 1 : 0;
  }
  const bool all = arrivals.size() == static_cast<size_t>(kDatagrams);
  PrintRow(Format("corruption 10 %% (%d datagrams)", kDatagrams),
           Format("%.2f %% (%d with one bit flipped; %d otherwise altered; %zu arrived)",
                  corrupted * 100.0 / kDatagrams, corrupted, otherwise, arrivals.size()),
           interval, Format("%.3f", corrupted / (kChance * kDatagrams)),
           "inside the 99 % binomial interval, each exactly one bit",
           Verdict(all && otherwise == 0 && corrupted >= low && corrupted <= high));
}

// Two-state loss with good loss 0 and bad loss 1: every loss run is a stay in the bad state,
// 1 / leave datagrams on average, and the share lost is enter / (enter + leave).
void TwoStateLossRows(DllBench& b) {
  constexpr int kDatagrams = 10000;
  constexpr double kPerSecond = 5000;
  constexpr float kEnter = 0.10f, kLeave = 0.50f;
  WSPPROC_TABLE& dll = b.Dll();
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SettingsExtension e{};
  e.badStateEnterChance = kEnter;
  e.badStateLeaveChance = kLeave;
  e.badStateLossChance = 1.0f;
  b.Apply({}, e);
  const uint32_t run = nextRun++;
  SendCounted(dll, through, to, kDatagrams, kPerSecond, b.ThreadId(), [&](uint32_t i, char* data) {
    Stamp stamp{run, i, Seconds()};
    std::memcpy(data, &stamp, sizeof stamp);
  });
  receiver.WaitFor(run, kDatagrams, 500);
  b.Apply(kIdle);
  b.WaitDrained(5000);
  std::vector<bool> arrived(kDatagrams, false);
  for (const Receiver::Arrival& a : receiver.Of(run)) {
    if (a.stamp.sequence < arrived.size()) arrived[a.stamp.sequence] = true;
  }
  int lost = 0, runs = 0;
  for (int i = 0; i < kDatagrams; ++i) {
    if (arrived[i]) continue;
    ++lost;
    if (i == 0 || arrived[i - 1]) ++runs;
  }
  const double meanRun = runs > 0 ? static_cast<double>(lost) / runs : 0.0;
  const double expectedRun = 1.0 / kLeave;
  const double share = static_cast<double>(lost) / kDatagrams;
  const double expectedShare = kEnter / (kEnter + kLeave);
  const std::string label = Format("two-state loss, enter %.0f %%, leave %.0f %%, bad loss 100 %% (%d datagrams)",
                                   kEnter * 100.0, kLeave * 100.0, kDatagrams);
  PrintRow(label + ": mean loss run", Format("%.3f datagrams (%d runs)", meanRun, runs),
           Format("1 / leave = %.3f", expectedRun), Format("%.3f", meanRun / expectedRun), "within 10 %",
           Verdict(std::fabs(meanRun / expectedRun - 1.0) <= 0.10));
  PrintRow(label + ": overall loss", Format("%.2f %% (%d lost)", share * 100.0, lost),
           Format("enter / (enter + leave) = %.2f %%", expectedShare * 100.0), Format("%.3f", share / expectedShare),
           "within 10 %", Verdict(std::fabs(share / expectedShare - 1.0) <= 0.10));
}


// --- inbound -----------------------------------------------------------------------------

// How a receiver through the DLL takes its datagrams.
enum class Take { kBlocking, kSelect };

// Receives up to `count` stamped datagrams of `run` on `s` and gives, per datagram, the time
// from its send to the moment the receive handed it over, in ms. Blocking: a WSPRecvFrom that
// waits (ended by the socket's SO_RCVTIMEO); select: a WSPSelect that waits, then a
// non-blocking WSPRecvFrom. Stops at the first wait that ends with nothing.
std::vector<double> ReceiveStamped(WSPPROC_TABLE& table, SOCKET s, uint32_t run, int count, Take take, long waitMs,
                                   WSATHREADID* threadId) {
  std::vector<double> ms;
  char in[2048];
  while (static_cast<int>(ms.size()) < count) {
    int error = 0;
    if (take == Take::kSelect) {
      fd_set readable;
      readable.fd_count = 1;
      readable.fd_array[0] = s;
      timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
      if (table.lpWSPSelect(0, &readable, nullptr, nullptr, &timeout, &error) <= 0) break;
    }
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = 0;
    sockaddr_in from{};
    int fromLength = sizeof from;
    if (table.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength, nullptr,
                            nullptr, threadId, &error) != 0) {
      if (take == Take::kSelect && error == WSAEWOULDBLOCK) continue;
      break;
    }
    const double at = Seconds();
    Stamp stamp;
    std::memcpy(&stamp, in, sizeof stamp);
    if (bytes >= sizeof stamp && stamp.run == run) ms.push_back((at - stamp.sentAt) * 1000.0);
  }
  return ms;
}

// Sends `count` stamped 100-byte datagrams to `to` from a plain socket of the benchmark, on a
// thread of its own, 1–9 ms apart (every phase of the provider's 2 ms look for arrivals).
std::thread FeedStamped(const sockaddr_in& to, uint32_t run, int count, unsigned seed) {
  return std::thread([to, run, count, seed] {
    SOCKET plain = PlainUdp();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> gap(1, 9);
    char data[100] = {};
    for (int i = 0; i < count; ++i) {
      Stamp stamp{run, static_cast<uint32_t>(i), Seconds()};
      std::memcpy(data, &stamp, sizeof stamp);
      sendto(plain, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      Sleep(gap(random));
    }
    closesocket(plain);
  });
}

// The inbound latency on real UDP: datagrams from a plain socket to a socket through the DLL,
// whose receiver waits in the provider; the loopback's own delay is measured the same way on
// a socket of the next provider itself, in the same run.
void InboundDelay(DllBench& b) {
  constexpr int kDatagrams = 300;
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);

  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  b.SetReceiveTimeout(next, direct, 1000);
  const uint32_t directRun = nextRun++;
  std::thread feeding = FeedStamped(b.NameOf(next, direct), directRun, 100, 7);
  const std::vector<double> directMs = ReceiveStamped(next, direct, directRun, 100, Take::kBlocking, 0, b.ThreadId());
  feeding.join();
  const double loopback = Median(directMs);

  for (Take take : {Take::kBlocking, Take::kSelect}) {
    for (uint32_t latency : {20u, 100u}) {
      SOCKET s = b.DllSocket(Chain::kRealUdp);
      b.SetReceiveBuffer(dll, s, 4 << 20);
      if (take == Take::kSelect) {
        b.NonBlocking(dll, s);
      } else {
        b.SetReceiveTimeout(dll, s, latency + 1000);
      }
      SettingsExtension e{};
      e.inboundLatencyMs = latency;
      b.ApplyFull(kIdle, e);
      const uint32_t run = nextRun++;
      std::thread feeder = FeedStamped(b.NameOf(dll, s), run, kDatagrams, 12345);
      const std::vector<double> ms =
          ReceiveStamped(dll, s, run, kDatagrams, take, static_cast<long>(latency) + 1000, b.ThreadId());
      feeder.join();
      b.Apply(kIdle);
      b.Close(dll, s);
      std::vector<double> added;
      for (double m : ms) added.push_back(m - latency - loopback);
      const double median = Median(added), p99 = Percentile(added, 0.99), least = Percentile(added, 0.0);
      std::string measured = Format("median %+.2f ms, p99 %+.2f ms, least %+.2f ms", median, p99, least);
      const bool all = added.size() == static_cast<size_t>(kDatagrams);
      if (!all) measured += Format(" (%zu of %d arrived)", added.size(), kDatagrams);
      PrintRow(Format("inbound latency %u ms, added delay (%d datagrams 1–9 ms apart; %s)", latency, kDatagrams,
                      take == Take::kBlocking ? "blocking WSPRecvFrom" : "WSPSelect, then non-blocking WSPRecvFrom"),
               measured, Format("loopback %.2f ms", loopback), Format("p99 / %.0f ms = %.2f", kP99Ms, p99 / kP99Ms),
               Format("median ≤ %.0f ms, p99 ≤ %.0f ms", kMedianMs, kP99Ms),
               Verdict(all && median <= kMedianMs && p99 <= kP99Ms));
    }
  }
}

// The extension's inbound cap paces the datagrams in the provider's queue, so a receiver that
// only ever calls WSPRecvFrom (blocking) is held to it.
void InboundCapRate(DllBench& b, uint32_t kbps, const char* note = "") {
  constexpr double kSeconds = 2.0;
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET s = b.DllSocket(Chain::kRealUdp);
  b.SetReceiveBuffer(dll, s, 4 << 20);
  b.SetReceiveTimeout(dll, s, 500);
  const sockaddr_in address = b.NameOf(dll, s);
  SettingsExtension e{};
  e.inboundCapKbps = kbps;
  b.ApplyFull(kIdle, e);
  const uint32_t run = nextRun++;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> offered{0};
  std::thread feeder([&] {
    FeedPlainPaced(address, run, kbps * kOffered, [&](double) { return !done; }, &offered);
  });
  std::vector<double> times;
  std::vector<uint32_t> sizes;
  char in[2048];
  const double start = Seconds();
  while (Seconds() - start < kSeconds) {
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = 0;
    sockaddr_in from{};
    int fromLength = sizeof from;
    int error = 0;
    if (dll.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength, nullptr,
                          nullptr, b.ThreadId(), &error) != 0) {
      continue;
    }
    const double at = Seconds();
    Stamp stamp;
    std::memcpy(&stamp, in, sizeof stamp);
    if (bytes >= sizeof stamp && stamp.run == run) {
      times.push_back(at);
      sizes.push_back(bytes);
    }
  }
  done = true;
  feeder.join();
  b.Apply(kIdle);
  b.Close(dll, s);  // discards the backlog
  double bytes = 0, received = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    received += sizes[i];
    if (i > 0) bytes += sizes[i];
  }
  // The process's cap stays booked for the discarded backlog; the next row starts after it.
  const double booked = (static_cast<double>(offered) - received) * 8.0 / kbps;
  Sleep(static_cast<DWORD>(booked > 0 ? booked : 0) + 50);
  const double achieved = times.size() > 1 ? bytes * 8.0 / 1000.0 / (times.back() - times.front()) : 0.0;
  const double ratio = achieved / kbps;
  PrintRow(Format("inbound cap %u kbps, extension (%lu B datagrams, %.0f× offered, %.0f s; blocking WSPRecvFrom only)%s",
                  kbps, static_cast<unsigned long>(kRateDatagram), kOffered, kSeconds, note),
           Format("%.1f kbps (%zu datagrams)", achieved, times.size()), Format("%u kbps cap", kbps),
           Format("%.3f", ratio), "0.97 – 1.03", Verdict(std::fabs(ratio - 1.0) <= kRateTolerance));
}

// Arrivals no receive is waiting for: each stamped datagram reaches the socket while the
// program is busy elsewhere (it sleeps 1–9 ms after the send), then the program polls with
// non-blocking receives, so it takes the datagram within microseconds of its coming due, at
// its stamp plus the latency. What that adds beyond the latency and the loopback (measured
// the same way on a socket of the next provider) is how late the provider stamped it.
void InboundStampOnArrival(DllBench& b) {
  constexpr int kDatagrams = 300;
  constexpr uint32_t kLatencyMs = 20;
  constexpr double kStampP99Ms = 0.5;
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  SOCKET plain = PlainUdp();
  std::mt19937 random(99);
  std::uniform_int_distribution<int> gap(1, 9);
  // One datagram at a time to `s`, polled for from `gap` ms after its send; the delays in ms.
  auto run = [&](WSPPROC_TABLE& table, SOCKET s, int count, bool sleepFirst) {
    const sockaddr_in to = b.NameOf(table, s);
    std::vector<double> ms;
    char data[100] = {};
    char in[256];
    for (int i = 0; i < count; ++i) {
      Stamp stamp{0, static_cast<uint32_t>(i), Seconds()};
      std::memcpy(data, &stamp, sizeof stamp);
      sendto(plain, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sleepFirst) Sleep(gap(random));
      for (;;) {
        WSABUF buffer{sizeof in, in};
        DWORD bytes = 0, flags = 0;
        int error = 0;
        if (table.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, nullptr, nullptr, nullptr, nullptr, b.ThreadId(),
                                &error) == 0) {
          break;
        }
        if (error != WSAEWOULDBLOCK || Seconds() - stamp.sentAt > 1.0) return ms;
      }
      const double at = Seconds();
      std::memcpy(&stamp, in, sizeof stamp);
      ms.push_back((at - stamp.sentAt) * 1000.0);
    }
    return ms;
  };
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  b.NonBlocking(next, direct);
  const double loopback = Median(run(next, direct, 100, false));
  b.Close(next, direct);

  SOCKET s = b.DllSocket(Chain::kRealUdp);
  b.NonBlocking(dll, s);
  SettingsExtension e{};
  e.inboundLatencyMs = kLatencyMs;
  b.ApplyFull(kIdle, e);
  const std::vector<double> ms = run(dll, s, kDatagrams, true);
  b.Apply(kIdle);
  b.Close(dll, s);
  closesocket(plain);
  std::vector<double> added;
  for (double m : ms) added.push_back(m - kLatencyMs - loopback);
  const double median = Median(added), p99 = Percentile(added, 0.99), least = Percentile(added, 0.0);
  std::string measured = Format("median %+.3f ms, p99 %+.3f ms, least %+.3f ms", median, p99, least);
  const bool all = added.size() == static_cast<size_t>(kDatagrams);
  if (!all) measured += Format(" (%zu of %d arrived)", added.size(), kDatagrams);
  PrintRow(Format("inbound latency %u ms, arrivals no receive waits for: stamp lateness (%d datagrams; the program "
                  "sleeps 1–9 ms after each send, then polls with non-blocking WSPRecvFrom)",
                  kLatencyMs, kDatagrams),
           measured, Format("loopback %.3f ms (polled)", loopback),
           Format("p99 / %.1f ms = %.2f", kStampP99Ms, p99 / kStampP99Ms), Format("p99 ≤ %.1f ms", kStampP99Ms),
           Verdict(all && p99 <= kStampP99Ms));
}

void Inbound(DllBench& b) {
  InboundDelay(b);
  InboundStampOnArrival(b);
  for (uint32_t kbps : {64u, 256u, 1000u, 10000u}) InboundCapRate(b, kbps);
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"delay", "burst", "rate", "loss", "jitter", "duplication", "twostate", "inbound"};
  DllBench b;
  if (!b.Start()) return 1;
  if (!b.OpenController()) return 1;
  for (const std::string& part : parts) {
    if (part == "delay") {
      Delay(b);
    } else if (part == "stall") {
      StalledControllerDelay(b);
    } else if (part == "busy") {
      BusyDelay(b);
      InboundCapRate(b, 10000, ", every core kept busy by another process");
    } else if (part == "burst") {
      Burst(b);
    } else if (part == "rate") {
      Rate(b);
    } else if (part == "loss") {
      Loss(b);
    } else if (part == "jitter") {
      Jitter(b);
    } else if (part == "duplication") {
      DuplicationAndCorruption(b);
    } else if (part == "twostate") {
      TwoStateLossRows(b);
    } else if (part == "inbound") {
      Inbound(b);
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
