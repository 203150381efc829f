// The shared harness of the benchmarks through Tarvelo.DLL.

#include "bench/dll_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "provider/provider_guid.h"
#include "winsock_host/module_paths.h"
#include "winsock_host/synthetic_catalog.h"

namespace tarvelo::bench {
namespace {

// Drives sockets through Tarvelo.DLL and straight through the providers beneath it, so that a
// benchmark can time one against the other. DllBench::Start fills a synthetic catalog, loads the
// DLL, then starts the next providers itself; each gives a WSPPROC_TABLE, and the socket helpers
// take the table to use. Sockets made this way are recorded in sockets_ and closed by the
// destructor before the providers are cleaned up. Receiver stands outside as a plain Winsock
// endpoint that timestamps and counts datagrams by run on its own thread. Start must succeed
// before sockets are made, and OpenController before settings are applied or a drain is awaited.
constexpr DWORD kLayeredId = 2001;
constexpr DWORD kSocketBaseId = 2002;
constexpr DWORD kRealChainId = 2003;
constexpr DWORD kFakeBaseId = 2004;
constexpr DWORD kFakeChainId = 2005;
constexpr DWORD kStreamBaseId = 2006;
constexpr DWORD kStreamChainId = 2007;
constexpr char kSocketProviderDll[] = "TarveloSocketProvider.dll";

// {7B0E4C21-5A3D-4F6B-8C9E-1D2F3A4B5C01} .. 04
const GUID kSocketBaseGuid = {0x7B0E4C21, 0x5A3D, 0x4F6B, {0x8C, 0x9E, 0x1D, 0x2F, 0x3A, 0x4B, 0x5C, 0x01}};
const GUID kRealChainGuid = {0x7B0E4C21, 0x5A3D, 0x4F6B, {0x8C, 0x9E, 0x1D, 0x2F, 0x3A, 0x4B, 0x5C, 0x02}};
const GUID kFakeBaseGuid = {0x7B0E4C21, 0x5A3D, 0x4F6B, {0x8C, 0x9E, 0x1D, 0x2F, 0x3A, 0x4B, 0x5C, 0x03}};
const GUID kFakeChainGuid = {0x7B0E4C21, 0x5A3D, 0x4F6B, {0x8C, 0x9E, 0x1D, 0x2F, 0x3A, 0x4B, 0x5C, 0x04}};

// The port stays 0, so a bind to this address lets the system pick a free one; NameOf reads back
// which it was.
sockaddr_in Loopback() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Starts a next provider's DLL ourselves, for the direct side of a comparison. The module is
// the one the provider loaded (same path), so both sides run the same code.
bool StartNext(const char* fileName, WSAPROTOCOL_INFOW info, const WSPUPCALLTABLE& upcalls, WSPPROC_TABLE* table) {
  HMODULE module = LoadLibraryA(testhost::BuiltFile(fileName).c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", fileName);
    return false;
  }
  auto start = reinterpret_cast<LPWSPSTARTUP>(reinterpret_cast<void*>(GetProcAddress(module, "WSPStartup")));
  WSPDATA data{};
  // The null test comes first, so a DLL without the export never gets called. WSPStartup takes a
  // non-const entry, which is why info is passed by value.
  if (start == nullptr || start(MAKEWORD(2, 2), &data, &info, upcalls, table) != 0) {
    std::fprintf(stderr, "cannot start %s\n", fileName);
    return false;
  }
  return true;
}

}  // namespace

double Seconds() {
  // The counter's frequency is fixed while the system runs, so it is read once. Only the
  // difference between two results of Seconds means anything.
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / frequency;
}

// With an even count this is the lower middle value, not an average: for {1, 2, 3, 4} the rank is
// ceil(0.5 * 4) = 2, which gives 2.
double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// Nearest-rank percentile: the result is always one of the samples. For ten values and 0.95 the
// rank is ceil(9.5) = 10, the largest. An empty set gives NAN. The vector is a copy, so sorting
// leaves the caller's order alone.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  // Fraction 0 gives rank 0, which would make the index below wrap around; it is taken as the
  // smallest value.
  if (rank == 0) rank = 1;
  if (rank > values.size()) rank = values.size();
  return values[rank - 1];
}

// Text beyond 511 characters is cut off. Arguments for %s must be C strings, since a std::string
// cannot go through the variable arguments.
std::string Format(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

void PrintRow(const std::string& figure, const std::string& measured, const std::string& baseline,
              const std::string& ratio, const std::string& target, const std::string& result) {
  std::printf("| %s | %s | %s | %s | %s | %s |\n", figure.c_str(), measured.c_str(), baseline.c_str(), ratio.c_str(),
              target.c_str(), result.c_str());
  // Shows each row at once even when the output goes to a pipe or file, where it would otherwise
  // sit in the buffer during a long run.
  std::fflush(stdout);
}

SOCKET PlainUdp() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address = Loopback();
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // 4 MiB, so that a burst can queue in the socket while the reading thread is behind instead of
  // being dropped.
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  return s;
}

// If the query fails the address stays all zero. The port is in network byte order, ready to be
// used as a destination.
sockaddr_in NameOf(SOCKET plainSocket) {
  sockaddr_in address{};
  int length = sizeof address;
  getsockname(plainSocket, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

void SetReceiveTimeout(SOCKET plainSocket, DWORD ms) {
  setsockopt(plainSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

bool SendOne(WSPPROC_TABLE& table, SOCKET s, const sockaddr_in& to, const char* data, ULONG length,
             WSATHREADID* threadId) {
  // WSABUF has no const form, hence the cast; a send only reads the buffer. With no overlapped
  // structure and no completion routine, the buffer on the stack need not outlive the call.
  WSABUF buffer{length, const_cast<char*>(data)};
  DWORD sent = 0;
  int error = 0;
  return table.lpWSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr,
                           nullptr, threadId, &error) == 0;
}

// --- Receiver ----------------------------------------------------------------------------

constexpr uint32_t kMaxRuns = 1024;

// address_ is read from socket_, so the class must declare socket_ first. The thread starts last,
// once everything Run uses is in place.
Receiver::Receiver() : socket_(PlainUdp()), address_(bench::NameOf(socket_)), counts_(kMaxRuns, 0) {
  // Room for 262144 arrivals, so that growing the vector does not stall the thread in the middle
  // of a measurement.
  arrivals_.reserve(1 << 18);
  // Makes recv return at least about every 50 ms, so that Run notices stop_ even when nothing
  // arrives.
  SetReceiveTimeout(socket_, 50);
  thread_ = std::thread([this] { Run(); });
}

Receiver::~Receiver() {
  stop_ = true;
  // Run uses the socket until it ends, so the join must come before the close.
  thread_.join();
  closesocket(socket_);
}

void Receiver::Run() {
  char data[2048];
  while (!stop_) {
    const int n = recv(socket_, data, sizeof data, 0);
    // Taken before the parsing and the lock, so that waiting for a reader of arrivals_ does not
    // add to the measured time.
    const double at = Seconds();
    // Covers a timeout or error (-1) as well as a datagram too short for a stamp. The cast to int
    // matters: compared as unsigned, -1 would pass as a huge length.
    if (n < static_cast<int>(sizeof(Stamp))) continue;
    Arrival arrival;
    std::memcpy(&arrival.stamp, data, sizeof arrival.stamp);
    arrival.bytes = static_cast<uint32_t>(n);
    arrival.at = at;
    std::lock_guard<std::mutex> guard(lock_);
    arrivals_.push_back(arrival);
    // The run number comes from the datagram, so it is checked before it is used as an index. A
    // run of 1024 or more is still kept for Of, but CountOf reports 0 for it.
    if (arrival.stamp.run < kMaxRuns) ++counts_[arrival.stamp.run];
  }
}

// Copies the matches under the lock after a scan of all arrivals, which holds up Run meanwhile;
// best called once a run is over.
std::vector<Receiver::Arrival> Receiver::Of(uint32_t run) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Arrival> result;
  for (const Arrival& a : arrivals_) {
    if (a.stamp.run == run) result.push_back(a);
  }
  return result;
}

// Reads the running counter instead of scanning, which keeps the polling in WaitFor cheap.
size_t Receiver::CountOf(uint32_t run) {
  std::lock_guard<std::mutex> guard(lock_);
  return run < kMaxRuns ? counts_[run] : 0;
}

// quietMs limits the silence since the last new arrival, not the whole wait. With count 100 and
// quietMs 200, if 60 arrive and then nothing, it returns 60 a little over 200 ms after the last
// change it saw. The caller compares the result with count to find losses.
size_t Receiver::WaitFor(uint32_t run, size_t count, DWORD quietMs) {
  size_t seen = 0;
  DWORD lastChange = GetTickCount();
  for (;;) {
    const size_t now = CountOf(run);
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

// --- DllBench ----------------------------------------------------------------------------

DllBench::DllBench() = default;

// Tears down from the top: sockets close newest first while their tables still work, the DLL is
// cleaned up before the providers under it, and the module is unloaded last because dll_ points
// into it. The flags and null checks let it run after a Start that failed halfway.
DllBench::~DllBench() {
  if (controller_ != nullptr) controller_->Close();
  int error = 0;
  for (auto made = sockets_.rbegin(); made != sockets_.rend(); ++made) made->table->lpWSPCloseSocket(made->s, &error);
  if (dllStarted_) dll_.lpWSPCleanup(&error);
  if (socketProviderStarted_) socketProvider_.lpWSPCleanup(&error);
  if (fakeStarted_) fake_.lpWSPCleanup(&error);
  if (host_ != nullptr) host_->Unload();
}

bool DllBench::Start(void (*beforeStartup)(HMODULE)) {
  host_ = std::make_unique<testhost::TestHost>();
  testhost::FakeProvider& fake = Fake();
  fake.Reset();
  fake.State().socketKind = testhost::LowerSocketKind::Invented;  // a next provider that returns at once
  char hundred[100] = {};
  fake.SetReceiveData(hundred, sizeof hundred);

  using testhost::MakeBaseEntry;
  using testhost::MakeChainEntry;
  testhost::SyntheticCatalog& catalog = host_->Catalog();
  const WSAPROTOCOL_INFOW layered = testhost::MakeLayeredEntry(providerGuid, kLayeredId, L"Tarvelo");
  const WSAPROTOCOL_INFOW socketBase = MakeBaseEntry(kSocketBaseGuid, kSocketBaseId, L"UDP/IP over the real Winsock");
  // The chain lists the layered entry first and the base entry under it, so these ids must match
  // the ones given to the entries themselves.
  realChain_ = MakeChainEntry(kRealChainGuid, kRealChainId, {kLayeredId, kSocketBaseId}, L"Tarvelo over real UDP");
  const WSAPROTOCOL_INFOW fakeBase = MakeBaseEntry(kFakeBaseGuid, kFakeBaseId, L"UDP/IP that returns at once");
  fakeChain_ = MakeChainEntry(kFakeChainGuid, kFakeChainId, {kLayeredId, kFakeBaseId}, L"Tarvelo over the fake");
  // TCP over the same socket next provider, as the installer's entries for TCP/IP are.
  const WSAPROTOCOL_INFOW streamBase = testhost::ForProtocol(
      MakeBaseEntry(kSocketBaseGuid, kStreamBaseId, L"TCP/IP over the real Winsock"), AF_INET, SOCK_STREAM);
  streamChain_ = testhost::ForProtocol(
      MakeChainEntry(kRealChainGuid, kStreamChainId, {kLayeredId, kStreamBaseId}, L"Tarvelo over real TCP"), AF_INET,
      SOCK_STREAM);
  catalog.Clear();
  catalog.Entries() = {layered, socketBase, realChain_, fakeBase, fakeChain_, streamBase, streamChain_};
  const std::wstring dllPath = testhost::Widen(testhost::BuiltFile("Tarvelo.DLL"));
  // Paths belong to a GUID, not to an entry: the TCP entries reuse the GUIDs of the real UDP ones,
  // so five paths serve seven entries.
  catalog.SetProviderPath(providerGuid, dllPath);
  catalog.SetProviderPath(kRealChainGuid, dllPath);
  catalog.SetProviderPath(kFakeChainGuid, dllPath);
  catalog.SetProviderPath(kSocketBaseGuid, testhost::Widen(testhost::BuiltFile(kSocketProviderDll)));
  catalog.SetProviderPath(kFakeBaseGuid, testhost::Widen(testhost::BuiltFile(testhost::FakeProvider::kDllName)));

  if (!host_->Load(testhost::BuiltFile("Tarvelo.DLL").c_str())) {
    std::fprintf(stderr, "Tarvelo.DLL not found beside the benchmark\n");
    return false;
  }
  // The hook runs when the module is loaded but WSPStartup has not been called, the one moment to
  // prepare it before it starts.
  if (beforeStartup != nullptr) beforeStartup(host_->Module());
  WSPDATA data{};
  if (host_->Startup(realChain_, &dll_, MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "WSPStartup of Tarvelo.DLL failed\n");
    return false;
  }
  dllStarted_ = true;
  const WSPUPCALLTABLE upcalls = host_->UpcallTable();
  socketProviderStarted_ = StartNext(kSocketProviderDll, socketBase, upcalls, &socketProvider_);
  fakeStarted_ = StartNext(testhost::FakeProvider::kDllName, fakeBase, upcalls, &fake_);
  if (!socketProviderStarted_ || !fakeStarted_) return false;
  int error = 0;
  // threadId_ stands for the thread that calls Start, so calls that pass it belong on that thread.
  upcalls.lpWPUOpenCurrentThread(&threadId_, &error);
  return true;
}

SOCKET DllBench::DllSocket(Chain chain) {
  WSAPROTOCOL_INFOW info = chain == Chain::kRealUdp ? realChain_ : fakeChain_;
  int error = 0;
  SOCKET s = dll_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
  if (s == INVALID_SOCKET) {
    std::fprintf(stderr, "WSPSocket through the DLL failed: %d\n", error);
    return s;
  }
  // Recorded before the bind, so the destructor closes it whatever follows. The record points at a
  // table inside this object, which must therefore not move while sockets are open.
  sockets_.push_back({&dll_, s});
  if (chain == Chain::kRealUdp) {
    sockaddr_in address = Loopback();
    dll_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&address), sizeof address, &error);
  }
  return s;
}

// Mirrors DllSocket with the same chain entry and the same bind, so that the only difference
// between the two sockets is the DLL in the path.
SOCKET DllBench::DirectSocket(Chain chain) {
  WSPPROC_TABLE& table = Next(chain);
  WSAPROTOCOL_INFOW info = chain == Chain::kRealUdp ? realChain_ : fakeChain_;
  int error = 0;
  SOCKET s = table.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
  if (s == INVALID_SOCKET) {
    std::fprintf(stderr, "WSPSocket of the next provider failed: %d\n", error);
    return s;
  }
  sockets_.push_back({&table, s});
  if (chain == Chain::kRealUdp) {
    sockaddr_in address = Loopback();
    table.lpWSPBind(s, reinterpret_cast<sockaddr*>(&address), sizeof address, &error);
  }
  return s;
}

// The socket is left unbound and unconnected; that is up to the caller, through the same table.
SOCKET DllBench::StreamSocket(WSPPROC_TABLE& table) {
  WSAPROTOCOL_INFOW info = streamChain_;
  int error = 0;
  SOCKET s = table.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
  if (s == INVALID_SOCKET) {
    std::fprintf(stderr, "WSPSocket(SOCK_STREAM) %s failed: %d\n",
                 &table == &dll_ ? "through the DLL" : "of the next provider", error);
    return s;
  }
  sockets_.push_back({&table, s});
  return s;
}

sockaddr_in DllBench::NameOf(WSPPROC_TABLE& table, SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  int error = 0;
  table.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&address), &length, &error);
  return address;
}

bool DllBench::NonBlocking(WSPPROC_TABLE& table, SOCKET s) {
  u_long on = 1;
  DWORD returned = 0;
  int error = 0;
  return table.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, &threadId_, &error) ==
         0;
}

bool DllBench::SetReceiveBuffer(WSPPROC_TABLE& table, SOCKET s, int bytes) {
  int error = 0;
  return table.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes,
                               &error) == 0;
}

bool DllBench::SetReceiveTimeout(WSPPROC_TABLE& table, SOCKET s, DWORD ms) {
  int error = 0;
  return table.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms, &error) ==
         0;
}

// Matches table and handle together, since a handle has meaning only for the provider that made
// it. Removing the record keeps the destructor from closing it twice; an unknown pair is ignored.
void DllBench::Close(WSPPROC_TABLE& table, SOCKET s) {
  for (auto made = sockets_.begin(); made != sockets_.end(); ++made) {
    if (made->table != &table || made->s != s) continue;
    int error = 0;
    made->table->lpWSPCloseSocket(s, &error);
    sockets_.erase(made);
    return;
  }
}

bool DllBench::OpenController() {
  controller_ = std::make_unique<testing::StandInController>();
  // The provider looks for the controller at every tick (every 250 ms).
  if (!controller_->WaitForReports(1, 5000)) {
    std::fprintf(stderr, "the provider did not report to the stand-in controller\n");
    return false;
  }
  // The settings go to this window, so the Apply methods return false until a report has supplied
  // it.
  hiddenWindow_ = controller_->LatestHiddenWindow();
  return hiddenWindow_ != nullptr;
}

// True means that the settings were sent, not that they have taken effect.
bool DllBench::Apply(const EmulationSettings& settings) {
  if (hiddenWindow_ == nullptr) return false;
  controller_->SendSettings(hiddenWindow_, settings);
  return true;
}

bool DllBench::Apply(const EmulationSettings& settings, const SettingsExtension& extension) {
  if (hiddenWindow_ == nullptr) return false;
  controller_->SendExtendedSettings(hiddenWindow_, settings, extension);
  return true;
}

// Packs the settings and the extension into one message of fixed size and sends the bytes as they
// are.
bool DllBench::ApplyFull(const EmulationSettings& settings, const SettingsExtension& extension) {
  if (hiddenWindow_ == nullptr) return false;
  unsigned char message[kFullSettingsMessageSize];
  EncodeFullSettings(settings, extension, message);
  controller_->SendRaw(hiddenWindow_, message, sizeof message);
  return true;
}

// Waits for a report that shows nothing queued in the provider; needs OpenController first. With 7
// reports at the call, the first one judged comes once there are 9, then 10 and so on until the
// timeout.
bool DllBench::WaitDrained(DWORD timeoutMs) {
  const size_t before = controller_->Reports().size();
  const DWORD start = GetTickCount();
  // The first report after this call may have been made before it; the second was not.
  for (size_t wanted = before + 2;; ++wanted) {
    const DWORD spent = GetTickCount() - start;
    // The first test also protects the second: once spent exceeds timeoutMs, the subtraction would
    // wrap to a huge wait.
    if (spent > timeoutMs || !controller_->WaitForReports(wanted, timeoutMs - spent)) return false;
    const StatisticsReport report = controller_->Reports().back().report;
    if (report.intakeBytes == 0 && report.holdCount == 0 && report.holdBytes == 0 && report.releaseBytes == 0) {
      return true;
    }
  }
}

}  // namespace tarvelo::bench
