// What the provider's pump costs a process when little or nothing happens: how often its window
// thread wakes (idle, active with nothing queued, active under traffic), how often a capture
// has to wake it, and the CPU time of an idle process with the DLL loaded against the same
// process without it.
//
//   tarvelo-bench-idle [wakeups | cpu]...   (none: both)
//
// Wake-ups are counted from outside the shipped DLL: its imports of MsgWaitForMultipleObjectsEx
// (the pump's only wait) and SetEvent are pointed at counting wrappers before its WSPStartup,
// as the memory benchmark does with the allocator. Every return of that wait is one wake-up of
// the window thread, whatever ended it (its timer, a message, a capture's wake signal).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/dll_bench.h"
#include "tests/support/isolated_main/isolated_run.h"
#include "winsock_host/import_rewriter.h"

namespace tarvelo::bench {
namespace {

constexpr EmulationSettings kIdle = {};
constexpr EmulationSettings kLatency100 = {0, 0, 0.0f, 0.0f, 0, 100, 0};
constexpr EmulationSettings kLoss10 = {0, 0, 0.10f, 0.0f, 0, 0, 0};

// --- counting wrappers --------------------------------------------------------------------

namespace counting {

using MsgWait = DWORD(WINAPI*)(DWORD, const HANDLE*, DWORD, DWORD, DWORD);
using SetEventCall = BOOL(WINAPI*)(HANDLE);
MsgWait realMsgWait;
SetEventCall realSetEvent;
std::atomic<uint64_t> waits{0};
std::atomic<uint64_t> signals{0};  // SetEvent calls made on signalThread
std::atomic<DWORD> signalThread{0};

DWORD WINAPI CountingMsgWait(DWORD count, const HANDLE* handles, DWORD ms, DWORD wakeMask, DWORD flags) {
  const DWORD result = realMsgWait(count, handles, ms, wakeMask, flags);
  ++waits;
  return result;
}

BOOL WINAPI CountingSetEvent(HANDLE event) {
  if (GetCurrentThreadId() == signalThread.load()) ++signals;
  return realSetEvent(event);
}

void Install(HMODULE dll) {
  realMsgWait = reinterpret_cast<MsgWait>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "MsgWaitForMultipleObjectsEx")));
  realSetEvent =
      reinterpret_cast<SetEventCall>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetEvent")));
  const auto waits = testhost::RewriteImports(
      dll, "user32.dll", {{"MsgWaitForMultipleObjectsEx", reinterpret_cast<void*>(&CountingMsgWait)}});
  const auto sets = testhost::RewriteImports(dll, "kernel32.dll", {{"SetEvent", reinterpret_cast<void*>(&CountingSetEvent)}});
  std::fprintf(stderr, "wakeups: %zu wait and %zu SetEvent imports of the DLL counted\n", waits.size(), sets.size());
}

}  // namespace counting

// Wake-ups per second of the window thread while `during` runs (or sleeps).
template <typename During>
double WakeupsPerSecond(During during) {
  const uint64_t before = counting::waits.load();
  const double start = Seconds();
  during();
  const double spent = Seconds() - start;
  return static_cast<double>(counting::waits.load() - before) / spent;
}

void Wakeups(DllBench& b) {
  constexpr double kSeconds = 4.0;
  auto sleepFor = [](double seconds) { return [seconds] { Sleep(static_cast<DWORD>(seconds * 1000)); }; };

  b.Apply(kIdle);
  b.WaitDrained(5000);
  Sleep(600);  // the pump is in its idle sleep
  const double idle = WakeupsPerSecond(sleepFor(kSeconds));
  PrintRow("pump wake-ups per second, idle (no settings, nothing queued)", Format("%.2f/s", idle),
           "one per 500 ms idle sleep: 2/s", Format("%.2f", idle / 2.0), "≤ 2.2/s", Verdict(idle <= 2.2));

  b.Apply(kLatency100);
  Sleep(300);
  const double active = WakeupsPerSecond(sleepFor(kSeconds));
  PrintRow("pump wake-ups per second, active with nothing queued (latency 100 ms set)", Format("%.1f/s", active),
           "30 ms active sleep: 33.3/s, report ticks 4/s", Format("%.2f", active / (1000.0 / 30 + 4)),
           "— (shown; a wake at least every 30 ms while active)", "shown");

  // Traffic: 100 datagrams a second from this thread, each due 100 ms after its capture.
  Receiver receiver;
  const sockaddr_in to = receiver.Address();
  SOCKET s = b.DllSocket(Chain::kRealUdp);
  char data[100] = {};
  counting::signalThread = GetCurrentThreadId();
  for (const auto& [settings, what] : {std::pair{kLatency100, "latency 100 ms"}, std::pair{kLoss10, "loss 10 %"}}) {
    b.Apply(settings);
    Sleep(300);
    int sent = 0;
    const uint64_t signalsBefore = counting::signals.load();
    const double rate = WakeupsPerSecond([&] {
      const double start = Seconds();
      while (Seconds() - start < kSeconds) {
        SendOne(b.Dll(), s, to, data, sizeof data, b.ThreadId());
        ++sent;
        Sleep(10);
      }
    });
    const uint64_t signals = counting::signals.load() - signalsBefore;
    const double perSecond = sent / kSeconds;
    PrintRow(Format("pump wake-ups per second, active, %s, %.0f datagrams/s from one thread", what, perSecond),
             Format("%.1f/s; capture wake signals %llu of %d captures", rate, static_cast<unsigned long long>(signals),
                    sent),
             Format("%.0f datagrams/s", perSecond), Format("%.2f wake-ups per datagram", rate / perSecond),
             settings.latencyMs != 0 ? "no wake signal for a capture due after the planned wake" : "— (shown)",
             settings.latencyMs != 0 ? Verdict(signals == 0) : "shown");
  }
  counting::signalThread = 0;
  b.Apply(kIdle);
  b.WaitDrained(5000);
}

// --- CPU time of an idle process ---------------------------------------------------------

constexpr DWORD kIdleSeconds = 6;
constexpr int kCpuRounds = 3;

// A file of the Linux /proc tree, read whole. Under Wine a Windows process is a Linux process
// and its threads Linux threads; files are opened by the wine server, so /proc/self would be
// the server's: processes are found by their command line instead.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

template <typename Each>
void ForEachProcEntry(const std::string& folder, Each each) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.cFileName[0] >= '0' && found.cFileName[0] <= '9') each(std::string(found.cFileName));
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// The Linux process whose command line holds `marker` (Wine puts the Windows command line
// there); empty when there is no such one or no /proc.
std::string LinuxProcessWith(const std::string& marker) {
  std::string match;
  ForEachProcEntry("Z:\\proc", [&](const std::string& pid) {
    std::string line = ReadProcFile("Z:\\proc\\" + pid + "\\cmdline");
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(marker) != std::string::npos) match = pid;
  });
  return match;
}

// The scheduler's account of a Linux process: nanoseconds on a processor summed over its
// threads (first field of each task's schedstat), exact where GetProcessTimes counts whole
// 10 ms ticks under Wine.
uint64_t LinuxCpuNs(const std::string& pid) {
  uint64_t total = 0;
  const std::string tasks = "Z:\\proc\\" + pid + "\\task";
  ForEachProcEntry(tasks, [&](const std::string& tid) {
    total += std::strtoull(ReadProcFile(tasks + "\\" + tid + "\\schedstat").c_str(), nullptr, 10);
  });
  return total;
}

// This process's CPU time in nanoseconds: from the scheduler when `linuxPid` is known, else
// from GetProcessTimes (on Windows, or where /proc cannot be read).
uint64_t ProcessCpuNs(const std::string& linuxPid) {
  if (!linuxPid.empty()) return LinuxCpuNs(linuxPid);
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (value(kernel) + value(user)) * 100;
}

// The idle process itself: Winsock started and one plain socket; with the DLL, also the DLL
// started over both next providers with one socket of its own, and no controller (the usual
// state of a process the provider was loaded into). Prints its CPU time over the idle window.
int IdleProcess(bool withDll, const std::string& marker) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET plain = PlainUdp();
  DllBench b;
  if (withDll) {
    if (!b.Start()) return 1;
    b.DllSocket(Chain::kRealUdp);
  }
  Sleep(1000);  // start-up work is over
  const std::string linuxPid = LinuxProcessWith(marker);
  const uint64_t before = ProcessCpuNs(linuxPid);
  const double start = Seconds();
  Sleep(kIdleSeconds * 1000);
  const double spent = Seconds() - start;
  const uint64_t used = ProcessCpuNs(linuxPid) - before;
  std::printf("idle-cpu %.4f ms/s %s\n", used / 1e6 / spent, linuxPid.empty() ? "ticks" : "exact");
  std::fflush(stdout);
  closesocket(plain);
  return 0;
}

bool exactReadings = true;

// Runs this program as an idle process and reads the figure it prints; negative on failure.
double RunIdleProcess(bool withDll) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A marker no other process's command line holds, by which the idle process finds itself.
  static int runs = 0;
  const std::string marker = Format("idle-%lu-%d", GetCurrentProcessId(), ++runs);
  std::string command =
      std::string("\"") + path + "\" idle-process " + (withDll ? "with-dll " : "without-dll ") + marker;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // On this program's own desktop, where no other controller is found.
  char station[256] = {}, desktop[256] = {};
  GetUserObjectInformationA(GetProcessWindowStation(), UOI_NAME, station, sizeof station, nullptr);
  GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop, sizeof desktop, nullptr);
  std::string desktopName = std::string(station) + "\\" + desktop;
  startup.lpDesktop = desktopName.data();
  PROCESS_INFORMATION process{};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  const BOOL made = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (!made) {
    CloseHandle(readEnd);
    return -1;
  }
  std::string output;
  char chunk[256];
  DWORD got = 0;
  while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
  WaitForSingleObject(process.hProcess, 60000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(readEnd);
  const size_t at = output.find("idle-cpu ");
  if (at == std::string::npos) return -1;
  if (output.find(" exact", at) == std::string::npos) exactReadings = false;
  return std::atof(output.c_str() + at + 9);
}

void IdleCpu() {
  std::vector<double> with, without;
  for (int round = 0; round < kCpuRounds; ++round) {
    // The first side alternates, so that drift on the machine meets both alike.
    for (bool dll : round % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
      const double figure = RunIdleProcess(dll);
      if (figure < 0) {
        PrintRow("CPU time of an idle process with the DLL loaded", "failed: the idle process printed nothing", "—",
                 "—", "—", "missed");
        return;
      }
      (dll ? with : without).push_back(figure);
      std::fprintf(stderr, "  idle process %s the DLL: %.3f ms CPU per second\n", dll ? "with" : "without", figure);
    }
  }
  const double w = Median(with), wo = Median(without);
  // A pump asleep in its 500 ms idle wait costs a few wake-ups a second; a tenth of a
  // percent of one processor is far above that and far below any busy wait or fast poll.
  constexpr double kAllowedRiseMsPerSecond = 1.0;
  PrintRow(Format("CPU time of an idle process with the DLL loaded, no controller (%lu s window, median of %d; %s)",
                  static_cast<unsigned long>(kIdleSeconds), kCpuRounds,
                  exactReadings ? "scheduler's account of every thread" : "GetProcessTimes, 10 ms ticks"),
           Format("%.3f ms per second", w), Format("%.3f ms per second without the DLL", wo),
           Format("%+.3f ms/s", w - wo), Format("rise ≤ %.0f ms/s (0.1 %% of one processor)", kAllowedRiseMsPerSecond),
           Verdict(w - wo <= kAllowedRiseMsPerSecond));
}

}  // namespace
}  // namespace tarvelo::bench

namespace {

int Run(int argc, char** argv) {
  using namespace tarvelo::bench;
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"wakeups", "cpu"};
  for (const std::string& part : parts) {
    if (part == "wakeups") {
      DllBench b;
      if (!b.Start(&counting::Install)) return 1;
      if (!b.OpenController()) return 1;
      Wakeups(b);
    } else if (part == "cpu") {
      IdleCpu();
    } else {
      std::fprintf(stderr, "unknown part %s\n", part.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

// On a desktop of its own: another program's window titled "Tarvelo" must not take our reports
// (nor, in the idle process, find it).
int main(int argc, char** argv) {
  // The idle process is started by the run below, already on its desktop.
  if (argc == 4 && std::strcmp(argv[1], "idle-process") == 0) {
    return tarvelo::bench::IdleProcess(std::strcmp(argv[2], "with-dll") == 0, argv[3]);
  }
  return tarvelo::testing::RunIsolated(argc, argv, tarvelo::testing::JoinArguments(argc, argv), &Run);
}
