/*
 * Turns logged arrivals into a verdict and figures for each phase, then into a text table and an
 * HTML page with plots. Send times are rebuilt for every sequence number first, so that losses can
 * be placed in a phase; the measurement builds on them, and the datagram and stream analyses run
 * their checks on its result, keeping the first failure found. The report takes those results but
 * walks the arrivals again for its plots, so its rules for windows, copies and late arrivals must
 * stay in step with the measurement's.
 */
#include "tools/demo/demo_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/plot/svg_plot.h"

namespace tarvelo::demo {
namespace {

// Nearest-rank percentile, with no interpolation: the result is one of the values given. The
// median of 4 values has rank ceil(0.5 * 4) = 2, hence index 1, the lower of the middle two. The
// vector is taken by value so that sorting leaves the caller's order alone. An empty list gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks start at 1 and indexes at 0, hence the subtraction; at p = 0 the rank is already 0 and
  // subtracting would wrap the unsigned index.
  const size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - (p > 0 ? 1 : 0);
  return values[std::min(index, values.size() - 1)];
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

// Gives the raw one-way delay, with no baseline taken off. The window is half open and goes by
// send time; second copies count like first ones. A window with no arrivals gives 0, the same as
// no delay.
double MedianDelay(const std::vector<Arrival>& arrivals, double fromMs, double toMs) {
  std::vector<double> delays;
  for (const Arrival& a : arrivals) {
    if (a.sentMs >= fromMs && a.sentMs < toMs) delays.push_back(a.receivedMs - a.sentMs);
  }
  return Percentile(delays, 0.5);
}

// Returns one send time per sequence number from 0 to the highest that arrived. Numbers lost after
// that highest one leave no trace here, so they count neither as sent nor as lost. When a number
// arrived twice, the later entry's send time stands.
std::vector<double> SendTimes(const std::vector<Arrival>& arrivals) {
  uint32_t highest = 0;
  for (const Arrival& a : arrivals) highest = std::max(highest, a.sequence);
  // NaN marks a number that never arrived until the gaps are filled. The highest number is widened
  // before 1 is added, so a full 32-bit value does not wrap where size_t is wider.
  std::vector<double> times(arrivals.empty() ? 0 : size_t{highest} + 1, std::nan(""));
  for (const Arrival& a : arrivals) times[a.sequence] = a.sentMs;
  // Fill the gaps between known times.
  size_t known = times.size();
  for (size_t i = 0; i < times.size(); ++i) {
    if (std::isnan(times[i])) continue;
    // The vector's size serves as "no known time yet". Numbers before the first arrival have
    // nothing to interpolate from and take that arrival's send time.
    if (known == times.size()) {
      for (size_t j = 0; j < i; ++j) times[j] = times[i];
    } else {
      for (size_t j = known + 1; j < i; ++j) {
        // Spreads the gap evenly: with number 3 sent at 100 ms and number 6 at 160 ms, 4 gets 100
        // + 60 * 1/3 = 120 ms and 5 gets 140 ms. This assumes a steady sending pace across the
        // gap.
        times[j] = times[known] + (times[i] - times[known]) * static_cast<double>(j - known) / static_cast<double>(i - known);
      }
    }
    known = i;
  }
  return times;
}

namespace {

// The figures both kinds of phase share. Arrivals are attributed to the phase by their send
// time; delays leave out what arrived after the lift. missing: sequence numbers sent in the
// window that never arrived, with their (interpolated) send times.
PhaseResult Measure(const Phase& phase, const std::vector<Arrival>& arrivals, double baselineDelayMs,
                    std::vector<double>* delays, std::vector<double>* missing) {
  PhaseResult r;
  const std::vector<double> sendTimes = SendTimes(arrivals);
  // Half open, so a datagram sent exactly on the border of two adjoining phases belongs to the
  // later one alone.
  auto inWindow = [&](double sentMs) { return sentMs >= phase.startMs && sentMs < phase.endMs; };
  for (double t : sendTimes) r.sent += inWindow(t) ? 1 : 0;

  std::vector<bool> seen(sendTimes.size(), false);
  uint32_t highest = 0;
  bool any = false;
  uint64_t bytesInWindow = 0;
  for (const Arrival& a : arrivals) {
    // The rate goes by arrival time, unlike the other figures, and so is counted before the
    // send-time filter: it includes second copies and traffic sent before the phase but received
    // in it. Counting stops at the lift, when the conditions no longer hold.
    if (a.receivedMs >= phase.startMs && a.receivedMs < std::min(phase.endMs, phase.liftedMs)) bytesInWindow += a.bytes;
    if (!inWindow(a.sentMs)) continue;
    // A second copy adds to the duplicates only. It must not reach the received count, which would
    // hide losses, nor the reorder count and delays below.
    if (seen[a.sequence]) {
      ++r.duplicates;
      continue;
    }
    seen[a.sequence] = true;
    // The first arrival sets the minimum outright, since the field's initial value would otherwise
    // take part in it. This has to run before the received count goes up.
    r.firstSentMs = r.received == 0 ? a.sentMs : std::min(r.firstSentMs, a.sentMs);
    r.lastSentMs = std::max(r.lastSentMs, a.sentMs);
    ++r.received;
    // Counts each first copy whose number is below the highest already seen in this phase, in the
    // order of the vector. The order 1, 2, 5, 3, 4 gives 2: both 3 and 4 come after 5.
    if (any && a.sequence < highest) ++r.reordered;
    highest = std::max(highest, a.sequence);
    any = true;
    // Still counted as received, so draining a queue after the lift is not taken for loss; only
    // its delay is left out.
    if (a.receivedMs >= phase.liftedMs) {
      ++r.afterLift;
      continue;
    }
    delays->push_back(a.receivedMs - a.sentMs - baselineDelayMs);
  }
  for (size_t s = 0; s < sendTimes.size(); ++s) {
    if (!seen[s] && inWindow(sendTimes[s])) missing->push_back(sendTimes[s]);
  }
  // The clamp keeps the loss from going negative should more distinct numbers be received than the
  // rebuilt send times place in the window.
  r.loss = r.sent > 0 ? std::max(0.0, 1.0 - static_cast<double>(r.received) / r.sent) : 0;
  r.medianDelayMs = Percentile(*delays, 0.5);
  r.p95DelayMs = Percentile(*delays, 0.95);
  r.maxDelayMs = delays->empty() ? 0 : *std::max_element(delays->begin(), delays->end());
  // A lift before the phase's end shortens the measured time to match the bytes counted above.
  // With 125000 bytes in 10 s the rate is 1000 kilobits / 10 = 100 kbps; a lift at or before the
  // start leaves no time and gives 0.
  const double seconds = (std::min(phase.endMs, phase.liftedMs) - phase.startMs) / 1000.0;
  r.rateKbps = seconds > 0 ? static_cast<double>(bytesInWindow) * 8.0 / 1000.0 / seconds : 0;
  return r;
}

// A failed controller, nothing measured, or traffic that does not cover the window.
// endCovered: the window's end needs no traffic (a stream reset there cut it).
std::string RunFailure(const Phase& phase, const PhaseResult& r, bool endCovered = false) {
  // The order of these checks matters: a failed controller explains whatever else is wrong, and
  // the first and last send times below mean something only once at least one arrival was counted.
  if (phase.controllerStatus != 0) {
    return "tarvelo-ctl exited with status " + std::to_string(phase.controllerStatus) +
           (phase.controllerStatus == 2 ? " (refused to start: bad options, or another controller is running)" : "");
  }
  if (r.received == 0) return "nothing arrived";
  if (r.firstSentMs > phase.startMs + kCoverageMs) {
    return "traffic began " + Fixed((r.firstSentMs - phase.startMs) / 1000.0, 1) + " s after the phase's start";
  }
  if (!endCovered && r.lastSentMs < phase.endMs - kCoverageMs) {
    return "traffic stopped " + Fixed((phase.endMs - r.lastSentMs) / 1000.0, 1) + " s before the phase's end";
  }
  return "";
}

std::string ExactDelayFailure(const Phase& phase, const PhaseResult& r) {
  // Judged on both sides, so a delay that is too short fails as well as one that is too long.
  if (std::fabs(r.p95DelayMs - phase.expectedDelayMs) <= kP95SlackMs) return "";
  return "p95 added delay " + Fixed(r.p95DelayMs, 1) + " ms, expected " + Fixed(phase.expectedDelayMs, 0) +
         " within " + Fixed(kP95SlackMs, 0);
}

std::string RoughDelayFailure(const Phase& phase, const PhaseResult& r) {
  // The tolerance grows with the delay: 100 ms expected allows 30 + 50 = 80 ms either way, so a
  // median from 20 to 180 ms passes. Capped phases are exempt, because queueing behind the cap
  // adds delay of its own.
  if (phase.capKbps > 0 || std::fabs(r.medianDelayMs - phase.expectedDelayMs) <= 30 + 0.5 * phase.expectedDelayMs) {
    return "";
  }
  return "added delay " + Fixed(r.medianDelayMs, 0) + " ms, expected about " + Fixed(phase.expectedDelayMs, 0);
}

std::string RateFailure(const Phase& phase, const PhaseResult& r) {
  // A cap of 0 means none is set. A cap of 64 kbps accepts from 38.4 to 80 kbps, so traffic that
  // falls well short of the cap fails too.
  if (phase.capKbps == 0 || (r.rateKbps >= 0.6 * phase.capKbps && r.rateKbps <= 1.25 * phase.capKbps)) return "";
  return "rate " + Fixed(r.rateKbps, 0) + " kbps against a cap of " + Fixed(phase.capKbps, 0);
}

}  // namespace

// Runs its checks from the most basic to the most specific; each one runs only while no reason has
// been found, so the verdict names the first failure. A new check belongs after those whose
// failure would explain its own.
PhaseResult Analyse(const Phase& phase, const std::vector<Arrival>& arrivals, double baselineDelayMs) {
  std::vector<double> delays, missing;
  PhaseResult r = Measure(phase, arrivals, baselineDelayMs, &delays, &missing);
  // Relative to distinct datagrams, not to all arrivals: 100 received with 5 second copies gives
  // 0.05.
  const double duplicated = r.received > 0 ? static_cast<double>(r.duplicates) / r.received : 0;

  // Each datagram leaves within a millisecond or two of its time: a few milliseconds of slack
  // at p95 for a loaded machine, no more. Loss, duplication and rates are judged loosely, as
  // a few hundred draws give.
  const bool exactDelay = phase.capKbps == 0 && !phase.expectReordering && phase.jitterMs == 0;
  std::string why = RunFailure(phase, r);
  if (why.empty() && exactDelay) why = ExactDelayFailure(phase, r);
  // Jitter spreads the delays, so the median is held to the latency and p95 to the latency plus
  // the normal distribution's share of the standard deviation. The p95 band has separate limits
  // above and below.
  if (why.empty() && phase.jitterMs > 0) {
    const double p95 = phase.expectedDelayMs + kNormalP95 * phase.jitterMs;
    if (std::fabs(r.medianDelayMs - phase.expectedDelayMs) > kP95SlackMs) {
      why = "median added delay " + Fixed(r.medianDelayMs, 1) + " ms, expected " + Fixed(phase.expectedDelayMs, 0) +
            " within " + Fixed(kP95SlackMs, 0);
    } else if (r.p95DelayMs > p95 + kP95SlackMs || r.p95DelayMs < p95 - kJitterP95ShortfallMs) {
      why = "p95 added delay " + Fixed(r.p95DelayMs, 1) + " ms, expected about " + Fixed(p95, 1) + " (latency + " +
            Fixed(kNormalP95, 3) + " sd of " + Fixed(phase.jitterMs, 0) + ")";
    }
  }
  // Reaches the phases held to neither exact check, such as those that expect reordering.
  if (why.empty()) why = RoughDelayFailure(phase, r);
  // Up to 2 % is let through as background loss. A capped phase is not held to this.
  if (why.empty() && phase.expectedLoss == 0 && phase.capKbps == 0 && r.loss > 0.02) {
    why = "loss " + Fixed(100 * r.loss, 1) + " % where none was asked for";
  }
  // An expected loss of 0.1 accepts from 0.04 to 0.18 + 0.02 = 0.20. The fixed 0.02 gives small
  // expected values room for chance.
  if (why.empty() && phase.expectedLoss > 0 &&
      (r.loss < phase.expectedLoss * 0.4 || r.loss > phase.expectedLoss * 1.8 + 0.02)) {
    why = "loss " + Fixed(100 * r.loss, 1) + " %, expected about " + Fixed(100 * phase.expectedLoss, 0) + " %";
  }
  if (why.empty()) why = RateFailure(phase, r);
  if (why.empty() && phase.expectReordering && r.reordered == 0) why = "nothing was reordered";
  if (why.empty() && phase.expectedDuplicates == 0 && r.duplicates > 0) {
    why = std::to_string(r.duplicates) + " datagrams arrived twice where no duplication was asked for";
  }
  // The same band as for loss: 0.05 expected accepts from 0.02 to 0.11.
  if (why.empty() && phase.expectedDuplicates > 0 &&
      (duplicated < phase.expectedDuplicates * 0.4 || duplicated > phase.expectedDuplicates * 1.8 + 0.02)) {
    why = "duplicated " + Fixed(100 * duplicated, 1) + " %, expected about " + Fixed(100 * phase.expectedDuplicates, 0) +
          " %";
  }
  r.ok = why.empty();
  r.verdict = r.ok ? "ok" : "FAILED: " + why;
  return r;
}

// Shares the measurement and several checks with the datagram analysis, but holds the stream to
// TCP's promises: no reordering, no second copies, and missing records only where a reset explains
// them. As there, the first reason found is the verdict.
PhaseResult AnalyseStream(const Phase& phase, const StreamRun& stream) {
  std::vector<double> delays, missing;
  PhaseResult r = Measure(phase, stream.records, stream.baselineDelayMs, &delays, &missing);
  const double until = std::min(phase.endMs, phase.liftedMs);
  std::vector<double> ends;  // inside the window
  for (const StreamEnd& e : stream.ends) {
    if (e.atMs >= phase.startMs && e.atMs < until) ends.push_back(e.atMs);
  }
  // The resume check below stops at the first end too close to the window's close, which is right
  // only if the ends are in time order.
  std::sort(ends.begin(), ends.end());
  // Every end inside the window counts, whatever its error code, so an orderly close is included.
  r.resets = static_cast<int>(ends.size());

  // A reset may leave the window's end without records: the resume check judges that instead.
  const bool endCut = phase.expectReset && !ends.empty();
  std::string why = RunFailure(phase, r, endCut);
  // Bytes leave in order at their due times: a latency alone holds every record to it, as
  // for datagrams. Around a reset the sender's reconnection sets the pace.
  if (why.empty() && phase.capKbps == 0 && !phase.expectReset) why = ExactDelayFailure(phase, r);
  if (why.empty()) why = RoughDelayFailure(phase, r);
  if (why.empty()) why = RateFailure(phase, r);
  if (why.empty() && r.reordered > 0) why = std::to_string(r.reordered) + " records arrived out of order";
  if (why.empty() && r.duplicates > 0) why = std::to_string(r.duplicates) + " records arrived twice";
  if (why.empty() && phase.expectReset && ends.empty()) why = "no reset seen: the connection never ended";
  if (why.empty() && !phase.expectReset && !ends.empty()) {
    why = "the connection ended " + std::to_string(ends.size()) + " times where no reset was asked for";
  }
  // Records flow again on a new connection after each reset (unless the window ends first).
  for (double end : ends) {
    // Too little of the window is left to demand a resumption here, and the ends after this one
    // are later still, so the loop stops instead of skipping.
    if (!why.empty() || end > until - kResumeMs) break;
    const bool resumed = std::any_of(stream.records.begin(), stream.records.end(), [&](const Arrival& a) {
      return a.receivedMs > end && a.receivedMs <= end + kResumeMs;
    });
    if (!resumed) {
      why = "no record within " + Fixed(kResumeMs / 1000.0, 1) + " s of the reset at " + Fixed(end / 1000.0, 2) + " s";
    }
  }
  // Send times of missing records are interpolated, hence the tolerance on both sides of an end.
  // All the stream's ends are searched, not just those in the window, so a cut just outside it can
  // still explain a loss near the edge.
  for (double sent : missing) {
    if (!why.empty()) break;
    // Lost at a reset: the receiver saw a connection end close to when the record was sent.
    const bool atReset =
        phase.expectReset && std::any_of(stream.ends.begin(), stream.ends.end(), [&](const StreamEnd& e) {
          return std::fabs(e.atMs - sent) <= kResetLossMs;
        });
    // One unexplained record is enough to fail. The count in the message is of all missing
    // records, including those a reset explains.
    if (!atReset) {
      why = "records missing: " + std::to_string(missing.size()) + " (one sent at " + Fixed(sent / 1000.0, 2) +
            " s" + (phase.expectReset ? ", not at a reset)" : "): a stream loses nothing");
    }
  }
  r.ok = why.empty();
  r.verdict = r.ok ? "ok" : "FAILED: " + why;
  return r;
}

std::string FormatTable(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                        const std::vector<Participant>& participants) {
  std::string out;
  // Each line is formatted here before it is appended; snprintf bounds it, so very long names or
  // verdicts are cut to fit. The column widths of both heading lines and the result rows must be
  // changed together.
  char line[512];
  for (const Participant& p : participants) {
    const std::string width = p.bits == 0 ? "width unknown" : std::to_string(p.bits) + "-bit";
    const char* dll = p.role == "controller" ? "" : ", with the Tarvelo.DLL of its width";
    std::snprintf(line, sizeof line, "%-10s %s%s: %s\n", p.role.c_str(), width.c_str(), dll, p.program.c_str());
    out += line;
  }
  if (!participants.empty()) out += "\n";
  std::snprintf(line, sizeof line, "%-9s %-24s %7s %7s %7s %6s %5s %7s %6s %5s %5s  %s\n", "phase", "configured",
                "median", "p95", "max", "loss", "dup", "reorder", "recv", "cap", "reset", "verdict");
  out += line;
  std::snprintf(line, sizeof line, "%-9s %-24s %7s %7s %7s %6s %5s %7s %6s %5s %5s\n", "", "", "+ms", "+ms", "+ms", "%",
                "%", "count", "kbps", "kbps", "count");
  out += line;
  // Stops at the shorter list, so a phase with no result gets no row.
  for (size_t i = 0; i < phases.size() && i < results.size(); ++i) {
    const PhaseResult& r = results[i];
    const double dup = r.received > 0 ? 100.0 * r.duplicates / r.received : 0;
    const std::string cap = phases[i].capKbps > 0 ? Fixed(phases[i].capKbps, 0) : "-";
    const std::string resets = phases[i].traffic == Traffic::stream ? std::to_string(r.resets) : "-";
    std::snprintf(line, sizeof line, "%-9s %-24s %7.1f %7.1f %7.1f %6.1f %5.1f %7d %6.0f %5s %5s  %s\n",
                  phases[i].name.c_str(), phases[i].condition.c_str(), r.medianDelayMs, r.p95DelayMs, r.maxDelayMs,
                  100 * r.loss, dup, r.reordered, r.rateKbps, cap.c_str(), resets.c_str(), r.verdict.c_str());
    out += line;
  }
  return out;
}

// Draws each phase from the arrivals themselves and takes only the table and the failure text from
// the results, so a phase without a result still gets its plots. Datagram and stream phases go
// through the same code, each with its own pair of data.
std::string HtmlReport(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                       const std::vector<Arrival>& arrivals, double baselineDelayMs,
                       const std::vector<Participant>& participants, const StreamRun& stream) {
  using plot::HtmlEscape;
  // Each pair's own records, send times and baseline.
  struct Pair {
    // Points into the caller's data and must not outlive this call. Index 0 is the datagram pair
    // and index 1 the stream pair; the loops below pick by that position.
    const std::vector<Arrival>* arrivals;
    double baselineMs;
    std::vector<double> sendTimes;
    std::vector<bool> arrived;
    double scaleMs = 20;  // one delay scale for every phase of the pair
    const char* unit;
  };
  Pair pairs[2] = {{&arrivals, baselineDelayMs, {}, {}, 20, "datagram"},
                   {&stream.records, stream.baselineDelayMs, {}, {}, 20, "record"}};
  for (int k = 0; k < 2; ++k) {
    Pair& pair = pairs[k];
    pair.sendTimes = SendTimes(*pair.arrivals);
    pair.arrived.assign(pair.sendTimes.size(), false);
    for (const Arrival& a : *pair.arrivals) pair.arrived[a.sequence] = true;
    for (const Phase& p : phases) {
      // Skips phases of the other kind, so a long stream delay cannot flatten the datagram plots.
      if ((p.traffic == Traffic::stream) != (k == 1)) continue;
      for (const Arrival& a : *pair.arrivals) {
        if (a.sentMs >= p.startMs && a.sentMs < p.endMs) {
          // Late arrivals and second copies widen the scale too, since they are also drawn. It
          // starts at 20 ms so that tiny delays are not blown up, and 5 % of headroom is added
          // later: a largest delay of 200 ms gives 210.
          pair.scaleMs = std::max(pair.scaleMs, a.receivedMs - a.sentMs - pair.baselineMs);
        }
      }
    }
    pair.scaleMs *= 1.05;
  }
  const bool anyStream = std::any_of(phases.begin(), phases.end(), [](const Phase& p) { return p.traffic == Traffic::stream; });
  const int bins = 60;

  std::string body = "<p>Every datagram carries its sequence number and send time; the receiver logs when it arrived. "
                     "Delays are added to the baseline one-way delay of " + Fixed(baselineDelayMs, 2) +
                     " ms. Each phase shows its datagrams' added delay by send time (left, one scale for all phases) "
                     "and how those delays are distributed (right).</p>\n";
  if (anyStream) {
    body += "<p>The stream phases measure the TCP pair instead: one connection carrying timestamped records, each "
            "with its sequence number, logged by the receiver as it reads it whole. Their delays are added to the "
            "stream's own baseline of " + Fixed(stream.baselineDelayMs, 2) +
            " ms, on a scale of their own; a connection the receiver saw end is drawn as a mark.</p>\n";
  }
  body += "<pre>" + HtmlEscape(FormatTable(phases, results, participants)) + "</pre>\n";
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& p = phases[i];
    const Pair& pair = pairs[p.traffic == Traffic::stream ? 1 : 0];
    const std::string unit = pair.unit;
    const PhaseResult* r = i < results.size() ? &results[i] : nullptr;
    plot::Series delivered, late, lost, copies;
    copies.label = "second copy (duplicated)";
    copies.color = "#ff7f0e";
    copies.style = plot::Series::Style::kDots;
    std::vector<bool> first(pair.sendTimes.size(), false);
    delivered.label = "delay of a " + unit;
    delivered.style = plot::Series::Style::kDots;
    late.label = "arrived after tarvelo-ctl stopped (queue drained)";
    late.color = "#aaaaaa";
    late.style = plot::Series::Style::kDots;
    lost.label = "lost (tick at its send time)";
    lost.color = "#d62728";
    lost.style = plot::Series::Style::kRug;
    std::vector<double> delays;
    for (const Arrival& a : *pair.arrivals) {
      if (a.sentMs < p.startMs || a.sentMs >= p.endMs) continue;
      const double x = (a.sentMs - p.startMs) / 1000.0, delay = a.receivedMs - a.sentMs - pair.baselineMs;
      // Sorts the arrivals as the measurement does: second copies first, then late ones, then
      // those that count. Only the last group feeds the histogram, so its shape matches the median
      // and p95 in the table.
      if (first[a.sequence]) {
        copies.points.emplace_back(x, delay);
        continue;
      }
      first[a.sequence] = true;
      if (a.receivedMs >= p.liftedMs) {
        late.points.emplace_back(x, delay);
      } else {
        delivered.points.emplace_back(x, delay);
        delays.push_back(delay);
      }
    }
    for (size_t s = 0; s < pair.sendTimes.size(); ++s) {
      // Tests arrival over the whole run, so a datagram that came in after its phase ended is not
      // drawn as lost.
      if (!pair.arrived[s] && pair.sendTimes[s] >= p.startMs && pair.sendTimes[s] < p.endMs) {
        lost.points.emplace_back((pair.sendTimes[s] - p.startMs) / 1000.0, 0);
      }
    }
    std::vector<plot::Reference> references;
    // With a cap, queueing moves the delay away from the set latency, so no reference line is
    // drawn.
    if (p.expectedDelayMs > 0 && p.capKbps == 0) {
      references.push_back({p.expectedDelayMs, (p.expectReordering ? "expected median " : "set latency ") +
                                                   Fixed(p.expectedDelayMs, 0) + " ms"});
    }
    if (p.jitterMs > 0) {
      references.push_back({p.expectedDelayMs + p.jitterMs, "latency + 1 sd of jitter", "#ff7f0e"});
    }
    std::vector<plot::Marker> markers;
    if (p.traffic == Traffic::stream) {
      for (const StreamEnd& e : stream.ends) {
        if (e.atMs < p.startMs || e.atMs >= p.endMs) continue;
        markers.push_back({(e.atMs - p.startMs) / 1000.0,
                           e.error == 0 ? std::string("closed") : "reset (" + std::to_string(e.error) + ")"});
      }
    }
    const std::string failure = r != nullptr && !r->ok ? r->verdict : "";

    plot::PlotSpec timeline;
    timeline.title = "Added delay by send time";
    timeline.xLabel = "send time in the phase (s)";
    timeline.yLabel = "added delay (ms)";
    timeline.width = 620;
    timeline.xMin = 0;
    // The floor keeps the axis from having no width when a phase is very short or empty.
    timeline.xMax = std::max(0.1, (p.endMs - p.startMs) / 1000.0);
    timeline.yMin = 0;
    timeline.yMax = pair.scaleMs;
    timeline.series = {delivered, copies, late, lost};
    for (plot::Series& s : timeline.series) {
      if (s.points.empty()) s.label.clear();  // only what the phase has goes in the legend
    }
    timeline.references = references;
    timeline.markers = markers;
    // A plot without points shows the reason for the failure when there is one, instead of only
    // saying that nothing arrived.
    timeline.emptyNote = failure.empty() ? "no " + unit + " arrived" : failure;

    plot::PlotSpec histogram;
    histogram.title = "Distribution of the added delay";
    histogram.xLabel = "added delay (ms)";
    // The label gives the width of one bin: a scale of 210 ms over 60 bins reads 3.5 ms. From 10
    // ms up the decimal is dropped.
    histogram.yLabel = unit + "s per " + Fixed(pair.scaleMs / bins, pair.scaleMs / bins < 10 ? 1 : 0) + " ms";
    histogram.width = 380;
    histogram.xMin = 0;
    histogram.xMax = pair.scaleMs;
    histogram.yMin = 0;
    if (!delays.empty()) histogram.series = {plot::Histogram(delays, 0, pair.scaleMs, bins, "", "#2a6fd6")};
    histogram.emptyNote = timeline.emptyNote;

    body += "<h2>" + HtmlEscape(p.name) + ": " + HtmlEscape(p.condition) + "</h2>\n";
    if (!failure.empty()) body += "<p class=\"fail\">" + HtmlEscape(failure) + "</p>\n";
    body += "<div class=\"row\">" + plot::RenderPlot(timeline) + plot::RenderPlot(histogram) + "</div>\n";

    if (p.capKbps > 0) {  // the arrival rate against the cap, in 250 ms steps
      plot::PlotSpec rate;
      rate.title = "Arrival rate against the cap";
      rate.xLabel = "arrival time in the phase (s)";
      rate.yLabel = "received (kbit/s)";
      rate.width = 620;
      rate.height = 220;
      rate.xMin = 0;
      rate.xMax = timeline.xMax;
      rate.yMin = 0;
      plot::Series received;
      received.label = "received, per 250 ms";
      received.color = "#2ca02c";
      const double stepMs = 250;
      const double until = std::min(p.endMs, p.liftedMs);
      // Only whole steps are plotted, since a partial one would look like a drop in rate: 1100 ms
      // gives 4 points and leaves out the last 100 ms.
      for (double from = p.startMs; from + stepMs <= until; from += stepMs) {
        double bytes = 0;
        for (const Arrival& a : *pair.arrivals) {
          if (a.receivedMs >= from && a.receivedMs < from + stepMs) bytes += a.bytes;
        }
        // Bits per millisecond equal kilobits per second, so no further factor is needed: 2000
        // bytes in 250 ms is 16000 / 250 = 64 kbit/s. The point sits at the middle of its step.
        received.points.emplace_back((from + stepMs / 2 - p.startMs) / 1000.0, bytes * 8 / stepMs);
      }
      rate.series = {received};
      rate.references = {{p.capKbps, "cap " + Fixed(p.capKbps, 0) + " kbit/s"}};
      rate.emptyNote = timeline.emptyNote;
      body += "<div class=\"row\">" + plot::RenderPlot(rate) + "</div>\n";
    }
  }
  return plot::HtmlPage(anyStream ? "Tarvelo demo: real UDP and TCP through the provider"
                                  : "Tarvelo demo: real UDP through the provider",
                        body);
}

}  // namespace tarvelo::demo
