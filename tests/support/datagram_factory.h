#pragma once
// Builds CapturedDatagrams the way capture does (every part on the heap), so that
// FreeCapturedDatagram and the sanitizers see real ownership.

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "emulation/captured_datagram.h"

namespace tarvelo::testing {

inline CapturedDatagram* MakeDatagram(std::initializer_list<uint32_t> bufferLengths,
                                      uintptr_t socket = 1) {
  auto* d = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  d->socket = socket;
  d->bufferCount = static_cast<uint32_t>(bufferLengths.size());
  d->buffers = static_cast<DatagramBuffer*>(std::calloc(d->bufferCount + 1, sizeof(DatagramBuffer)));
  uint32_t i = 0;
  for (uint32_t length : bufferLengths) {
    d->buffers[i].len = length;
    d->buffers[i].buf = static_cast<char*>(std::malloc(length + 1));
    std::memset(d->buffers[i].buf, 'a' + static_cast<int>(i), length);
    d->totalBytes += length;
    ++i;
  }
  d->destinationLength = 16;
  d->destination = static_cast<char*>(std::calloc(1, 16));
  return d;
}

}  // namespace tarvelo::testing
