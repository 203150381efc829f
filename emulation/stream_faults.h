#pragma once
// What the stream faults make of one connection at a moment: open, stalled, closed or reset,
// how many bytes may still move before a byte threshold falls, and when time alone may
// change that. Plain decisions; each side of a connection judges under its lock and acts.

#include <cstdint>

#include "emulation/emulation_time.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

enum class StreamFate : uint8_t {
  kOpen = 0,
  kStalled = 1,  // nothing moves either way; the connection stays up
  kClosed = 2,   // closed after its bytes: the program reads the end of the stream
  kReset = 3,    // reset: the program sees WSAECONNRESET
};

// One connection's record. A fate that fell (closed, reset) stays, whatever the settings do
// afterwards, as it would on a real network.
struct StreamFaultState {
  TimeUs openedUs = kNeverUs;  // when the connection was made; time faults wait for it
  uint64_t bytesMoved = 0;     // both ways together: handed on outbound, delivered inbound
  uint32_t resetEpoch = 0;     // the provider's reset epoch when the connection was made
  StreamFate fell = StreamFate::kOpen;
};

struct StreamFaultVerdict {
  StreamFate fate = StreamFate::kOpen;
  uint64_t bytesAllowed = ~uint64_t{0};  // may still move before a byte threshold falls
  TimeUs nextChangeUs = kNeverUs;        // when time alone may change the verdict
};

// Starts the record at the connection's making, with the provider's reset epoch then.
void OpenStreamFaults(StreamFaultState& state, TimeUs nowUs, uint32_t resetEpoch);

// Judges now under the settings in force and the provider's current reset epoch; records a
// close or reset that falls.
StreamFaultVerdict JudgeStreamFaults(const SettingsExtension& e, StreamFaultState& state, TimeUs nowUs,
                                     uint32_t resetEpoch);

// Counts bytes moved; a threshold reached falls at the next judge.
inline void CountStreamBytes(StreamFaultState& state, uint64_t bytes) { state.bytesMoved += bytes; }

// The provider's reset epoch: it moves on each time a settings extension in force carries a
// reset generation other than the one last heard; the first one heard only sets the start.
struct StreamResetGenerations {
  bool heard = false;
  uint32_t last = 0;
  uint32_t epoch = 0;
  void Hear(uint32_t generation) {
    if (heard && generation != last) ++epoch;
    heard = true;
    last = generation;
  }
};

}  // namespace tarvelo
