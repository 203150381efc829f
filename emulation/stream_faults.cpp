/*
 * Decides from the settings, the clock and the bytes counted whether a connection is open,
 * stalled, closed or reset. OpenStreamFaults starts the record, CountStreamBytes adds to it, and
 * JudgeStreamFaults turns it into a verdict. A judge may write to the record, so it needs the same
 * lock as the counting.
 */
#include "emulation/stream_faults.h"

namespace tarvelo {
namespace {

constexpr TimeUs kUsPerMs = 1000;

TimeUs After(TimeUs start, uint32_t ms) { return start + static_cast<TimeUs>(ms) * kUsPerMs; }

// Moments already reached are left out: the verdict being built includes their effect.
void Sooner(TimeUs& next, TimeUs candidate, TimeUs nowUs) {
  if (candidate > nowUs && candidate < next) next = candidate;
}

}  // namespace

void OpenStreamFaults(StreamFaultState& state, TimeUs nowUs, uint32_t resetEpoch) {
  state = StreamFaultState{};
  state.openedUs = nowUs;
  state.resetEpoch = resetEpoch;
}

StreamFaultVerdict JudgeStreamFaults(const SettingsExtension& e, StreamFaultState& state, TimeUs nowUs,
                                     uint32_t resetEpoch) {
  StreamFaultVerdict verdict;
  if (state.fell != StreamFate::kOpen) {
    verdict.fate = state.fell;
    verdict.bytesAllowed = 0;
    return verdict;
  }
  // Before OpenStreamFaults has run, the time, epoch and stall-window faults are off; byte
  // thresholds and streamStalled still apply.
  const bool opened = state.openedUs != kNeverUs;
  const bool resetByTime = opened && e.streamResetAfterMs != 0 && nowUs >= After(state.openedUs, e.streamResetAfterMs);
  const bool resetByBytes = e.streamResetAfterBytes != 0 && state.bytesMoved >= e.streamResetAfterBytes;
  if ((opened && resetEpoch != state.resetEpoch) || resetByTime || resetByBytes) {
    state.fell = StreamFate::kReset;
  } else if (e.streamCloseAfterBytes != 0 && state.bytesMoved >= e.streamCloseAfterBytes) {
    state.fell = StreamFate::kClosed;
  }
  if (state.fell != StreamFate::kOpen) {
    verdict.fate = state.fell;
    verdict.bytesAllowed = 0;
    return verdict;
  }

  // The bytes left before the nearer threshold (a reset falls first when both are at one).
  auto left = [&](uint32_t threshold) {
    // Cannot wrap, since a nonzero threshold already reached has returned above. With 1000 bytes
    // moved, thresholds of 5000 and 3000 leave 2000.
    if (threshold != 0 && threshold - state.bytesMoved < verdict.bytesAllowed) {
      verdict.bytesAllowed = threshold - state.bytesMoved;
    }
  };
  left(e.streamResetAfterBytes);
  left(e.streamCloseAfterBytes);

  if (opened && e.streamResetAfterMs != 0) Sooner(verdict.nextChangeUs, After(state.openedUs, e.streamResetAfterMs), nowUs);
  bool stalled = e.streamStalled != 0;
  if (opened && e.streamStallForMs != 0) {
    const TimeUs from = After(state.openedUs, e.streamStallAfterMs);
    const TimeUs until = After(from, e.streamStallForMs);
    // Half open: a stall after 200 ms for 300 ms holds from 200000 us up to, but not including,
    // 500000 us past opening.
    if (nowUs >= from && nowUs < until) stalled = true;
    Sooner(verdict.nextChangeUs, from, nowUs);
    Sooner(verdict.nextChangeUs, until, nowUs);
  }
  // A stall is not stored in the record, so unlike a close or reset it can lift.
  if (stalled) verdict.fate = StreamFate::kStalled;
  return verdict;
}

}  // namespace tarvelo
