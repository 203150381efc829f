#pragma once
// How early the pump's timed sleep ends so that the pump is awake when something is due. A
// system's timers end late by a share of a millisecond, some by a whole one (their waits are
// served in whole milliseconds); the pump learns by how much from its own timed waits, the way
// a round-trip estimator learns a path, and sleeps that much less, yielding the rest away. On a
// system whose timers are exact the lead stays near zero.

#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

class WakeLead {
 public:
  // The most a wake is brought forward: what the pump may spend yielding per wake.
  static constexpr TimeUs kMaxLeadUs = 1500;

  // The lead for the next timed wait: the mean lateness and twice its mean deviation, bounded.
  TimeUs LeadUs() const {
    const int64_t lead = meanUs_ + 2 * deviationUs_;
    if (lead <= 0) return 0;
    return lead > static_cast<int64_t>(kMaxLeadUs) ? kMaxLeadUs : static_cast<TimeUs>(lead);
  }

  // How late a timed wait ended after its time (0 when on time or early). A lateness beyond a
  // few milliseconds is the machine being busy, not the timer: it counts as that bound, so one
  // long stall does not hold the lead up for long.
  void Observe(TimeUs lateUs) {
    constexpr int64_t kBoundUs = 4 * static_cast<int64_t>(kMaxLeadUs);
    const int64_t late = lateUs > static_cast<TimeUs>(kBoundUs) ? kBoundUs : static_cast<int64_t>(lateUs);
    const int64_t error = late - meanUs_;
    meanUs_ += error / 8;
    deviationUs_ += ((error < 0 ? -error : error) - deviationUs_) / 4;
  }

 private:
  int64_t meanUs_ = 0;
  int64_t deviationUs_ = 0;
};

}  // namespace tarvelo
