#include "emulation/socket_order.h"

namespace tarvelo {
namespace {

uint32_t SetOf(uintptr_t socket) {
  // Socket handles are multiples of 4 on Windows: mix the bits above.
  const uint64_t mixed = static_cast<uint64_t>(socket) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 58);  // top 6 bits: 64 sets
}

}  // namespace

static_assert(SocketOrder::kSets == 64, "SetOf takes 6 bits");

TimeUs SocketOrder::OrderedDueUs(uintptr_t socket, TimeUs dueUs, TimeUs deliveredUpToUs) {
  const uint32_t set = SetOf(socket);
  Entry* ways = entries_[set];
  TimeUs& floor = floorUs_[set];
  if (floor <= deliveredUpToUs) floor = 0;

  Entry* found = nullptr;
  Entry* earliest = &ways[0];
  for (uint32_t i = 0; i < kWays; ++i) {
    Entry& entry = ways[i];
    if (entry.used && entry.socket == socket) {
      found = &entry;
      break;
    }
    const TimeUs key = entry.used ? entry.lastDueUs : 0;
    const TimeUs earliestKey = earliest->used ? earliest->lastDueUs : 0;
    if (key < earliestKey) earliest = &entry;
  }
  if (found == nullptr) {
    // A socket not in the table may have been pushed out of it: it waits for the floor.
    if (earliest->used && earliest->lastDueUs > deliveredUpToUs && earliest->lastDueUs > floor) {
      floor = earliest->lastDueUs;
    }
    found = earliest;
    *found = Entry{socket, floor, true};
  }
  const TimeUs ordered = dueUs < found->lastDueUs ? found->lastDueUs : dueUs;
  found->lastDueUs = ordered;
  return ordered;
}

void SocketOrder::Reset() {
  for (auto& set : entries_) {
    for (Entry& entry : set) entry = Entry{};
  }
  for (TimeUs& floor : floorUs_) floor = 0;
}

}  // namespace tarvelo
