// RingQueue under arbitrary sequences of its operations, against a std::deque. The queue's
// allocator counts allocations and fails on request, so growth is checked to happen exactly
// when the ring would fill, and a refused growth to leave every element in place.

#include <cstdint>
#include <deque>

#include "emulation/ring_queue.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {
namespace {

struct TestAllocator {
  static inline bool fail = false;
  static inline uint64_t allocations = 0;
  static void* Allocate(size_t bytes) {
    ++allocations;
    return fail ? nullptr : MallocAllocator::Allocate(bytes);
  }
  static void Free(void* block) { MallocAllocator::Free(block); }
};

using Element = uint64_t;
using Queue = RingQueue<Element, TestAllocator>;
using Model = std::deque<Element>;

// Shape checks after every operation; the element-by-element comparison only while the queue
// is short (and always at the end), to keep an input cheap.
void CheckAgainstModel(const Queue& queue, const Model& model, bool everyElement) {
  FUZZ_CHECK(queue.Count() == model.size());
  FUZZ_CHECK(queue.IsEmpty() == model.empty());
  const uint32_t capacity = queue.Capacity();
  if (capacity == 0) {
    FUZZ_CHECK(model.empty());
  } else {
    // 16 doubled some number of times, with one slot always free.
    FUZZ_CHECK(capacity % Queue::kInitialCapacity == 0);
    FUZZ_CHECK((capacity & (capacity - 1)) == 0);
    FUZZ_CHECK(queue.Count() < capacity);
  }
  if (!everyElement && model.size() > 64) return;
  for (uint32_t i = 0; i < model.size(); ++i) FUZZ_CHECK(queue.At(i) == model[i]);
}

// A position for InsertAt / EraseAt: the ends, just past them, or anywhere.
uint32_t PickPosition(FuzzedDataProvider& input, uint32_t count) {
  switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return 0;
    case 1: return count == 0 ? 0 : count - 1;
    case 2: return count;
    case 3: return input.ConsumeIntegralInRange<uint32_t>(0, count);
    default: return input.ConsumeIntegral<uint32_t>();
  }
}

}  // namespace
}  // namespace tarvelo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelo::fuzz;
  FuzzedDataProvider input(data, size);
  TestAllocator::fail = false;
  TestAllocator::allocations = 0;

  Queue queue;
  Model model;
  Element next = 1;
  while (input.remaining_bytes() > 0) {
    const uint64_t allocationsBefore = TestAllocator::allocations;
    const uint32_t countBefore = queue.Count();
    const uint32_t capacityBefore = queue.Capacity();
    // Growth is due when one more element would fill the ring.
    const bool pushNeedsGrowth = countBefore + 1 >= capacityBefore;
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {
        const bool ok = queue.Push(next);
        FUZZ_CHECK(TestAllocator::allocations == allocationsBefore + (pushNeedsGrowth ? 1 : 0));
        FUZZ_CHECK(ok == !(pushNeedsGrowth && TestAllocator::fail));
        if (ok) model.push_back(next);
        ++next;
        break;
      }
      case 1:
        if (!model.empty()) {
          FUZZ_CHECK(queue.Pop() == model.front());
          model.pop_front();
          FUZZ_CHECK(TestAllocator::allocations == allocationsBefore);
        }
        break;
      case 2: {
        const uint32_t position = input.ConsumeIntegralInRange<uint32_t>(0, countBefore);
        const bool ok = queue.InsertAt(next, position);
        FUZZ_CHECK(TestAllocator::allocations == allocationsBefore + (pushNeedsGrowth ? 1 : 0));
        FUZZ_CHECK(ok == !(pushNeedsGrowth && TestAllocator::fail));
        if (ok) model.insert(model.begin() + position, next);
        ++next;
        break;
      }
      case 3: {
        // Positions at or past the end are ignored.
        const uint32_t position = PickPosition(input, countBefore);
        queue.EraseAt(position);
        if (position < model.size()) model.erase(model.begin() + position);
        FUZZ_CHECK(TestAllocator::allocations == allocationsBefore);
        break;
      }
      case 4: {
        // Room for a modest count, or a count so large that the slot array would pass 4 GiB:
        // that must be refused before anything is allocated.
        const bool huge = input.ConsumeBool();
        const uint32_t count =
            huge ? input.ConsumeIntegralInRange<uint32_t>(uint32_t{1} << 28, UINT32_MAX)
                 : countBefore + input.ConsumeIntegralInRange<uint32_t>(0, 2048);
        const bool ok = queue.Reserve(count);
        if (huge) {
          FUZZ_CHECK(!ok);
          FUZZ_CHECK(TestAllocator::allocations == allocationsBefore);
        } else {
          const bool needsGrowth = count >= capacityBefore;
          FUZZ_CHECK(TestAllocator::allocations == allocationsBefore + (needsGrowth ? 1 : 0));
          FUZZ_CHECK(ok == !(needsGrowth && TestAllocator::fail));
          if (ok) FUZZ_CHECK(queue.Capacity() > count);
        }
        if (!ok) FUZZ_CHECK(queue.Capacity() == capacityBefore);
        break;
      }
      case 5: {
        const bool ok = queue.Init();
        FUZZ_CHECK(ok == (capacityBefore != 0 || !TestAllocator::fail));
        FUZZ_CHECK(TestAllocator::allocations == allocationsBefore + (capacityBefore == 0 ? 1 : 0));
        break;
      }
      case 6:
        TestAllocator::fail = !TestAllocator::fail;
        break;
      default:
        // A run of pushes and pops that walks head and tail round the ring.
        for (int n = input.ConsumeIntegralInRange<int>(1, 40); n > 0; --n) {
          if (input.ConsumeBool() && !model.empty()) {
            FUZZ_CHECK(queue.Pop() == model.front());
            model.pop_front();
          } else if (queue.Push(next)) {
            model.push_back(next);
          } else {
            FUZZ_CHECK(TestAllocator::fail);
          }
          ++next;
        }
        break;
    }
    CheckAgainstModel(queue, model, false);
  }
  CheckAgainstModel(queue, model, true);
  TestAllocator::fail = false;
  return 0;
}
