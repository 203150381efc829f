#include "tools/controller/scenario_player.h"

namespace tarvelo::controller {

ScenarioPlayer::ScenarioPlayer(Scenario scenario, Condition initial)
    : scenario_(std::move(scenario)), base_(std::move(initial)) {}

uint64_t ScenarioPlayer::DueMs(size_t index, uint64_t cycle) const {
  return scenario_.actions[index].atMs + cycle * scenario_.repeatMs.value_or(0);
}

std::optional<uint64_t> ScenarioPlayer::NextDueMs() const {
  if (stopped_ || scenario_.actions.empty()) return std::nullopt;
  if (next_ < scenario_.actions.size()) return DueMs(next_, cycle_);
  if (scenario_.repeatMs.has_value()) return DueMs(0, cycle_ + 1);
  return std::nullopt;
}

std::vector<ScenarioEvent> ScenarioPlayer::Advance(uint64_t elapsedMs) {
  std::vector<ScenarioEvent> events;
  for (;;) {
    if (stopped_ || scenario_.actions.empty()) break;
    if (next_ == scenario_.actions.size()) {
      if (!scenario_.repeatMs.has_value()) break;
      next_ = 0;
      ++cycle_;
      // Whole cycles missed while the controller was held up are not played one by one: each
      // cycle sets what it sets absolutely and ends every outage it starts, so the state after
      // one is the state after many, and a long stall under a short period would otherwise
      // make millions of events at once. The last cycle begun is played as usual.
      const uint64_t first = scenario_.actions.front().atMs, period = *scenario_.repeatMs;
      if (elapsedMs >= first && (elapsedMs - first) / period > cycle_) {
        const uint64_t skipped = (elapsedMs - first) / period - cycle_;
        cycle_ += skipped;
        // A reset in the cycles passed resets what is open now: one does what many would.
        for (const ScenarioAction& action : scenario_.actions) {
          if (action.kind == ScenarioAction::Kind::kReset) {
            ++resets_;
            break;
          }
        }
        events.push_back({DueMs(0, cycle_), std::to_string(skipped) + " cycle(s) passed while the controller was held up"});
      }
    }
    const uint64_t due = DueMs(next_, cycle_);
    if (due > elapsedMs) break;
    const ScenarioAction& action = scenario_.actions[next_++];
    switch (action.kind) {
      case ScenarioAction::Kind::kConditions:
        base_ = action.conditions;
        break;
      case ScenarioAction::Kind::kSetValue:
        SetSettingNumber(base_.values, action.key, action.value);
        break;
      case ScenarioAction::Kind::kOutageStart:
        ++outages_;
        break;
      case ScenarioAction::Kind::kOutageEnd:
        if (outages_ > 0) --outages_;
        break;
      case ScenarioAction::Kind::kStallStart:
        ++stalls_;
        break;
      case ScenarioAction::Kind::kStallEnd:
        if (stalls_ > 0) --stalls_;
        break;
      case ScenarioAction::Kind::kReset:
        ++resets_;
        break;
      case ScenarioAction::Kind::kStop:
        stopped_ = true;
        break;
    }
    events.push_back({due, action.description});
  }
  return events;
}

Condition ScenarioPlayer::InForce() const {
  Condition condition = base_;
  // Both ways, as a link that is down: providers that know only the outbound conditions still
  // lose what is sent.
  // The rules' traffic goes over the same link: it is down for them too.
  auto down = [&](SettingValues& values) {
    if (outages_ > 0) {
      values.lossPercent = 100.0;
      values.inLossPercent = 100.0;
    }
    // A link that is down carries no stream bytes either, but TCP keeps its connections.
    if (outages_ > 0 || stalls_ > 0) values.tcpStalled = true;
  };
  down(condition.values);
  for (RuleText& rule : condition.rules) down(rule.conditions);
  return condition;
}

}  // namespace tarvelo::controller
