// How much the provider carries, side by side in one run: the pump's delivery rate against a
// plain loop of direct sends, capture throughput as sending threads are added, and the heap a
// queued datagram costs.
//
//   tarvelo-bench-capacity [throughput | contention | memory]...   (none: all three)
//
// Run memory in a process of its own: it counts every allocation of the DLL from its start.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/dll_bench.h"
#include "tests/support/isolated_main/isolated_run.h"
#include "winsock_host/import_rewriter.h"

namespace tarvelo::bench {
namespace {

using testhost::FakeSlot;

constexpr EmulationSettings kIdle = {};
constexpr EmulationSettings kHold = {0, 0, 0.0f, 0.0f, 0, 600000, 0};
constexpr EmulationSettings kLatency1 = {0, 0, 0.0f, 0.0f, 0, 1, 0};

// A 100-byte datagram that carries its run and sequence number.
struct Datagram {
  char bytes[100] = {};
  void Mark(uint32_t run, uint32_t sequence) {
    Stamp stamp{run, sequence, Seconds()};
    std::memcpy(bytes, &stamp, sizeof stamp);
  }
};

double LastArrival(Receiver& receiver, uint32_t run) {
  double last = 0;
  for (const Receiver::Arrival& a : receiver.Of(run)) last = a.at > last ? a.at : last;
  return last;
}

// Waits until the fake has taken `count` more sends than `before`, or until it took none for
// `quietMs`; returns how many it took.
int WaitForFakeSends(testhost::FakeProvider& fake, int before, int count, DWORD quietMs) {
  int seen = -1;
  DWORD lastChange = GetTickCount();
  for (;;) {
    const int now = fake.Calls(FakeSlot::SendTo) - before;
    if (now >= count) return now;
    if (now != seen) {
      seen = now;
      lastChange = GetTickCount();
    } else if (GetTickCount() - lastChange > quietMs) {
      return now;
    }
    Sleep(5);
  }
}

// --- throughput --------------------------------------------------------------------------

void Throughput(DllBench& b) {
  constexpr uint32_t kCount = 10000;
  constexpr int kRounds = 3;
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  Datagram d;
  uint32_t run = 1;
  auto sendAll = [&](WSPPROC_TABLE& table, SOCKET s, uint32_t id) {
    for (uint32_t i = 0; i < kCount; ++i) {
      d.Mark(id, i);
      SendOne(table, s, to, d.bytes, sizeof d.bytes, b.ThreadId());
    }
  };

  // Rounds of the three runs in turn; each ratio compares runs of the same round.
  std::vector<double> directRates, throughRates, captureRates, backlogRates, throughRatios, backlogRatios;
  size_t directMissing = 0, throughMissing = 0, backlogMissing = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A plain loop of direct sends on one thread.
    uint32_t id = run++;
    double start = Seconds();
    sendAll(next, direct, id);
    const double directRate = kCount / (Seconds() - start);
    directRates.push_back(directRate);
    directMissing += kCount - receiver.WaitFor(id, kCount, 1000);

    // The same loop through the DLL with latency 1 ms: capture on this thread, the pump's
    // delivery on the window thread; done when the last datagram reached the receiver.
    id = run++;
    b.Apply(kLatency1);
    start = Seconds();
    sendAll(dll, through, id);
    captureRates.push_back(kCount / (Seconds() - start));
    size_t got = receiver.WaitFor(id, kCount, 2000);
    throughMissing += kCount - got;
    throughRates.push_back(got / (LastArrival(receiver, id) - start));
    throughRatios.push_back(throughRates.back() / directRate);
    b.Apply(kIdle);
    b.WaitDrained(10000);

    // The pump alone: a backlog queued first, then released by latency 1 ms at once.
    id = run++;
    b.Apply(kHold);
    sendAll(dll, through, id);
    Sleep(100);  // a pass moves them all to the release queue
    start = Seconds();
    b.Apply(kLatency1);
    got = receiver.WaitFor(id, kCount, 2000);
    backlogMissing += kCount - got;
    backlogRates.push_back(got / (LastArrival(receiver, id) - start));
    backlogRatios.push_back(backlogRates.back() / directRate);
    b.Apply(kIdle);
    b.WaitDrained(10000);
  }

  // Nothing lost by the pump: every capture reaches the next provider (counted at the fake,
  // where no socket buffer can overflow).
  SOCKET counted = b.DllSocket(Chain::kFake);
  const int before = b.Fake().Calls(FakeSlot::SendTo);
  b.Apply(kLatency1);
  for (uint32_t i = 0; i < kCount; ++i) SendOne(dll, counted, to, d.bytes, sizeof d.bytes, b.ThreadId());
  const int handed = WaitForFakeSends(b.Fake(), before, kCount, 2000);
  b.Apply(kIdle);
  b.WaitDrained(10000);

  auto missing = [](size_t n) { return n == 0 ? std::string() : Format(", %zu not received", n); };
  const std::string baseline = Format("%.0f/s direct", Median(directRates)) + missing(directMissing);
  const double ratio = Median(throughRatios);
  PrintRow(Format("pump throughput, latency 1 ms, one sending thread, %u × 100 B (median of %d)", kCount, kRounds),
           Format("%.0f/s (capture %.0f/s)", Median(throughRates), Median(captureRates)) + missing(throughMissing),
           baseline, Format("%.2f", ratio), "≥ 0.9, none lost", Verdict(ratio >= 0.9 && throughMissing == 0));
  const double backlogRatio = Median(backlogRatios);
  PrintRow(Format("pump delivery alone, a backlog of %u released at once (median of %d)", kCount, kRounds),
           Format("%.0f/s", Median(backlogRates)) + missing(backlogMissing), baseline, Format("%.2f", backlogRatio),
           "≥ 0.9", Verdict(backlogRatio >= 0.9 && backlogMissing == 0));
  PrintRow("datagrams lost by the pump (counted at the fake)",
           Format("%d of %u", static_cast<int>(kCount) - handed, kCount), "0", "—", "0",
           Verdict(handed == static_cast<int>(kCount)));
}

// --- contention --------------------------------------------------------------------------

void Contention(DllBench& b) {
  // Enough captures that waking the threads is a small part of the time (a few thousand would
  // measure the scheduler more than the capture).
  constexpr int kTotal = 48000;
  constexpr int kRounds = 5;
  WSPPROC_TABLE& dll = b.Dll();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Captures wait out a long latency, so the pump only moves them between queues meanwhile.
  b.Apply(kHold);
  std::vector<SOCKET> sockets;
  for (int i = 0; i < 8; ++i) sockets.push_back(b.DllSocket(Chain::kFake));

  auto run = [&](int threads) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t] {
        WSATHREADID threadId{};
        char data[100] = {};
        WaitForSingleObject(go, INFINITE);
        for (int i = 0; i < kTotal / threads; ++i) SendOne(dll, sockets[t], to, data, sizeof data, &threadId);
      });
    }
    Sleep(20);
    const double start = Seconds();
    SetEvent(go);
    for (std::thread& s : senders) s.join();
    const double spent = Seconds() - start;
    CloseHandle(go);
    // Each run starts from empty queues.
    b.Apply(kIdle);
    b.WaitDrained(30000);
    b.Apply(kHold);
    return kTotal / spent;
  };
  // Every thread count in each round, so that drift on the machine meets all of them alike.
  constexpr int kCounts[] = {1, 2, 4, 8};
  std::vector<double> rates[4];
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < 4; ++i) rates[i].push_back(run(kCounts[i]));
  }
  const double one = Median(rates[0]);
  for (int i = 0; i < 4; ++i) {
    const int threads = kCounts[i];
    const double rate = Median(rates[i]);
    const double ratio = rate / one;
    PrintRow(Format("capture throughput, %d sending thread%s", threads, threads == 1 ? "" : "s"),
             Format("%.0f/s together, %.0f/s per thread", rate, rate / threads),
             threads == 1 ? "—" : Format("%.0f/s with 1 thread", one), Format("%.2f", ratio),
             threads == 1 ? "—" : "together ≥ 1.0 × 1 thread", threads == 1 ? "shown" : Verdict(ratio >= 1.0));
  }
  b.Apply(kIdle);
  b.WaitDrained(20000);
}

// --- memory ------------------------------------------------------------------------------

// Every allocation the DLL makes goes through its imports of the C runtime's malloc, calloc,
// realloc and free (its C++ runtime is linked in and calls them too). Those imports are
// pointed here, so the DLL's live heap bytes and blocks are counted exactly; the heap's own
// bookkeeping per block comes from HeapWalk.
namespace counting {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);
using Msize = size_t(__cdecl*)(void*);
Malloc realMalloc;
Calloc realCalloc;
Realloc realRealloc;
Free realFree;
Msize realMsize;
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> liveBlocks{0};

void* __cdecl CountingMalloc(size_t n) {
  void* p = realMalloc(n);
  if (p != nullptr) {
    liveBytes += static_cast<int64_t>(realMsize(p));
    ++liveBlocks;
  }
  return p;
}
void* __cdecl CountingCalloc(size_t count, size_t n) {
  void* p = realCalloc(count, n);
  if (p != nullptr) {
    liveBytes += static_cast<int64_t>(realMsize(p));
    ++liveBlocks;
  }
  return p;
}
void* __cdecl CountingRealloc(void* p, size_t n) {
  const int64_t old = p != nullptr ? static_cast<int64_t>(realMsize(p)) : 0;
  void* q = realRealloc(p, n);
  if (q != nullptr) {
    liveBytes += static_cast<int64_t>(realMsize(q)) - old;
    if (p == nullptr) ++liveBlocks;
  } else if (p != nullptr && n == 0) {
    liveBytes -= old;
    --liveBlocks;
  }
  return q;
}
void __cdecl CountingFree(void* p) {
  if (p != nullptr) {
    liveBytes -= static_cast<int64_t>(realMsize(p));
    --liveBlocks;
  }
  realFree(p);
}

// The DLL's own heaps for captured datagrams are counted the same way.
using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
HeapAllocFn realHeapAlloc;
HeapFreeFn realHeapFree;

LPVOID WINAPI CountingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
  void* p = realHeapAlloc(heap, flags, n);
  if (p != nullptr) {
    liveBytes += static_cast<int64_t>(HeapSize(heap, 0, p));
    ++liveBlocks;
  }
  return p;
}
BOOL WINAPI CountingHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
  if (p != nullptr) {
    liveBytes -= static_cast<int64_t>(HeapSize(heap, 0, p));
    --liveBlocks;
  }
  return realHeapFree(heap, flags, p);
}

void Install(HMODULE dll) {
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  realMalloc = reinterpret_cast<Malloc>(reinterpret_cast<void*>(GetProcAddress(crt, "malloc")));
  realCalloc = reinterpret_cast<Calloc>(reinterpret_cast<void*>(GetProcAddress(crt, "calloc")));
  realRealloc = reinterpret_cast<Realloc>(reinterpret_cast<void*>(GetProcAddress(crt, "realloc")));
  realFree = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(crt, "free")));
  realMsize = reinterpret_cast<Msize>(reinterpret_cast<void*>(GetProcAddress(crt, "_msize")));
  const auto rewritten = testhost::RewriteImports(
      dll, "msvcrt.dll",
      {{"malloc", reinterpret_cast<void*>(&CountingMalloc)},
       {"calloc", reinterpret_cast<void*>(&CountingCalloc)},
       {"realloc", reinterpret_cast<void*>(&CountingRealloc)},
       {"free", reinterpret_cast<void*>(&CountingFree)}});
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  realHeapAlloc = reinterpret_cast<HeapAllocFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "HeapAlloc")));
  realHeapFree = reinterpret_cast<HeapFreeFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "HeapFree")));
  const auto heaps = testhost::RewriteImports(dll, "kernel32.dll",
                                              {{"HeapAlloc", reinterpret_cast<void*>(&CountingHeapAlloc)},
                                               {"HeapFree", reinterpret_cast<void*>(&CountingHeapFree)}});
  std::fprintf(stderr, "memory: %zu allocation imports of the DLL counted\n", rewritten.size() + heaps.size());
}

}  // namespace counting

// Busy blocks and their bookkeeping in every heap of the process, as HeapWalk sees them.
struct HeapWalkFigures {
  uint64_t blocks = 0;
  uint64_t overhead = 0;
};
HeapWalkFigures WalkHeaps() {
  HeapWalkFigures figures;
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
        ++figures.blocks;
        figures.overhead += entry.cbOverhead;
      }
    }
    HeapUnlock(heaps[i]);
  }
  return figures;
}

struct Live {
  int64_t bytes;
  int64_t blocks;
};
Live Counted() { return {counting::liveBytes.load(), counting::liveBlocks.load()}; }

// What the ring queues and meters that a backlog of n made grow keep afterwards: each grows by
// doubling to the first power of two above what it held, and never shrinks. Two queues of
// pointers (hold and release: the intake is a list through the records) and two meters of
// 16-byte samples, at most.
int64_t KeptCapacityBound(uint32_t n) {
  uint64_t capacity = 16;
  while (capacity <= n) capacity *= 2;
  return static_cast<int64_t>(capacity * (2 * sizeof(void*) + 2 * 16));
}

void Memory(DllBench& b) {
  constexpr uint32_t kQueued = 100000;
  constexpr uint32_t kSecond = 20000;
  constexpr int kPayload = 100;
  constexpr int kDestination = sizeof(sockaddr_in);
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET s = b.DllSocket(Chain::kFake);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char data[kPayload] = {};
  auto fill = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) SendOne(dll, s, to, data, sizeof data, b.ThreadId());
  };
  auto drain = [&](uint32_t n) {
    const int before = b.Fake().Calls(FakeSlot::SendTo);
    b.Apply(kIdle);
    WaitForFakeSends(b.Fake(), before, static_cast<int>(n), 3000);
    b.WaitDrained(10000);
  };

  // Every queue and meter has its first storage and a first datagram went through.
  b.Apply(kHold);
  fill(16);
  drain(16);
  const Live base = Counted();
  const HeapWalkFigures walkBase = WalkHeaps();

  b.Apply(kHold);
  fill(kQueued);
  Sleep(200);  // the pump moves them to the release queue, where they wait
  const Live queued = Counted();
  const HeapWalkFigures walkQueued = WalkHeaps();
  drain(kQueued);
  const Live drained = Counted();

  b.Apply(kHold);
  fill(kSecond);
  Sleep(200);
  drain(kSecond);
  const Live again = Counted();

  const double blocksPerDatagram = static_cast<double>(queued.blocks - base.blocks) / kQueued;
  const double perBlockOverhead =
      walkQueued.blocks > walkBase.blocks
          ? static_cast<double>(walkQueued.overhead - walkBase.overhead) / static_cast<double>(walkQueued.blocks - walkBase.blocks)
          : 0.0;
  const double perDatagram =
      (static_cast<double>(queued.bytes - base.bytes) + (queued.blocks - base.blocks) * perBlockOverhead) / kQueued;
  const double overhead = perDatagram - kPayload - kDestination;
  // What a process of this width can afford per datagram by the hundred thousand.
  const double overheadBound = sizeof(void*) == 4 ? 96.0 : 128.0;
  PrintRow(Format("heap per queued 100-byte datagram, %u queued", kQueued),
           Format("%.0f B (%.1f blocks, +%.0f B heap bookkeeping each)", perDatagram, blocksPerDatagram, perBlockOverhead),
           Format("%d B payload + destination", kPayload + kDestination), Format("overhead %.0f B", overhead),
           Format("overhead ≤ %.0f B, one block", overheadBound),
           Verdict(overhead <= overheadBound && blocksPerDatagram <= 1.0));
  const int64_t kept = drained.bytes - base.bytes;
  const int64_t bound = KeptCapacityBound(kQueued);
  PrintRow("heap after the queues drained",
           Format("+%lld B (%lld blocks)", static_cast<long long>(kept), static_cast<long long>(drained.blocks - base.blocks)),
           Format("≤ %lld B kept queue capacity", static_cast<long long>(bound)),
           Format("%.2f", static_cast<double>(kept) / static_cast<double>(bound)), "≤ kept capacity",
           Verdict(kept <= bound));
  const int64_t growth = again.bytes - drained.bytes;
  PrintRow(Format("heap growth from a second fill of %u and drain", kSecond),
           Format("%+lld B (%+lld blocks)", static_cast<long long>(growth), static_cast<long long>(again.blocks - drained.blocks)),
           "0", "—", "0 (nothing kept per datagram)", Verdict(growth <= 0));
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"throughput", "contention", "memory"};
  bool memory = false;
  for (const std::string& part : parts) memory = memory || part == "memory";
  DllBench b;
  if (!b.Start(memory ? &counting::Install : nullptr)) return 1;
  if (!b.OpenController()) return 1;
  for (const std::string& part : parts) {
    if (part == "throughput") {
      Throughput(b);
    } else if (part == "contention") {
      Contention(b);
    } else if (part == "memory") {
      Memory(b);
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
