#pragma once
#include <cstdint>

namespace tarvelo {

// Emulation times are milliseconds on the provider's clock, kept in 64 bits so that a gate,
// deadline or latency set just before the 32-bit millisecond count wraps (49.7 days after
// system start) does not read as lying 49.7 days in the future afterwards.
using TimeMs = uint64_t;

// Microseconds on the same clock: what the pump's stages stamp datagrams with and wake for,
// and what the bandwidth gates count in.
using TimeUs = uint64_t;

// A time that never comes: nothing due.
constexpr TimeUs kNeverUs = ~TimeUs{0};

}  // namespace tarvelo
