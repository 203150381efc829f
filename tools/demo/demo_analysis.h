#pragma once
// What the demo measures in each phase, from the receiver's records: the delay added to the
// baseline, loss, reordering, and the rate achieved; for the stream pair also the connections
// the receiver saw end. Plain code, so it is tested natively.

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

// What a phase measures: the datagram pair's arrivals or the stream pair's records.
enum class Traffic { datagrams, stream };

struct Phase {
  std::string name;
  Traffic traffic = Traffic::datagrams;
  std::string condition;  // what tarvelo-ctl was told, for the table
  double startMs;         // settings in force from here (after the settle time)
  double endMs;
  // What the condition implies; a measurement outside it fails the demo. A phase without a
  // cap, reordering or jitter promises every datagram exactly expectedDelayMs: its p95 must lie
  // within kP95SlackMs of it. A jitter phase is held to the normal distribution its jitter
  // gives (sd jitterMs about the latency): median within kP95SlackMs of the latency, p95 within
  // kP95SlackMs above latency + kNormalP95 sd and at most kJitterP95ShortfallMs below it.
  double expectedDelayMs = 0;   // added median delay
  double expectedLoss = 0;      // fraction
  double capKbps = 0;           // 0: no rate check
  bool expectReordering = false;
  double jitterMs = 0;           // the normal's sd asked for
  double expectedDuplicates = 0; // fraction of datagrams that arrive twice
  // When tarvelo-ctl stopped (its zero settings lift the condition): datagrams arriving after
  // it are drawn apart and left out of the figures, as the queue drains at once then.
  double liftedMs = 1e300;
  // tarvelo-ctl's exit status in this phase; anything but 0 fails the phase, with the cause.
  int controllerStatus = 0;
  // A stream phase whose condition resets the connection: the receiver must see it end and
  // the records resume on a new one. Any other stream phase promises every record, in order,
  // on the one connection.
  bool expectReset = false;
};

// How far a phase's p95 may lie beyond what its condition implies.
constexpr double kP95SlackMs = 5;
// The normal's 95th percentile in sd, and how far below it a jitter phase's p95 may lie (the
// sample's own spread over a few hundred datagrams is a couple of milliseconds).
constexpr double kNormalP95 = 1.645;
constexpr double kJitterP95ShortfallMs = 10;
// The phase's traffic must cover its window: datagrams sent (and arrived) no later than this
// after the window opens and no earlier than this before it closes.
constexpr double kCoverageMs = 300;

// A stream record lost at a reset was sent within this long of the receiver seeing the
// connection end: held or in flight when it was reset, or sent before the sender learnt of it
// (each side's provider takes the setting at its own next report).
constexpr double kResetLossMs = 1000;
// After a reset the sender connects again: records must flow again this soon.
constexpr double kResumeMs = 1500;

struct PhaseResult {
  int sent = 0;       // datagrams sent inside the phase window
  int received = 0;
  double medianDelayMs = 0, p95DelayMs = 0, maxDelayMs = 0;  // added to the baseline
  double loss = 0;
  int reordered = 0;  // arrived after a datagram with a higher sequence number
  int duplicates = 0;  // arrivals beyond the first of a sequence number
  int afterLift = 0;   // arrived after tarvelo-ctl stopped: not in the delay figures
  int resets = 0;      // stream: connections the receiver saw end inside the window
  double rateKbps = 0;  // payload bytes arriving inside the window, per second
  // Send times of the first and last datagram of the window that arrived (0 when none did).
  double firstSentMs = 0, lastSentMs = 0;
  bool ok = true;
  std::string verdict;
};

// The send time of every sequence number from 0 to the highest that arrived: the sender writes
// dense sequence numbers, so a lost one's time lies between those of its received neighbours
// (interpolated; one before the first arrival takes the first's time).
std::vector<double> SendTimes(const std::vector<Arrival>& arrivals);

// Datagrams are attributed to a phase by their send time: the sent count is the number of
// sequence numbers sent in the window, the received count the distinct ones that arrived.
PhaseResult Analyse(const Phase& phase, const std::vector<Arrival>& arrivals, double baselineDelayMs);

// The median one-way delay of the datagrams of a phase (for the baseline).
double MedianDelay(const std::vector<Arrival>& arrivals, double fromMs, double toMs);

// A connection of the stream pair that the receiver saw end: reset (the error its receive
// answered) or closed (error 0: the end of the stream).
struct StreamEnd {
  double atMs;
  int error;
};

// What the stream receiver wrote: one Arrival per whole record (its sequence number, send
// time and length), and the connections it saw end. The sender numbers records densely across
// its connections, so a record lost at a reset leaves a gap.
struct StreamRun {
  std::vector<Arrival> records;
  std::vector<StreamEnd> ends;
  double baselineDelayMs = 0;
};

// A stream phase, judged by what a stream promises: no record lost (but those caught by a
// reset the phase asked for), none twice, none out of order.
PhaseResult AnalyseStream(const Phase& phase, const StreamRun& stream);

// A program of the run, named above the table: the sender and the receiver may be of different
// widths, each with the Tarvelo.DLL of its own width, under one controller.
struct Participant {
  std::string role;     // "sender", "receiver", "controller"
  int bits = 0;         // 32 or 64; 0 when the file could not be told
  std::string program;  // the file that ran
};

std::string FormatTable(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                        const std::vector<Participant>& participants = {});
// The page: the table, then per phase its delays over time beside their distribution (one
// delay scale for the datagram phases, one for the stream phases), the condition drawn, lost
// datagrams or records marked, the connection ends of a stream phase, and for a capped phase
// the arrival rate against the cap.
std::string HtmlReport(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                       const std::vector<Arrival>& arrivals, double baselineDelayMs,
                       const std::vector<Participant>& participants = {}, const StreamRun& stream = {});

}  // namespace tarvelo::demo
