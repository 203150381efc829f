#pragma once
// What the benchmarks through Tarvelo.DLL share. The DLL is loaded by the test host exactly as
// ws2_32 would load it, over two protocol chains: one whose next provider is the socket next
// provider (real UDP on 127.0.0.1) and one whose next provider is the fake, set to return at
// once. The direct side of every comparison calls the same next provider's own table, started
// by the benchmark itself. A stand-in controller sets the conditions. Figures are printed as
// rows of one markdown table (see PrintRow); everything else goes to stderr.

#include <winsock2.h>
#include <ws2spi.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/settings_extension.h"
#include "tests/support/fake_provider/fake_provider_control.h"
#include "tests/support/stand_in_controller/stand_in_controller.h"
#include "winsock_host/test_host.h"

namespace tarvelo::bench {

// --- time and statistics -----------------------------------------------------------------

double Seconds();  // the performance counter, in seconds
double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);  // nearest rank, 0..1

// --- the table ---------------------------------------------------------------------------

// One row: | figure | measured | baseline | ratio | target | result |. `result` is "met",
// "missed" or, for a figure without a target, "shown".
void PrintRow(const std::string& figure, const std::string& measured, const std::string& baseline,
              const std::string& ratio, const std::string& target, const std::string& result);
inline const char* Verdict(bool met) { return met ? "met" : "missed"; }
std::string Format(const char* format, ...);

// --- plain sockets of the benchmark process (Wine's Winsock, never the provider) ---------

// A UDP socket bound to 127.0.0.1 on a free port, with the largest receive buffer allowed.
SOCKET PlainUdp();
sockaddr_in NameOf(SOCKET plainSocket);
// Blocking receives give up after this long, so a lost datagram ends a wait.
void SetReceiveTimeout(SOCKET plainSocket, DWORD ms);

// What every tagged datagram of the benchmarks starts with.
struct Stamp {
  uint32_t run;
  uint32_t sequence;
  double sentAt;  // Seconds()
};

// A thread that receives on a plain socket and keeps, per datagram, its stamp, size and
// arrival time.
class Receiver {
 public:
  struct Arrival {
    Stamp stamp;
    uint32_t bytes;
    double at;
  };
  Receiver();
  ~Receiver();
  sockaddr_in Address() const { return address_; }
  SOCKET Socket() const { return socket_; }
  // Arrivals of one run so far.
  std::vector<Arrival> Of(uint32_t run);
  size_t CountOf(uint32_t run);
  // Waits until `count` datagrams of `run` arrived, or until none came for `quietMs`.
  size_t WaitFor(uint32_t run, size_t count, DWORD quietMs);

 private:
  void Run();
  SOCKET socket_;
  sockaddr_in address_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Arrival> arrivals_;
  std::vector<size_t> counts_;  // per run
  std::thread thread_;
};

// --- the DLL under test ------------------------------------------------------------------

enum class Chain { kRealUdp, kFake };

class DllBench {
 public:
  DllBench();
  ~DllBench();  // closes what it made, WSPCleanup on every table, unloads

  // Loads and starts the DLL and both next providers. `beforeStartup` runs after the DLL is
  // loaded and before its WSPStartup (for import rewriting). False, with the reason on stderr,
  // when anything is missing.
  bool Start(void (*beforeStartup)(HMODULE) = nullptr);

  WSPPROC_TABLE& Dll() { return dll_; }
  WSPPROC_TABLE& Next(Chain chain) { return chain == Chain::kRealUdp ? socketProvider_ : fake_; }
  testhost::TestHost& Host() { return *host_; }
  testhost::FakeProvider& Fake() { return testhost::FakeNextProvider(); }
  WSATHREADID* ThreadId() { return &threadId_; }

  // A UDP socket through the DLL, on the given chain; on the real chain bound to 127.0.0.1.
  SOCKET DllSocket(Chain chain);
  // A socket made by the next provider itself (the direct side).
  SOCKET DirectSocket(Chain chain);
  // A TCP socket over the socket next provider, unbound: through the DLL when `table` is
  // Dll(), else made by Next(Chain::kRealUdp) itself. Closed with the others at the end.
  SOCKET StreamSocket(WSPPROC_TABLE& table);
  // The address of a socket of either kind (through the table it was made with).
  sockaddr_in NameOf(WSPPROC_TABLE& table, SOCKET s);
  // Switches a socket of either kind to non-blocking.
  bool NonBlocking(WSPPROC_TABLE& table, SOCKET s);
  bool SetReceiveBuffer(WSPPROC_TABLE& table, SOCKET s, int bytes);
  // SO_RCVTIMEO of a socket of either kind, so that a blocking receive ends when none comes.
  bool SetReceiveTimeout(WSPPROC_TABLE& table, SOCKET s, DWORD ms);
  // Closes a socket this made before the end (a DLL socket's inbound queue goes with it).
  void Close(WSPPROC_TABLE& table, SOCKET s);

  // Opens the stand-in controller and waits for the provider's first report.
  bool OpenController();
  // Puts the settings in force: they are taken by the window thread before this returns.
  bool Apply(const EmulationSettings& settings);
  // The same with the settings extension (the 84-byte message).
  bool Apply(const EmulationSettings& settings, const SettingsExtension& extension);
  // The same with every field of the extension, the inbound ones included (the 120-byte
  // message).
  bool ApplyFull(const EmulationSettings& settings, const SettingsExtension& extension);
  // Waits for a report made after this call that shows every queue empty.
  bool WaitDrained(DWORD timeoutMs);
  testing::StandInController* Controller() { return controller_.get(); }

 private:
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testing::StandInController> controller_;
  HWND hiddenWindow_ = nullptr;
  WSAPROTOCOL_INFOW realChain_{};
  WSAPROTOCOL_INFOW fakeChain_{};
  WSAPROTOCOL_INFOW streamChain_{};
  WSPPROC_TABLE dll_{};
  WSPPROC_TABLE socketProvider_{};
  WSPPROC_TABLE fake_{};
  bool dllStarted_ = false;
  bool socketProviderStarted_ = false;
  bool fakeStarted_ = false;
  WSATHREADID threadId_{};
  struct Made {
    WSPPROC_TABLE* table;
    SOCKET s;
  };
  std::vector<Made> sockets_;
};

// One non-overlapped WSPSendTo of `length` bytes; false when the call failed.
bool SendOne(WSPPROC_TABLE& table, SOCKET s, const sockaddr_in& to, const char* data, ULONG length,
             WSATHREADID* threadId);

}  // namespace tarvelo::bench
