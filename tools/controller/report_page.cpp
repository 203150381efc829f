#include "tools/controller/report_page.h"

#include <algorithm>
#include <cstdio>

#include "tools/plot/svg_plot.h"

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

}  // namespace

std::string RecordingReportHtml(const Recording& recording, const std::string& source) {
  double endMs = 0;
  for (const auto& [pid, process] : recording.processes) {
    if (!process.samples.empty()) endMs = std::max(endMs, process.samples.back().timeMs);
  }
  for (const RecordedChange& change : recording.changes) endMs = std::max(endMs, change.timeMs);
  const double endSeconds = std::max(1.0, endMs / 1000.0);

  // Every change on every time axis, numbered as in the table below; its settings beside the
  // number where there is room before the next change.
  constexpr double kPlotPixels = 810, kCharPixels = 5.8;
  std::vector<plot::Marker> markers;
  for (size_t i = 0; i < recording.changes.size(); ++i) {
    const double x = recording.changes[i].timeMs / 1000.0;
    const double next = i + 1 < recording.changes.size() ? recording.changes[i + 1].timeMs / 1000.0 : endSeconds;
    const double room = (next - x) / endSeconds * kPlotPixels;
    std::string label = std::to_string(i + 1);
    const std::string full = label + ": " + Short(recording.changes[i].settings, 28);
    if (room > kCharPixels * static_cast<double>(full.size()) + 8) {
      label = full;
    } else if (room < kCharPixels * static_cast<double>(label.size()) + 4) {
      label.clear();  // a ramp's steps: too close to number each
    }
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
    plot::PlotSpec rates;
    rates.title = "Send and receive rates";
    rates.xLabel = "time since the controller started (s)";
    rates.yLabel = "rate (kbit/s)";
    rates.xMin = 0;
    rates.xMax = endSeconds;
    rates.markers = markers;
    auto line = [](const char* label, const char* color) {
      plot::Series series;
      series.label = label;
      series.color = color;
      return series;
    };
    plot::Series sent = line("sent", "#1f77b4"), received = line("received", "#2ca02c");
    plot::PlotSpec queues = rates;
    queues.title = "Queued in the provider";
    queues.yLabel = "queued (bytes)";
    plot::Series intake = line("intake", "#ff7f0e"), hold = line("hold", "#8c564b"),
                 release = line("release", "#17becf");
    for (const RecordedSample& s : process.samples) {
      const double t = s.timeMs / 1000.0;
      sent.points.emplace_back(t, s.sentBytesPerSecond * 8 / 1000);
      received.points.emplace_back(t, s.receivedBytesPerSecond * 8 / 1000);
      intake.points.emplace_back(t, s.intakeBytes);
      hold.points.emplace_back(t, s.holdBytes);
      release.points.emplace_back(t, s.releaseBytes);
    }
    rates.series = {sent, received};
    double queuedMax = 0;
    for (const RecordedSample& s : process.samples) {
      queuedMax = std::max({queuedMax, s.intakeBytes, s.holdBytes, s.releaseBytes});
    }
    if (queuedMax < 10) queues.yMax = 10;  // whole bytes on the axis when nothing queued
    queues.series = {intake, hold, release};
    rates.emptyNote = queues.emptyNote = "no reports from this process";
    body += "<div class=\"row\">" + plot::RenderPlot(rates) + plot::RenderPlot(queues) + "</div>\n";
    if (!process.samples.empty() && process.samples.back().lost >= 0) {
      const RecordedSample& last = process.samples.back();
      body += "<p>At the end: lost " + Fixed(last.lost, 0) + ", duplicated " + Fixed(last.duplicated, 0) +
              " datagrams since the provider started.</p>\n";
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
