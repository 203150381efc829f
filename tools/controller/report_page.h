#pragma once
// `tarvelo-ctl report`: a recording as an HTML page of plots, per process the send and
// receive rates and the queue sizes over time, each condition change marked on the time axis.

#include <string>

#include "tools/controller/recording_reader.h"

namespace tarvelo::controller {

std::string RecordingReportHtml(const Recording& recording, const std::string& source);

}  // namespace tarvelo::controller
