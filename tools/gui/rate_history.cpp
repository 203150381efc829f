/*
 * Stores recent samples and marks per process and turns them into fractions of the plot's width
 * and height. Add and Mark append at the back and prune from the front, which relies on times that
 * do not run backwards. Plot changes nothing, so it filters by its own `nowMs` again: entries may
 * have aged since the last Add.
 */
#include "tools/gui/rate_history.h"

#include <algorithm>
#include <cmath>

namespace tarvelo::gui {
namespace {

double Rate(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

// The smallest of 1, 2, 5 times a power of ten at or above `peak`, at least kMinScale.
double NiceScale(double peak) {
  double scale = RateHistory::kMinScale;
  // The factors 2, 2.5, 2 repeat, giving 1000, 2000, 5000, 10000; a peak of 3200 stops at 5000.
  // The step limit bounds the loop for absurd peaks.
  for (int step = 0; scale < peak && step < 60; ++step) scale *= (step % 3 == 1) ? 2.5 : 2;
  return scale;
}

// A sample 15000 ms old gets 0.75. A time after `nowMs` counts as now, which avoids unsigned
// wraparound.
double X(uint64_t timeMs, uint64_t nowMs) {
  const uint64_t age = nowMs > timeMs ? nowMs - timeMs : 0;
  return 1.0 - static_cast<double>(age) / static_cast<double>(RateHistory::kWindowMs);
}

}  // namespace

void RateHistory::Prune(Process& process, uint64_t nowMs) {
  // Clamped to 0 while the clock is under a minute, as the subtraction would wrap.
  const uint64_t oldest = nowMs > kWindowMs ? nowMs - kWindowMs : 0;
  while (!process.samples.empty() && process.samples.front().timeMs < oldest) process.samples.pop_front();
  while (!process.marks.empty() && process.marks.front() < oldest) process.marks.pop_front();
}

void RateHistory::Add(uint32_t processId, uint64_t nowMs, double sentPerSecond, double receivedPerSecond) {
  Process& process = processes_[processId];
  process.samples.push_back({nowMs, Rate(sentPerSecond), Rate(receivedPerSecond)});
  Prune(process, nowMs);
  while (process.samples.size() > kMaxSamples) process.samples.pop_front();
}

void RateHistory::Mark(uint32_t processId, uint64_t nowMs) {
  // Creates the entry if needed, so a process with only a mark is already known to Knows.
  Process& process = processes_[processId];
  process.marks.push_back(nowMs);
  Prune(process, nowMs);
  while (process.marks.size() > kMaxSamples) process.marks.pop_front();
}

void RateHistory::Forget(uint32_t processId) { processes_.erase(processId); }

void RateHistory::Retain(const std::function<bool(uint32_t processId)>& keep) {
  for (auto it = processes_.begin(); it != processes_.end();) {
    it = keep(it->first) ? std::next(it) : processes_.erase(it);
  }
}

PlotData RateHistory::Plot(uint32_t processId, uint64_t nowMs) const {
  PlotData plot{{}, {}, {}, kMinScale};
  const auto it = processes_.find(processId);
  if (it == processes_.end()) return plot;
  const uint64_t oldest = nowMs > kWindowMs ? nowMs - kWindowMs : 0;
  // The peak needs a pass of its own, since every point is divided by the scale. Both lines share
  // that scale and so can be compared.
  double peak = 0;
  for (const Sample& sample : it->second.samples) {
    if (sample.timeMs >= oldest && sample.timeMs <= nowMs) peak = std::max({peak, sample.sent, sample.received});
  }
  plot.scaleBytesPerSecond = NiceScale(peak);
  for (const Sample& sample : it->second.samples) {
    if (sample.timeMs < oldest || sample.timeMs > nowMs) continue;
    const double x = X(sample.timeMs, nowMs);
    plot.sent.push_back({x, sample.sent / plot.scaleBytesPerSecond});
    plot.received.push_back({x, sample.received / plot.scaleBytesPerSecond});
  }
  for (uint64_t mark : it->second.marks) {
    if (mark >= oldest && mark <= nowMs) plot.marks.push_back(X(mark, nowMs));
  }
  return plot;
}

}  // namespace tarvelo::gui
