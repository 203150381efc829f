#pragma once
// What the demo measures in each phase, from the receiver's records: the delay added to the
// baseline, loss, reordering, and the rate achieved. Plain code, so it is tested natively.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo::demo {

struct Arrival {
  uint32_t sequence;
  double sentMs;      // send time, ms from the demo's start
  double receivedMs;  // arrival time, ms from the demo's start
  uint32_t bytes;
};

struct Phase {
  std::string name;
  std::string condition;  // what tarvelo-ctl was told, for the table
  double startMs;         // settings in force from here (after the settle time)
  double endMs;
  // What the condition implies; a measurement far outside fails the demo.
  double expectedDelayMs = 0;   // added median delay
  double expectedLoss = 0;      // fraction
  double capKbps = 0;           // 0: no rate check
  bool expectReordering = false;
};

struct PhaseResult {
  int sent = 0;       // datagrams sent inside the phase window
  int received = 0;
  double medianDelayMs = 0, p95DelayMs = 0, maxDelayMs = 0;  // added to the baseline
  double loss = 0;
  int reordered = 0;  // arrived after a datagram with a higher sequence number
  double rateKbps = 0;  // payload bytes arriving inside the window, per second
  bool ok = true;
  std::string verdict;
};

// Datagrams are attributed to a phase by their send time; sequence numbers are dense from 0,
// so the sent count is the number of sequence numbers whose send time falls in the window,
// estimated from the constant send rate.
PhaseResult Analyse(const Phase& phase, const std::vector<Arrival>& arrivals, double baselineDelayMs,
                    double sendRatePerSecond, double demoStartMs);

// The median one-way delay of the datagrams of a phase (for the baseline).
double MedianDelay(const std::vector<Arrival>& arrivals, double fromMs, double toMs);

// A program of the run, named above the table: the sender and the receiver may be of different
// widths, each with the Tarvelo.DLL of its own width, under one controller.
struct Participant {
  std::string role;     // "sender", "receiver", "controller"
  int bits = 0;         // 32 or 64; 0 when the file could not be told
  std::string program;  // the file that ran
};

std::string FormatTable(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                        const std::vector<Participant>& participants = {});
std::string HtmlReport(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                       const std::vector<Arrival>& arrivals, double baselineDelayMs,
                       const std::vector<Participant>& participants = {});

}  // namespace tarvelo::demo
