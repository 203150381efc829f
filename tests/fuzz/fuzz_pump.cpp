// The pump's passes over arbitrary settings, datagram sequences and forward-moving times.
// Each pass is checked against what can be seen from outside: the intake taken oldest first,
// each datagram admitted at the later of its capture and the gate, and charged to the gate
// from there, and the intake's byte bound kept; the release queue followed by the hold queue
// keeping its order, with the newly admitted datagrams only inserted into the hold part
// (appended when no reorder can happen); nothing delivered before its latency has run out
// from its release and nothing due left behind; bursts released at their deadline, one
// interval after the first held datagram's admission; the hold limit and the loss chance at
// their extremes; the tick; and the next due time the pass reports. Once the newer conditions
// (jitter, duplication, corruption, two-state loss, seed) have been in force, duplicates share
// their original's id, so the passes are checked for timing and the run for its accounts:
// every datagram and every copy ends exactly once or is still queued. Over the whole run every datagram pushed ends exactly once, as
// delivered, refused or lost, or is still queued; AddressSanitizer catches a double free or
// use after free, LeakSanitizer a datagram that vanished.

#include "emulation/pump.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "emulation/bandwidth.h"
#include "tests/fuzz/fuzz_datagrams.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {
namespace {

constexpr size_t kMaxDatagrams = 1024;
constexpr int kMaxPasses = 256;

enum class Fate : uint8_t { kQueued, kDelivered, kRefused, kLost, kDropped, kIntakeFull };

struct Delivered {
  uintptr_t id;
  TimeUs admittedAtUs;
  TimeUs releasedAtUs;
};

struct Run {
  std::vector<Fate> fate{Fate::kQueued};  // by id; id 0 is never used
  std::vector<uint32_t> totalBytes{0};    // by id
  std::vector<TimeUs> admittedAt{0};      // by id, once admitted
  TimeUs lastAdmission = 0;
  // The current pass.
  TimeMs now = 0;
  TimeUs nowUs = 0;
  EmulationSettings settings{};
  std::vector<Delivered> delivered;
  std::vector<uintptr_t> dropped;
  size_t copiesEnded = 0;  // duplicates delivered or dropped
  int ticks = 0;
};

Fate& FateOf(Run& run, uintptr_t id) {
  FUZZ_CHECK(id > 0 && id < run.fate.size());
  return run.fate[id];
}

// When a released datagram is due: the latency it was released under (lowered since, when the
// setting was) and its own adjustment, never before release.
TimeUs DueOf(const CapturedDatagram& d) {
  const int64_t delay = static_cast<int64_t>(d.latencyMs) * 1000 + d.delayAdjustUs;
  return delay <= 0 ? d.releasedAtUs : d.releasedAtUs + static_cast<TimeUs>(delay);
}

void Deliver(void* context, CapturedDatagram* d, TimeMs now) {
  Run& run = *static_cast<Run*>(context);
  FUZZ_CHECK(d->capturedAtUs <= d->admittedAtUs && d->admittedAtUs <= d->releasedAtUs);
  FUZZ_CHECK(DueOf(*d) <= run.nowUs);
  if (d->isDuplicate) {
    FUZZ_CHECK(RequestOf(*d) == nullptr && d->isOverlapped == 0);
    ++run.copiesEnded;
    FreeCapturedDatagram(d);
    return;
  }
  Fate& fate = FateOf(run, d->socket);
  FUZZ_CHECK(fate == Fate::kQueued);
  fate = Fate::kDelivered;
  FUZZ_CHECK(now == run.now);
  FUZZ_CHECK(d->capturedAtUs <= d->admittedAtUs);
  FUZZ_CHECK(d->admittedAtUs <= d->releasedAtUs);
  run.delivered.push_back({d->socket, d->admittedAtUs, d->releasedAtUs});
  FreeCapturedDatagram(d);
}

void Drop(void* context, CapturedDatagram* d, DropReason reason) {
  Run& run = *static_cast<Run*>(context);
  FUZZ_CHECK(reason == DropReason::kRefused || IsLoss(reason));
  if (d->isDuplicate) {
    ++run.copiesEnded;
    FreeCapturedDatagram(d);
    return;
  }
  Fate& fate = FateOf(run, d->socket);
  FUZZ_CHECK(fate == Fate::kQueued);
  FUZZ_CHECK(reason == DropReason::kRefused || IsLoss(reason));
  fate = reason == DropReason::kRefused ? Fate::kRefused : Fate::kLost;
  run.dropped.push_back(d->socket);
  FreeCapturedDatagram(d);
}

void Tick(void* context, TimeMs now) {
  Run& run = *static_cast<Run*>(context);
  FUZZ_CHECK(now == run.now);
  ++run.ticks;
}

template <typename Queue>
std::vector<uintptr_t> Ids(const Queue& queue) {
  std::vector<uintptr_t> ids;
  for (uint32_t i = 0; i < queue.Count(); ++i) ids.push_back(queue.At(i)->socket);
  return ids;
}

EmulationSettings PickSettings(FuzzedDataProvider& input) {
  EmulationSettings s{};
  if (input.ConsumeBool()) {
    // Any 28 bytes, as a controller may send them.
    const auto bytes = input.ConsumeBytes<uint8_t>(sizeof s);
    if (!bytes.empty()) std::memcpy(&s, bytes.data(), bytes.size());
    return s;
  }
  static constexpr int32_t kKbps[] = {0, 1, 8, 64, 1000, 100000, -1, -64, INT32_MIN, INT32_MAX};
  static constexpr float kChances[] = {0.0f, -0.0f, 1e-40f, 0.1f, 0.5f, 0.9f, 0.99999994f, 1.0f, 1.5f,
                                       -0.5f, std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity()};
  static constexpr int32_t kLimits[] = {0, 1, 2, 3, 16, -1, INT32_MIN, INT32_MAX};
  static constexpr uint32_t kIntervals[] = {0, 1, 30, 100, 200, 1000, 0x7FFFFFFF, 0xFFFFFFFF};
  s.inboundKbps = PickOrRaw(input, kKbps);
  s.outboundKbps = PickOrRaw(input, kKbps);
  s.lossChance = PickOrRaw(input, kChances);
  s.reorderChance = PickOrRaw(input, kChances);
  s.holdLimit = PickOrRaw(input, kLimits);
  s.latencyMs = PickOrRaw(input, kIntervals);
  s.burstIntervalMs = PickOrRaw(input, kIntervals);
  return s;
}

// A chance whose draw can never say yes (and with which nothing is drawn at all).
bool NeverYes(float chance) { return !std::isnan(chance) && chance <= 0.0f; }
// A chance whose draw always says yes: every draw is at most 1.0.
bool AlwaysYes(float chance) { return std::isnan(chance) || chance >= 1.0f; }

class PumpRun {
 public:
  PumpRun(bool seeDrops, bool withTick)
      : hooks_{&Deliver, seeDrops ? &Drop : nullptr, withTick ? &Tick : nullptr, &run_},
        seeDrops_(seeDrops) {
    FUZZ_CHECK(state_.Init());
  }

  ~PumpRun() {
    CheckFinalAccounts();
    state_.FreeQueuedDatagrams();
  }

  RandomSource& random() { return random_; }
  EmulationState& state() { return state_; }

  void Push(FuzzedDataProvider& input, TimeMs now) {
    if (run_.fate.size() > kMaxDatagrams) return;
    const uintptr_t id = run_.fate.size();
    run_.fate.push_back(Fate::kQueued);
    CapturedDatagram* d = MakeFuzzDatagram(input, id, now, true, /*realData=*/true);
    run_.totalBytes.push_back(d->totalBytes);
    run_.admittedAt.push_back(0);
    const bool full = state_.intakeQueue.Count() >= kMaxIntakeDatagrams ||
                      state_.intakeQueue.Bytes() + d->totalBytes > kMaxIntakeBytes;
    const bool queued = state_.PushIntake(d);
    // Refused exactly beyond the intake's bounds (memory does not run short here).
    FUZZ_CHECK(queued == !full);
    if (!queued) {
      run_.fate.back() = Fate::kIntakeFull;
      FreeCapturedDatagram(d);
    }
  }

  void Pass(TimeMs now);
  // The newer conditions: from here on the run is checked for timing and accounts.
  void UseExtension(const SettingsExtension& extension) {
    state_.activeExtension.Store(extension);
    extendedEver_ = true;
  }

 private:
  void CheckFinalAccounts();
  void PassExtended(TimeMs now);

  EmulationState state_;
  RandomSource random_;
  Run run_;
  PumpHooks hooks_;
  bool seeDrops_;
  bool reorderedEver_ = false;
  bool extendedEver_ = false;
  uintptr_t lastDeliveredId_ = 0;
};

// The originals and the number of copies in the three queues.
void Census(const EmulationState& state, std::vector<uintptr_t>& originals, uint64_t& copies) {
  originals.clear();
  copies = 0;
  const auto count = [&](const auto& queue) {
    for (uint32_t i = 0; i < queue.Count(); ++i) {
      if (queue.At(i)->isDuplicate) {
        ++copies;
      } else {
        originals.push_back(queue.At(i)->socket);
      }
    }
  };
  count(state.intakeQueue);
  count(state.holdQueue);
  count(state.releaseQueue);
}

void PumpRun::PassExtended(TimeMs now) {
  const EmulationSettings s = state_.activeSettings.Load();
  run_.now = now;
  run_.nowUs = now * 1000;
  run_.settings = s;
  run_.ticks = 0;
  run_.delivered.clear();
  std::vector<uintptr_t> before, after;
  uint64_t copiesBefore, copiesAfter;
  Census(state_, before, copiesBefore);
  const uint64_t madeBefore = state_.counters.Datagrams(DatagramCount::kDuplicated);
  const size_t endedBefore = run_.copiesEnded;
  const TimeUs due = RunPumpPass(state_, random_, run_.nowUs, hooks_);
  Census(state_, after, copiesAfter);
  // Without a drop hook the pump frees what it drops: whatever left without being delivered
  // was dropped.
  if (!seeDrops_) {
    std::vector<uint8_t> still(run_.fate.size(), 0);
    for (uintptr_t id : after) still[id] = 1;
    for (uintptr_t id : before) {
      if (still[id] == 0 && FateOf(run_, id) == Fate::kQueued) FateOf(run_, id) = Fate::kDropped;
    }
    const uint64_t made = state_.counters.Datagrams(DatagramCount::kDuplicated) - madeBefore;
    const uint64_t left = copiesBefore + made - copiesAfter;
    FUZZ_CHECK(left >= run_.copiesEnded - endedBefore);
    run_.copiesEnded = endedBefore + left;
  }
  // Nothing due stays behind, and what comes next lies ahead.
  TimeUs releaseDue = kNeverUs;
  for (uint32_t i = 0; i < state_.releaseQueue.Count(); ++i) {
    const TimeUs d = DueOf(*state_.releaseQueue.At(i));
    FUZZ_CHECK(state_.releaseQueue.At(i)->latencyMs <= s.latencyMs);
    FUZZ_CHECK(run_.nowUs < d);
    releaseDue = std::min(releaseDue, d);
  }
  FUZZ_CHECK(due <= releaseDue && due > run_.nowUs);
  FUZZ_CHECK(state_.BurstArmed() == !state_.holdQueue.IsEmpty());
  uint64_t intakeBytes = 0;
  for (uint32_t i = 0; i < state_.intakeQueue.Count(); ++i) intakeBytes += state_.intakeQueue.At(i)->totalBytes;
  FUZZ_CHECK(state_.intakeQueue.Bytes() == intakeBytes);
}

void PumpRun::Pass(TimeMs now) {
  if (extendedEver_) {
    PassExtended(now);
    return;
  }
  const EmulationSettings s = state_.activeSettings.Load();
  const std::vector<uintptr_t> intakeBefore = Ids(state_.intakeQueue);
  const std::vector<uintptr_t> releaseBefore = Ids(state_.releaseQueue);
  const std::vector<uintptr_t> holdBefore = Ids(state_.holdQueue);
  const TimeUs nowUs = now * 1000;
  // A gate charged with an earlier cap is re-timed first: opened by a cap of 0 (or below),
  // what is left of it scaled to a faster cap, kept for a slower one.
  TimeUs gateBefore = state_.nextSendTimeUs;
  if (gateBefore > nowUs && state_.gateKbps > 0 && (s.outboundKbps <= 0 || s.outboundKbps > state_.gateKbps)) {
    const TimeUs retimed =
        s.outboundKbps <= 0
            ? nowUs
            : nowUs + static_cast<TimeUs>(static_cast<double>(gateBefore - nowUs) * state_.gateKbps / s.outboundKbps);
    gateBefore = std::min(gateBefore, retimed);
  }
  const uint32_t holdIntervalBefore = state_.holdIntervalMs;
  const TimeMs lastReportBefore = state_.lastReportMs;
  const TimeUs deadlineBefore = state_.burstDeadlineUs;
  FUZZ_CHECK(state_.BurstArmed() == !holdBefore.empty());
  std::vector<TimeUs> capturedBefore;
  for (uint32_t i = 0; i < state_.intakeQueue.Count(); ++i) capturedBefore.push_back(state_.intakeQueue.At(i)->capturedAtUs);

  run_.now = now;
  run_.nowUs = nowUs;
  run_.settings = s;
  run_.delivered.clear();
  run_.dropped.clear();
  run_.ticks = 0;
  const TimeUs due = RunPumpPass(state_, random_, nowUs, hooks_);

  const std::vector<uintptr_t> intakeAfter = Ids(state_.intakeQueue);
  const std::vector<uintptr_t> releaseAfter = Ids(state_.releaseQueue);
  const std::vector<uintptr_t> holdAfter = Ids(state_.holdQueue);

  // Intake: the oldest datagrams are taken, each at the later of its capture and the gate,
  // while that time has come; each taken is charged from its admission, whatever becomes of
  // it. A cap of 0 charges nothing.
  FUZZ_CHECK(intakeAfter.size() <= intakeBefore.size());
  const size_t takenCount = intakeBefore.size() - intakeAfter.size();
  for (size_t i = 0; i < intakeAfter.size(); ++i) FUZZ_CHECK(intakeAfter[i] == intakeBefore[takenCount + i]);
  std::vector<TimeUs> admittedAt(takenCount);
  TimeUs gate = gateBefore;
  for (size_t i = 0; i < takenCount; ++i) {
    // Admissions keep intake order, though captures on several threads may not.
    admittedAt[i] = std::max({capturedBefore[i], gate, run_.lastAdmission});
    run_.lastAdmission = admittedAt[i];
    FUZZ_CHECK(admittedAt[i] <= nowUs);
    if (s.outboundKbps != 0) gate = ChargeGate(admittedAt[i], run_.totalBytes[intakeBefore[i]], s.outboundKbps);
  }
  FUZZ_CHECK(state_.nextSendTimeUs == gate);
  if (!intakeAfter.empty()) FUZZ_CHECK(std::max({capturedBefore[takenCount], gate, run_.lastAdmission}) > nowUs);
  // The intake's byte figure follows what is in it.
  uint64_t intakeBytes = 0;
  for (uintptr_t id : intakeAfter) intakeBytes += run_.totalBytes[id];
  FUZZ_CHECK(state_.intakeQueue.Bytes() == intakeBytes);

  // Release queue, then hold queue, as one line: deliveries come off its front, the new
  // datagrams go into its hold part, and nothing else moves. Each datagram is in it once.
  std::vector<uintptr_t> line;
  for (const Delivered& d : run_.delivered) line.push_back(d.id);
  line.insert(line.end(), releaseAfter.begin(), releaseAfter.end());
  line.insert(line.end(), holdAfter.begin(), holdAfter.end());
  std::vector<uint8_t> mark(run_.fate.size(), 0);  // 1: in the line; 2: admitted in this pass
  for (uintptr_t id : line) {
    FUZZ_CHECK(id < mark.size() && mark[id] == 0);
    mark[id] = 1;
  }

  // A datagram taken in this pass is admitted (it is in the line) or dropped, and the drop
  // hook saw exactly the dropped ones, in intake order. Without a hook they are just gone.
  std::vector<uintptr_t> admitted, dropped;
  for (size_t i = 0; i < takenCount; ++i) {
    const uintptr_t id = intakeBefore[i];
    if (mark[id] == 1) {
      mark[id] = 2;
      admitted.push_back(id);
    } else {
      dropped.push_back(id);
    }
  }
  if (seeDrops_) {
    FUZZ_CHECK(dropped == run_.dropped);
  } else {
    for (uintptr_t id : dropped) {
      FUZZ_CHECK(FateOf(run_, id) == Fate::kQueued);
      FateOf(run_, id) = Fate::kDropped;
    }
  }
  FUZZ_CHECK(line.size() == releaseBefore.size() + holdBefore.size() + admitted.size());
  for (size_t i = 0; i < releaseBefore.size(); ++i) FUZZ_CHECK(line[i] == releaseBefore[i]);
  const bool reorderPossible = !NeverYes(s.reorderChance);
  if (reorderPossible && !admitted.empty()) reorderedEver_ = true;
  size_t heldIndex = 0;
  size_t admittedSeen = 0;
  for (size_t i = releaseBefore.size(); i < line.size(); ++i) {
    const uintptr_t id = line[i];
    if (mark[id] == 2) {
      if (!reorderPossible) {
        FUZZ_CHECK(heldIndex == holdBefore.size());  // appended behind everything held
        FUZZ_CHECK(id == admitted[admittedSeen]);    // in intake order
      }
      ++admittedSeen;
    } else {
      FUZZ_CHECK(heldIndex < holdBefore.size() && id == holdBefore[heldIndex]);
      ++heldIndex;
    }
  }
  FUZZ_CHECK(admittedSeen == admitted.size() && heldIndex == holdBefore.size());
  // When every reorder draw says yes, each datagram entering a non-empty hold queue lands
  // ahead of at least one held datagram: the newest one held stays the newest (while no
  // burst left in the middle of the pass).
  const bool flushed = releaseAfter.size() + run_.delivered.size() != releaseBefore.size();
  if (AlwaysYes(s.reorderChance) && line.size() > releaseBefore.size() && !flushed) {
    const uintptr_t newest = holdBefore.empty() ? admitted.front() : holdBefore.back();
    FUZZ_CHECK(line.back() == newest);
  }

  // Admission times: each admitted datagram carries the time worked out above.
  for (size_t i = 0; i < takenCount; ++i) run_.admittedAt[intakeBefore[i]] = admittedAt[i];
  const TimeUs intervalUs = TimeUs{s.burstIntervalMs} * 1000;
  auto checkReleased = [&](uintptr_t id, TimeUs admitted, TimeUs released) {
    FUZZ_CHECK(admitted == run_.admittedAt[id]);
    FUZZ_CHECK(admitted <= released && released <= nowUs);
  };
  for (const Delivered& d : run_.delivered) checkReleased(d.id, d.admittedAtUs, d.releasedAtUs);

  // Release: everything due went, nothing due stayed; the earliest left is what comes next.
  TimeUs releaseDue = kNeverUs;
  for (uint32_t i = 0; i < state_.releaseQueue.Count(); ++i) {
    const CapturedDatagram* d = state_.releaseQueue.At(i);
    // Released under the latency of its time, lowered to the one now where that is lower.
    FUZZ_CHECK(d->latencyMs <= s.latencyMs);
    FUZZ_CHECK(nowUs < DueOf(*d));
    releaseDue = std::min(releaseDue, DueOf(*d));
    checkReleased(d->socket, d->admittedAtUs, d->releasedAtUs);
  }

  // Burst: whatever is still held waits for a deadline one interval after the first of them
  // was admitted, and that deadline has not come.
  if (!holdAfter.empty()) {
    TimeUs first = kNeverUs;
    for (uint32_t i = 0; i < state_.holdQueue.Count(); ++i) first = std::min(first, state_.holdQueue.At(i)->admittedAtUs);
    // A deadline armed in an earlier pass keeps the interval of its own time, unless the
    // interval is now shorter: then it is that much after the first admission.
    TimeUs expectedDeadline = deadlineBefore;
    if (holdBefore.empty() || flushed) {
      expectedDeadline = first + intervalUs;
    } else if (s.burstIntervalMs < holdIntervalBefore) {
      expectedDeadline = std::min(deadlineBefore, first + intervalUs);
    }
    FUZZ_CHECK(state_.burstDeadlineUs == expectedDeadline);
    FUZZ_CHECK(nowUs < state_.burstDeadlineUs);
  } else {
    FUZZ_CHECK(!state_.BurstArmed());
  }

  // The next due time: the first of the gate for what the intake still holds, the earliest
  // release and the burst deadline, all in the future.
  TimeUs expectedDue = std::min(releaseDue, state_.burstDeadlineUs.load());
  if (!intakeAfter.empty()) {
    expectedDue = std::min(expectedDue, std::max({capturedBefore[takenCount], gate, run_.lastAdmission}));
  }
  FUZZ_CHECK(due == expectedDue);
  FUZZ_CHECK(due > nowUs);

  // Hold limit and loss at their extremes; the limit otherwise bounds what is admitted.
  const size_t droppedCount = takenCount - admitted.size();
  if (s.holdLimit < 0 || AlwaysYes(s.lossChance)) FUZZ_CHECK(admitted.empty());
  if (s.holdLimit == 0 && NeverYes(s.lossChance)) FUZZ_CHECK(droppedCount == 0);
  if (s.holdLimit > 0 && !flushed) {
    const int64_t room = static_cast<int64_t>(s.holdLimit) - static_cast<int64_t>(holdBefore.size());
    FUZZ_CHECK(static_cast<int64_t>(admitted.size()) <= (room > 0 ? room : 0));
  }
  if (seeDrops_) {
    size_t refused = 0, lost = 0;
    for (uintptr_t id : run_.dropped) (FateOf(run_, id) == Fate::kRefused ? refused : lost)++;
    if (s.holdLimit == 0) FUZZ_CHECK(refused == 0);
    if (s.holdLimit < 0) FUZZ_CHECK(lost == 0);
    if (NeverYes(s.lossChance)) FUZZ_CHECK(lost == 0);
    if (refused > 0 && s.holdLimit > 0 && !flushed) {
      FUZZ_CHECK(static_cast<int64_t>(holdBefore.size() + admitted.size()) >= s.holdLimit);
    }
  }

  // Without any reordering so far, deliveries keep push order.
  if (!reorderedEver_) {
    for (const Delivered& d : run_.delivered) {
      FUZZ_CHECK(d.id > lastDeliveredId_);
      lastDeliveredId_ = d.id;
    }
  }

  // Tick: at the first pass more than 250 ms after the previous one.
  const bool tickDue = lastReportBefore + kReportIntervalMs < now;
  if (hooks_.tick != nullptr) FUZZ_CHECK(run_.ticks == (tickDue ? 1 : 0));
  FUZZ_CHECK(state_.lastReportMs == (tickDue ? now : lastReportBefore));
}

void PumpRun::CheckFinalAccounts() {
  // Each queued datagram sits in exactly one queue, once; every other one has ended. Every copy
  // made has ended or is queued.
  std::vector<uint8_t> seen(run_.fate.size(), 0);
  uint64_t copiesQueued = 0;
  const auto check = [&](const auto& queue) {
    for (uint32_t i = 0; i < queue.Count(); ++i) {
      const CapturedDatagram* d = queue.At(i);
      if (d->isDuplicate) {
        ++copiesQueued;
        continue;
      }
      const uintptr_t id = d->socket;
      FUZZ_CHECK(FateOf(run_, id) == Fate::kQueued);
      FUZZ_CHECK(seen[id] == 0);
      seen[id] = 1;
    }
  };
  check(state_.intakeQueue);
  check(state_.holdQueue);
  check(state_.releaseQueue);
  for (uintptr_t id = 1; id < run_.fate.size(); ++id) {
    FUZZ_CHECK((run_.fate[id] == Fate::kQueued) == (seen[id] == 1));
  }
  FUZZ_CHECK(run_.copiesEnded + copiesQueued == state_.counters.Datagrams(DatagramCount::kDuplicated));
}

SettingsExtension PickExtension(FuzzedDataProvider& input) {
  static constexpr uint32_t kJitter[] = {0, 1, 10, 100, 1000, kMaxJitterMs};
  static constexpr float kCorrelations[] = {0.0f, 0.5f, 0.99f, 1.0f};
  static constexpr float kChances[] = {0.0f, 1e-40f, 0.1f, 0.5f, 1.0f};
  static constexpr uint32_t kSeeds[] = {0, 1, 42, 0xFFFFFFFF};
  SettingsExtension e{};
  e.jitterMs = PickOrRaw(input, kJitter) % (kMaxJitterMs + 1);
  e.jitterDistribution = input.ConsumeIntegralInRange<uint32_t>(0, kJitterDistributionCount - 1);
  e.jitterCorrelation = kCorrelations[input.ConsumeIntegralInRange<size_t>(0, 3)];
  e.jitterReorders = input.ConsumeBool() ? 1 : 0;
  e.duplicateChance = kChances[input.ConsumeIntegralInRange<size_t>(0, 4)];
  e.corruptChance = kChances[input.ConsumeIntegralInRange<size_t>(0, 4)];
  e.badStateEnterChance = kChances[input.ConsumeIntegralInRange<size_t>(0, 4)];
  e.badStateLeaveChance = kChances[input.ConsumeIntegralInRange<size_t>(0, 4)];
  e.goodStateLossChance = kChances[input.ConsumeIntegralInRange<size_t>(0, 4)];
  e.badStateLossChance = kChances[input.ConsumeIntegralInRange<size_t>(0, 4)];
  e.seed = PickOrRaw(input, kSeeds);
  return e;
}

}  // namespace
}  // namespace tarvelo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelo;
  using namespace tarvelo::fuzz;
  FuzzedDataProvider input(data, size);
  const bool seeDrops = input.ConsumeBool();
  const bool withTick = input.ConsumeBool();
  PumpRun pump(seeDrops, withTick);
  // Start the fixed generator at another point of its sequence.
  for (int n = input.ConsumeIntegralInRange<int>(0, 1500); n > 0; --n) pump.random().NextUint32();

  TimeMs now = StartTime(input);
  int passes = 0;
  while (input.remaining_bytes() > 0 && passes < kMaxPasses) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        for (int n = input.ConsumeIntegralInRange<int>(1, 16); n > 0; --n) pump.Push(input, now);
        break;
      case 1:
        pump.state().activeSettings.Store(PickSettings(input));
        break;
      case 4:
        pump.UseExtension(PickExtension(input));
        break;
      case 2:
        now = StepTime(input, now);
        pump.Pass(now);
        ++passes;
        break;
      default:
        // Passes at a steady rhythm, as the loop runs them.
        for (int n = input.ConsumeIntegralInRange<int>(1, 32); n > 0 && passes < kMaxPasses; --n, ++passes) {
          now = now + 30 > kLatestTimeMs ? kLatestTimeMs : now + 30;
          pump.Pass(now);
        }
        break;
    }
  }
  return 0;
}
