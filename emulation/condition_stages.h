#pragma once
// The newer conditions, one unit each, and the order in which the pump runs them on each
// datagram (as the design's own stages, a fixed order a reader can follow):
//
//   1. loss         the independent loss chance, then TwoStateLoss::NextIsLost
//                   (either says lost: the datagram is lost, DropReason::kLost)
//   2. duplication  DrawDuplicate; on yes CloneForDuplicate, then CountDuplicated for the
//                   copy, which from here on is a datagram of its own (its own gate charge,
//                   later stages and ending)
//   3. corruption   MaybeCorrupt on each datagram, copy included; on true CountCorrupted
//   4. reordering   the reorder chance among the datagrams held together
//   5. burst        the burst interval
//   6. delay        latency plus JitterStage::NextOffsetUs, through JitteredDueUs; unless
//                   jitterReorders is 1, SocketOrder::OrderedDueUs keeps each socket's order
//
// The stages' memory is each stage set's conditions (outbound_stages.h; window thread only);
// the extension in force is the set's (EmulationState::activeExtension.Load() for the
// process's own, ActiveRules::Extension for a rule's), read once per pass like the settings.
// Once per pass, before the stages: conditions.seed.Apply with the extension's seed. Every draw
// is made on the set's RandomSource, only when its chance or scale is not 0, so a condition
// that is off leaves the others' decisions as they were.

#include "emulation/corruption.h"
#include "emulation/datagram_counters.h"
#include "emulation/duplication.h"
#include "emulation/emulation_state.h"
#include "emulation/jitter.h"
#include "emulation/random_seed.h"
#include "emulation/socket_order.h"
#include "emulation/two_state_loss.h"

namespace tarvelo {

// The counts the pump itself keeps: a copy made by duplication, and a datagram corrupted.
inline void CountDuplicated(EmulationState& state, const CapturedDatagram& copy) {
  state.counters.Add(DatagramCount::kDuplicated, copy.totalBytes);
  state.rules.CountOutbound(copy.ruleSlot, DatagramCount::kDuplicated, copy.totalBytes);
}
inline void CountCorrupted(EmulationState& state, const CapturedDatagram& datagram) {
  state.counters.Add(DatagramCount::kCorrupted, datagram.totalBytes);
  state.rules.CountOutbound(datagram.ruleSlot, DatagramCount::kCorrupted, datagram.totalBytes);
}

}  // namespace tarvelo
