#include "tools/controller/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

namespace {

const char* const kFateColors[] = {"#d62728", "#ff7f0e", "#8c564b", "#9467bd", "#e377c2",
                                   "#7f7f7f", "#bcbd22", "#17becf", "#1f77b4", "#2ca02c"};

// A UTC time in microseconds as "2026-12-26 05:44:01.250 UTC".
std::string UtcText(double us) {
  const int64_t ms = static_cast<int64_t>(us / 1000);
  int64_t days = ms / 86400000;
  const int64_t inDay = ms % 86400000;
  // Days since 1970 to a civil date (proleptic Gregorian).
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld UTC", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(inDay / 3600000),
                static_cast<long long>(inDay / 60000 % 60), static_cast<long long>(inDay / 1000 % 60),
                static_cast<long long>(inDay % 1000));
  return text;
}

// The recording's four plots of one process and what is said under them.
std::string RecordingSection(const RecordedProcess& process, const std::vector<plot::Marker>& markers, double xMin,
                             double xMax) {
  std::string body;
  const ProcessPlots p = PlotsFor(process);
  plot::PlotSpec rates;
  rates.xLabel = "time since the controller started (s)";
  rates.xMin = xMin;
  rates.xMax = xMax;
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
  return body;
}

}  // namespace

std::map<uint32_t, LogPlots> LogPlotsByProcess(const DatagramLog& log, double originUs, double xMin, double xMax) {
  struct Extremes {
    double lowX = 0, lowY = 0, highX = 0, highY = -1;  // highY < 0: the column is empty
  };
  struct Builder {
    std::vector<Extremes> columns[2];                 // outbound, inbound
    std::vector<std::vector<uint32_t>> lostPerBin;    // per fate
    size_t firstBin = SIZE_MAX, lastBin = 0;
  };
  const double span = std::max(xMax - xMin, 1e-6);
  // Bins of a round number of seconds, the fewest that keep a long log within kMaxLogLossBins.
  static const double kBinSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};
  double binSeconds = 1;
  for (size_t k = 0; span / binSeconds > static_cast<double>(kMaxLogLossBins);) {
    binSeconds = k + 1 < std::size(kBinSteps) ? kBinSteps[++k] : binSeconds * 2;
  }
  const size_t bins = static_cast<size_t>(std::ceil(span / binSeconds)) + 1;

  std::map<uint32_t, LogPlots> plots;
  std::map<uint32_t, Builder> builders;
  for (const LoggedDatagram& d : log.datagrams) {
    LogPlots& p = plots[d.processId];
    Builder& b = builders[d.processId];
    ++p.datagrams;
    const std::string& fate = log.fates[d.fate];
    auto& count = p.counts[fate];
    ++(d.inbound ? count.second : count.first);
    const double x = (static_cast<double>(d.timeUs) - originUs) / 1e6;
    const double at = std::clamp((x - xMin) / span, 0.0, 1.0);
    if (fate == "delivered") {
      if (d.delayAddedMs < 0) continue;
      std::vector<Extremes>& columns = b.columns[d.inbound ? 1 : 0];
      if (columns.empty()) columns.resize(kLogDelayColumns);
      Extremes& e = columns[std::min(kLogDelayColumns - 1, static_cast<size_t>(at * kLogDelayColumns))];
      if (e.highY < 0) {
        e = {x, d.delayAddedMs, x, d.delayAddedMs};
      } else if (d.delayAddedMs > e.highY) {
        e.highX = x, e.highY = d.delayAddedMs;
      } else if (d.delayAddedMs < e.lowY) {
        e.lowX = x, e.lowY = d.delayAddedMs;
      }
      continue;
    }
    if (b.lostPerBin.size() <= d.fate) b.lostPerBin.resize(d.fate + 1);
    std::vector<uint32_t>& perBin = b.lostPerBin[d.fate];
    if (perBin.empty()) perBin.resize(bins);
    const size_t bin = std::min(bins - 1, static_cast<size_t>(at * span / binSeconds));
    ++perBin[bin];
    b.firstBin = std::min(b.firstBin, bin);
    b.lastBin = std::max(b.lastBin, bin);
  }

  for (auto& [pid, p] : plots) {
    Builder& b = builders[pid];
    p.binSeconds = binSeconds;
    p.outboundDelay = Line("outbound", "#d62728");
    p.inboundDelay = Line("inbound", "#9467bd");
    plot::Series* delays[] = {&p.outboundDelay, &p.inboundDelay};
    for (int way = 0; way < 2; ++way) {
      delays[way]->style = plot::Series::Style::kDots;
      for (const Extremes& e : b.columns[way]) {
        if (e.highY < 0) continue;
        const bool lowFirst = e.lowX <= e.highX;
        delays[way]->points.emplace_back(lowFirst ? e.lowX : e.highX, lowFirst ? e.lowY : e.highY);
        if (e.lowX != e.highX || e.lowY != e.highY) {
          delays[way]->points.emplace_back(lowFirst ? e.highX : e.lowX, lowFirst ? e.highY : e.lowY);
        }
      }
    }
    for (size_t fate = 0; fate < b.lostPerBin.size(); ++fate) {
      if (b.lostPerBin[fate].empty()) continue;
      plot::Series series = Line("", kFateColors[p.losses.size() % std::size(kFateColors)]);
      series.label = log.fates[fate];
      // From the process's first loss to its last, each bin held across it, the empty ones at 0.
      for (size_t bin = b.firstBin; bin <= b.lastBin; ++bin) {
        const double rate = b.lostPerBin[fate][bin] / binSeconds;
        series.points.emplace_back(xMin + static_cast<double>(bin) * binSeconds, rate);
        series.points.emplace_back(xMin + static_cast<double>(bin + 1) * binSeconds, rate);
      }
      p.losses.push_back(std::move(series));
    }
  }
  return plots;
}

namespace {

// The log's two plots of one process and its counts by fate.
std::string LogSection(const LogPlots& p, const std::vector<plot::Marker>& markers, double xMin, double xMax,
                       const std::string& xLabel) {
  plot::PlotSpec delay;
  delay.xLabel = xLabel;
  delay.xMin = xMin;
  delay.xMax = xMax;
  delay.markers = markers;
  plot::PlotSpec losses = delay;
  delay.title = "Delay added to each delivered datagram (log; each column's lowest and highest)";
  delay.yLabel = "added delay (ms)";
  delay.yMin = 0;
  for (const plot::Series* s : {&p.outboundDelay, &p.inboundDelay}) {
    if (!s->points.empty()) delay.series.push_back(*s);
  }
  delay.emptyNote = "no delivered datagram in the log";
  if (delay.series.empty()) delay.yMax = 10;
  losses.title = "Datagrams that did not arrive, by fate (log)";
  losses.yLabel = p.binSeconds == 1 ? "datagrams per second" : "per second, over " + Fixed(p.binSeconds, 0) + " s";
  losses.yMin = 0;
  losses.series = p.losses;
  losses.emptyNote = "every datagram in the log arrived";
  double lossMax = 0;
  for (const plot::Series& s : p.losses) {
    for (const auto& point : s.points) lossMax = std::max(lossMax, point.second);
  }
  if (lossMax < 4) losses.yMax = 4;
  std::string body = "<div class=\"row\">" + plot::RenderPlot(delay) + plot::RenderPlot(losses) + "</div>\n";
  body += "<table><tr><th>fate (log)</th><th>outbound</th><th>inbound</th></tr>\n";
  for (const auto& [fate, count] : p.counts) {
    body += "<tr><td style=\"text-align:left\">" + HtmlEscape(fate) + "</td><td>" + std::to_string(count.first) +
            "</td><td>" + std::to_string(count.second) + "</td></tr>\n";
  }
  body += "</table>\n";
  return body;
}

}  // namespace

std::string ReportHtml(const Recording* recording, const std::string& recordingSource, const DatagramLog* log,
                       const std::string& logSource) {
  static const Recording kNoRecording;
  const Recording& rec = recording != nullptr ? *recording : kNoRecording;
  double endMs = 0;
  for (const auto& [pid, process] : rec.processes) {
    if (!process.samples.empty()) endMs = std::max(endMs, process.samples.back().timeMs);
  }
  for (const RecordedChange& change : rec.changes) endMs = std::max(endMs, change.timeMs);

  // The log's times are UTC; the recording's from the controller's start, which its start line
  // gives on the UTC clock. Without that the log keeps an axis of its own, from its first datagram.
  const bool haveLog = log != nullptr && !log->datagrams.empty();
  double firstUs = 0, lastUs = 0;
  if (haveLog) {
    firstUs = lastUs = static_cast<double>(log->datagrams.front().timeUs);
    for (const LoggedDatagram& d : log->datagrams) {
      firstUs = std::min(firstUs, static_cast<double>(d.timeUs));
      lastUs = std::max(lastUs, static_cast<double>(d.timeUs));
    }
  }
  const bool aligned = recording != nullptr && rec.startUtcMs >= 0;
  const double originUs = aligned ? rec.startUtcMs * 1000 : firstUs;
  double xMin = 0, xMax = std::max(1.0, endMs / 1000.0);
  double logMin = 0, logMax = 1;
  if (haveLog) {
    logMin = std::min(0.0, (firstUs - originUs) / 1e6);
    logMax = std::max(1.0, (lastUs - originUs) / 1e6);
    if (aligned || recording == nullptr) {
      xMin = std::min(xMin, logMin);
      xMax = recording == nullptr ? logMax : std::max(xMax, logMax);
      logMin = xMin;
      logMax = xMax;
    }
  }
  const double endSeconds = xMax;

  // Every change on every time axis, numbered as in the table below, with its settings beside
  // the number where there is room before the next change; the plot stacks labels that would
  // overlap.
  constexpr double kPlotPixels = 810, kCharPixels = 5.8;
  std::vector<plot::Marker> markers;
  for (size_t i = 0; i < rec.changes.size(); ++i) {
    const double x = rec.changes[i].timeMs / 1000.0;
    const double next = i + 1 < rec.changes.size() ? rec.changes[i + 1].timeMs / 1000.0 : endSeconds;
    const double room = (next - x) / (xMax - xMin) * kPlotPixels;
    std::string label = std::to_string(i + 1);
    const std::string full = label + ": " + Short(MarkText(rec.changes[i]), 28);
    if (room > kCharPixels * static_cast<double>(full.size()) + 8) label = full;
    markers.push_back({x, label});
  }

  std::string body;
  if (recording != nullptr) {
    body += "<p>Recording <code>" + HtmlEscape(recordingSource) + "</code>: " + std::to_string(rec.processes.size()) +
            " process(es), " + std::to_string(rec.changes.size()) + " condition change(s), " +
            Fixed(endMs / 1000.0 < 1 ? 1.0 : endMs / 1000.0, 1) +
            " s. Purple lines mark each condition change, numbered as in the table at the end.</p>\n";
    if (rec.truncatedLastLine) {
      body += "<p class=\"fail\">The recording's last line was unfinished (the run was stopped while writing it) "
              "and is left out.</p>\n";
    }
    if (rec.processes.empty()) body += "<p class=\"fail\">The recording holds no report from any process.</p>\n";
  }
  std::map<uint32_t, LogPlots> logPlots;
  std::string logAxis = "time since the controller started (s)";
  if (log != nullptr) {
    body += "<p>Datagram log <code>" + HtmlEscape(logSource) + "</code>: " + std::to_string(log->datagrams.size()) +
            " datagram(s)";
    if (haveLog) body += " from " + UtcText(firstUs) + " to " + UtcText(lastUs);
    body += ".";
    if (log->skippedBlocks != 0 || log->foreignPackets != 0) {
      body += " Left out: " + std::to_string(log->skippedBlocks) + " block(s) of other kinds, " +
              std::to_string(log->foreignPackets) + " packet(s) without a Tarvelo comment.";
    }
    if (log->cutAtByte != 0) {
      body += " The file ends inside a block at byte " + std::to_string(log->cutAtByte) +
              " (the controller was stopped while writing it): the blocks before it are shown.";
    }
    if (haveLog && recording != nullptr && !aligned) {
      logAxis = "time since the log's first datagram (s)";
      body += " The recording does not say when it started on the clock (a CSV recording, or one made by an older "
              "tarvelo-ctl), so the log's plots run from its first datagram and do not line up with the "
              "recording's.";
    } else if (haveLog && recording == nullptr) {
      logAxis = "time since the log's first datagram (s)";
    }
    body += "</p>\n";
    if (!haveLog) body += "<p class=\"fail\">The log holds no datagram.</p>\n";
    logPlots = LogPlotsByProcess(*log, originUs, logMin, logMax);
  }

  std::map<uint32_t, std::string> names;
  for (const auto& [pid, process] : rec.processes) names[pid] = process.name;
  for (const auto& [pid, plots] : logPlots) names.emplace(pid, std::string());
  for (const auto& [pid, name] : names) {
    const auto recorded = rec.processes.find(pid);
    const bool inRecording = recorded != rec.processes.end();
    body += "<h2>" + (name.empty() ? std::string("process") : HtmlEscape(name)) + " (pid " + std::to_string(pid) +
            ")" + (inRecording && recorded->second.goneMs >= 0 ? ", gone at " + Fixed(recorded->second.goneMs / 1000, 1) + " s" : "") +
            (recording != nullptr && !inRecording ? ", in the log only" : "") + "</h2>\n";
    if (inRecording) body += RecordingSection(recorded->second, markers, xMin, xMax);
    const auto logged = logPlots.find(pid);
    if (logged != logPlots.end()) {
      body += LogSection(logged->second, aligned ? markers : std::vector<plot::Marker>(), logMin, logMax, logAxis);
    } else if (log != nullptr) {
      body += "<p>The log holds no datagram of this process.</p>\n";
    }
  }

  if (recording != nullptr) {
    body += "<h2>Condition changes</h2>\n<table><tr><th>#</th><th>time (s)</th><th>cause</th><th>settings in "
            "force</th><th>step</th></tr>\n";
    for (size_t i = 0; i < rec.changes.size(); ++i) {
      const RecordedChange& c = rec.changes[i];
      body += "<tr><td>" + std::to_string(i + 1) + "</td><td>" + Fixed(c.timeMs / 1000, 2) + "</td><td>" +
              HtmlEscape(c.cause) + "</td><td style=\"text-align:left\">" + HtmlEscape(c.settings) +
              "</td><td style=\"text-align:left\">" + HtmlEscape(c.step) + "</td></tr>\n";
    }
    body += "</table>\n";
  }
  return plot::HtmlPage(recording != nullptr ? "Tarvelo recording" : "Tarvelo datagram log", body);
}

std::string RecordingReportHtml(const Recording& recording, const std::string& source) {
  return ReportHtml(&recording, source, nullptr, "");
}

}  // namespace tarvelo::controller
