#include "tools/controller/report_page.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

namespace tarvelo::controller {
namespace {

using plot::HtmlEscape;

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Short(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

// What a change's mark says: a reset of the TCP connections changes no setting and a stall is
// the last part of a long description, so those are named by their step; anything else by the
// settings that came into force.
std::string MarkText(const RecordedChange& change) {
  if (change.cause != "scenario") return change.settings;
  if (change.step.find("reset: every TCP connection open now") != std::string::npos) return "TCP reset";
  if (change.step.find(": TCP connections stalled") != std::string::npos) return "TCP stalled";
  return change.settings;
}

plot::Series Line(const char* label, const char* color) {
  plot::Series series;
  series.label = label;
  series.color = color;
  return series;
}

using Figure = std::function<double(const RecordedSample&)>;  // negative: not in this sample

// Reports closer than this are of one tick: a controller that wrote a line on each of a
// provider's two messages, the first with the counts of the tick before, or reports queued
// behind a stalled controller. Their last line speaks for them all.
constexpr double kOneTickMs = 100;

// A count since start as a rate over each report's interval, `scale` times its change per
// second, held across the interval so that a step shows where it happened. Where the count
// did not move and `fallback` is given, the interval takes `fallback` of its last report
// instead: traffic that went past the counts (sent straight through with no condition, or
// received with no inbound condition) is in the provider's one-second figures only. False when
// the count never moved (or is not there), so that the caller can draw those figures alone.
bool IntervalRates(const std::vector<RecordedSample>& samples, const Figure& count, double scale,
                   plot::Series& series, const Figure& fallback = nullptr) {
  struct Tick {
    double timeMs, count;
    const RecordedSample* last;
  };
  std::vector<Tick> ticks;  // the last line of each tick, so that ticks lie kOneTickMs apart or more
  for (const RecordedSample& s : samples) {
    if (count(s) < 0) continue;
    if (!ticks.empty() && s.timeMs - ticks.back().timeMs < kOneTickMs) {
      ticks.back() = {s.timeMs, count(s), &s};
    } else {
      ticks.push_back({s.timeMs, count(s), &s});
    }
  }
  bool moved = false;
  for (size_t k = 1; k < ticks.size(); ++k) {
    const Tick& before = ticks[k - 1];
    const Tick& after = ticks[k];
    // A count that went back (a provider that started afresh under the same id) gives no rate.
    if (after.count < before.count || after.timeMs <= before.timeMs) continue;
    double rate = (after.count - before.count) / ((after.timeMs - before.timeMs) / 1000) * scale;
    if (after.count > before.count) {
      moved = true;
    } else if (fallback) {
      rate = std::max(0.0, fallback(*after.last)) * scale;
    }
    series.points.emplace_back(before.timeMs / 1000, rate);
    series.points.emplace_back(after.timeMs / 1000, rate);
  }
  return moved;
}

double Sum(double a, double b) { return a < 0 ? a : a + std::max(0.0, b); }

// What a count grew by over the recording: "-" where it is not there.
std::string Growth(const std::vector<RecordedSample>& samples, const Figure& count) {
  double first = -1, last = -1;
  for (const RecordedSample& s : samples) {
    if (count(s) < 0) continue;
    if (first < 0) first = count(s);
    last = count(s);
  }
  return first < 0 ? "-" : Fixed(std::max(0.0, last - first), 0);
}

}  // namespace

ProcessPlots PlotsFor(const RecordedProcess& process) {
  const std::vector<RecordedSample>& samples = process.samples;
  ProcessPlots p;
  constexpr double kKbitPerByte = 8.0 / 1000;
  p.sent = Line("sent", "#1f77b4");
  p.sentPerReport = IntervalRates(
      samples, [](const RecordedSample& s) { return s.deliveredBytes; }, kKbitPerByte, p.sent,
      [](const RecordedSample& s) { return s.sentBytesPerSecond; });
  if (!p.sentPerReport) {  // none of it went through the counts: the one-second figure throughout
    p.sent = Line("sent (1 s average)", "#1f77b4");
    for (const RecordedSample& s : samples) p.sent.points.emplace_back(s.timeMs / 1000, s.sentBytesPerSecond * kKbitPerByte);
  }
  p.received = Line("received", "#2ca02c");
  p.receivedPerReport = IntervalRates(
      samples, [](const RecordedSample& s) { return s.inDeliveredBytes; }, kKbitPerByte, p.received,
      [](const RecordedSample& s) { return s.receivedBytesPerSecond; });
  if (!p.receivedPerReport) {
    p.received = Line("received (1 s average)", "#2ca02c");
    for (const RecordedSample& s : samples) {
      p.received.points.emplace_back(s.timeMs / 1000, s.receivedBytesPerSecond * kKbitPerByte);
    }
  }

  p.intake = Line("intake", "#ff7f0e");
  p.hold = Line("hold", "#8c564b");
  p.release = Line("release", "#17becf");
  p.outboundDelay = Line("outbound", "#d62728");
  p.inboundDelay = Line("inbound", "#9467bd");
  for (const RecordedSample& s : samples) {
    const double t = s.timeMs / 1000.0;
    p.intake.points.emplace_back(t, s.intakeBytes);
    p.hold.points.emplace_back(t, s.holdBytes);
    p.release.points.emplace_back(t, s.releaseBytes);
    if (s.latencyMs >= 0) {
      // Datagrams wait in the intake for the cap's gate: bytes x 8 / (kbit/s) is milliseconds,
      // what the last one taken in waits.
      const double wait = s.outboundKbps >= 1 ? s.intakeBytes * 8 / s.outboundKbps : 0;  // caps are whole kbit/s
      p.outboundDelay.points.emplace_back(t, s.latencyMs + wait);
      p.outboundJitterMs = std::max(p.outboundJitterMs, s.jitterMs);
    }
    if (s.inLatencyMs >= 0) {
      p.inboundDelay.points.emplace_back(t, s.inLatencyMs);
      p.inboundJitterMs = std::max(p.inboundJitterMs, s.inJitterMs);
    }
  }

  p.outboundLost = Line("outbound lost", "#d62728");
  p.refused = Line("refused or dropped at intake", "#ff7f0e");
  p.inboundLost = Line("inbound lost", "#9467bd");
  p.inboundDropped = Line("inbound dropped (full queue)", "#8c564b");
  IntervalRates(samples, [](const RecordedSample& s) { return s.lost; }, 1, p.outboundLost);
  IntervalRates(samples, [](const RecordedSample& s) { return Sum(s.refused, s.droppedAtIntake); }, 1, p.refused);
  IntervalRates(samples, [](const RecordedSample& s) { return s.inLost; }, 1, p.inboundLost);
  IntervalRates(samples, [](const RecordedSample& s) { return s.inDroppedAtFullQueue; }, 1, p.inboundDropped);
  return p;
}

std::string RecordingReportHtml(const Recording& recording, const std::string& source) {
  double endMs = 0;
  for (const auto& [pid, process] : recording.processes) {
    if (!process.samples.empty()) endMs = std::max(endMs, process.samples.back().timeMs);
  }
  for (const RecordedChange& change : recording.changes) endMs = std::max(endMs, change.timeMs);
  const double endSeconds = std::max(1.0, endMs / 1000.0);

  // Every change on every time axis, numbered as in the table below, with its settings beside
  // the number where there is room before the next change; the plot stacks labels that would
  // overlap.
  constexpr double kPlotPixels = 810, kCharPixels = 5.8;
  std::vector<plot::Marker> markers;
  for (size_t i = 0; i < recording.changes.size(); ++i) {
    const double x = recording.changes[i].timeMs / 1000.0;
    const double next = i + 1 < recording.changes.size() ? recording.changes[i + 1].timeMs / 1000.0 : endSeconds;
    const double room = (next - x) / endSeconds * kPlotPixels;
    std::string label = std::to_string(i + 1);
    const std::string full = label + ": " + Short(MarkText(recording.changes[i]), 28);
    if (room > kCharPixels * static_cast<double>(full.size()) + 8) label = full;
    markers.push_back({x, label});
  }

  std::string body = "<p>Recording <code>" + HtmlEscape(source) + "</code>: " +
                     std::to_string(recording.processes.size()) + " process(es), " +
                     std::to_string(recording.changes.size()) + " condition change(s), " + Fixed(endSeconds, 1) +
                     " s. Purple lines mark each condition change, numbered as in the table at the end.</p>\n";
  if (recording.truncatedLastLine) {
    body += "<p class=\"fail\">The recording's last line was unfinished (the run was stopped while writing it) and "
            "is left out.</p>\n";
  }
  if (recording.processes.empty()) body += "<p class=\"fail\">The recording holds no report from any process.</p>\n";

  for (const auto& [pid, process] : recording.processes) {
    body += "<h2>" + HtmlEscape(process.name) + " (pid " + std::to_string(pid) + ")" +
            (process.goneMs >= 0 ? ", gone at " + Fixed(process.goneMs / 1000, 1) + " s" : "") + "</h2>\n";
    const ProcessPlots p = PlotsFor(process);
    plot::PlotSpec rates;
    rates.xLabel = "time since the controller started (s)";
    rates.xMin = 0;
    rates.xMax = endSeconds;
    rates.markers = markers;
    rates.emptyNote = "no reports from this process";
    plot::PlotSpec queues = rates, delay = rates, losses = rates;
    rates.title = p.sentPerReport || p.receivedPerReport ? "Send and receive rates, over each report's 250 ms"
                                                          : "Send and receive rates";
    rates.yLabel = "rate (kbit/s)";
    rates.series = {p.sent, p.received};
    queues.title = "Queued in the provider";
    queues.yLabel = "queued (bytes)";
    double queuedMax = 0;
    for (const RecordedSample& s : process.samples) {
      queuedMax = std::max({queuedMax, s.intakeBytes, s.holdBytes, s.releaseBytes});
    }
    if (queuedMax < 10) queues.yMax = 10;  // whole bytes on the axis when nothing queued
    queues.series = {p.intake, p.hold, p.release};

    delay.title = "Delay added: latency, plus the intake's wait at the outbound cap";
    delay.yLabel = "added delay (ms)";
    for (const plot::Series* s : {&p.outboundDelay, &p.inboundDelay}) {
      if (!s->points.empty()) delay.series.push_back(*s);
    }
    if (delay.series.empty()) delay.yMax = 10;
    if (!process.samples.empty()) {
      delay.emptyNote = "no delay figures: the recording has no settings in force (an older tarvelo-ctl made it)";
    }
    losses.title = "Losses";
    losses.yLabel = "datagrams per second";
    for (const plot::Series* s : {&p.outboundLost, &p.refused, &p.inboundLost, &p.inboundDropped}) {
      if (!s->points.empty()) losses.series.push_back(*s);
    }
    if (losses.series.empty() && !process.samples.empty()) {
      losses.emptyNote = "no loss counts: the provider sent no extended report";
    }
    double lossMax = 0;
    for (const plot::Series& s : losses.series) {
      for (const auto& point : s.points) lossMax = std::max(lossMax, point.second);
    }
    if (lossMax < 4) losses.yMax = 4;  // one datagram in a 250 ms report is 4 a second
    body += "<div class=\"row\">" + plot::RenderPlot(rates) + plot::RenderPlot(queues) + plot::RenderPlot(delay) +
            plot::RenderPlot(losses) + "</div>\n";
    if (p.outboundJitterMs > 0 || p.inboundJitterMs > 0) {
      body += "<p>Jitter spreads each datagram's delay around these lines (mean 0): outbound up to " +
              Fixed(p.outboundJitterMs, 0) + " ms, inbound up to " + Fixed(p.inboundJitterMs, 0) +
              " ms (standard deviation, or half-width when uniform).</p>\n";
    }
    const std::vector<RecordedSample>& s = process.samples;
    if (!s.empty() && (s.back().lost >= 0 || s.back().inLost >= 0)) {
      body += "<p>During the recording (datagrams): outbound lost " +
              Growth(s, [](const RecordedSample& x) { return x.lost; }) + ", refused " +
              Growth(s, [](const RecordedSample& x) { return x.refused; }) + ", dropped at intake " +
              Growth(s, [](const RecordedSample& x) { return x.droppedAtIntake; }) + ", duplicated " +
              Growth(s, [](const RecordedSample& x) { return x.duplicated; }) + "; inbound lost " +
              Growth(s, [](const RecordedSample& x) { return x.inLost; }) + ", dropped at a full queue " +
              Growth(s, [](const RecordedSample& x) { return x.inDroppedAtFullQueue; }) + ".</p>\n";
    }
  }

  body += "<h2>Condition changes</h2>\n<table><tr><th>#</th><th>time (s)</th><th>cause</th><th>settings in force</th>"
          "<th>step</th></tr>\n";
  for (size_t i = 0; i < recording.changes.size(); ++i) {
    const RecordedChange& c = recording.changes[i];
    body += "<tr><td>" + std::to_string(i + 1) + "</td><td>" + Fixed(c.timeMs / 1000, 2) + "</td><td>" +
            HtmlEscape(c.cause) + "</td><td style=\"text-align:left\">" + HtmlEscape(c.settings) +
            "</td><td style=\"text-align:left\">" + HtmlEscape(c.step) + "</td></tr>\n";
  }
  body += "</table>\n";
  return plot::HtmlPage("Tarvelo recording", body);
}

}  // namespace tarvelo::controller
