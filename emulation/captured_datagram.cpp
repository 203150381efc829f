#include "emulation/captured_datagram.h"

#include <cstdlib>

namespace tarvelo {

void FreeCapturedDatagram(CapturedDatagram* datagram) {
  if (datagram == nullptr) return;
  if (datagram->buffers != nullptr) {
    for (uint32_t i = 0; i < datagram->bufferCount; ++i) std::free(datagram->buffers[i].buf);
    std::free(datagram->buffers);
  }
  std::free(datagram->destination);
  std::free(datagram);
}

}  // namespace tarvelo
