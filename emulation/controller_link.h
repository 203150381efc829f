#pragma once
// The portable half of the controller link: the statistics report built from the emulation
// state, and the settings a controller sends back. The window search and the messages are
// in controller_link_win32.h.

#include <cstddef>
#include <cstdint>

#include "emulation/emulation_state.h"
#include "emulation/statistics_report.h"

namespace tarvelo {

// Fills `report` afresh (all bytes zero first) from the state at `now`: the intake bytes under
// intakeLock, the hold and release figures (window thread only, no lock), then each meter's
// last second under its own lock, one lock at a time. Runs on the window thread.
void BuildStatisticsReport(EmulationState& state, TimeMs now, uint32_t processId,
                           const char* commandLine, StatisticsReport& report);

// Sum of every buffer length of every datagram in the queue, in wrapping 32-bit arithmetic.
// The caller holds whatever lock guards the queue.
uint32_t QueuedBufferBytes(const DatagramQueue& queue);

// A settings message of `size` bytes at `data`: the first sizeof(EmulationSettings) bytes
// replace activeSettings as they are, but for the two chances, read through UsableChance (NaN,
// infinite or negative: 0; above 1: 1). Shorter messages, and a null `data`, are ignored.
// Returns whether the settings were taken.
//
// The bytes after the record are read as a settings extension (settings_extension.h): taken
// when valid, otherwise every extension field goes to zero (a 28-byte message too). An
// extension of our magic and version, taken or refused, marks the controller as one that
// reads the extended report; the outcome is kept for that report. With the extension taken, the
// bytes after it are read as a rules block (rules_block.h): its rules, or none, go in force.
bool ReceiveSettings(EmulationState& state, const void* data, size_t size);

}  // namespace tarvelo
