/*
 * Scans a protocol chain for one id and reports the id after it.
 */
#include "provider/chain_search.h"

namespace tarvelo {

ChainPosition FindNextLayer(int32_t chainLength, const uint32_t (&entries)[kMaxChainEntries],
                            uint32_t ownId) {
  const int32_t length = chainLength > kMaxChainEntries ? kMaxChainEntries : chainLength;
  // For 30, 10, 20 and own id 10 the match is at i = 1, giving 20 as last. An own id at the end
  // finds nothing.
  for (int32_t i = 0; i + 1 < length; ++i) {
    if (entries[i] == ownId) return {true, entries[i + 1], i + 1 == length - 1};
  }
  return {false, 0, false};
}

}  // namespace tarvelo
