#pragma once
// What the newer condition stages remember between datagrams: the last jitter draw (for the
// correlation), each socket's last due time, the two-state loss's state and the seed applied.
// Window thread only, like the hold and release queues.

#include "emulation/jitter.h"
#include "emulation/random_seed.h"
#include "emulation/socket_order.h"
#include "emulation/two_state_loss.h"

namespace tarvelo {

struct ConditionState {
  JitterStage jitter;
  SocketOrder socketOrder;
  TwoStateLoss twoStateLoss;
  SeedStage seed;
};

}  // namespace tarvelo
