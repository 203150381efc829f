#pragma once
// Captured datagrams for the fuzz targets, owned on the heap like capture's, so that a lost,
// doubly freed or leaked datagram shows under AddressSanitizer. The stated buffer lengths are
// what the code under test reads; each data block is one byte, since nothing here reads the
// data and a million stated bytes must not cost a million real ones.

#include <cstdlib>

#include "emulation/captured_datagram.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {

// Buffer lengths worth meeting: empty, tiny, typical, the UDP maximum, and wrapping sums.
inline uint32_t PickBufferLength(FuzzedDataProvider& input) {
  static constexpr uint32_t kLengths[] = {0, 1, 100, 1000, 1472, 65507, 0x7FFFFFFF, 0xFFFFFFFF};
  return PickOrRaw(input, kLengths);
}

// A datagram with `id` in its socket field and 0 to 3 buffers; `withBuffers` false gives a
// record without a descriptor array, as a partly built one would be. With `realData` every
// block holds its stated length (up to the UDP maximum), for code that copies or changes the
// data (duplication, corruption).
inline CapturedDatagram* MakeFuzzDatagram(FuzzedDataProvider& input, uintptr_t id, TimeMs now,
                                          bool withBuffers = true, bool realData = false) {
  auto* d = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  FUZZ_CHECK(d != nullptr);
  d->socket = id;
  // Anywhere within the millisecond before `now`: captures fall between passes.
  d->capturedAtUs = now * 1000 - input.ConsumeIntegralInRange<TimeUs>(0, now == 0 ? 0 : 999);
  d->bufferCount = input.ConsumeIntegralInRange<uint32_t>(withBuffers ? 0 : 1, 3);
  if (withBuffers) {
    d->buffers = static_cast<DatagramBuffer*>(std::calloc(d->bufferCount + 1, sizeof(DatagramBuffer)));
    FUZZ_CHECK(d->buffers != nullptr);
    for (uint32_t i = 0; i < d->bufferCount; ++i) {
      d->buffers[i].len = PickBufferLength(input);
      if (realData) d->buffers[i].len %= 65508;
      d->buffers[i].buf = static_cast<char*>(std::calloc(realData && d->buffers[i].len > 0 ? d->buffers[i].len : 1, 1));
      d->totalBytes += d->buffers[i].len;  // wraps, as the unsigned sum may
    }
  }
  d->destinationLength = 16;
  d->destination = static_cast<char*>(std::calloc(1, 16));
  return d;
}

}  // namespace tarvelo::fuzz
