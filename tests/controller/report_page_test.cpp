// The report page from a recording: rates over each report's interval, the added delay and the
// losses over time, every change mark labelled, and recordings of older versions still drawn.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/controller/log_reader.h"
#include "tools/controller/pcapng_writer.h"
#include "tools/controller/profiles.h"
#include "tools/controller/recording.h"
#include "tools/controller/recording_reader.h"
#include "tools/controller/report_page.h"

namespace tarvelo::controller {
namespace {

constexpr uint32_t kPid = 7;
constexpr int kRampSteps = 20;  // 50 ms apart: far too close to label side by side

// A run of 10 s, a report every 250 ms: 10000 B sent per report until 5 s, then 2500 B (the
// outbound cap of 80 kbit/s comes in, 500 B waiting in the intake); latency 100 ms out, 30 ms
// in; received 1000 B a report, with no inbound condition (past the counts) until 2 s; one
// outbound loss per report from 2 s to 4 s, two inbound losses per report from 6 s; a ramp of
// settings changes between 6 s and 7 s.
std::string RecordRun(const std::string& path) {
  Recorder recorder;
  std::string error;
  EXPECT_TRUE(recorder.Open(path, error)) << error;
  Condition condition;
  condition.values.latencyMs = 100;
  recorder.Settings(0, "start", "", condition);
  ProviderEntry entry;
  entry.processId = kPid;
  entry.emulated = entry.delivered = true;
  entry.hasExtendedReport = entry.hasInboundCounts = true;
  entry.deliveredSettings.latencyMs = 100;
  entry.deliveredExtension.inboundLatencyMs = 30;
  entry.deliveredExtension.jitterMs = 10;
  entry.report.processId = kPid;
  for (uint64_t t = 0; t <= 10000; t += 250) {
    if (t == 5000) {
      condition.values.upKbps = 80;
      recorder.Settings(t, "set", "{\"request\":\"set\"}", condition);
      entry.deliveredSettings.outboundKbps = 80;
      entry.report.intakeBytes = 500;
    }
    if (t >= 6000 && t < 7000) {
      for (int i = 0; i < kRampSteps / 4; ++i) {
        condition.values.lossPercent = static_cast<double>(t - 6000 + 50 * i) / 100;
        recorder.Settings(t + 50 * static_cast<uint64_t>(i), "scenario", "ramp loss", condition);
      }
    }
    if (t > 0) {
      entry.extendedReport.delivered.bytes += t <= 5000 ? 10000 : 2500;
      if (t > 2000) entry.inboundCounts.delivered.bytes += 1000;
      if (t > 2000 && t <= 4000) ++entry.extendedReport.lost.datagrams;
      if (t > 6000) entry.inboundCounts.lost.datagrams += 2;
      if (t == 8000) entry.extendedReport.refused.datagrams = 3;
    }
    // The provider's own figure is a sliding second: it would blur the step over four reports.
    entry.report.sentBytesLastSecond = 12345;
    entry.report.receivedBytesLastSecond = t < 1000 ? static_cast<float>(t) : 4000;
    recorder.Report(entry, "game.exe", t, "latency 100 ms", "emulated");
  }
  EXPECT_TRUE(recorder.Healthy());
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, text));
  std::remove(path.c_str());
  return text;
}

// The value a held-interval series has just after `seconds` (the interval that starts there).
double ValueAfter(const plot::Series& series, double seconds) {
  for (size_t i = 0; i + 1 < series.points.size(); i += 2) {
    if (series.points[i].first <= seconds + 1e-9 && series.points[i + 1].first > seconds + 1e-9) {
      return series.points[i].second;
    }
  }
  ADD_FAILURE() << series.label << " has no interval after " << seconds << " s";
  return -1;
}

// The value of a per-report series at `seconds`.
double ValueAt(const plot::Series& series, double seconds) {
  for (const auto& [x, y] : series.points) {
    if (x > seconds - 1e-9 && x < seconds + 1e-9) return y;
  }
  ADD_FAILURE() << series.label << " has no point at " << seconds << " s";
  return -1;
}

TEST(ReportPage, ShowsTheRateStepDelayAndLossesOfARecordingInEitherFormat) {
  for (const char* name : {"report_page_run.jsonl", "report_page_run.csv"}) {
    SCOPED_TRACE(name);
    const std::string path = testing::TempDir() + name;
    const bool csv = RecordingFormatFor(path) == RecordingFormat::kCsv;
    Recording recording;
    std::string error;
    ASSERT_TRUE(ParseRecording(RecordRun(path), path, csv, recording, error)) << error;
    ASSERT_EQ(recording.processes.count(kPid), 1u);
    const ProcessPlots p = PlotsFor(recording.processes.at(kPid));

    // 10000 B in 250 ms is 320 kbit/s, 2500 B is 80: the step falls between two reports.
    ASSERT_TRUE(p.sentPerReport && p.receivedPerReport);
    EXPECT_DOUBLE_EQ(ValueAfter(p.sent, 4.75), 320);
    EXPECT_DOUBLE_EQ(ValueAfter(p.sent, 5.0), 80);
    EXPECT_DOUBLE_EQ(ValueAfter(p.received, 5.0), 32);
    EXPECT_DOUBLE_EQ(ValueAfter(p.received, 1.75), 32) << "before the inbound counts: the provider's figure";
    EXPECT_DOUBLE_EQ(ValueAfter(p.received, 0.25), 4) << "its figure at the interval's end";

    // Latency, plus 500 B waiting in the intake at 80 kbit/s: 50 ms more once the cap is on.
    EXPECT_DOUBLE_EQ(ValueAt(p.outboundDelay, 4.75), 100);
    EXPECT_DOUBLE_EQ(ValueAt(p.outboundDelay, 5.0), 150);
    EXPECT_DOUBLE_EQ(ValueAt(p.inboundDelay, 9.0), 30);
    EXPECT_DOUBLE_EQ(p.outboundJitterMs, 10);

    // Per second over each report: 1 a report is 4/s.
    EXPECT_DOUBLE_EQ(ValueAfter(p.outboundLost, 1.75), 0);
    EXPECT_DOUBLE_EQ(ValueAfter(p.outboundLost, 2.0), 4);
    EXPECT_DOUBLE_EQ(ValueAfter(p.outboundLost, 3.75), 4);
    EXPECT_DOUBLE_EQ(ValueAfter(p.outboundLost, 4.0), 0);
    EXPECT_DOUBLE_EQ(ValueAfter(p.inboundLost, 5.75), 0);
    EXPECT_DOUBLE_EQ(ValueAfter(p.inboundLost, 6.0), 8);
    EXPECT_DOUBLE_EQ(ValueAfter(p.refused, 7.75), 12);
    EXPECT_DOUBLE_EQ(ValueAfter(p.refused, 8.0), 0);

    const std::string html = RecordingReportHtml(recording, path);
    for (const char* part : {"added delay (ms)", "datagrams per second", ">inbound lost</text>", ">outbound</text>",
                             "over each report's 250 ms",
                             "outbound lost 8, refused 3, dropped at intake 0, duplicated 0; inbound lost 32"}) {
      EXPECT_NE(html.find(part), std::string::npos) << part;
    }
  }
}

TEST(ReportPage, LabelsEveryChangeMarkWithoutOverlap) {
  Recording recording;
  std::string error;
  const std::string path = testing::TempDir() + "report_page_marks.jsonl";
  ASSERT_TRUE(ParseRecording(RecordRun(path), path, false, recording, error)) << error;
  ASSERT_EQ(recording.changes.size(), 2u + kRampSteps);
  const std::string html = RecordingReportHtml(recording, path);

  // The marks' labels as drawn: x, y and text, on each of the four plots.
  struct Label {
    double x, y;
    std::string text;
  };
  std::vector<std::vector<Label>> plots;
  const std::string open = "<text x=\"", markLabel = "\" fill=\"#6a3d9a\" font-size=\"10\"";
  for (size_t svg = html.find("<svg"); svg != std::string::npos; svg = html.find("<svg", svg + 1)) {
    const size_t svgEnd = html.find("</svg>", svg);
    std::vector<Label>& labels = plots.emplace_back();
    for (size_t at = html.find(markLabel, svg); at < svgEnd; at = html.find(markLabel, at + 1)) {
      const size_t start = html.rfind(open, at) + open.size();
      const size_t textStart = html.find('>', at) + 1;
      Label label{std::stod(html.substr(start)), std::stod(html.substr(html.find("y=\"", start) + 3)),
                  html.substr(textStart, html.find('<', textStart) - textStart)};
      // Drawn left of its line at the plot's right edge: x is where it ends.
      if (html.substr(at + markLabel.size(), 20).find("text-anchor=\"end\"") != std::string::npos) {
        label.x -= 5.8 * static_cast<double>(label.text.size());
      }
      labels.push_back(label);
    }
  }
  ASSERT_EQ(plots.size(), 4u);
  for (const std::vector<Label>& labels : plots) {
    ASSERT_EQ(labels.size(), recording.changes.size()) << "every mark carries a label";
    for (size_t i = 0; i < labels.size(); ++i) {
      const std::string number = std::to_string(i + 1);
      EXPECT_EQ(labels[i].text.substr(0, labels[i].text.find(':')), number) << "numbered as in the table";
      for (size_t j = 0; j < i; ++j) {
        const double rightOfJ = labels[j].x + 5.8 * static_cast<double>(labels[j].text.size());
        EXPECT_FALSE(labels[j].y == labels[i].y && labels[i].x < rightOfJ)
            << "'" << labels[j].text << "' and '" << labels[i].text << "' overlap";
      }
    }
  }
  EXPECT_NE(html.find(">1: latency 100 ms</text>"), std::string::npos) << "settings beside a mark with room";
  EXPECT_NE(html.find("<td>22</td><td>6.95</td><td>scenario</td>"), std::string::npos) << "the table keys the numbers";
}

TEST(ReportPage, RecordingsOfOlderVersionsStillRender) {
  struct Case {
    const char* what;
    bool csv;
    std::string text;
  };
  const Case cases[] = {
      {"CSV with inbound counts, no byte counts or settings in force", true,
       "timeMs,event,pid,name\n0,settings,,,,,,,,,,,,,,,latency 5 ms,start,,,,,\n"
       "250,report,9,old,1000,500,0,0,0,0,emulated,10,9,1,0,0,latency 5 ms,,,4,3,1,0\n"
       "500,report,9,old,1000,500,0,0,0,0,emulated,20,18,2,0,0,latency 5 ms,,,8,6,2,0\n"},
      {"JSON lines with counts, no settings in force", false,
       "{\"timeMs\":0,\"event\":\"settings\",\"cause\":\"start\",\"step\":\"\",\"settings\":\"latency 5 ms\"}\n"
       "{\"timeMs\":250,\"pid\":9,\"name\":\"old\",\"sentBytesPerSecond\":1000,\"receivedBytesPerSecond\":500,"
       "\"intakeBytes\":0,\"holdCount\":0,\"holdBytes\":0,\"releaseBytes\":0,\"emulated\":true,"
       "\"counts\":{\"lost\":1,\"duplicated\":0}}\n"
       "{\"timeMs\":500,\"pid\":9,\"name\":\"old\",\"sentBytesPerSecond\":1000,\"receivedBytesPerSecond\":500,"
       "\"intakeBytes\":0,\"holdCount\":0,\"holdBytes\":0,\"releaseBytes\":0,\"emulated\":true,"
       "\"counts\":{\"lost\":2,\"duplicated\":0}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recording recording;
    std::string error;
    ASSERT_TRUE(ParseRecording(c.text, "old", c.csv, recording, error)) << error;
    const ProcessPlots p = PlotsFor(recording.processes.at(9));
    EXPECT_FALSE(p.sentPerReport) << "no byte counts: the provider's one-second figure";
    EXPECT_DOUBLE_EQ(ValueAt(p.sent, 0.5), 8);
    EXPECT_TRUE(p.outboundDelay.points.empty());
    EXPECT_DOUBLE_EQ(ValueAfter(p.outboundLost, 0.25), 4);
    const std::string html = RecordingReportHtml(recording, "old");
    for (const char* part : {">sent (1 s average)</text>", "no delay figures", ">1: latency 5 ms</text>",
                             ">outbound lost</text>"}) {
      EXPECT_NE(html.find(part), std::string::npos) << part;
    }
  }
}

TEST(ReportPage, TwoLinesOfOneTickGiveNoSpike) {
  // As tarvelo-ctl wrote them: a line on each of a provider's two messages, the first with the
  // counts of the tick before; and three reports queued behind a stalled controller.
  std::string text;
  uint64_t bytes = 0, lost = 0;
  auto line = [&](uint64_t t) {
    text += "{\"timeMs\":" + std::to_string(t) + ",\"pid\":3,\"name\":\"p\",\"counts\":{\"deliveredBytes\":" +
            std::to_string(bytes) + ",\"lost\":" + std::to_string(lost) + "}}\n";
  };
  for (uint64_t t = 0; t <= 3000; t += 250) {
    line(t);
    bytes += 5000;  // 160 kbit/s
    lost += 1;
    line(t + 1);
  }
  bytes += 4 * 5000;  // a second late, the counts grown by its four ticks
  lost += 4;
  for (uint64_t t = 4000; t <= 4002; ++t) line(t);
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, "r", false, recording, error)) << error;
  const ProcessPlots p = PlotsFor(recording.processes.at(3));
  ASSERT_TRUE(p.sentPerReport);
  ASSERT_EQ(p.sent.points.size(), 2u * 13);
  for (const auto& [x, y] : p.sent.points) EXPECT_NEAR(y, 160, 1) << x;
  for (const auto& [x, y] : p.outboundLost.points) EXPECT_NEAR(y, 4, 0.05) << x;
}

TEST(Plots, ALongLineIsDrawnWithAFewPointsAPixelAndKeepsItsSpikes) {
  plot::PlotSpec spec;
  spec.yMin = 0;
  spec.yMax = 100;
  plot::Series line;
  for (int i = 0; i < 200000; ++i) line.points.emplace_back(i, i == 123457 ? 100 : 10);
  spec.series = {line};
  const std::string svg = plot::RenderPlot(spec);
  const size_t path = svg.find("<path d=\"");
  ASSERT_NE(path, std::string::npos);
  const std::string d = svg.substr(path, svg.find('"', path + 9) - path);
  size_t points = 0;
  for (char c : d) points += c == 'L' || c == 'M';
  EXPECT_LE(points, 12u) << "a level line and one spike: " << d.substr(0, 200);
  EXPECT_NE(d.find(" 34.0"), std::string::npos) << "the spike reaches the top of the plot: " << d.substr(0, 200);
}


// --- The datagram log on the page ---

constexpr uint64_t kLogStartUs = 1798243200000000ull;  // 2026-12-26 00:00:00 UTC

struct Logged {
  double atSeconds;  // after kLogStartUs
  const char* comment;
  int times;
};

// A log as the controller writes it: pid 7 sends at 100 ms added (one datagram at 900 ms)
// and receives at 30 ms; 3 lost in its third second, 2 dropped at a full queue in its fourth,
// one of a fate this page does not know; pid 9 only delivers.
DatagramLog LogOf(const std::vector<Logged>& table) {
  std::string file = PcapngFileHeader("tarvelo-ctl", 176);
  for (const Logged& l : table) {
    for (int i = 0; i < l.times; ++i) {
      LoggedPacket p;
      p.timeUs = kLogStartUs + static_cast<uint64_t>(l.atSeconds * 1e6) + static_cast<uint64_t>(i) * 1000;
      p.length = 100;
      p.comment = l.comment;
      file += PcapngPacketBlock(p);
    }
  }
  DatagramLog log;
  std::string error;
  EXPECT_TRUE(ParseDatagramLog(file, "run.pcapng", log, error)) << error;
  return log;
}

const std::vector<Logged> kRun = {
    {0.0, "delivered, no rule, delay added 100.000 ms, outbound, pid 7", 50},
    {1.5, "delivered, rule 1, delay added 900.000 ms, outbound, pid 7", 1},
    {0.5, "delivered, no rule, delay added 30.000 ms, inbound, pid 7", 20},
    {2.2, "lost, no rule, delay added 0.000 ms, outbound, pid 7", 3},
    {3.1, "dropped at a full queue, no rule, delay added 0.000 ms, inbound, pid 7", 2},
    {3.5, "reset, rule 4, delay added 0.000 ms, outbound, admitted +0.120 ms, pid 7", 1},
    {4.0, "delivered, no rule, delay added 5.000 ms, outbound, pid 9", 10},
};

double MaxY(const plot::Series& s) {
  double most = -1;
  for (const auto& point : s.points) most = std::max(most, point.second);
  return most;
}

TEST(ReportPage, ALogAloneGivesPerProcessDelaysAndLossesByFate) {
  const DatagramLog log = LogOf(kRun);
  const std::map<uint32_t, LogPlots> plots = LogPlotsByProcess(log, static_cast<double>(kLogStartUs), 0, 5);
  ASSERT_EQ(plots.size(), 2u);
  const LogPlots& p = plots.at(7);
  EXPECT_EQ(p.datagrams, 77u);
  EXPECT_DOUBLE_EQ(MaxY(p.outboundDelay), 900) << "the spike stays";
  EXPECT_DOUBLE_EQ(MaxY(p.inboundDelay), 30);
  EXPECT_EQ(p.counts.at("delivered"), std::make_pair(uint64_t{51}, uint64_t{20}));
  EXPECT_EQ(p.counts.at("lost"), std::make_pair(uint64_t{3}, uint64_t{0}));
  EXPECT_EQ(p.counts.at("dropped at a full queue"), std::make_pair(uint64_t{0}, uint64_t{2}));
  EXPECT_EQ(p.counts.at("reset"), std::make_pair(uint64_t{1}, uint64_t{0})) << "an unknown fate, under its own text";
  // Per second: each fate in its own second, 0 in the others.
  ASSERT_EQ(p.losses.size(), 3u);
  EXPECT_DOUBLE_EQ(p.binSeconds, 1);
  const struct {
    const char* fate;
    double second, rate;
  } rates[] = {{"lost", 2, 3}, {"lost", 3, 0}, {"dropped at a full queue", 3, 2}, {"dropped at a full queue", 2, 0},
               {"reset", 3, 1}};
  for (const auto& r : rates) {
    const plot::Series* series = nullptr;
    for (const plot::Series& s : p.losses) series = s.label == r.fate ? &s : series;
    ASSERT_NE(series, nullptr) << r.fate;
    EXPECT_DOUBLE_EQ(ValueAfter(*series, r.second), r.rate) << r.fate << " at " << r.second;
  }
  EXPECT_TRUE(plots.at(9).losses.empty());

  const std::string html = ReportHtml(nullptr, "", &log, "run.pcapng");
  for (const char* part : {"run.pcapng", "87 datagram(s) from 2026-12-26 00:00:00.000 UTC", "process (pid 7)",
                           "process (pid 9)", "time since the log's first datagram (s)",
                           ">dropped at a full queue</text>", ">reset</text>",
                           "<td style=\"text-align:left\">lost</td><td>3</td><td>0</td>",
                           "<td style=\"text-align:left\">delivered</td><td>10</td><td>0</td>"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find("Condition changes"), std::string::npos) << "no recording, no table of changes";
}

// A log of an hour, 200,000 datagrams: the page holds a bounded number of points.
TEST(ReportPage, ALongLogIsThinnedKeepingEachColumnsHighest) {
  DatagramLog log;
  log.fates = {"delivered", "lost"};
  constexpr size_t kCount = 200000;
  for (size_t i = 0; i < kCount; ++i) {
    LoggedDatagram d;
    d.timeUs = kLogStartUs + i * 18000;  // 3600 s in all
    d.processId = 5;
    d.fate = i % 50 == 0 ? 1 : 0;
    d.inbound = i % 2 == 1;
    d.delayAddedMs = i == 123457 ? 5000 : 40 + static_cast<double>(i % 7);
    log.datagrams.push_back(d);
  }
  const std::map<uint32_t, LogPlots> plots = LogPlotsByProcess(log, static_cast<double>(kLogStartUs), 0, 3600);
  const LogPlots& p = plots.at(5);
  EXPECT_LE(p.outboundDelay.points.size(), 2 * kLogDelayColumns);
  EXPECT_LE(p.inboundDelay.points.size(), 2 * kLogDelayColumns);
  EXPECT_DOUBLE_EQ(MaxY(p.inboundDelay), 5000) << "the one spike";
  EXPECT_DOUBLE_EQ(MaxY(p.outboundDelay), 46);
  ASSERT_EQ(p.losses.size(), 1u);
  EXPECT_LE(p.losses[0].points.size(), 2 * (kMaxLogLossBins + 1));
  EXPECT_GE(p.binSeconds, 3600.0 / kMaxLogLossBins);
  // 4000 losses over the hour, whatever the bins.
  double lost = 0;
  for (size_t i = 0; i < p.losses[0].points.size(); i += 2) lost += p.losses[0].points[i].second * p.binSeconds;
  EXPECT_NEAR(lost, kCount / 50, 1e-6);
  const std::string html = ReportHtml(nullptr, "", &log, "long.pcapng");
  EXPECT_LT(html.size(), 400u * 1024) << "a page of sensible size";
}

// With a recording that says when it started, the log's times fall on the recording's axis,
// with its change marks; a CSV recording cannot say, and the page tells so.
TEST(ReportPage, ALogBesideARecordingSharesItsTimeAxis) {
  for (const char* name : {"report_page_log.jsonl", "report_page_log.csv"}) {
    SCOPED_TRACE(name);
    const std::string path = testing::TempDir() + name;
    const bool csv = RecordingFormatFor(path) == RecordingFormat::kCsv;
    {
      Recorder recorder;
      std::string error;
      ASSERT_TRUE(recorder.Open(path, error)) << error;
      recorder.SetStartUtcMs((kLogStartUs - 2000000) / 1000);  // the log's first datagram 2 s after the start
      Condition condition;
      condition.values.latencyMs = 100;
      recorder.Settings(0, "start", "", condition);
      ProviderEntry entry;
      entry.processId = 7;
      entry.report.processId = 7;
      for (uint64_t t = 0; t <= 6000; t += 250) recorder.Report(entry, "game.exe", t, "latency 100 ms", "emulated");
    }
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, text));
    std::remove(path.c_str());
    Recording recording;
    std::string error;
    ASSERT_TRUE(ParseRecording(text, path, csv, recording, error)) << error;
    EXPECT_DOUBLE_EQ(recording.startUtcMs, csv ? -1 : (kLogStartUs - 2000000) / 1000.0);

    const DatagramLog log = LogOf(kRun);
    const std::string html = ReportHtml(&recording, path, &log, "run.pcapng");
    EXPECT_NE(html.find("game.exe (pid 7)"), std::string::npos);
    EXPECT_NE(html.find("process (pid 9), in the log only"), std::string::npos);
    EXPECT_NE(html.find("Delay added to each delivered datagram"), std::string::npos);
    const bool lined = html.find("do not line up") == std::string::npos;
    EXPECT_EQ(lined, !csv);
    if (!csv) {
      // The recording's start mark on the log's plots too: 4 plots + 2 for pid 7, 2 for pid 9.
      size_t marks = 0;
      for (size_t at = html.find(">1: latency 100 ms</text>"); at != std::string::npos;
           at = html.find(">1: latency 100 ms</text>", at + 1)) {
        ++marks;
      }
      EXPECT_EQ(marks, 8u);
      // pid 7's lost datagrams 2.2 s into the log: in the recording's fifth second.
      const std::map<uint32_t, LogPlots> plots =
          LogPlotsByProcess(log, recording.startUtcMs * 1000, 0, 8);
      EXPECT_DOUBLE_EQ(ValueAfter(plots.at(7).losses[0], 4), 3);
    }
  }
}

}  // namespace
}  // namespace tarvelo::controller
