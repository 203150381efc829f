#pragma once
// `tarvelo-ctl report`: a recording as an HTML page of plots, per process the send and
// receive rates over each report's interval, the queue sizes, the delay added and the losses
// over time, each condition change marked and labelled on the time axis.

#include <string>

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

std::string RecordingReportHtml(const Recording& recording, const std::string& source);

}  // namespace tarvelo::controller
