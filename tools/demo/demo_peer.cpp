// One side of the demo: a program whose UDP or TCP goes through Tarvelo.DLL, loaded as ws2_32
// would load it, with the socket next provider beneath, so real traffic crosses 127.0.0.1.
//
//   tarvelo-demo-peer send PORT DURATION_MS RATE_PER_SECOND SIZE [STOP_EVENT]
//   tarvelo-demo-peer receive PORT DURATION_MS OUTFILE [STOP_EVENT]
//   tarvelo-demo-peer stream-send PORT DURATION_MS RATE_PER_SECOND [STOP_EVENT]
//   tarvelo-demo-peer stream-receive PORT DURATION_MS OUTFILE [STOP_EVENT]
//
// With STOP_EVENT (the name of an event the caller made) a peer ends when it is set, and
// DURATION_MS is only a limit: the caller's phases may take longer than planned.
//
// Each datagram carries its sequence number and its send time (performance counter, shared by
// every process of the machine); the receiver writes one line per datagram it got. The stream
// pair does the same over one TCP connection with records of 64 to 200 bytes, each led by its
// length; when the connection ends the sender connects again and goes on numbering, and the
// receiver writes an `end` line (the time, and the error its receive answered, 0 for the end
// of the stream) and accepts the next connection.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winsock_host/module_paths.h"
#include "winsock_host/standard_catalog.h"
#include "winsock_host/test_host.h"

namespace {

using namespace tarvelo::testhost;

struct Payload {
  uint32_t sequence;
  int64_t sentAt;  // QueryPerformanceCounter
};

int64_t Now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// The caller's stop event; null when none was named. A named one that cannot be opened ends
// the program: it would otherwise run on long after its caller.
HANDLE OpenStop(const char* name) {
  if (name == nullptr) return nullptr;
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (stop == nullptr) {
    std::fprintf(stderr, "tarvelo-demo-peer: cannot open the stop event %s (error %lu)\n", name, GetLastError());
    std::exit(1);
  }
  return stop;
}

bool Stopped(HANDLE stop) { return stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

int64_t Frequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

struct Peer {
  TestHost host;
  WSPPROC_TABLE table{};
  StandardCatalog catalog{};
  SOCKET socket = INVALID_SOCKET;

  // Winsock through the provider, and the first socket: a datagram socket bound to port, or
  // with stream a TCP socket (bound to port when it is not 0).
  bool Start(uint16_t port, bool stream = false) {
    catalog = InstallStandardCatalog(host.Catalog(), Widen(BuiltFile("Tarvelo.DLL")),
                                     Widen(BuiltFile("TarveloSocketProvider.dll")));
    if (!host.Load(BuiltFile("Tarvelo.DLL").c_str())) return Fail("cannot load Tarvelo.DLL");
    WSPDATA data{};
    if (host.Startup(catalog.chain, &table, MAKEWORD(2, 2), &data) != 0) return Fail("WSPStartup failed");
    socket = Open(stream);
    if (socket == INVALID_SOCKET) return false;
    if (stream && port == 0) return true;
    int error = 0;
    sockaddr_in local = Address(port);
    if (table.lpWSPBind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local, &error) != 0) {
      return Fail("WSPBind failed", error);
    }
    return true;
  }

  SOCKET Open(bool stream) {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog.ChainFor(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM);
    const SOCKET s = table.lpWSPSocket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                                       &info, 0, 0, &error);
    if (s == INVALID_SOCKET) Fail("WSPSocket failed", error);
    return s;
  }

  void Close(SOCKET& s) {
    int error = 0;
    if (s != INVALID_SOCKET) table.lpWSPCloseSocket(s, &error);
    s = INVALID_SOCKET;
  }

  // Waits up to timeoutMs for s to be readable (for a listening socket: a connection waits).
  bool Readable(SOCKET s, long timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int error = 0;
    return table.lpWSPSelect(0, &readable, nullptr, nullptr, &timeout, &error) == 1;
  }

  void Stop() {
    int error = 0;
    Close(socket);
    table.lpWSPCleanup(&error);
  }

  static sockaddr_in Address(uint16_t port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static bool Fail(const char* what, int error = 0) {
    std::fprintf(stderr, "tarvelo-demo-peer: %s (error %d)\n", what, error);
    return false;
  }
};

int Send(uint16_t port, DWORD durationMs, int rate, int size, HANDLE stop) {
  Peer peer;
  if (!peer.Start(0)) return 1;
  std::string buffer(static_cast<size_t>(size < static_cast<int>(sizeof(Payload)) ? sizeof(Payload) : size), 'x');
  const sockaddr_in to = Peer::Address(port);
  const int64_t frequency = Frequency();
  const int64_t start = Now();
  const int64_t end = start + frequency * durationMs / 1000;
  uint32_t sequence = 0;
  for (;;) {
    const int64_t due = start + frequency * sequence / rate;
    if (due >= end || Stopped(stop)) break;
    while (Now() < due) Sleep(1);
    Payload payload{sequence, Now()};
    std::memcpy(buffer.data(), &payload, sizeof payload);
    WSABUF wsabuf{static_cast<ULONG>(buffer.size()), buffer.data()};
    DWORD sent = 0;
    int error = 0;
    WSATHREADID thread = {};
    peer.table.lpWSPSendTo(peer.socket, &wsabuf, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                           nullptr, nullptr, &thread, &error);
    ++sequence;
  }
  // Whatever the emulation still holds drains once the controller's settings go to zero.
  Sleep(1500);
  peer.Stop();
  std::printf("sent %u datagrams\n", sequence);
  return 0;
}

int Receive(uint16_t port, DWORD durationMs, const char* outFile, HANDLE stop) {
  Peer peer;
  if (!peer.Start(port)) return 1;
  int error = 0;
  DWORD timeout = 100;
  peer.table.lpWSPSetSockOpt(peer.socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                             sizeof timeout, &error);
  int bufferSize = 1 << 20;
  peer.table.lpWSPSetSockOpt(peer.socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferSize),
                             sizeof bufferSize, &error);
  FILE* out = std::fopen(outFile, "w");
  if (out == nullptr) return Peer::Fail("cannot write the output file");
  std::fprintf(out, "frequency %lld\n", static_cast<long long>(Frequency()));
  const DWORD startTick = GetTickCount();
  char data[2048];
  WSATHREADID thread = {};
  uint32_t received = 0;
  while (GetTickCount() - startTick < durationMs && !Stopped(stop)) {
    // The inbound cap holds back WSPRecv while its gate is closed and WSPRecvFrom charges it:
    // a peek through WSPRecv first, then the receive that takes the datagram.
    WSABUF peek{sizeof data, data};
    DWORD peeked = 0, flags = MSG_PEEK;
    if (peer.table.lpWSPRecv(peer.socket, &peek, 1, &peeked, &flags, nullptr, nullptr, &thread, &error) != 0) {
      continue;  // time-out: nothing arrived
    }
    if (peeked == 0) {
      Sleep(1);  // the gate is closed
      continue;
    }
    WSABUF wsabuf{sizeof data, data};
    DWORD got = 0;
    flags = 0;
    sockaddr_in from = {};
    int fromLength = sizeof from;
    if (peer.table.lpWSPRecvFrom(peer.socket, &wsabuf, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength, nullptr, nullptr, &thread, &error) != 0 ||
        got < sizeof(Payload)) {
      continue;
    }
    Payload payload;
    std::memcpy(&payload, data, sizeof payload);
    std::fprintf(out, "%u %lld %lld %lu\n", payload.sequence, static_cast<long long>(payload.sentAt),
                 static_cast<long long>(Now()), static_cast<unsigned long>(got));
    ++received;
  }
  std::fclose(out);
  peer.Stop();
  std::printf("received %u datagrams\n", received);
  return 0;
}

// A stream record: this head, then filler to `length` bytes.
struct RecordHead {
  uint32_t length;
  uint32_t sequence;
  int64_t sentAt;  // QueryPerformanceCounter
};
constexpr uint32_t kMaxRecord = 200;

// 64 to 200 bytes, varied so that records do not line up with the reads.
uint32_t RecordLength(uint32_t sequence) { return 64 + (sequence * 37) % (kMaxRecord - 64 + 1); }

int StreamSend(uint16_t port, DWORD durationMs, int rate, HANDLE stop) {
  Peer peer;
  if (!peer.Start(0, /*stream=*/true)) return 1;
  const sockaddr_in to = Peer::Address(port);
  const int64_t frequency = Frequency();
  const int64_t start = Now();
  const int64_t end = start + frequency * durationMs / 1000;
  char record[kMaxRecord];
  std::memset(record, 'x', sizeof record);
  uint32_t sequence = 0, connections = 0, ends = 0;
  bool connected = false;
  WSATHREADID thread = {};
  for (;;) {
    const int64_t due = start + frequency * sequence / rate;
    // A sender that cannot connect again must still end in time.
    if (due >= end || Now() >= end || Stopped(stop)) break;
    int error = 0;
    if (!connected) {
      if (peer.socket == INVALID_SOCKET) peer.socket = peer.Open(true);
      // Records leave as soon as they are handed over, as a program that timestamps them wants.
      const BOOL noDelay = TRUE;
      if (peer.socket == INVALID_SOCKET ||
          peer.table.lpWSPSetSockOpt(peer.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                                     sizeof noDelay, &error) != 0 ||
          peer.table.lpWSPConnect(peer.socket, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr,
                                  nullptr, nullptr, &error) != 0) {
        peer.Close(peer.socket);
        Sleep(20);  // the receiver is not listening yet
        continue;
      }
      connected = true;
      ++connections;
    }
    while (Now() < due) Sleep(1);
    const RecordHead head{RecordLength(sequence), sequence, Now()};
    std::memcpy(record, &head, sizeof head);
    for (uint32_t sent = 0; connected && sent < head.length;) {
      WSABUF wsabuf{head.length - sent, record + sent};
      DWORD moved = 0;
      if (peer.table.lpWSPSend(peer.socket, &wsabuf, 1, &moved, 0, nullptr, nullptr, &thread, &error) != 0) {
        // Reset (or ended): this record goes again, freshly stamped, on the next connection.
        std::printf("connection %u ended after record %u (error %d)\n", connections, sequence, error);
        peer.Close(peer.socket);
        connected = false;
        ++ends;
      }
      sent += moved;
    }
    if (connected) ++sequence;
  }
  peer.Stop();
  std::printf("sent %u records on %u connections (%u ended)\n", sequence, connections, ends);
  return 0;
}

int StreamReceive(uint16_t port, DWORD durationMs, const char* outFile, HANDLE stop) {
  Peer peer;
  if (!peer.Start(port, /*stream=*/true)) return 1;
  int error = 0;
  if (peer.table.lpWSPListen(peer.socket, 4, &error) != 0) return Peer::Fail("WSPListen failed", error);
  FILE* out = std::fopen(outFile, "w");
  if (out == nullptr) return Peer::Fail("cannot write the output file");
  std::fprintf(out, "frequency %lld\n", static_cast<long long>(Frequency()));
  const DWORD startTick = GetTickCount();
  SOCKET connection = INVALID_SOCKET;
  std::string pending;  // bytes read that do not yet make a whole record
  char data[4096];
  WSATHREADID thread = {};
  uint32_t received = 0, ends = 0;
  while (GetTickCount() - startTick < durationMs && !Stopped(stop)) {
    if (connection == INVALID_SOCKET) {
      if (!peer.Readable(peer.socket, 100)) continue;
      connection = peer.table.lpWSPAccept(peer.socket, nullptr, nullptr, nullptr, 0, &error);
      pending.clear();
      continue;
    }
    if (!peer.Readable(connection, 100)) continue;
    WSABUF wsabuf{sizeof data, data};
    DWORD got = 0, flags = 0;
    const bool failed = peer.table.lpWSPRecv(connection, &wsabuf, 1, &got, &flags, nullptr, nullptr, &thread, &error) != 0;
    const int64_t at = Now();
    if (failed || got == 0) {
      // A part of a record read before the end is lost with the connection.
      std::fprintf(out, "end %lld %d\n", static_cast<long long>(at), failed ? error : 0);
      peer.Close(connection);
      ++ends;
      continue;
    }
    pending.append(data, got);
    while (pending.size() >= sizeof(RecordHead)) {
      RecordHead head;
      std::memcpy(&head, pending.data(), sizeof head);
      if (head.length < sizeof head || head.length > kMaxRecord) {
        std::fprintf(stderr, "tarvelo-demo-peer: a record of %u bytes: the stream is corrupt\n", head.length);
        std::fclose(out);
        return 1;
      }
      if (pending.size() < head.length) break;
      std::fprintf(out, "%u %lld %lld %u\n", head.sequence, static_cast<long long>(head.sentAt),
                   static_cast<long long>(at), head.length);
      pending.erase(0, head.length);
      ++received;
    }
  }
  std::fclose(out);
  peer.Close(connection);
  peer.Stop();
  std::printf("received %u records, %u connections ended\n", received, ends);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "send") == 0) {
    return Send(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<DWORD>(std::atoi(argv[3])), std::atoi(argv[4]),
                std::atoi(argv[5]), OpenStop(argc == 7 ? argv[6] : nullptr));
  }
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "receive") == 0) {
    return Receive(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<DWORD>(std::atoi(argv[3])), argv[4],
                   OpenStop(argc == 6 ? argv[5] : nullptr));
  }
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "stream-send") == 0) {
    return StreamSend(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<DWORD>(std::atoi(argv[3])),
                      std::atoi(argv[4]), OpenStop(argc == 6 ? argv[5] : nullptr));
  }
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "stream-receive") == 0) {
    return StreamReceive(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<DWORD>(std::atoi(argv[3])), argv[4],
                         OpenStop(argc == 6 ? argv[5] : nullptr));
  }
  std::fprintf(stderr,
               "usage: tarvelo-demo-peer send PORT DURATION_MS RATE_PER_SECOND SIZE [STOP_EVENT]\n"
               "       tarvelo-demo-peer receive PORT DURATION_MS OUTFILE [STOP_EVENT]\n"
               "       tarvelo-demo-peer stream-send PORT DURATION_MS RATE_PER_SECOND [STOP_EVENT]\n"
               "       tarvelo-demo-peer stream-receive PORT DURATION_MS OUTFILE [STOP_EVENT]\n");
  return 2;
}
