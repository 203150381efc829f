// TCP through the DLL on loopback: what a stream send and receive cost with nothing set (against
// the next provider's own calls, side by side) and with a stream latency set; the delay that a
// stream latency adds to timestamped records, each way; and the rate a stream cap lets through,
// each way.
//
//   tarvelo-bench-stream [passthrough | latency | cap]...   (none: all)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/dll_bench.h"
#include "tests/support/isolated_main/isolated_run.h"

namespace tarvelo::bench {
namespace {

constexpr EmulationSettings kIdle = {};
constexpr SettingsExtension kNoExtension = {};
// Records of the latency rows: a stamp, then padding.
constexpr int kRecordBytes = 100;
constexpr double kRecordsPerSecond = 200;
constexpr int kRecords = 500;
constexpr double kMedianMs = 1.0;
constexpr double kP99Ms = 2.0;
// Caps: each measured over this long, after the first half second (the gate's first burst).
constexpr double kCapSeconds = 4.0;
constexpr double kCapSettle = 0.5;
constexpr double kRateTolerance = 0.03;
constexpr int kChunkBytes = 4096;

std::string Micros(double seconds) { return Format("%.1f µs", seconds * 1e6); }

// --- connections -------------------------------------------------------------------------

// A connection between a socket made through `table` (the DLL or the next provider) and a
// plain socket of the benchmark (Wine's Winsock, never the provider), on 127.0.0.1.
struct Connection {
  WSPPROC_TABLE* table = nullptr;
  SOCKET s = INVALID_SOCKET;     // through `table`; closed by DllBench at the end or by Close
  SOCKET peer = INVALID_SOCKET;  // plain
};

void NoDelay(WSPPROC_TABLE& table, SOCKET s) {
  BOOL on = TRUE;
  int error = 0;
  table.lpWSPSetSockOpt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on, &error);
}

void PlainNoDelay(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Connects a new socket of `table` to a plain listener (a blocking WSPConnect), Nagle off on
// both ends, so that each record leaves as it is sent.
bool Connect(DllBench& b, WSPPROC_TABLE& table, Connection* connection) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  connection->table = &table;
  connection->s = b.StreamSocket(table);
  int error = 0;
  if (connection->s == INVALID_SOCKET ||
      table.lpWSPConnect(connection->s, reinterpret_cast<sockaddr*>(&address), sizeof address, nullptr, nullptr,
                         nullptr, nullptr, &error) != 0) {
    std::fprintf(stderr, "stream: WSPConnect failed: %d\n", error);
    closesocket(listener);
    return false;
  }
  connection->peer = accept(listener, nullptr, nullptr);
  closesocket(listener);
  if (connection->peer == INVALID_SOCKET) return false;
  int size = 1 << 20;
  setsockopt(connection->peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  NoDelay(table, connection->s);
  PlainNoDelay(connection->peer);
  // Readers look at their stop flag this often while nothing comes.
  b.SetReceiveTimeout(table, connection->s, 200);
  SetReceiveTimeout(connection->peer, 200);
  return true;
}

void Close(DllBench& b, Connection& connection) {
  b.Close(*connection.table, connection.s);
  closesocket(connection.peer);
}

// One receive on either end, for the reader: bytes read, 0 at the end of the stream, -1 when a
// receive time-out passed (look at the stop flag and go on), -2 on another error.
using ReceiveCall = std::function<int(char*, int)>;

ReceiveCall ThroughTable(WSPPROC_TABLE& table, SOCKET s, WSATHREADID* threadId) {
  return [&table, s, threadId](char* data, int room) {
    WSABUF buffer{static_cast<ULONG>(room), data};
    DWORD got = 0, flags = 0;
    int error = 0;
    if (table.lpWSPRecv(s, &buffer, 1, &got, &flags, nullptr, nullptr, threadId, &error) != 0) {
      return error == WSAETIMEDOUT ? -1 : -2;
    }
    return static_cast<int>(got);
  };
}

ReceiveCall Plain(SOCKET s) {
  return [s](char* data, int room) {
    const int got = recv(s, data, room, 0);
    if (got >= 0) return got;
    return WSAGetLastError() == WSAETIMEDOUT ? -1 : -2;
  };
}

// A thread that reads one end of a connection until its stream ends or it is stopped: the time
// and size of every receive, and the moment each whole record (a Stamp first) was complete.
class StreamReader {
 public:
  struct Read {
    double at;
    int bytes;
  };
  struct Record {
    Stamp stamp;
    double at;
  };
  explicit StreamReader(ReceiveCall receive) : receive_(std::move(receive)) {
    reads_.reserve(1 << 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~StreamReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Read> Reads() {
    std::lock_guard<std::mutex> guard(lock_);
    return reads_;
  }
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  long long Bytes() const { return bytes_; }
  // Waits until `bytes` came in all, or none came for `quietMs`.
  void WaitFor(long long bytes, DWORD quietMs) {
    long long seen = -1;
    DWORD changed = GetTickCount();
    while (bytes_ < bytes) {
      if (bytes_ != seen) {
        seen = bytes_;
        changed = GetTickCount();
      } else if (GetTickCount() - changed > quietMs) {
        return;
      }
      Sleep(5);
    }
  }

 private:
  void Run() {
    std::vector<char> data(64 * 1024);
    std::vector<char> record;
    while (!stop_) {
      const int got = receive_(data.data(), static_cast<int>(data.size()));
      const double at = Seconds();
      if (got == -1) continue;
      if (got <= 0) break;
      std::lock_guard<std::mutex> guard(lock_);
      reads_.push_back({at, got});
      bytes_ += got;
      for (int i = 0; i < got;) {
        const size_t take = std::min<size_t>(kRecordBytes - record.size(), static_cast<size_t>(got - i));
        record.insert(record.end(), data.data() + i, data.data() + i + take);
        i += static_cast<int>(take);
        if (record.size() == kRecordBytes) {
          Record whole;
          std::memcpy(&whole.stamp, record.data(), sizeof whole.stamp);
          whole.at = at;
          records_.push_back(whole);
          record.clear();
        }
      }
    }
  }
  ReceiveCall receive_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_{0};
  std::mutex lock_;
  std::vector<Read> reads_;
  std::vector<Record> records_;
  std::thread thread_;
};

bool SendAll(WSPPROC_TABLE& table, SOCKET s, const char* data, int length, WSATHREADID* threadId) {
  while (length > 0) {
    WSABUF buffer{static_cast<ULONG>(length), const_cast<char*>(data)};
    DWORD sent = 0;
    int error = 0;
    if (table.lpWSPSend(s, &buffer, 1, &sent, 0, nullptr, nullptr, threadId, &error) != 0) return false;
    data += sent;
    length -= static_cast<int>(sent);
  }
  return true;
}

bool PlainSendAll(SOCKET s, const char* data, int length) {
  while (length > 0) {
    const int sent = send(s, data, length, 0);
    if (sent <= 0) return false;
    data += sent;
    length -= sent;
  }
  return true;
}

// --- pass-through --------------------------------------------------------------------------

// Has the peer send `bytes` to the socket and waits until the socket shows them all.
void Feed(DllBench& b, Connection& c, size_t bytes) {
  std::vector<char> out(bytes, 'r');
  PlainSendAll(c.peer, out.data(), static_cast<int>(out.size()));
  const DWORD start = GetTickCount();
  for (;;) {
    u_long waiting = 0;
    DWORD returned = 0;
    int error = 0;
    c.table->lpWSPIoctl(c.s, FIONREAD, nullptr, 0, &waiting, sizeof waiting, &returned, nullptr, nullptr,
                        b.ThreadId(), &error);
    if (waiting >= bytes || GetTickCount() - start > 500) return;
    Sleep(1);
  }
}

// Seconds per receive of `count` 100-byte receives that find their bytes waiting. Receives that
// found less are counted in *shortReads.
double ReceiveBlock(DllBench& b, Connection& c, int count, int* shortReads) {
  char in[kRecordBytes];
  int whole = 0;
  const double begin = Seconds();
  for (int i = 0; i < count; ++i) {
    WSABUF buffer{sizeof in, in};
    DWORD got = 0, flags = 0;
    int error = 0;
    if (c.table->lpWSPRecv(c.s, &buffer, 1, &got, &flags, nullptr, nullptr, b.ThreadId(), &error) == 0 &&
        got == sizeof in) {
      ++whole;
    }
  }
  const double spent = Seconds() - begin;
  *shortReads += count - whole;
  return spent / (whole > 0 ? whole : 1);
}

// Sends and receives through the DLL against the next provider's own, on a connection each;
// then the same through the DLL with a stream latency of 1 ms each way set, against the same
// direct calls.
void PassThrough(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  Connection through, direct;
  if (!Connect(b, dll, &through) || !Connect(b, next, &direct)) return;
  // Each peer drains its connection meanwhile, so no send waits for room.
  StreamReader throughDrain(Plain(through.peer)), directDrain(Plain(direct.peer));
  char data[kRecordBytes] = {};
  // Short blocks in many rounds: the machine's drift meets both sides alike.
  constexpr int kSends = 30;
  auto sends = [&](Connection& c) {
    return [&] { return PerCall(kSends, [&] { SendAll(*c.table, c.s, data, sizeof data, b.ThreadId()); }); };
  };
  // Each round feeds both connections, then takes the bytes in blocks from each in turn.
  constexpr int kFed = 200, kBlock = 20;
  int shortReads = 0;
  auto receives = [&] {
    std::vector<double> d, t;
    for (int round = 0; round < 8; ++round) {
      Feed(b, direct, kFed * kRecordBytes);
      Feed(b, through, kFed * kRecordBytes);
      for (int block = 0; block < kFed / kBlock; ++block) {
        if (block % 2 == 0) {
          d.push_back(ReceiveBlock(b, direct, kBlock, &shortReads));
          t.push_back(ReceiveBlock(b, through, kBlock, &shortReads));
        } else {
          t.push_back(ReceiveBlock(b, through, kBlock, &shortReads));
          d.push_back(ReceiveBlock(b, direct, kBlock, &shortReads));
        }
      }
    }
    return std::pair{Median(d), Median(t)};
  };

  SettingsExtension latency{};
  latency.streamLatencyMs = 1;
  latency.streamInboundLatencyMs = 1;
  for (bool set : {false, true}) {
    if (set && !b.ApplyFull(kIdle, latency)) {
      std::fprintf(stderr, "stream: no controller to set the latency\n");
      return;
    }
    const char* state = set ? "stream latency 1 ms each way set" : "nothing set";
    auto [sd, st] = SideBySide(101, sends(direct), sends(through));
    shortReads = 0;
    auto [rd, rt] = receives();
    std::string received = Micros(rt);
    if (shortReads != 0) received += Format(" (%d receives found less than 100 B)", shortReads);
    if (set) {
      PrintRow(Format("stream WSPSend, %s, real TCP (100 B)", state),
               Format("%s (%+.1f µs)", Micros(st).c_str(), (st - sd) * 1e6),
               Micros(sd) + " direct", Format("%.3f", st / sd), "— (shown)", "shown");
      PrintRow(Format("stream WSPRecv, %s, real TCP (100 B waiting)", state),
               Format("%s (%+.1f µs)", received.c_str(), (rt - rd) * 1e6), Micros(rd) + " direct",
               Format("%.3f", rt / rd), "— (shown)", "shown");
    } else {
      PrintRow(Format("pass-through stream WSPSend, %s, real TCP (100 B)", state), Micros(st), Micros(sd) + " direct",
               Format("%.3f", st / sd), "≤ 1.05", Verdict(st / sd <= 1.05));
      PrintRow(Format("pass-through stream WSPRecv, %s, real TCP (100 B waiting)", state), received,
               Micros(rd) + " direct", Format("%.3f", rt / rd), "≤ 1.05", Verdict(rt / rd <= 1.05 && shortReads == 0));
    }
  }
  b.ApplyFull(kIdle, kNoExtension);
  throughDrain.Stop();
  directDrain.Stop();
  Close(b, through);
  Close(b, direct);
}

// --- latency -----------------------------------------------------------------------------

uint32_t nextRun = 1;

// Sends kRecords stamped records at kRecordsPerSecond, paced by the clock; `send` sends one.
void SendRecords(uint32_t run, const std::function<bool(const char*, int)>& send) {
  char record[kRecordBytes] = {};
  const double start = Seconds();
  for (int i = 0; i < kRecords; ++i) {
    const double due = start + i / kRecordsPerSecond;
    for (double now = Seconds(); now < due; now = Seconds()) {
      if (due - now > 0.002) Sleep(1);
    }
    Stamp stamp{run, static_cast<uint32_t>(i), Seconds()};
    std::memcpy(record, &stamp, sizeof stamp);
    if (!send(record, sizeof record)) {
      std::fprintf(stderr, "stream: a record's send failed\n");
      return;
    }
  }
}

struct Delays {
  std::vector<double> ms;  // arrival minus send minus the latency, per record
  size_t wrong = 0;        // records out of order or of another run
};

Delays DelaysOf(const std::vector<StreamReader::Record>& records, uint32_t run, double latencyMs) {
  Delays delays;
  uint32_t expected = 0;
  for (const StreamReader::Record& r : records) {
    if (r.stamp.run != run || r.stamp.sequence != expected) ++delays.wrong;
    expected = r.stamp.sequence + 1;
    delays.ms.push_back((r.at - r.stamp.sentAt) * 1000.0 - latencyMs);
  }
  return delays;
}

// Records from the DLL's socket to its plain peer (outbound) or from the peer to it (inbound),
// read on the other end as they come; the delay of each.
Delays RecordRun(DllBench& b, WSPPROC_TABLE& table, bool inbound, double latencyMs) {
  Connection c;
  if (!Connect(b, table, &c)) return {};
  const uint32_t run = nextRun++;
  {
    StreamReader reader(inbound ? ThroughTable(table, c.s, b.ThreadId()) : Plain(c.peer));
    if (inbound) {
      SendRecords(run, [&](const char* data, int length) { return PlainSendAll(c.peer, data, length); });
    } else {
      SendRecords(run, [&](const char* data, int length) { return SendAll(table, c.s, data, length, b.ThreadId()); });
    }
    reader.WaitFor(static_cast<long long>(kRecords) * kRecordBytes, static_cast<DWORD>(latencyMs) + 1000);
    // The end of the stream ends a reader waiting in a receive.
    if (inbound) {
      shutdown(c.peer, SD_SEND);
    } else {
      int error = 0;
      table.lpWSPShutdown(c.s, SD_SEND, &error);
    }
    reader.Stop();
    Delays delays = DelaysOf(reader.Records(), run, latencyMs);
    Close(b, c);
    return delays;
  }
}

void Latency(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  // The loopback's own delay, taken the same way on the next provider's sockets: its median is
  // in every figure; its p99 shows what the machine itself adds to the tail meanwhile.
  const Delays loopOut = RecordRun(b, next, false, 0);
  const Delays loopIn = RecordRun(b, next, true, 0);
  for (uint32_t latency : {20u, 100u}) {
    for (bool inbound : {false, true}) {
      SettingsExtension extension{};
      (inbound ? extension.streamInboundLatencyMs : extension.streamLatencyMs) = latency;
      if (!b.ApplyFull(kIdle, extension)) return;
      const Delays d = RecordRun(b, dll, inbound, latency);
      b.ApplyFull(kIdle, kNoExtension);
      const std::string figure =
          Format("%s stream latency %u ms: record delay over it (%d records of %d B, %.0f/s, real TCP)",
                 inbound ? "inbound" : "outbound", latency, kRecords, kRecordBytes, kRecordsPerSecond);
      if (d.ms.size() != static_cast<size_t>(kRecords) || d.wrong != 0) {
        PrintRow(figure, Format("%zu of %d records came, %zu out of order", d.ms.size(), kRecords, d.wrong), "—",
                 "—",
                 Format("median ≤ %.0f ms, p99 ≤ %.0f ms, all in order", kMedianMs, kP99Ms), "missed");
        continue;
      }
      // Over the set value and the loopback's own median, as the inbound datagram rows.
      const double loop = Median(inbound ? loopIn.ms : loopOut.ms);
      std::vector<double> over = d.ms;
      for (double& x : over) x -= loop;
      const double median = Median(over), p99 = Percentile(over, 0.99);
      double least = over[0];
      for (double x : over) least = std::min(least, x);
      // Where the tail lies, for the console: each record later than the p99 bound.
      std::string late;
      int lateCount = 0;
      for (size_t i = 0; i < over.size(); ++i) {
        if (over[i] > kP99Ms && ++lateCount <= 20) late += Format(" #%zu %+.1f", i, over[i]);
      }
      std::fprintf(stderr, "%s: p90 %+.2f, p95 %+.2f, max %+.2f ms; %d later than %.0f ms:%s\n",
                   figure.c_str(), Percentile(over, 0.9), Percentile(over, 0.95), Percentile(over, 1.0), lateCount,
                   kP99Ms, late.c_str());
      PrintRow(figure,
               Format("median %+.2f ms, p99 %+.2f ms, least %+.2f ms (loopback's median taken off; with it "
                      "p99 %+.2f ms)",
                      median, p99, least, Percentile(d.ms, 0.99)),
               Format("loopback median %.2f ms, p99 %.2f ms", loop, Percentile(inbound ? loopIn.ms : loopOut.ms, 0.99)),
               Format("p99 / 2 ms = %.2f", p99 / kP99Ms), Format("median ≤ %.0f ms, p99 ≤ %.0f ms", kMedianMs, kP99Ms),
               Verdict(median <= kMedianMs && p99 <= kP99Ms));
    }
  }
}

// --- caps --------------------------------------------------------------------------------

// The rate of the receives in [from, to]: the bytes after the first of them over the time from
// the first to the last.
double ReadKbps(const std::vector<StreamReader::Read>& reads, double from, double to) {
  double first = -1, last = -1, bytes = 0;
  for (const StreamReader::Read& r : reads) {
    if (r.at < from || r.at > to) continue;
    if (first < 0) {
      first = r.at;
      continue;
    }
    last = r.at;
    bytes += r.bytes;
  }
  return last > first ? bytes * 8.0 / 1000.0 / (last - first) : 0.0;
}

// Bytes offered for kCapSeconds: outbound by blocking WSPSends of 4 KiB as fast as the DLL
// takes them, inbound by the plain peer at twice the cap (so the peer's own buffers stay
// bounded); the rate is read at the other end while the offer lasts, after kCapSettle.
double CapRun(DllBench& b, bool inbound, uint32_t kbps) {
  WSPPROC_TABLE& dll = b.Dll();
  Connection c;
  if (!Connect(b, dll, &c)) return 0;
  SettingsExtension extension{};
  (inbound ? extension.streamDownKbps : extension.streamUpKbps) = kbps;
  if (!b.ApplyFull(kIdle, extension)) return 0;
  StreamReader reader(inbound ? ThroughTable(dll, c.s, b.ThreadId()) : Plain(c.peer));
  std::vector<char> chunk(kChunkBytes, 'c');
  const double start = Seconds();
  long long offered = 0;
  while (Seconds() - start < kCapSeconds) {
    if (inbound) {
      const double allowed = (Seconds() - start) * 2.0 * kbps * 1000.0 / 8.0 + kChunkBytes;
      if (static_cast<double>(offered) >= allowed) {
        Sleep(1);
        continue;
      }
      if (!PlainSendAll(c.peer, chunk.data(), kChunkBytes)) break;
    } else if (!SendAll(dll, c.s, chunk.data(), kChunkBytes, b.ThreadId())) {
      break;
    }
    offered += kChunkBytes;
  }
  const double stop = Seconds();
  std::vector<StreamReader::Read> reads = reader.Reads();
  // Cleared, what is held leaves at once; then the end of the stream ends the reader.
  b.ApplyFull(kIdle, kNoExtension);
  reader.WaitFor(offered, 1000);
  if (inbound) {
    shutdown(c.peer, SD_SEND);
  } else {
    int error = 0;
    dll.lpWSPShutdown(c.s, SD_SEND, &error);
  }
  reader.Stop();
  Close(b, c);
  const double first = reads.empty() ? start : reads.front().at;
  return ReadKbps(reads, first + kCapSettle, stop);
}

void Caps(DllBench& b) {
  for (bool inbound : {false, true}) {
    for (uint32_t kbps : {256u, 1000u, 10000u}) {
      const double rate = CapRun(b, inbound, kbps);
      const double ratio = rate / kbps;
      PrintRow(Format("stream %s cap %u kbps (4 KiB chunks, %s, %.0f s, real TCP)", inbound ? "down" : "up", kbps,
                      inbound ? "offered at 2× by the peer" : "blocking WSPSend as fast as taken", kCapSeconds),
               Format("%.1f kbps", rate), Format("%u kbps cap", kbps), Format("%.3f", ratio),
               Format("%.2f – %.2f", 1 - kRateTolerance, 1 + kRateTolerance),
               Verdict(ratio >= 1 - kRateTolerance && ratio <= 1 + kRateTolerance));
    }
  }
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"passthrough", "latency", "cap"};
  DllBench b;
  if (!b.Start() || !b.OpenController()) return 1;
  for (const std::string& part : parts) {
    if (part == "passthrough") {
      PassThrough(b);
    } else if (part == "latency") {
      Latency(b);
    } else if (part == "cap") {
      Caps(b);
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
