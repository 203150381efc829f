// What the provider costs a program, side by side in one run: non-overlapped sends and
// receives while emulation is idle (through the DLL against the same next provider's own
// calls), a send on the capture road against one on the pass-through road, and overlapped
// sends and receives in completion-port mode; receives with the inbound road off and on.
//
// WSASendMsg and WSARecvMsg through the provider against WSPSendTo and WSPRecvFrom through it.
// The datagram log: its cost per datagram, and whether it keeps up with a busy sender.
//
//   tarvelo-bench-cost [passthrough | capture | overlapped | inbound | messages | log]...   (none: all)

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <mswsock.h>

#include "bench/bench_timing.h"
#include "bench/dll_bench.h"
#include "emulation/log_batch.h"
#include "tests/support/isolated_main/isolated_run.h"

namespace tarvelo::bench {
namespace {

constexpr EmulationSettings kIdle = {};
// A latency far longer than a measurement keeps every captured datagram queued meanwhile.
constexpr EmulationSettings kHold = {0, 0, 0.0f, 0.0f, 0, 600000, 0};

std::string Micros(double seconds) { return Format("%.1f µs", seconds * 1e6); }

// --- pass-through ------------------------------------------------------------------------

void PassThroughSends(DllBench& b) {
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  SOCKET sink = PlainUdp();  // never read: the system drops what overflows, for both sides alike
  const sockaddr_in to = NameOf(sink);
  char data[100] = {};
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  constexpr int kCalls = 300;
  auto [d, t] = SideBySide(
      15, [&] { return PerCall(kCalls, [&] { SendOne(next, direct, to, data, sizeof data, b.ThreadId()); }); },
      [&] { return PerCall(kCalls, [&] { SendOne(dll, through, to, data, sizeof data, b.ThreadId()); }); });
  PrintRow("pass-through WSPSendTo, idle, real UDP (100 B)", Micros(t), Micros(d) + " direct", Format("%.3f", t / d),
           "≤ 1.05", Verdict(t / d <= 1.05));
  closesocket(sink);
}

// Seconds per receive of `count` datagrams that wait on `s` (non-blocking): the datagrams are
// sent first, untimed. Receives that found nothing are counted in *missing.
double ReceiveBlock(WSPPROC_TABLE& table, SOCKET s, SOCKET feeder, const sockaddr_in& to, int count, int* missing,
                    WSATHREADID* threadId) {
  char data[100] = {};
  for (int i = 0; i < count; ++i) sendto(feeder, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  char in[256];
  int received = 0;
  const double start = Seconds();
  for (int i = 0; i < count; ++i) {
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = 0;
    sockaddr_in from{};
    int fromLength = sizeof from;
    int error = 0;
    if (table.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength, nullptr,
                            nullptr, threadId, &error) == 0) {
      ++received;
    }
  }
  const double spent = Seconds() - start;
  *missing += count - received;
  return spent / (received > 0 ? received : 1);
}

void PassThroughReceives(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  SOCKET direct = b.DirectSocket(Chain::kRealUdp);
  for (auto [table, s] : {std::pair{&dll, through}, std::pair{&next, direct}}) {
    b.SetReceiveBuffer(*table, s, 4 << 20);
    b.NonBlocking(*table, s);
  }
  const sockaddr_in throughAddress = b.NameOf(dll, through);
  const sockaddr_in directAddress = b.NameOf(next, direct);
  SOCKET feeder = PlainUdp();
  // Few enough to fit the smallest receive buffer a system gives a UDP socket.
  constexpr int kCalls = 200;
  int missing = 0;
  auto [d, t] = SideBySide(
      15, [&] { return ReceiveBlock(next, direct, feeder, directAddress, kCalls, &missing, b.ThreadId()); },
      [&] { return ReceiveBlock(dll, through, feeder, throughAddress, kCalls, &missing, b.ThreadId()); });
  std::string measured = Micros(t);
  if (missing != 0) measured += Format(" (%d receives found nothing)", missing);
  PrintRow("pass-through WSPRecvFrom, idle, real UDP (100 B)", measured, Micros(d) + " direct", Format("%.3f", t / d),
           "≤ 1.05", Verdict(t / d <= 1.05));
  closesocket(feeder);
}

// --- WSASendMsg and WSARecvMsg ----------------------------------------------------------

template <typename Function>
Function ExtensionOf(WSPPROC_TABLE& table, SOCKET s, GUID guid, WSATHREADID* threadId) {
  Function function = nullptr;
  DWORD returned = 0;
  int error = 0;
  table.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function, sizeof function, &returned,
                   nullptr, nullptr, threadId, &error);
  return function;
}

// Both sides through the provider with nothing set: the message calls against the calls a
// program would otherwise make, on one socket.
void MessageCalls(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET through = b.DllSocket(Chain::kRealUdp);
  auto sendMsg = ExtensionOf<LPFN_WSASENDMSG>(dll, through, WSAID_WSASENDMSG, b.ThreadId());
  auto recvMsg = ExtensionOf<LPFN_WSARECVMSG>(dll, through, WSAID_WSARECVMSG, b.ThreadId());
  if (sendMsg == nullptr || recvMsg == nullptr) {
    std::fprintf(stderr, "messages: the provider handed out no WSASendMsg / WSARecvMsg\n");
    return;
  }
  SOCKET sink = PlainUdp();  // never read
  sockaddr_in to = NameOf(sink);
  char data[100] = {};
  // Short blocks in many rounds: the machine's drift meets both calls alike.
  constexpr int kCalls = 30;
  auto [d, t] = SideBySide(
      101, [&] { return PerCall(kCalls, [&] { SendOne(dll, through, to, data, sizeof data, b.ThreadId()); }); },
      [&] {
        return PerCall(kCalls, [&] {
          WSABUF buffer{sizeof data, data};
          WSAMSG msg{};
          msg.name = reinterpret_cast<LPSOCKADDR>(&to);
          msg.namelen = sizeof to;
          msg.lpBuffers = &buffer;
          msg.dwBufferCount = 1;
          DWORD sent = 0;
          sendMsg(through, &msg, 0, &sent, nullptr, nullptr);
        });
      });
  PrintRow("WSASendMsg through the provider, idle, real UDP (100 B)", Micros(t), Micros(d) + " WSPSendTo",
           Format("%.3f", t / d), "≤ 1.05", Verdict(t / d <= 1.05));
  closesocket(sink);

  SOCKET receiver = b.DllSocket(Chain::kRealUdp);
  b.SetReceiveBuffer(dll, receiver, 4 << 20);
  b.NonBlocking(dll, receiver);
  const sockaddr_in address = b.NameOf(dll, receiver);
  SOCKET feeder = PlainUdp();
  // Each round sends 400 datagrams, untimed, then takes them in blocks of 20 by each call in
  // turn; receives that found nothing are counted.
  constexpr int kFed = 400, kBlock = 20;
  int missing = 0;
  auto fromBlock = [&] {
    char in[256];
    int received = 0;
    const double start = Seconds();
    for (int i = 0; i < kBlock; ++i) {
      WSABUF buffer{sizeof in, in};
      DWORD bytes = 0, flags = 0;
      sockaddr_in from{};
      int fromLength = sizeof from;
      int error = 0;
      if (dll.lpWSPRecvFrom(receiver, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                            nullptr, nullptr, b.ThreadId(), &error) == 0) {
        ++received;
      }
    }
    const double spent = Seconds() - start;
    missing += kBlock - received;
    return spent / (received > 0 ? received : 1);
  };
  auto msgBlock = [&] {
    char in[256];
    int received = 0;
    const double start = Seconds();
    for (int i = 0; i < kBlock; ++i) {
      WSABUF buffer{sizeof in, in};
      sockaddr_in from{};
      WSAMSG msg{};
      msg.name = reinterpret_cast<LPSOCKADDR>(&from);
      msg.namelen = sizeof from;
      msg.lpBuffers = &buffer;
      msg.dwBufferCount = 1;
      DWORD bytes = 0;
      if (recvMsg(receiver, &msg, &bytes, nullptr, nullptr) == 0) ++received;
    }
    const double spent = Seconds() - start;
    missing += kBlock - received;
    return spent / (received > 0 ? received : 1);
  };
  std::vector<double> rdBlocks, rtBlocks;
  for (int round = 0; round < 10; ++round) {
    char out[100] = {};
    for (int i = 0; i < kFed; ++i) {
      sendto(feeder, out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    for (int block = 0; block < kFed / (2 * kBlock); ++block) {
      if (block % 2 == 0) {
        rdBlocks.push_back(fromBlock());
        rtBlocks.push_back(msgBlock());
      } else {
        rtBlocks.push_back(msgBlock());
        rdBlocks.push_back(fromBlock());
      }
    }
  }
  const double rd = Median(rdBlocks), rt = Median(rtBlocks);
  std::string measured = Micros(rt);
  if (missing != 0) measured += Format(" (%d receives found nothing)", missing);
  PrintRow("WSARecvMsg through the provider, idle, real UDP (100 B)", measured, Micros(rd) + " WSPRecvFrom",
           Format("%.3f", rt / rd), "≤ 1.05", Verdict(rt / rd <= 1.05 && missing == 0));
  closesocket(feeder);
}

void PassThroughAgainstFake(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& fake = b.Next(Chain::kFake);
  SOCKET through = b.DllSocket(Chain::kFake);
  SOCKET direct = b.DirectSocket(Chain::kFake);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char data[100] = {};
  constexpr int kCalls = 20000;
  auto [sd, st] = SideBySide(
      9, [&] { return PerCall(kCalls, [&] { SendOne(fake, direct, to, data, sizeof data, b.ThreadId()); }); },
      [&] { return PerCall(kCalls, [&] { SendOne(dll, through, to, data, sizeof data, b.ThreadId()); }); });
  PrintRow("added per WSPSendTo, idle, next provider returns at once", Format("+%.0f ns", (st - sd) * 1e9),
           Format("%.0f ns direct", sd * 1e9), Format("%.2f", st / sd), "— (shown)", "shown");

  auto receive = [&](WSPPROC_TABLE& table, SOCKET s) {
    char in[256];
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = 0;
    sockaddr_in from{};
    int fromLength = sizeof from;
    int error = 0;
    table.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength, nullptr,
                        nullptr, b.ThreadId(), &error);
  };
  constexpr int kReceives = 2000;
  auto [rd, rt] = SideBySide(9, [&] { return PerCall(kReceives, [&] { receive(fake, direct); }); },
                             [&] { return PerCall(kReceives, [&] { receive(dll, through); }); });
  PrintRow("added per WSPRecvFrom, idle, next provider returns at once", Format("+%.0f ns", (rt - rd) * 1e9),
           Format("%.0f ns direct", rd * 1e9), Format("%.2f", rt / rd), "— (shown)", "shown");
}

// --- capture -----------------------------------------------------------------------------

void Capture(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET s = b.DllSocket(Chain::kRealUdp);
  SOCKET sink = PlainUdp();
  const sockaddr_in to = NameOf(sink);
  char data[100] = {};
  constexpr int kCalls = 300;
  std::vector<double> passing, capturing;
  for (int round = 0; round < 5; ++round) {
    if (!b.WaitDrained(5000)) std::fprintf(stderr, "capture: the queues did not drain\n");
    passing.push_back(PerCall(kCalls, [&] { SendOne(dll, s, to, data, sizeof data, b.ThreadId()); }));
    b.Apply(kHold);
    capturing.push_back(PerCall(kCalls, [&] { SendOne(dll, s, to, data, sizeof data, b.ThreadId()); }));
    b.Apply(kIdle);  // the held datagrams leave at the next pass
  }
  const double pass = Median(passing), capture = Median(capturing);
  PrintRow("capture road WSPSendTo vs pass-through road (real send, 100 B)", Micros(capture),
           Micros(pass) + " pass-through", Format("%.2f", capture / pass), "≤ 0.25", Verdict(capture / pass <= 0.25));

  // A WSPRecv held back by the gate does nothing but look up the socket and read the clock
  // (a counter read since the clock stopped pinning threads): what the provider itself adds
  // to a call, without a next provider's.
  SOCKET r = b.DllSocket(Chain::kRealUdp);
  b.NonBlocking(dll, r);
  const sockaddr_in rAddress = b.NameOf(dll, r);
  b.Apply({1, 0, 0.0f, 0.0f, 0, 0, 0});  // 1 kbps inbound: 200 bytes close the gate for 1.6 s
  SOCKET feeder = PlainUdp();
  char charge[200] = {};
  sendto(feeder, charge, sizeof charge, 0, reinterpret_cast<const sockaddr*>(&rAddress), sizeof rAddress);
  Sleep(20);
  char in[512];
  WSABUF buffer{sizeof in, in};
  DWORD bytes = 0, flags = 0;
  int error = 0;
  dll.lpWSPRecvFrom(r, &buffer, 1, &bytes, &flags, nullptr, nullptr, nullptr, nullptr, b.ThreadId(), &error);
  int open = 0;
  const double held = PerCall(1000, [&] {
    DWORD got = 1, peekFlags = MSG_PEEK;
    int e = 0;
    if (dll.lpWSPRecv(r, &buffer, 1, &got, &peekFlags, nullptr, nullptr, b.ThreadId(), &e) != 0 || got != 0) ++open;
  });
  b.Apply(kIdle);
  std::string measured = Micros(held);
  if (open != 0) measured += Format(" (%d calls found the gate open)", open);
  PrintRow("held-back WSPRecv: socket lookup + one clock reading", measured, Micros(pass) + " real send",
           Format("%.2f", held / pass), "— (shown)", "shown");
  closesocket(feeder);
  closesocket(sink);
}

// --- overlapped --------------------------------------------------------------------------

constexpr int kWindow = 64;
constexpr int kOverlappedOps = 1500;

struct Slot {
  WSAOVERLAPPED overlapped;
  char data[256];
  WSABUF buffer;
  DWORD flags;
  sockaddr_in from;
  int fromLength;
};

// Seconds for kOverlappedOps sends, kWindow outstanding, completions taken off `port`.
template <typename Send>
double OverlappedSends(HANDLE port, Send send) {
  std::vector<Slot> slots(kWindow);
  int issued = 0, completed = 0;
  const double start = Seconds();
  for (Slot& slot : slots) {
    slot.overlapped = {};
    send(&slot);
    ++issued;
  }
  while (completed < kOverlappedOps) {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED done = nullptr;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000) && done == nullptr) {
      std::fprintf(stderr, "overlapped send: completion lost\n");
      break;
    }
    ++completed;
    if (issued < kOverlappedOps) {
      Slot* slot = reinterpret_cast<Slot*>(done);
      slot->overlapped = {};
      send(slot);
      ++issued;
    }
  }
  return Seconds() - start;
}

// Seconds for kOverlappedOps receives, kWindow outstanding. A feeder thread sends a datagram
// for every free receive, so none waits in the system long enough to overflow it.
template <typename Post>
double OverlappedReceives(HANDLE port, const sockaddr_in& to, Post post) {
  HANDLE credits = CreateSemaphoreA(nullptr, kWindow, 0x7FFFFFFF, nullptr);
  SOCKET feeder = PlainUdp();
  std::vector<Slot> slots(kWindow);
  for (Slot& slot : slots) {
    slot.overlapped = {};
    post(&slot);
  }
  int posted = kWindow, completed = 0;
  const double start = Seconds();
  std::thread feed([&] {
    char data[100] = {};
    for (int i = 0; i < kOverlappedOps; ++i) {
      if (WaitForSingleObject(credits, 5000) != WAIT_OBJECT_0) break;
      sendto(feeder, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  while (completed < kOverlappedOps) {
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED done = nullptr;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000) && done == nullptr) {
      std::fprintf(stderr, "overlapped receive: completion lost\n");
      break;
    }
    ++completed;
    if (posted < kOverlappedOps) {
      Slot* slot = reinterpret_cast<Slot*>(done);
      slot->overlapped = {};
      post(slot);
      ++posted;
    }
    ReleaseSemaphore(credits, 1, nullptr);
  }
  const double spent = Seconds() - start;
  feed.join();
  // Receives still posted end with their socket.
  CloseHandle(credits);
  closesocket(feeder);
  return spent;
}

void Overlapped(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  SOCKET sink = PlainUdp();
  const sockaddr_in to = NameOf(sink);

  auto send = [&](WSPPROC_TABLE& table, SOCKET s) {
    return [&table, s, &to, &b](Slot* slot) {
      slot->buffer = {100, slot->data};
      int error = 0;
      table.lpWSPSendTo(s, &slot->buffer, 1, nullptr, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                        &slot->overlapped, nullptr, b.ThreadId(), &error);
    };
  };
  auto post = [&b](WSPPROC_TABLE& table, SOCKET s) {
    return [&table, s, &b](Slot* slot) {
      slot->buffer = {sizeof slot->data, slot->data};
      slot->flags = 0;
      slot->fromLength = sizeof slot->from;
      int error = 0;
      table.lpWSPRecvFrom(s, &slot->buffer, 1, nullptr, &slot->flags, reinterpret_cast<sockaddr*>(&slot->from),
                          &slot->fromLength, &slot->overlapped, nullptr, b.ThreadId(), &error);
    };
  };

  // Fresh sockets and ports for every run, so that nothing of one run completes in another.
  auto directRun = [&](bool receive) {
    SOCKET s = b.DirectSocket(Chain::kRealUdp);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0);
    const double spent = receive ? OverlappedReceives(port, b.NameOf(next, s), post(next, s))
                                 : OverlappedSends(port, send(next, s));
    int error = 0;
    next.lpWSPCloseSocket(s, &error);
    CloseHandle(port);
    return spent;
  };
  auto throughRun = [&](bool receive) {
    SOCKET s = b.DllSocket(Chain::kRealUdp);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    b.Host().AssociateCompletionPort(s, port, 2);
    const double spent =
        receive ? OverlappedReceives(port, b.NameOf(dll, s), post(dll, s)) : OverlappedSends(port, send(dll, s));
    int error = 0;
    dll.lpWSPCloseSocket(s, &error);
    Sleep(20);  // the provider's worker takes the aborted receives before the port goes
    CloseHandle(port);
    return spent;
  };
  for (bool receive : {false, true}) {
    auto [d, t] = SideBySide(5, [&] { return directRun(receive); }, [&] { return throughRun(receive); });
    const double directRate = kOverlappedOps / d, throughRate = kOverlappedOps / t;
    PrintRow(receive ? "overlapped WSPRecvFrom, completion port, real UDP" : "overlapped WSPSendTo, completion port, real UDP",
             Format("%.0f ops/s", throughRate), Format("%.0f ops/s direct", directRate),
             Format("%.2f", directRate / throughRate), "≤ 1.2 (direct/through)", Verdict(directRate / throughRate <= 1.2));
  }
  closesocket(sink);
}


// --- inbound road ------------------------------------------------------------------------

// The inbound road on with no effect on timing: loss at a chance of 1e-9 takes every arrival
// through the provider's queue, due at once, and in a run this short loses none.
constexpr float kNilInboundLoss = 1e-9f;

// Seconds per receive of `count` datagrams sent to `s` just before, untimed. With
// `selectFirst` each receive is a WSPSelect for the socket, then its WSPRecvFrom (the socket
// non-blocking); without, the WSPRecvFrom alone (the socket blocking, ended by SO_RCVTIMEO
// should a datagram be missing). Receives that found nothing are counted in *missing.
double ReceiveWaiting(WSPPROC_TABLE& table, SOCKET s, SOCKET feeder, const sockaddr_in& to, int count,
                      bool selectFirst, int* missing, WSATHREADID* threadId) {
  char data[100] = {};
  for (int i = 0; i < count; ++i) {
    sendto(feeder, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  char in[256];
  int received = 0;
  const double start = Seconds();
  for (int i = 0; i < count; ++i) {
    int error = 0;
    if (selectFirst) {
      fd_set readable;
      readable.fd_count = 1;
      readable.fd_array[0] = s;
      timeval timeout{0, 500000};
      if (table.lpWSPSelect(0, &readable, nullptr, nullptr, &timeout, &error) <= 0) continue;
    }
    WSABUF buffer{sizeof in, in};
    DWORD bytes = 0, flags = 0;
    sockaddr_in from{};
    int fromLength = sizeof from;
    if (table.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength, nullptr,
                            nullptr, threadId, &error) == 0) {
      ++received;
    }
  }
  const double spent = Seconds() - start;
  *missing += count - received;
  return spent / (received > 0 ? received : 1);
}

// Receives through the provider against the same next provider's own, with no condition set
// and with the inbound road on, for blocking receives, select then a non-blocking receive,
// and overlapped receives through a completion port.
void InboundReceives(DllBench& b) {
  WSPPROC_TABLE& dll = b.Dll();
  WSPPROC_TABLE& next = b.Next(Chain::kRealUdp);
  SettingsExtension road{};
  road.inboundLossChance = kNilInboundLoss;
  const char* roadLabel = "active (inbound loss 1e-9 set: every arrival through the provider's queue)";

  SOCKET feeder = PlainUdp();
  for (bool selectFirst : {false, true}) {
    SOCKET through = b.DllSocket(Chain::kRealUdp);
    SOCKET direct = b.DirectSocket(Chain::kRealUdp);
    for (auto [table, s] : {std::pair{&dll, through}, std::pair{&next, direct}}) {
      b.SetReceiveBuffer(*table, s, 4 << 20);
      if (selectFirst) {
        b.NonBlocking(*table, s);
      } else {
        b.SetReceiveTimeout(*table, s, 500);
      }
    }
    const sockaddr_in throughAddress = b.NameOf(dll, through);
    const sockaddr_in directAddress = b.NameOf(next, direct);
    constexpr int kCalls = 200;
    for (bool active : {false, true}) {
      if (active) b.ApplyFull(kIdle, road);
      int missing = 0;
      auto receive = [&](WSPPROC_TABLE& table, SOCKET s, const sockaddr_in& to) {
        return [&, s, to] { return ReceiveWaiting(table, s, feeder, to, kCalls, selectFirst, &missing, b.ThreadId()); };
      };
      auto [d, t] = SideBySide(15, receive(next, direct, directAddress), receive(dll, through, throughAddress));
      if (active) b.Apply(kIdle);
      std::string measured = Micros(t);
      if (missing != 0) measured += Format(" (%d receives found nothing)", missing);
      const double bound = active ? 1.5 : 1.05;
      PrintRow(Format("WSPRecvFrom, %s, %s, real UDP (100 B waiting)",
                      selectFirst ? "WSPSelect then non-blocking" : "blocking", active ? roadLabel : "idle"),
               measured, Micros(d) + " direct", Format("%.3f", t / d), Format("≤ %.2f", bound),
               Verdict(t / d <= bound && missing == 0));
    }
    b.Close(dll, through);
    b.Close(next, direct);
  }
  closesocket(feeder);

  auto post = [&b](WSPPROC_TABLE& table, SOCKET s) {
    return [&table, s, &b](Slot* slot) {
      slot->buffer = {sizeof slot->data, slot->data};
      slot->flags = 0;
      slot->fromLength = sizeof slot->from;
      int error = 0;
      table.lpWSPRecvFrom(s, &slot->buffer, 1, nullptr, &slot->flags, reinterpret_cast<sockaddr*>(&slot->from),
                          &slot->fromLength, &slot->overlapped, nullptr, b.ThreadId(), &error);
    };
  };
  auto directRun = [&] {
    SOCKET s = b.DirectSocket(Chain::kRealUdp);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0);
    const double spent = OverlappedReceives(port, b.NameOf(next, s), post(next, s));
    b.Close(next, s);
    CloseHandle(port);
    return spent;
  };
  auto throughRun = [&] {
    SOCKET s = b.DllSocket(Chain::kRealUdp);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    b.Host().AssociateCompletionPort(s, port, 2);
    const double spent = OverlappedReceives(port, b.NameOf(dll, s), post(dll, s));
    b.Close(dll, s);
    Sleep(20);  // the provider completes the aborted receives before the port goes
    CloseHandle(port);
    return spent;
  };
  for (bool active : {false, true}) {
    if (active) b.ApplyFull(kIdle, road);
    auto [d, t] = SideBySide(5, directRun, throughRun);
    if (active) b.Apply(kIdle);
    const double directRate = kOverlappedOps / d, throughRate = kOverlappedOps / t;
    // Idle: the provider's overlapped road against the direct one; active: the inbound road's
    // take-in and completion of the program's receives, as a share of the direct rate.
    PrintRow(Format("overlapped WSPRecvFrom, completion port, %s, real UDP (%d outstanding)",
                    active ? roadLabel : "idle", kWindow),
             Format("%.0f ops/s", throughRate), Format("%.0f ops/s direct", directRate),
             active ? Format("%.2f (through/direct)", throughRate / directRate) : Format("%.2f", directRate / throughRate),
             active ? "≥ 0.7 (through/direct)" : "≤ 1.2 (direct/through)",
             active ? Verdict(throughRate / directRate >= 0.7) : Verdict(directRate / throughRate <= 1.2));
  }
}


// --- the datagram log --------------------------------------------------------------------

constexpr uint32_t kLogSnapBytes = 128;

struct LogTally {
  uint64_t records = 0;
  uint64_t lost = 0;  // as the batch headers told
  size_t unreadable = 0;
};

// What the stand-in controller's log batches from the `from`-th on hold.
LogTally TallyLog(DllBench& b, size_t from) {
  LogTally tally;
  const std::vector<std::vector<unsigned char>> batches = b.Controller()->LogBatches();
  std::vector<LogRecordView> records;
  for (size_t i = from; i < batches.size(); ++i) {
    LogBatchHeader header;
    if (!ReadLogBatch(batches[i].data(), batches[i].size(), header, records)) {
      ++tally.unreadable;
      continue;
    }
    tally.records += records.size();
    tally.lost += header.lostRecords;
  }
  return tally;
}

// Puts `settings` in force with the log on (snap bytes) or off (0); the log follows at the
// provider's next report, so this waits for two.
void SetLog(DllBench& b, const EmulationSettings& settings, uint32_t snapBytes) {
  SettingsExtension extension{};
  extension.logSnapBytes = snapBytes;
  b.ApplyFull(settings, extension);
  b.Controller()->WaitForReports(b.Controller()->Reports().size() + 2, 3000);
}

// Waits until the batches from `from` on account for `count` records (taken or lost), or
// until they stop growing for `quietMs`.
LogTally WaitForLog(DllBench& b, size_t from, uint64_t count, DWORD quietMs) {
  LogTally tally = TallyLog(b, from);
  DWORD lastChange = GetTickCount();
  while (tally.records + tally.lost < count) {
    Sleep(20);
    const LogTally now = TallyLog(b, from);
    if (now.records + now.lost != tally.records + tally.lost) {
      lastChange = GetTickCount();
    } else if (GetTickCount() - lastChange > quietMs) {
      break;
    }
    tally = now;
  }
  return tally;
}

// The whole road's time per datagram, the pump's deliveries included: a burst sent through
// the DLL on the fake chain under a 1 ms latency, from its first send until the fake took the
// last of it. With the log on, until its records all reached the controller as well, so that
// one burst's records never meet the next in the ring.
void LogCost(DllBench& b) {
  constexpr EmulationSettings kOneMs = {0, 0, 0.0f, 0.0f, 0, 1, 0};
  constexpr int kBurst = 4000;
  WSPPROC_TABLE& dll = b.Dll();
  SOCKET through = b.DllSocket(Chain::kFake);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char data[200] = {};
  int shortRounds = 0;
  size_t logLost = 0;
  auto burst = [&](bool logOn) {
    SetLog(b, kOneMs, logOn ? kLogSnapBytes : 0);
    const size_t batchesBefore = b.Controller()->LogBatches().size();
    const int before = b.Fake().Calls(testhost::FakeSlot::SendTo);
    const double start = Seconds();
    for (int i = 0; i < kBurst; ++i) SendOne(dll, through, to, data, sizeof data, b.ThreadId());
    for (DWORD waited = GetTickCount(); b.Fake().Calls(testhost::FakeSlot::SendTo) - before < kBurst;) {
      if (GetTickCount() - waited > 10000) {
        ++shortRounds;
        break;
      }
      Sleep(0);
    }
    const double end = Seconds();
    if (logOn) {
      const LogTally tally = WaitForLog(b, batchesBefore, kBurst, 2000);
      logLost += kBurst - std::min<uint64_t>(tally.records, kBurst);
    }
    return (end - start) / kBurst;
  };
  auto [off, on] = SideBySide(9, [&] { return burst(false); }, [&] { return burst(true); });
  SetLog(b, kIdle, 0);
  b.WaitDrained(5000);
  std::string measured = Format("+%.0f ns per datagram", (on - off) * 1e9);
  if (shortRounds != 0) measured += Format(" (%d bursts not all delivered)", shortRounds);
  if (logLost != 0) measured += Format(" (%zu records missing)", logLost);
  PrintRow(Format("log on (%u B kept): cost per datagram, send to delivery, latency 1 ms, bursts of %d x 200 B, "
                  "next provider returns at once",
                  kLogSnapBytes, kBurst),
           measured, Format("%.0f ns per datagram with the log off", off * 1e9), Format("%.2f", on / off),
           "— (shown)", "shown");
}

// Paced sends with the log on and nothing else set: every one of them must reach the
// controller as a record, or be told lost in a batch header.
void LogLossAtRate(DllBench& b) {
  constexpr double kPerSecond = 10000;
  constexpr int kCount = 30000;  // three seconds
  SOCKET through = b.DllSocket(Chain::kFake);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char data[200] = {};
  SetLog(b, kIdle, kLogSnapBytes);
  const size_t batchesBefore = b.Controller()->LogBatches().size();
  int failed = 0;
  const double start = Seconds();
  PacedCalls(kCount, kPerSecond, [&](int) {
    if (!SendOne(b.Dll(), through, to, data, sizeof data, b.ThreadId())) ++failed;
  });
  const double rate = kCount / (Seconds() - start);
  const LogTally tally = WaitForLog(b, batchesBefore, kCount, 3000);
  SetLog(b, kIdle, 0);
  b.WaitDrained(5000);
  std::string measured = Format("%llu lost (%llu records received of %d sent at %.0f/s)",
                                static_cast<unsigned long long>(tally.lost),
                                static_cast<unsigned long long>(tally.records), kCount, rate);
  if (failed != 0) measured += Format(", %d sends failed", failed);
  if (tally.unreadable != 0) measured += Format(", %zu batches unreadable", tally.unreadable);
  const bool met = tally.lost == 0 && tally.records == kCount && failed == 0 && tally.unreadable == 0;
  PrintRow(Format("log on (%u B kept): records lost at 10,000 datagrams a second (%d × 200 B paced, next provider "
                  "returns at once)",
                  kLogSnapBytes, kCount),
           measured, "—", "—", "0 lost, received = sent", Verdict(met));
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"passthrough", "capture", "overlapped", "inbound", "messages", "log"};
  DllBench b;
  if (!b.Start()) return 1;
  for (const std::string& part : parts) {
    if (part == "passthrough") {
      PassThroughSends(b);
      PassThroughReceives(b);
      PassThroughAgainstFake(b);
    } else if (part == "capture") {
      if (b.Controller() == nullptr && !b.OpenController()) return 1;
      Capture(b);
    } else if (part == "overlapped") {
      Overlapped(b);
    } else if (part == "messages") {
      MessageCalls(b);
    } else if (part == "log") {
      if (b.Controller() == nullptr && !b.OpenController()) return 1;
      LogCost(b);
      LogLossAtRate(b);
    } else if (part == "inbound") {
      if (b.Controller() == nullptr && !b.OpenController()) return 1;
      InboundReceives(b);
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
