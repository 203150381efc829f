#pragma once
// Two-state (Gilbert-Elliott) loss, beside the independent loss chance: the path is good or
// bad, each state with its own loss chance, and after every datagram it may change state
// (good to bad by the enter chance, bad to good by the leave chance). With a loss chance of 0
// when good and 1 when bad, losses come in runs of mean length 1 / leave, and the overall loss
// is enter / (enter + leave).

#include "emulation/random_source.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

class TwoStateLoss {
 public:
  // One datagram: whether it is lost, by the loss chance of the state the path is in; then
  // the state moves on. Each draw is made only when its chance is not 0 (loss first, then the
  // transition). Off (TwoStateLossIsOn false): draws nothing, says no, and the path is good.
  bool NextIsLost(RandomSource& random, const SettingsExtension& extension);

  bool InBadState() const { return bad_; }
  void Reset() { bad_ = false; }

 private:
  bool bad_ = false;
};

}  // namespace tarvelo
