#pragma once
// Corruption: a chance that one bit of a datagram is flipped, chosen evenly among all its bits.
// Only the datagram's own copy is changed, never the application's buffer (capture copied it).

#include <cstdint>

#include "emulation/captured_datagram.h"
#include "emulation/random_source.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

// The corruption stage for one datagram: returns whether a bit was flipped. Draws the chance
// (nothing at chance 0), then on a yes one number for the byte and one for the bit. A
// zero-byte datagram has no bit to flip: it draws nothing and is never corrupted.
bool MaybeCorrupt(RandomSource& random, const SettingsExtension& extension, CapturedDatagram& datagram);

// Flips bit `bitIndex` (bit 0 is the lowest bit of the first byte of the first buffer),
// counting across the buffers in order; false, changing nothing, beyond the last bit.
bool FlipDatagramBit(CapturedDatagram& datagram, uint64_t bitIndex);

}  // namespace tarvelo
