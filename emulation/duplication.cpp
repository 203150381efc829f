#include "emulation/duplication.h"

#include <cstdlib>
#include <cstring>

#include "emulation/chance.h"

namespace tarvelo {

bool DrawDuplicate(RandomSource& random, const SettingsExtension& extension) {
  return DrawChance(random, extension.duplicateChance);
}

CapturedDatagram* CloneForDuplicate(const CapturedDatagram& original) {
  auto* copy = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  if (copy == nullptr) return nullptr;
  copy->socket = original.socket;
  copy->isDuplicate = 1;
  copy->isConnected = original.isConnected;
  copy->flags = original.flags;
  copy->capturedAtUs = original.capturedAtUs;
  copy->admittedAtUs = original.admittedAtUs;
  copy->releasedAtUs = original.releasedAtUs;
  const uint32_t count = original.buffers != nullptr ? original.bufferCount : 0;
  copy->bufferCount = count;
  copy->buffers = static_cast<DatagramBuffer*>(std::calloc(count == 0 ? 1 : count, sizeof(DatagramBuffer)));
  if (copy->buffers == nullptr) {
    FreeCapturedDatagram(copy);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = original.buffers[i].len;
    char* block = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
    if (block == nullptr) {
      FreeCapturedDatagram(copy);  // frees the blocks made so far: it stops at the first null
      return nullptr;
    }
    if (length != 0 && original.buffers[i].buf != nullptr) std::memcpy(block, original.buffers[i].buf, length);
    copy->buffers[i].buf = block;
    copy->buffers[i].len = length;
    copy->totalBytes += length;
  }
  if (original.destination != nullptr && original.destinationLength > 0) {
    const auto length = static_cast<size_t>(original.destinationLength);
    copy->destination = static_cast<char*>(std::malloc(length));
    if (copy->destination == nullptr) {
      FreeCapturedDatagram(copy);
      return nullptr;
    }
    std::memcpy(copy->destination, original.destination, length);
    copy->destinationLength = original.destinationLength;
  }
  return copy;  // overlapped, completionRoutine, threadId and isOverlapped stay zero
}

}  // namespace tarvelo
