#pragma once
// The inbound cap's pacing: datagrams leave the cap one after another at the capped rate, as
// through a slow downlink. One cap serves every socket of the process (a downlink is shared);
// not thread-safe: its user holds a lock around it.

#include <cstdint>

#include "emulation/bandwidth.h"

namespace tarvelo {

class InboundCap {
 public:
  // When a datagram of `bytes` ready at `readyUs` leaves the cap: at once while the link is
  // free, else when the datagrams before it have gone through. 0 kbps: no cap (readyUs). The
  // charge runs from the later of the two, so a quiet spell earns no credit.
  TimeUs Pace(TimeUs readyUs, uint32_t bytes, uint32_t kbps);

  void Reset() { freeAtUs_ = 0; }

 private:
  TimeUs freeAtUs_ = 0;  // when the link is free again
};

}  // namespace tarvelo
