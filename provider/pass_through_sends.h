#pragma once
// A datagram sent straight through still counts in the process's sent figure: a program that
// sends 10 kB/s with nothing set must not read as sending nothing.

#include "common/winsock.h"
#include "emulation/clock.h"
#include "emulation/emulation_state.h"

namespace tarvelo {

// After the next provider's send (result and error as it answered): what it took, or for an
// overlapped send it accepted, what was asked.
inline void CountPassThroughSend(const WSABUF* buffers, DWORD count, int result, const int* error,
                                 const DWORD* sent, bool overlapped) {
  uint64_t bytes = 0;
  if (result == 0 && !overlapped && sent != nullptr) {
    bytes = *sent;
  } else if (result == 0 || (overlapped && error != nullptr && *error == WSA_IO_PENDING)) {
    for (DWORD i = 0; i < count && buffers != nullptr; ++i) bytes += buffers[i].len;
  } else {
    return;
  }
  Emulation().passThroughMeter.Record(static_cast<uint32_t>(bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes),
                                      EmulationNowMs());
}

}  // namespace tarvelo
