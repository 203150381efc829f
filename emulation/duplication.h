#pragma once
// Duplication: a chance that a datagram is sent twice. The copy is a datagram of its own from
// then on (the gate, the later stages and the accounting see it as one) but it is never
// overlapped: the application's overlapped request completes once, through the original.

#include "emulation/captured_datagram.h"
#include "emulation/random_source.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

// The duplication draw for one datagram: true when it is to be sent twice. Draws nothing at
// chance 0.
bool DrawDuplicate(RandomSource& random, const SettingsExtension& extension);

// A copy of `original` that owns copies of its buffers and destination, with the same socket,
// flags and times, and no overlapped request, completion routine or thread. Null (nothing
// allocated) when memory is short: then the datagram is simply not duplicated.
CapturedDatagram* CloneForDuplicate(const CapturedDatagram& original);

}  // namespace tarvelo
