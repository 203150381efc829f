#pragma once
// Counts since start of how the process's captured datagrams ended, for the extended report.
// Application threads count captures (under intakeLock), the window thread everything else;
// each count is a relaxed 64-bit atomic, so neither side takes a lock for it and a report
// never reads a torn value.
//
// Accounting: captured + duplicated = delivered + lost + refused + droppedAtIntake + failed
// + what is still queued. A duplicate is its own datagram from its making on. Refused takes in
// those dropped at a full queue (the extended report's layout has no field of their own);
// QueueDropCounters count them again on their own.

#include <cstdint>

#include "emulation/count_pairs.h"

namespace tarvelo {

enum class DatagramCount : uint32_t {
  kCaptured = 0,         // taken on the captured road (including those then dropped at the intake)
  kDelivered,            // handed to the next provider
  kLost,                 // dropped by a loss draw (independent or two-state)
  kRefused,              // refused at the hold limit, or no room in the queue bound (QueueDropCounters)
  kDroppedAtIntake,      // the intake was full at capture
  kDuplicated,           // copies made by the duplication stage
  kCorrupted,            // datagrams with one bit flipped
  kFailed,               // could not be sent: socket gone, the next provider failed, aborted at clean-up
};
constexpr uint32_t kDatagramCountKinds = 8;  // one each in the extended report

using DatagramCounters = CountPairs<DatagramCount, kDatagramCountKinds>;

// Kept beside those: datagrams the queue bound had no room for (counted in kRefused too).
enum class QueueDropCount : uint32_t { kDroppedAtFullQueue = 0 };
using QueueDropCounters = CountPairs<QueueDropCount, 1>;

}  // namespace tarvelo
