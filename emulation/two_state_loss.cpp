/*
 * Decides the loss of each datagram, carrying one flag between calls.
 */
#include "emulation/two_state_loss.h"

#include "emulation/chance.h"

namespace tarvelo {

bool TwoStateLoss::NextIsLost(RandomSource& random, const SettingsExtension& e) {
  if (!TwoStateLossIsOn(e)) {
    // Forgets a bad spell, so turning the setting on again starts from good.
    bad_ = false;
    return false;
  }
  const bool lost = DrawChance(random, bad_ ? e.badStateLossChance : e.goodStateLossChance);
  if (DrawChance(random, bad_ ? e.badStateLeaveChance : e.badStateEnterChance)) bad_ = !bad_;
  return lost;
}

}  // namespace tarvelo
