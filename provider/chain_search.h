#pragma once
// Finding the layer below this provider in a protocol chain. Plain code: the chain comes as
// its length and entries, as a catalog record holds them.

#include <cstdint>

namespace tarvelo {

constexpr int kMaxChainEntries = 7;  // MAX_PROTOCOL_CHAIN

struct ChainPosition {
  bool found;
  uint32_t nextId;    // the id that follows ours
  bool nextIsLast;    // the next layer is the chain's last element (the base provider)
};

// The first position i with entries[i] == ownId and i + 1 < chainLength. A length above the
// seven entries a record has is taken as seven, so no read passes the array.
ChainPosition FindNextLayer(int32_t chainLength, const uint32_t (&entries)[kMaxChainEntries],
                            uint32_t ownId);

}  // namespace tarvelo
