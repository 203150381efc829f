#pragma once
// What the window's plot shows for a process: its send and receive rates over the last minute,
// from the reports, and the moments the settings it gets changed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace tarvelo::gui {

struct PlotPoint {
  double x;  // 0 at the left edge (a minute ago) to 1 at the right (now)
  double y;  // 0 at the bottom to 1 at the scale
};

struct PlotData {
  std::vector<PlotPoint> sent;
  std::vector<PlotPoint> received;
  std::vector<double> marks;   // x of each settings change
  double scaleBytesPerSecond;  // what y = 1 stands for: 1, 2 or 5 times a power of ten
};

class RateHistory {
 public:
  static constexpr uint64_t kWindowMs = 60000;
  // Four reports a second fill a minute with 240; more than this many come from a process
  // reporting far too often, and only the newest are kept.
  static constexpr size_t kMaxSamples = 1200;
  static constexpr double kMinScale = 1000;

  // Rates are bytes per second as reported; what is not a finite, non-negative number counts
  // as 0 (reports come from other processes).
  void Add(uint32_t processId, uint64_t nowMs, double sentPerSecond, double receivedPerSecond);
  void Mark(uint32_t processId, uint64_t nowMs);
  void Forget(uint32_t processId);
  // Forgets every process for which `keep` is false.
  void Retain(const std::function<bool(uint32_t processId)>& keep);
  bool Knows(uint32_t processId) const { return processes_.count(processId) != 0; }

  PlotData Plot(uint32_t processId, uint64_t nowMs) const;

 private:
  struct Sample {
    uint64_t timeMs;
    double sent;
    double received;
  };
  struct Process {
    std::deque<Sample> samples;
    std::deque<uint64_t> marks;
  };
  static void Prune(Process& process, uint64_t nowMs);
  std::map<uint32_t, Process> processes_;
};

}  // namespace tarvelo::gui
