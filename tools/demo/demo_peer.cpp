// One side of the demo: a program whose UDP goes through Tarvelo.DLL, loaded as ws2_32 would
// load it, with the socket next provider beneath, so real datagrams cross 127.0.0.1.
//
//   tarvelo-demo-peer send PORT DURATION_MS RATE_PER_SECOND SIZE [STOP_EVENT]
//   tarvelo-demo-peer receive PORT DURATION_MS OUTFILE [STOP_EVENT]
//
// With STOP_EVENT (the name of an event the caller made) a peer ends when it is set, and
// DURATION_MS is only a limit: the caller's phases may take longer than planned.
//
// Each datagram carries its sequence number and its send time (performance counter, shared by
// every process of the machine); the receiver writes one line per datagram it got.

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

  bool Start(uint16_t port) {
    catalog = InstallStandardCatalog(host.Catalog(), Widen(BuiltFile("Tarvelo.DLL")),
                                     Widen(BuiltFile("TarveloSocketProvider.dll")));
    if (!host.Load(BuiltFile("Tarvelo.DLL").c_str())) return Fail("cannot load Tarvelo.DLL");
    WSPDATA data{};
    if (host.Startup(catalog.chain, &table, MAKEWORD(2, 2), &data) != 0) return Fail("WSPStartup failed");
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog.chain;
    socket = table.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, 0, &error);
    if (socket == INVALID_SOCKET) return Fail("WSPSocket failed", error);
    sockaddr_in local = Address(port);
    if (table.lpWSPBind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local, &error) != 0) {
      return Fail("WSPBind failed", error);
    }
    return true;
  }

  void Stop() {
    int error = 0;
    table.lpWSPCloseSocket(socket, &error);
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
  std::fprintf(stderr,
               "usage: tarvelo-demo-peer send PORT DURATION_MS RATE_PER_SECOND SIZE [STOP_EVENT]\n"
               "       tarvelo-demo-peer receive PORT DURATION_MS OUTFILE [STOP_EVENT]\n");
  return 2;
}
