// Overlapped sends through the provider against the same sends made directly on the next
// provider, side by side in one run, in both manager modes. Real UDP on 127.0.0.1; each side
// keeps up to kWindow sends outstanding and takes completions off a completion port.

#include <cstdio>
#include <vector>

#include "overlapped/overlapped_manager.h"
#include "overlapped/overlapped_platform.h"
#include "provider/spi.h"
#include "tests/overlapped/in_process_host.h"

namespace tarvelo {
namespace {

// Also the number of WSAOVERLAPPED slots, so no slot is reused before its completion has been
// taken off the port.
constexpr int kWindow = 256;
constexpr int kSends = 20000;

HANDLE NoPort() { return nullptr; }
DWORD TwoProcessors() { return 2; }
// Put in place for the run labelled "semaphore": the port call yields a null handle and the
// processor count is fixed at 2, whatever the machine has.
const OverlappedPlatform kSemaphorePlatform = {&NoPort, &TwoProcessors};

// Elapsed time from a to b, so b must be the later reading: 5,000,000 ticks at 10,000,000 ticks a
// second give 0.5.
double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

// Issues kSends sends with `send(overlapped)`, kWindow at a time, completions taken off `port`.
template <typename Send>
double OpsPerSecond(HANDLE port, Send send) {
  std::vector<WSAOVERLAPPED> slots(kWindow);
  std::vector<WSAOVERLAPPED*> free;
  // These pointers lead into `slots`, which must therefore not grow or move while the loop runs.
  for (WSAOVERLAPPED& o : slots) free.push_back(&o);
  int issued = 0, completed = 0;
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  while (completed < kSends) {
    // The first pass issues 256 sends; after that each completion taken below frees one slot, so
    // one more send goes out per turn until 20000 are issued.
    while (issued < kSends && !free.empty()) {
      WSAOVERLAPPED* o = free.back();
      free.pop_back();
      *o = {};
      send(o);
      ++issued;
    }
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED done = nullptr;
    // A send that completed with an error also returns FALSE but sets `done`, so it counts and its
    // slot is reused. Only a wait that yields no completion within 5 s ends the loop early, and
    // the rate then rests on the completions so far.
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000) && done == nullptr) break;
    free.push_back(reinterpret_cast<WSAOVERLAPPED*>(done));
    ++completed;
  }
  QueryPerformanceCounter(&end);
  return completed / Seconds(start, end);
}

void RunMode(const char* name, const OverlappedPlatform* platform) {
  const OverlappedPlatform* saved = overlappedPlatform;
  if (platform != nullptr) overlappedPlatform = platform;
  {
    // Built after the platform is chosen and gone at the closing brace, before the saved platform
    // is put back.
    testing::InProcessHost host;
    SocketContext* sink = host.NewUdpContext();
    SocketContext* direct = host.NewUdpContext();
    SocketContext* through = host.NewUdpContext();
    sockaddr_in to = host.AddressOf(sink);
    char payload[100] = {};
    WSABUF buffer{sizeof payload, payload};
    WSATHREADID thread = host.ThisThread();

    HANDLE directPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(direct->lowerSocket), directPort, 1, 0);
    const double directRate = OpsPerSecond(directPort, [&](WSAOVERLAPPED* o) {
      int error;
      DWORD sent;
      host.table.lpWSPSendTo(direct->lowerSocket, &buffer, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to,
                             o, nullptr, &thread, &error);
    });

    HANDLE appPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // The provider's side is tied to its port through the host, by the upper socket; the direct
    // side above ties the lower socket itself.
    host.AssociatePort(through->upperSocket, appPort, 2);
    const double throughRate = OpsPerSecond(appPort, [&](WSAOVERLAPPED* o) {
      int error;
      WSPSendTo(through->upperSocket, &buffer, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, o, nullptr,
                &thread, &error);
    });
    // Direct over through, so above 1 means the provider is slower: 200000 against 160000 ops/s
    // prints 1.25.
    std::printf("%-16s direct %10.0f ops/s   through the provider %10.0f ops/s   ratio %.2f\n", name, directRate,
                throughRate, directRate / throughRate);
    // The manager is stopped while its sockets are still open and destroyed once they are closed;
    // the next mode then starts without this one's manager.
    StopOverlappedManager(CurrentOverlappedManager());
    host.CloseSockets();
    DestroyOverlappedManager();
    CloseHandle(directPort);
    CloseHandle(appPort);
  }
  overlappedPlatform = saved;
}

}  // namespace
}  // namespace tarvelo

int main() {
  std::printf("overlapped sendto, %d sends of 100 bytes, %d outstanding (ratio: direct / through)\n", tarvelo::kSends,
              tarvelo::kWindow);
  tarvelo::RunMode("completion port", nullptr);
  tarvelo::RunMode("semaphore", &tarvelo::kSemaphorePlatform);
  return 0;
}
