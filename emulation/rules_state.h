#pragma once
// The rules in force in a process and what they counted. Written on the window thread only
// (where settings messages arrive); read without a lock on any thread: capture and take-in
// threads match against the filters, the roads read a rule's conditions. Each field is kept
// as whole 32-bit atomic words, and a generation, odd while a store is under way, lets a
// reader tell that the rules it read belong together.
//
// A rule is named on the roads by its slot: 1 to kMaxRules for the rules in order, 0 for the
// message's own conditions (no rule matched, or no rules).

#include <atomic>
#include <cstdint>

#include "emulation/datagram_counters.h"
#include "emulation/inbound_counters.h"
#include "emulation/rule_match.h"
#include "emulation/rules_block.h"
#include "emulation/word_atomic_record.h"

namespace tarvelo {

constexpr uint32_t kNoRuleSlot = 0;

// What one rule's datagrams came to, beside the process's own counts (which take in every
// datagram, whichever rule it went by).
struct RuleCounters {
  DatagramCounters outbound;
  InboundCounters inbound;
};

class ActiveRules {
 public:
  // Window thread: the rules of a settings message taken (a refused or missing block stores
  // an empty set). A slot whose rule id changes starts its counts afresh.
  void Store(const RuleSet& rules);
  void Clear() { Store(RuleSet{}); }

  uint32_t Count() const { return count_.load(std::memory_order_acquire); }
  // Changes at every Store: a connection matched under an older generation matches again.
  uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The slot of the first rule that matches (kNoRuleSlot for none). Any thread; retries while
  // a store is under way, so the filters it matched against are those of one generation,
  // which it returns in `generation` when asked.
  uint32_t Match(const RuleSubject& subject, uint32_t* generation = nullptr) const;

  // A slot's conditions and id (slot 1 to Count()). Any thread.
  EmulationSettings Settings(uint32_t slot) const { return settings_[slot - 1].Load(); }
  SettingsExtension Extension(uint32_t slot) const { return extensions_[slot - 1].Load(); }
  uint32_t RuleId(uint32_t slot) const { return ids_[slot - 1].load(std::memory_order_relaxed); }

  // A slot's counts (slot 1 to kMaxRules); counting for kNoRuleSlot does nothing.
  void CountOutbound(uint32_t slot, DatagramCount kind, uint64_t bytes) {
    if (slot != kNoRuleSlot && slot <= kMaxRules) counters_[slot - 1].outbound.Add(kind, bytes);
  }
  void CountInbound(uint32_t slot, InboundCount kind, uint64_t bytes) {
    if (slot != kNoRuleSlot && slot <= kMaxRules) counters_[slot - 1].inbound.Add(kind, bytes);
  }
  const RuleCounters& Counters(uint32_t slot) const { return counters_[slot - 1]; }

 private:
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> count_{0};
  WordAtomicRecord<RuleFilter> filters_[kMaxRules];
  WordAtomicRecord<EmulationSettings> settings_[kMaxRules];
  WordAtomicRecord<SettingsExtension> extensions_[kMaxRules];
  std::atomic<uint32_t> ids_[kMaxRules] = {};
  RuleCounters counters_[kMaxRules];
};

}  // namespace tarvelo
