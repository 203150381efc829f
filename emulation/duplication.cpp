/*
 * Settles by a random draw whether a datagram is doubled, and builds the double as a separate
 * allocation carrying the original's routing, flags and time stamps.
 */
#include "emulation/duplication.h"

#include "emulation/chance.h"

namespace tarvelo {

bool DrawDuplicate(RandomSource& random, const SettingsExtension& extension) {
  return DrawChance(random, extension.duplicateChance);
}

CapturedDatagram* CloneForDuplicate(const CapturedDatagram& original) {
  CapturedDatagram* copy = NewCapturedDatagram(original.buffers, original.bufferCount, original.destination,
                                               original.destinationLength, nullptr);
  if (copy == nullptr) return nullptr;
  copy->socket = original.socket;
  copy->isDuplicate = 1;
  copy->isConnected = original.isConnected;
  // With the same slot, the copy is staged and counted under the original's rule, or the process's
  // own stages at 0.
  copy->ruleSlot = original.ruleSlot;
  copy->flags = original.flags;
  copy->capturedAtUs = original.capturedAtUs;
  copy->admittedAtUs = original.admittedAtUs;
  copy->releasedAtUs = original.releasedAtUs;
  return copy;  // no overlapped request: it completes once, through the original
}

}  // namespace tarvelo
