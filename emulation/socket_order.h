#pragma once
// Keeps each socket's datagrams in their order under jitter: a datagram never becomes due
// before the one sent before it on the same socket, as on a real link.
//
// Bounded and cheap: a 4-way table of 64 sets (256 sockets, 4 KiB), a few compares per
// datagram, no allocation. When a set is full of sockets that may still hold something back,
// the one with the earliest due time is pushed out and its time becomes the set's floor, which
// every socket of that set not in the table then waits for: order is never lost, at worst a
// datagram of a rarely seen socket waits for one of another socket.

#include <cstdint>

#include "emulation/bandwidth.h"

namespace tarvelo {

class SocketOrder {
 public:
  static constexpr uint32_t kSets = 64;
  static constexpr uint32_t kWays = 4;

  // The due time for the next datagram of `socket`, to be used in place of `dueUs`: the later
  // of `dueUs` and the due time this returned for the socket's previous datagram.
  // `deliveredUpToUs`: every datagram given a due time at or before it has left already, so
  // such entries can hold nothing back and their places are free.
  TimeUs OrderedDueUs(uintptr_t socket, TimeUs dueUs, TimeUs deliveredUpToUs);

  // Forgets every socket (for example when the switch lets jitter reorder).
  void Reset();

 private:
  struct Entry {
    uintptr_t socket;
    TimeUs lastDueUs;
    bool used;
  };
  Entry entries_[kSets][kWays] = {};
  TimeUs floorUs_[kSets] = {};
};

}  // namespace tarvelo
