#pragma once
// `tarvelo-ctl report`: a recording as an HTML page of plots, per process the send and
// receive rates over each report's interval, the queue sizes, the delay added and the losses
// over time, each condition change marked and labelled on the time axis.

#include <cstdint>
#include <map>
#include <string>

#include "tools/controller/log_reader.h"
#include "tools/controller/recording_reader.h"
#include "tools/plot/svg_plot.h"

namespace tarvelo::controller {

// One process's series, as the page plots them (x in seconds since the controller started).
struct ProcessPlots {
  // Rates (kbit/s): over each report's interval where the recording carries byte counts (a
  // line that holds each interval's rate across it; an interval whose count did not move takes
  // the provider's one-second figure), else that figure throughout.
  plot::Series sent, received;
  bool sentPerReport = false, receivedPerReport = false;
  plot::Series intake, hold, release;  // bytes
  // Added delay (ms): outbound latency plus the intake's wait at the outbound cap;
  // inbound latency. Empty where the recording carries no settings in force.
  plot::Series outboundDelay, inboundDelay;
  double outboundJitterMs = 0, inboundJitterMs = 0;  // the most in force during the recording
  // Losses (datagrams per second over each report's interval), from the counts since start.
  plot::Series outboundLost, refused, inboundLost, inboundDropped;
};

ProcessPlots PlotsFor(const RecordedProcess& process);

// One process's datagrams from the log, as the page plots them.
struct LogPlots {
  // The delay added to each delivered datagram (ms), thinned to the lowest and the highest
  // of each of kLogDelayColumns columns of the time axis, so that a spike stays visible.
  plot::Series outboundDelay, inboundDelay;
  // Datagrams that did not arrive, per fate (in the log's order of fates): per second over
  // bins of `binSeconds`, held across each bin.
  std::vector<plot::Series> losses;
  double binSeconds = 1;
  // Per fate text: datagrams outbound and inbound.
  std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
  uint64_t datagrams = 0;
};

constexpr size_t kLogDelayColumns = 400;
constexpr size_t kMaxLogLossBins = 500;

// x = (time - originUs) in seconds; the delay columns and loss bins span [xMin, xMax].
std::map<uint32_t, LogPlots> LogPlotsByProcess(const DatagramLog& log, double originUs, double xMin, double xMax);

// The page from a recording, a datagram log, or both (either may be null, not both): per
// process the recording's four plots and the log's two, on one time axis where the recording
// says when it started (its times are from then, the log's on the UTC clock).
std::string ReportHtml(const Recording* recording, const std::string& recordingSource, const DatagramLog* log,
                       const std::string& logSource);

std::string RecordingReportHtml(const Recording& recording, const std::string& source);

}  // namespace tarvelo::controller
