#pragma once
// Plays a scenario against a clock the caller reads: Advance(elapsed) applies every action
// due by then, in order, and says what it applied. The player keeps the base conditions (what
// the last `conditions` step, ramp or live change left), an outage or a stall over them, and
// how many resets were played.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/controller/scenario.h"

namespace tarvelo::controller {

struct ScenarioEvent {
  uint64_t atMs = 0;  // when it was due, from the start of the run
  std::string description;
};

class ScenarioPlayer {
 public:
  ScenarioPlayer(Scenario scenario, Condition initial);

  // Applies every action due at or before `elapsedMs`.
  std::vector<ScenarioEvent> Advance(uint64_t elapsedMs);

  // The base conditions, with everything lost during an outage and TCP connections stalled
  // during an outage or a stall.
  Condition InForce() const;
  const Condition& Base() const { return base_; }
  bool InOutage() const { return outages_ > 0; }
  bool InStall() const { return stalls_ > 0; }
  // Reset steps played so far: each one resets the connections open then.
  uint32_t Resets() const { return resets_; }
  bool Stopped() const { return stopped_; }
  // When the next action is due (from the start of the run); none when nothing is left.
  std::optional<uint64_t> NextDueMs() const;

  // A live change replaces the base conditions; the timeline plays on over them.
  void ReplaceBase(const Condition& condition) { base_ = condition; }

 private:
  uint64_t DueMs(size_t index, uint64_t cycle) const;

  Scenario scenario_;
  Condition base_;
  int outages_ = 0;
  int stalls_ = 0;
  uint32_t resets_ = 0;
  bool stopped_ = false;
  size_t next_ = 0;
  uint64_t cycle_ = 0;
};

}  // namespace tarvelo::controller
