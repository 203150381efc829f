/*
 * Publishes a rule set to lock-free readers through a generation counter. Store makes the counter
 * odd, rewrites the slots and the count, then makes it even; Match scans only at an even value and
 * starts over if the value moved meanwhile. Stores must not overlap: two at once could make the
 * counter even halfway through.
 */
#include "emulation/rules_state.h"

#include <thread>

namespace tarvelo {

static_assert(sizeof(RuleFilter) % sizeof(uint32_t) == 0, "a filter of whole words");

void ActiveRules::Store(const RuleSet& rules) {
  const uint32_t count = rules.count <= kMaxRules ? rules.count : 0;
  generation_.fetch_add(1, std::memory_order_acq_rel);  // odd: a store under way
  std::atomic_thread_fence(std::memory_order_release);
  for (uint32_t i = 0; i < count; ++i) {
    const RuleConditions& rule = rules.rules[i];
    // Ids are compared slot by slot, so a reordered rule loses its counts, while slots past the
    // new count keep their old id and counts.
    if (ids_[i].load(std::memory_order_relaxed) != rule.ruleId) {
      counters_[i].outbound.Reset();
      counters_[i].inbound.Reset();
      ids_[i].store(rule.ruleId, std::memory_order_relaxed);
    }
    filters_[i].Store(rule.filter);
    settings_[i].Store(rule.settings);
    extensions_[i].Store(rule.extension);
  }
  count_.store(count, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);  // even again
}

uint32_t ActiveRules::Match(const RuleSubject& subject, uint32_t* generation) const {
  for (;;) {
    const uint32_t before = generation_.load(std::memory_order_acquire);
    if (before % 2 != 0) {  // a store takes a few hundred nanoseconds, unless its thread is preempted
      std::this_thread::yield();
      continue;
    }
    const uint32_t count = count_.load(std::memory_order_acquire);
    uint32_t slot = kNoRuleSlot;
    for (uint32_t i = 0; i < count && i < kMaxRules; ++i) {
      if (RuleMatches(filters_[i].Load(), subject)) {
        slot = i + 1;
        break;
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // An unchanged generation shows that no store began during the scan; otherwise the slot found
    // is dropped.
    if (generation_.load(std::memory_order_relaxed) == before) {
      if (generation != nullptr) *generation = before;
      return slot;
    }
  }
}

}  // namespace tarvelo
