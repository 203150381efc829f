/*
 * Flips one randomly chosen bit of a datagram in place, treating its buffers as one run of bytes.
 */
#include "emulation/corruption.h"

#include "emulation/chance.h"

namespace tarvelo {

// With buffers of 3 and 5 bytes, bit 30 is byte 3, bit 6: the second buffer's first byte, mask
// 0x40.
bool FlipDatagramBit(CapturedDatagram& datagram, uint64_t bitIndex) {
  if (datagram.buffers == nullptr) return false;
  uint64_t byteIndex = bitIndex / 8;
  for (uint32_t i = 0; i < datagram.bufferCount; ++i) {
    DatagramBuffer& buffer = datagram.buffers[i];
    if (byteIndex < buffer.len) {
      if (buffer.buf == nullptr) return false;
      buffer.buf[byteIndex] = static_cast<char>(buffer.buf[byteIndex] ^ (1u << (bitIndex % 8)));
      return true;
    }
    byteIndex -= buffer.len;
  }
  return false;
}

bool MaybeCorrupt(RandomSource& random, const SettingsExtension& extension, CapturedDatagram& datagram) {
  if (datagram.totalBytes == 0 || !DrawChance(random, extension.corruptChance)) return false;
  // Scales the draw to 0..totalBytes - 1: 0x80000000 with 100 bytes gives byte 50.
  const uint64_t byteIndex = (static_cast<uint64_t>(random.NextUint32()) * datagram.totalBytes) >> 32;
  const uint32_t bit = random.NextUint32() >> 29;
  return FlipDatagramBit(datagram, byteIndex * 8 + bit);
}

}  // namespace tarvelo
