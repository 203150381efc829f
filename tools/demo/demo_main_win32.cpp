// tarvelo-demo: real UDP and TCP through the provider under each condition in turn. A receiver
// and a sender (each a program whose Winsock goes through Tarvelo.DLL) exchange datagrams on
// 127.0.0.1, and beside them a stream pair sends timestamped records over one TCP connection,
// while tarvelo-ctl, a process of its own, applies one condition per phase; then the demo
// prints what it measured and writes an HTML report.
//
//   tarvelo-demo [--sender DIR] [--receiver DIR] [OUTPUT_DIRECTORY]
//
// --sender and --receiver take tarvelo-demo-peer.exe (and the Tarvelo.DLL beside it) from
// another build, for instance the other width's: a 64-bit sender and a 32-bit receiver under
// one controller (the stream pair's sides are of the same widths). The controller is the
// tarvelo-ctl.exe beside the demo.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/demo/demo_analysis.h"

namespace {

using namespace tarvelo::demo;

constexpr int kRate = 200;         // datagrams per second
constexpr int kSize = 200;         // bytes each: 320 kbps, above the caps of the demo
constexpr DWORD kPhaseMs = 4000;
constexpr DWORD kSettleMs = 900;   // a new controller is found at a provider's next report
constexpr uint16_t kPort = 47123;
// The stream pair: 200 records a second of 64 to 200 bytes (132 on average), about 211 kbps,
// above the stream cap of the demo.
constexpr int kStreamRate = 200;
constexpr uint16_t kStreamPort = kPort + 1;

std::string Directory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, length);
  return s.substr(0, s.find_last_of("\\/"));
}

// Starts a program; with quiet its output goes nowhere.
HANDLE Start(const std::string& commandLine, bool quiet = false) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = INVALID_HANDLE_VALUE;
  if (quiet) {
    nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = nul;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process = {};
  std::string line = commandLine;
  const BOOL started =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, quiet ? TRUE : FALSE, 0, nullptr, nullptr, &startup, &process);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    std::fprintf(stderr, "tarvelo-demo: cannot start %s (error %lu)\n", commandLine.c_str(), GetLastError());
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

double NowMs() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// 32 or 64 for a program file, 0 when it cannot be told.
int Bits(const std::string& program) {
  DWORD type = 0;
  if (!GetBinaryTypeA(program.c_str(), &type)) return 0;
  return type == SCS_64BIT_BINARY ? 64 : type == SCS_32BIT_BINARY ? 32 : 0;
}

bool ReadArrivals(const std::string& file, double originMs, std::vector<Arrival>* arrivals) {
  std::ifstream in(file);
  std::string word;
  long long frequency = 0;
  if (!(in >> word >> frequency) || word != "frequency" || frequency <= 0) return false;
  unsigned sequence;
  long long sent, received;
  unsigned long bytes;
  while (in >> sequence >> sent >> received >> bytes) {
    arrivals->push_back({sequence, sent * 1000.0 / frequency - originMs, received * 1000.0 / frequency - originMs,
                         static_cast<uint32_t>(bytes)});
  }
  return true;
}

// The stream receiver's lines: "SEQUENCE SENT RECEIVED BYTES" per record, "end AT ERROR" per
// connection that ended.
bool ReadStream(const std::string& file, double originMs, StreamRun* stream) {
  std::ifstream in(file);
  std::string word;
  long long frequency = 0;
  if (!(in >> word >> frequency) || word != "frequency" || frequency <= 0) return false;
  const double toMs = 1000.0 / static_cast<double>(frequency);
  while (in >> word) {
    long long at = 0, sent = 0, received = 0;
    if (word == "end") {
      int error = 0;
      if (!(in >> at >> error)) break;
      stream->ends.push_back({at * toMs - originMs, error});
      continue;
    }
    unsigned long bytes = 0;
    if (!(in >> sent >> received >> bytes)) break;
    stream->records.push_back({static_cast<uint32_t>(std::stoul(word)), sent * toMs - originMs,
                               received * toMs - originMs, static_cast<uint32_t>(bytes)});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = Directory();
  std::string senderDir = dir, receiverDir = dir, out = dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sender") == 0 && i + 1 < argc) {
      senderDir = argv[++i];
    } else if (std::strcmp(argv[i], "--receiver") == 0 && i + 1 < argc) {
      receiverDir = argv[++i];
    } else if (argv[i][0] != '-' && i == argc - 1) {
      out = argv[i];
    } else {
      std::fprintf(stderr, "usage: tarvelo-demo [--sender DIR] [--receiver DIR] [OUTPUT_DIRECTORY]\n");
      return 2;
    }
  }
  const std::string records = out + "\\demo-arrivals.txt";
  const std::string streamRecords = out + "\\demo-stream.txt";
  const std::string senderPeer = senderDir + "\\tarvelo-demo-peer.exe";
  const std::string receiverPeer = receiverDir + "\\tarvelo-demo-peer.exe";
  const std::string controllerProgram = dir + "\\tarvelo-ctl.exe";
  const std::vector<Participant> participants = {
      {"sender", Bits(senderPeer), senderPeer},
      {"receiver", Bits(receiverPeer), receiverPeer},
      {"controller", Bits(controllerProgram), controllerProgram},
  };

  struct Step {
    const char* name;
    const char* options;
    const char* condition;
    double delay, loss, cap;
    bool reorder;
    double jitter = 0, duplicates = 0;
    Traffic traffic = Traffic::datagrams;
    bool reset = false;
  };
  constexpr Traffic kStream = Traffic::stream;
  // Jitter may reorder here, so the delays show the distribution itself rather than its
  // shape under each socket's order.
  const Step steps[] = {
      {"baseline", "", "nothing", 0, 0, 0, false},
      {"latency", "--latency 100", "latency 100 ms", 100, 0, 0, false},
      {"jitter", "--latency 50 --jitter 20 --allow-reorder", "latency 50, jitter 20 ms", 50, 0, 0, false, 20},
      {"loss", "--loss 10", "loss 10 %", 0, 0.10, 0, false},
      {"duplicate", "--duplicate 20", "duplicate 20 %", 0, 0, 0, false, 0, 0.20},
      {"upcap", "--up 256", "outbound cap 256 kbps", 0, 0, 256, false},
      {"reorder", "--reorder 30 --burst 100", "reorder 30 %, burst 100", 50, 0, 0, true},
      {"downcap", "--down 256", "inbound cap 256 kbps", 0, 0, 256, false},
      // The way in: applied by the receiver's provider to what it takes from the socket.
      {"inlatency", "--in-latency 100", "inbound latency 100 ms", 100, 0, 0, false},
      {"inloss", "--in-loss 10", "inbound loss 10 %", 0, 0.10, 0, false},
      // The stream pair's phases, measured on its records. A reset after 2 s ends the old
      // connection as soon as the setting arrives, then each new one 2 s after it was made.
      {"tcplat", "--tcp-latency 100", "stream latency 100 ms", 100, 0, 0, false, 0, 0, kStream},
      {"tcpcap", "--tcp-up 160", "stream up cap 160 kbps", 0, 0, 160, false, 0, 0, kStream},
      {"tcpreset", "--tcp-reset-after 2s", "stream reset after 2 s", 0, 0, 0, false, 0, 0, kStream, true},
  };
  const int phases = sizeof steps / sizeof steps[0];
  // A phase takes longer than planned (each tarvelo-ctl starts under a loaded machine, or
  // Wine): the peers run until told to stop, so the traffic covers the last phase too; twice
  // the plan is only their limit should the demo itself be gone.
  const DWORD totalMs = 2 * (phases * (kPhaseMs + 400) + 2000);
  const std::string stopName = "Local\\tarvelo-demo-" + std::to_string(GetCurrentProcessId());
  HANDLE senderStop = CreateEventA(nullptr, TRUE, FALSE, (stopName + "-sender").c_str());
  HANDLE receiverStop = CreateEventA(nullptr, TRUE, FALSE, (stopName + "-receiver").c_str());
  HANDLE streamSenderStop = CreateEventA(nullptr, TRUE, FALSE, (stopName + "-stream-sender").c_str());
  HANDLE streamReceiverStop = CreateEventA(nullptr, TRUE, FALSE, (stopName + "-stream-receiver").c_str());
  if (senderStop == nullptr || receiverStop == nullptr || streamSenderStop == nullptr || streamReceiverStop == nullptr) {
    std::fprintf(stderr, "tarvelo-demo: cannot make the stop events (error %lu)\n", GetLastError());
    return 1;
  }

  // Every phase's controller would refuse to start beside another one.
  if (FindWindowA(nullptr, "Tarvelo") != nullptr) {
    std::fprintf(stderr,
                 "tarvelo-demo: another controller is running on this desktop (a window titled \"Tarvelo\"): "
                 "stop it and run the demo again\n");
    return 1;
  }
  std::printf("tarvelo-demo: %d phases of %.1f s, %d datagrams/s of %d bytes on 127.0.0.1:%u, %d records/s of 64 to "
              "200 bytes over TCP on 127.0.0.1:%u\n",
              phases, kPhaseMs / 1000.0, kRate, kSize, kPort, kStreamRate, kStreamPort);
  const double originMs = NowMs();
  HANDLE receiver = Start("\"" + receiverPeer + "\" receive " + std::to_string(kPort) + " " +
                          std::to_string(totalMs + 2500) + " \"" + records + "\" " + stopName + "-receiver");
  if (receiver == nullptr) return 1;
  Sleep(800);
  HANDLE sender = Start("\"" + senderPeer + "\" send " + std::to_string(kPort) + " " +
                        std::to_string(totalMs) + " " + std::to_string(kRate) + " " + std::to_string(kSize) + " " +
                        stopName + "-sender");
  if (sender == nullptr) return 1;
  HANDLE streamReceiver = Start("\"" + receiverPeer + "\" stream-receive " + std::to_string(kStreamPort) + " " +
                                std::to_string(totalMs + 2500) + " \"" + streamRecords + "\" " + stopName +
                                "-stream-receiver");
  if (streamReceiver == nullptr) return 1;
  // The sender connects again until the receiver listens.
  HANDLE streamSender = Start("\"" + senderPeer + "\" stream-send " + std::to_string(kStreamPort) + " " +
                              std::to_string(totalMs) + " " + std::to_string(kStreamRate) + " " + stopName +
                              "-stream-sender");
  if (streamSender == nullptr) return 1;
  Sleep(500);

  std::vector<Phase> plan;
  for (const Step& step : steps) {
    Phase phase;
    phase.name = step.name;
    phase.condition = step.condition;
    phase.expectedDelayMs = step.delay;
    phase.expectedLoss = step.loss;
    phase.capKbps = step.cap;
    phase.expectReordering = step.reorder;
    phase.jitterMs = step.jitter;
    phase.expectedDuplicates = step.duplicates;
    phase.traffic = step.traffic;
    phase.expectReset = step.reset;
    const double begin = NowMs() - originMs;
    std::string ctl = "\"" + controllerProgram + "\" --json --duration " + std::to_string(kPhaseMs / 1000) + " " +
                      step.options;
    std::printf("  %-9s tarvelo-ctl %s\n", step.name, step.options);
    std::fflush(stdout);
    HANDLE controller = Start(ctl, /*quiet=*/true);
    if (controller == nullptr) return 1;
    DWORD status = 0;
    if (WaitForSingleObject(controller, kPhaseMs + 10000) != WAIT_OBJECT_0) {
      TerminateProcess(controller, 1);
      WaitForSingleObject(controller, 2000);
      status = 259;  // still running: it did not stop by itself
    } else {
      GetExitCodeProcess(controller, &status);
    }
    CloseHandle(controller);
    phase.controllerStatus = static_cast<int>(status);
    if (status != 0) {
      std::printf("            tarvelo-ctl exited with status %lu: the phase fails\n", static_cast<unsigned long>(status));
    }
    phase.liftedMs = NowMs() - originMs;
    phase.startMs = begin + kSettleMs;
    phase.endMs = phase.liftedMs - 300;
    plan.push_back(phase);
    Sleep(400);  // the queues drain once the settings are zero again
  }
  // The sender stops, waits for the last queue to drain and exits; the receiver then takes
  // what is still on its way.
  SetEvent(senderStop);
  SetEvent(streamSenderStop);
  WaitForSingleObject(sender, 20000);
  WaitForSingleObject(streamSender, 20000);
  Sleep(300);
  SetEvent(receiverStop);
  SetEvent(streamReceiverStop);
  WaitForSingleObject(receiver, 20000);
  WaitForSingleObject(streamReceiver, 20000);
  for (HANDLE h : {senderStop, receiverStop, streamSenderStop, streamReceiverStop, sender, receiver, streamSender,
                   streamReceiver}) {
    CloseHandle(h);
  }

  std::vector<Arrival> arrivals;
  if (!ReadArrivals(records, originMs, &arrivals)) {
    std::fprintf(stderr, "tarvelo-demo: no records from the receiver in %s\n", records.c_str());
    return 1;
  }
  StreamRun stream;
  if (!ReadStream(streamRecords, originMs, &stream)) {
    std::fprintf(stderr, "tarvelo-demo: no records from the stream receiver in %s\n", streamRecords.c_str());
    return 1;
  }
  const double baseline = MedianDelay(arrivals, plan[0].startMs, plan[0].endMs);
  stream.baselineDelayMs = MedianDelay(stream.records, plan[0].startMs, plan[0].endMs);
  // The stream pair's own baseline row: the baseline phase's window, on its records.
  Phase streamBaseline = plan[0];
  streamBaseline.name = "tcpbase";
  streamBaseline.condition = "nothing (stream)";
  streamBaseline.traffic = Traffic::stream;
  plan.insert(plan.begin() + 1, streamBaseline);
  std::vector<PhaseResult> results;
  bool ok = true;
  for (const Phase& phase : plan) {
    results.push_back(phase.traffic == Traffic::stream ? AnalyseStream(phase, stream) : Analyse(phase, arrivals, baseline));
    ok = ok && results.back().ok;
  }
  std::printf("\nbaseline one-way delay %.2f ms (datagrams), %.2f ms (stream records); delays below are added to "
              "it\n\n%s",
              baseline, stream.baselineDelayMs, FormatTable(plan, results, participants).c_str());
  const std::string report = out + "\\tarvelo-demo-report.html";
  std::ofstream(report) << HtmlReport(plan, results, arrivals, baseline, participants, stream);
  std::printf("\nreport: %s\n", report.c_str());
  return ok ? 0 : 1;
}
