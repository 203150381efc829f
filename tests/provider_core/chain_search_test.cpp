/*
 * Runs a table of chain records through FindNextLayer and checks which entry id follows ours and
 * whether that entry ends the chain. A row holds the length, the entries and the expected
 * ChainPosition, and one loop compares the three result fields.
 */
#include "provider/chain_search.h"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

TEST(FindNextLayer, FindsTheIdAfterOursAndWhetherItEndsTheChain) {
  constexpr uint32_t own = 1000;
  struct Case {
    const char* name;
    int32_t length;
    uint32_t entries[kMaxChainEntries];
    ChainPosition expected;
  };
  // In "[other, own, base]" own sits at index 1, so the next id is 5 at index 2, the last index
  // for length 3, and nextIsLast is true. With length 9 and own sixth, the 8 at index 6 also
  // counts as last, because the length is cut to seven first.
  const Case cases[] = {
      {"[own, base]", 2, {own, 5}, {true, 5, true}},
      {"[own, layered, base]", 3, {own, 7, 5}, {true, 7, false}},
      {"[other, own, base]", 3, {9, own, 5}, {true, 5, true}},
      {"own only last", 2, {5, own}, {false, 0, false}},
      {"own absent", 2, {4, 5}, {false, 0, false}},
      {"layered entry", 0, {own, 5}, {false, 0, false}},
      {"base entry", 1, {own}, {false, 0, false}},
      {"negative length", -3, {own, 5}, {false, 0, false}},
      // A corrupt length beyond the seven entries is read as seven: own in the last slot
      // has nothing after it inside the record.
      {"length 9, own last of seven", 9, {1, 2, 3, 4, 5, 6, own}, {false, 0, false}},
      {"length 9, own sixth", 9, {1, 2, 3, 4, 5, own, 8}, {true, 8, true}},
      {"first match counts", 4, {own, 6, own, 5}, {true, 6, false}},
  };
  for (const Case& c : cases) {
    const ChainPosition p = FindNextLayer(c.length, c.entries, own);
    EXPECT_EQ(p.found, c.expected.found) << c.name;
    EXPECT_EQ(p.nextId, c.expected.nextId) << c.name;
    EXPECT_EQ(p.nextIsLast, c.expected.nextIsLast) << c.name;
  }
}

}  // namespace
}  // namespace tarvelo
