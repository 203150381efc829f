// The search for the layer below us over arbitrary protocol-chain records: any ChainLen,
// including negative ones and ones far above the seven entries, and entries drawn from a few
// ids so that repeats and matches are common. The entries sit at the very end of their own
// heap block, so a read past the seventh entry is caught.

#include "provider/chain_search.h"

#include <cstdlib>

#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {
namespace {

using Entries = uint32_t[kMaxChainEntries];

// Position by position, the way the catalog record reads: the chain has min(ChainLen, 7)
// elements; we are looking for our id anywhere but at the last of them.
ChainPosition Model(int32_t chainLength, const Entries& entries, uint32_t ownId) {
  int64_t elements = chainLength;
  if (elements > kMaxChainEntries) elements = kMaxChainEntries;
  for (int64_t i = 0; i < elements - 1; ++i) {
    if (entries[i] != ownId) continue;
    ChainPosition p;
    p.found = true;
    p.nextId = entries[i + 1];
    p.nextIsLast = i + 2 == elements;
    return p;
  }
  return ChainPosition{false, 0, false};
}

}  // namespace
}  // namespace tarvelo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelo;
  using namespace tarvelo::fuzz;
  FuzzedDataProvider input(data, size);
  static constexpr int32_t kLengths[] = {0, 1, 2, 3, 6, 7, 8, 255, -1, INT32_MIN, INT32_MAX};
  const int32_t chainLength = PickOrRaw(input, kLengths);
  static constexpr uint32_t kIds[] = {1001, 1002, 1003, 0, 0xFFFFFFFF};
  const uint32_t ownId = PickOrRaw(input, kIds);

  auto* entries = static_cast<Entries*>(std::malloc(sizeof(Entries)));
  FUZZ_CHECK(entries != nullptr);
  for (uint32_t& entry : *entries) entry = PickOrRaw(input, kIds);

  const ChainPosition got = FindNextLayer(chainLength, *entries, ownId);
  const ChainPosition want = Model(chainLength, *entries, ownId);
  FUZZ_CHECK(got.found == want.found);
  if (got.found) {
    FUZZ_CHECK(got.nextId == want.nextId);
    FUZZ_CHECK(got.nextIsLast == want.nextIsLast);
  }
  // A chain of fewer than two elements has no layer below anybody.
  if (chainLength < 2) FUZZ_CHECK(!got.found);
  std::free(entries);
  return 0;
}
