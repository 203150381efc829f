#include "tools/demo/demo_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvelo::demo {
namespace {

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - (p > 0 ? 1 : 0);
  return values[std::min(index, values.size() - 1)];
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

double MedianDelay(const std::vector<Arrival>& arrivals, double fromMs, double toMs) {
  std::vector<double> delays;
  for (const Arrival& a : arrivals) {
    if (a.sentMs >= fromMs && a.sentMs < toMs) delays.push_back(a.receivedMs - a.sentMs);
  }
  return Percentile(delays, 0.5);
}

PhaseResult Analyse(const Phase& phase, const std::vector<Arrival>& arrivals, double baselineDelayMs,
                    double sendRatePerSecond, double demoStartMs) {
  PhaseResult r;
  std::vector<double> delays;
  uint32_t highest = 0;
  bool any = false;
  uint64_t bytesInWindow = 0;
  uint32_t firstSequence = UINT32_MAX, lastSequence = 0;
  for (const Arrival& a : arrivals) {
    if (a.receivedMs >= phase.startMs && a.receivedMs < phase.endMs) bytesInWindow += a.bytes;
    if (a.sentMs < phase.startMs || a.sentMs >= phase.endMs) continue;
    ++r.received;
    delays.push_back(a.receivedMs - a.sentMs - baselineDelayMs);
    if (any && a.sequence < highest) ++r.reordered;
    highest = std::max(highest, a.sequence);
    any = true;
    firstSequence = std::min(firstSequence, a.sequence);
    lastSequence = std::max(lastSequence, a.sequence);
  }
  // Sequence numbers sent in the window, from the sender's constant rate.
  const double first = std::ceil((phase.startMs - demoStartMs) * sendRatePerSecond / 1000.0);
  const double last = std::ceil((phase.endMs - demoStartMs) * sendRatePerSecond / 1000.0);
  r.sent = static_cast<int>(std::max(0.0, last - first));
  if (any) r.sent = std::max(r.sent, static_cast<int>(lastSequence - firstSequence + 1));
  r.loss = r.sent > 0 ? 1.0 - static_cast<double>(r.received) / r.sent : 0;
  if (r.loss < 0) r.loss = 0;
  r.medianDelayMs = Percentile(delays, 0.5);
  r.p95DelayMs = Percentile(delays, 0.95);
  r.maxDelayMs = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  const double seconds = (phase.endMs - phase.startMs) / 1000.0;
  r.rateKbps = seconds > 0 ? static_cast<double>(bytesInWindow) * 8.0 / 1000.0 / seconds : 0;

  // Wide bounds: each datagram leaves within a millisecond or two of its time, but the machine
  // may be loaded.
  std::string why;
  if (r.received == 0) why = "nothing arrived";
  if (why.empty() && std::fabs(r.medianDelayMs - phase.expectedDelayMs) > 30 + 0.5 * phase.expectedDelayMs &&
      phase.capKbps == 0) {
    why = "added delay " + Fixed(r.medianDelayMs, 0) + " ms, expected about " + Fixed(phase.expectedDelayMs, 0);
  }
  if (why.empty() && phase.expectedLoss == 0 && phase.capKbps == 0 && r.loss > 0.02) {
    why = "loss " + Fixed(100 * r.loss, 1) + " % where none was asked for";
  }
  if (why.empty() && phase.expectedLoss > 0 &&
      (r.loss < phase.expectedLoss * 0.4 || r.loss > phase.expectedLoss * 1.8 + 0.02)) {
    why = "loss " + Fixed(100 * r.loss, 1) + " %, expected about " + Fixed(100 * phase.expectedLoss, 0) + " %";
  }
  if (why.empty() && phase.capKbps > 0 && (r.rateKbps < 0.6 * phase.capKbps || r.rateKbps > 1.25 * phase.capKbps)) {
    why = "rate " + Fixed(r.rateKbps, 0) + " kbps against a cap of " + Fixed(phase.capKbps, 0);
  }
  if (why.empty() && phase.expectReordering && r.reordered == 0) why = "nothing was reordered";
  r.ok = why.empty();
  r.verdict = r.ok ? "ok" : "FAILED: " + why;
  return r;
}

std::string FormatTable(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                        const std::vector<Participant>& participants) {
  std::string out;
  char line[512];
  for (const Participant& p : participants) {
    const std::string width = p.bits == 0 ? "width unknown" : std::to_string(p.bits) + "-bit";
    const char* dll = p.role == "controller" ? "" : ", with the Tarvelo.DLL of its width";
    std::snprintf(line, sizeof line, "%-10s %s%s: %s\n", p.role.c_str(), width.c_str(), dll, p.program.c_str());
    out += line;
  }
  if (!participants.empty()) out += "\n";
  std::snprintf(line, sizeof line, "%-10s %-22s %8s %8s %8s %7s %9s %10s  %s\n", "phase", "configured", "median",
                "p95", "max", "loss", "reordered", "rate kbps", "verdict");
  out += line;
  std::snprintf(line, sizeof line, "%-10s %-22s %8s %8s %8s %7s %9s %10s\n", "", "", "+ms", "+ms", "+ms", "%", "", "");
  out += line;
  for (size_t i = 0; i < phases.size() && i < results.size(); ++i) {
    const PhaseResult& r = results[i];
    const std::string rate = phases[i].capKbps > 0
                                 ? Fixed(r.rateKbps, 0) + "/" + Fixed(phases[i].capKbps, 0)
                                 : Fixed(r.rateKbps, 0);
    std::snprintf(line, sizeof line, "%-10s %-22s %8.1f %8.1f %8.1f %7.1f %9d %10s  %s\n", phases[i].name.c_str(),
                  phases[i].condition.c_str(), r.medianDelayMs, r.p95DelayMs, r.maxDelayMs, 100 * r.loss, r.reordered,
                  rate.c_str(), r.verdict.c_str());
    out += line;
  }
  return out;
}

std::string HtmlReport(const std::vector<Phase>& phases, const std::vector<PhaseResult>& results,
                       const std::vector<Arrival>& arrivals, double baselineDelayMs,
                       const std::vector<Participant>& participants) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tarvelo demo</title>\n"
      "<style>body{font-family:sans-serif;margin:2em}pre{background:#f4f4f4;padding:1em}"
      "svg{border:1px solid #ccc;margin:0.5em 0 1.5em 0}</style></head><body>\n"
      "<h1>Tarvelo demo: real UDP through the provider</h1>\n<pre>" +
      FormatTable(phases, results, participants) + "</pre>\n";
  constexpr double kWidth = 800, kHeight = 220, kMargin = 40;
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& p = phases[i];
    double maxDelay = 10;
    std::vector<std::pair<double, double>> points;
    for (const Arrival& a : arrivals) {
      if (a.sentMs < p.startMs || a.sentMs >= p.endMs) continue;
      const double delay = a.receivedMs - a.sentMs - baselineDelayMs;
      points.emplace_back(a.sentMs - p.startMs, delay);
      maxDelay = std::max(maxDelay, delay);
    }
    maxDelay *= 1.1;
    const double span = std::max(1.0, p.endMs - p.startMs);
    html += "<h2>" + p.name + ": " + p.condition + "</h2>\n";
    html += "<svg width=\"" + Fixed(kWidth, 0) + "\" height=\"" + Fixed(kHeight, 0) + "\">\n";
    html += "<text x=\"4\" y=\"14\" font-size=\"11\">added delay, max " + Fixed(maxDelay, 0) +
            " ms</text><text x=\"" + Fixed(kWidth - 160, 0) + "\" y=\"" + Fixed(kHeight - 6, 0) +
            "\" font-size=\"11\">send time in phase, " + Fixed(span / 1000, 1) + " s</text>\n";
    html += "<line x1=\"" + Fixed(kMargin, 0) + "\" y1=\"" + Fixed(kHeight - kMargin, 0) + "\" x2=\"" +
            Fixed(kWidth - 10, 0) + "\" y2=\"" + Fixed(kHeight - kMargin, 0) + "\" stroke=\"#888\"/>\n";
    for (const auto& [x, y] : points) {
      const double px = kMargin + x / span * (kWidth - kMargin - 10);
      const double py = kHeight - kMargin - std::max(0.0, y) / maxDelay * (kHeight - kMargin - 20);
      html += "<circle cx=\"" + Fixed(px, 1) + "\" cy=\"" + Fixed(py, 1) + "\" r=\"1.5\" fill=\"#2a6fd6\"/>\n";
    }
    html += "</svg>\n";
  }
  html += "</body></html>\n";
  return html;
}

}  // namespace tarvelo::demo
