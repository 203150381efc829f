/*
 * Copies one provider's latest report into a JSON object that the caller has already begun. The
 * base rates and queue figures are written in every case, while the two nested objects appear only
 * when the entry's flags say their counts exist.
 */
#include "tools/controller/status_figures.h"

#include <cmath>

namespace tarvelo::controller {

using nlohmann::json;

void AddStatusFigures(const ProviderEntry& entry, json& process) {
  const StatisticsReport& r = entry.report;
  // A rate that is not a number has no JSON form: null says there is none.
  auto rate = [](float value) { return std::isfinite(value) ? json(value) : json(nullptr); };
  // Only the two rates are floats and pass through the finite check; the other figures are written
  // as the report holds them.
  process["sentBytesPerSecond"] = rate(r.sentBytesLastSecond);
  process["receivedBytesPerSecond"] = rate(r.receivedBytesLastSecond);
  process["intakeBytes"] = r.intakeBytes;
  process["holdCount"] = r.holdCount;
  process["holdBytes"] = r.holdBytes;
  process["releaseBytes"] = r.releaseBytes;
  // Without the flag the key is absent instead of holding zeros, so a reader can tell "no counts"
  // from "nothing counted".
  if (entry.hasExtendedReport) {
    const ExtendedReport& x = entry.extendedReport;
    process["counts"] = {{"captured", x.captured.datagrams},     {"delivered", x.delivered.datagrams},
                         {"lost", x.lost.datagrams},             {"refused", x.refused.datagrams},
                         {"duplicated", x.duplicated.datagrams}, {"failed", x.failed.datagrams}};
  }
  if (entry.hasInboundCounts) {
    const InboundReportCounts& in = entry.inboundCounts;
    process["inbound"] = {{"takenIn", in.takenIn.datagrams},
                          {"delivered", in.delivered.datagrams},
                          {"lost", in.lost.datagrams},
                          {"droppedAtFullQueue", in.droppedAtFullQueue.datagrams},
                          {"discarded", in.discarded.datagrams}};
  }
}

}  // namespace tarvelo::controller
