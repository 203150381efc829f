/*
 * Checks that a growable ring buffer keeps its elements in order while it wraps, grows, takes
 * insertions and erasures in the middle, and fails to allocate. The fixture supplies an
 * initialised queue, while the table cases build a fresh one each so that no case inherits
 * another's head position. Pushing and popping the same number of elements first moves the head
 * near the end of the array, which makes a short queue wrap. Results are read by position from the
 * oldest element.
 */
#include "emulation/ring_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvelo {
namespace {

// Reads through At without popping, so the queue is unchanged and a test can go on using it.
std::vector<int> Contents(const RingQueue<int>& q) {
  std::vector<int> out;
  for (uint32_t i = 0; i < q.Count(); ++i) out.push_back(q.At(i));
  return out;
}

class RingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(q.Init()); }
  // Pushes from up to but not including to. A failed ASSERT_TRUE here leaves only this helper, not
  // the calling test.
  void PushRange(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(q.Push(i));
  }
  RingQueue<int> q;
};

TEST_F(RingQueueTest, StartsEmptyWithSixteenSlotsAndGrowsOnTheSixteenthPush) {
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Capacity(), 16u);
  PushRange(0, 15);
  EXPECT_EQ(q.Capacity(), 16u) << "fifteen elements fit in sixteen slots";
  PushRange(15, 16);
  EXPECT_EQ(q.Capacity(), 32u);
  EXPECT_EQ(q.Count(), 16u);
  EXPECT_EQ(Contents(q), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(RingQueueTest, KeepsOrderAcrossTheEndOfTheArrayAndWhenGrowingWhileWrapped) {
  PushRange(0, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q.Pop(), i);
  PushRange(10, 22);  // head at 10: the ring now wraps
  EXPECT_EQ(q.Capacity(), 16u);
  EXPECT_EQ(q.Count(), 12u);
  // Twelve elements are queued, so 22, 23 and 24 still fit; pushing 25 makes the sixteenth and
  // forces the growth.
  PushRange(22, 30);  // grows while wrapped
  EXPECT_EQ(q.Capacity(), 32u);
  std::vector<int> expected;
  for (int i = 10; i < 30; ++i) expected.push_back(i);
  EXPECT_EQ(Contents(q), expected);
  EXPECT_EQ(q.Pop(), 10) << "the oldest element comes first after growth";
}

TEST_F(RingQueueTest, InsertAtPlacesTheElementAtItsPosition) {
  struct Case {
    std::vector<int> before;
    uint32_t position;
    std::vector<int> after;
  };
  const Case cases[] = {
      {{}, 0, {99}},
      {{1, 2, 3}, 0, {99, 1, 2, 3}},
      {{1, 2, 3}, 1, {1, 99, 2, 3}},
      {{1, 2, 3}, 3, {1, 2, 3, 99}},
  };
  for (const Case& c : cases) {
    RingQueue<int> r;
    ASSERT_TRUE(r.Init());
    // Start wrapped so the moves cross the end of the array.
    for (int i = 0; i < 14; ++i) r.Push(0);
    // The head is now at slot 14, so 1, 2, 3 land in slots 14, 15 and 0.
    for (int i = 0; i < 14; ++i) r.Pop();
    for (int v : c.before) r.Push(v);
    ASSERT_TRUE(r.InsertAt(99, c.position));
    EXPECT_EQ(Contents(r), c.after) << "position " << c.position;
  }
}

TEST_F(RingQueueTest, EraseAtRemovesOnlyThatElementAndIgnoresPositionsOutOfRange) {
  struct Case {
    uint32_t position;
    std::vector<int> after;
  };
  const Case cases[] = {
      {0, {2, 3, 4, 5}},  {1, {1, 3, 4, 5}}, {3, {1, 2, 3, 5}},
      {4, {1, 2, 3, 4}},  {5, {1, 2, 3, 4, 5}}, {100, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    RingQueue<int> r;
    ASSERT_TRUE(r.Init());
    // With the head moved to 13, elements 1 to 3 fill slots 13 to 15 and 4 and 5 wrap to slots 0
    // and 1.
    for (int i = 0; i < 13; ++i) r.Push(0);
    for (int i = 0; i < 13; ++i) r.Pop();
    for (int v : {1, 2, 3, 4, 5}) r.Push(v);
    r.EraseAt(c.position);
    EXPECT_EQ(Contents(r), c.after) << "position " << c.position;
    // The queue stays usable at both ends.
    r.Push(6);
    EXPECT_EQ(r.At(r.Count() - 1), 6);
  }
  RingQueue<int> empty;
  ASSERT_TRUE(empty.Init());
  empty.EraseAt(0);
  EXPECT_EQ(empty.Count(), 0u);
}

// An allocator that fails once armed, to show what a queue does when it cannot grow.
struct FailingAllocator {
  // Shared by every queue using this allocator, and Init needs it false to succeed.
  static inline bool fail = false;
  static void* Allocate(size_t bytes) { return fail ? nullptr : std::malloc(bytes); }
  static void Free(void* block) { std::free(block); }
};

TEST(RingQueueGrowthFailure, PushReportsFailureAndKeepsEveryQueuedElement) {
  RingQueue<int, FailingAllocator> r;
  ASSERT_TRUE(r.Init());
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(r.Push(i));
  FailingAllocator::fail = true;
  EXPECT_FALSE(r.Push(15));
  // Insertion also needs a sixteenth place, so it must fail without having moved any element.
  EXPECT_FALSE(r.InsertAt(16, 0));
  FailingAllocator::fail = false;
  ASSERT_EQ(r.Count(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(r.At(static_cast<uint32_t>(i)), i);
  EXPECT_TRUE(r.Push(15)) << "growth works again once memory is back";
  EXPECT_EQ(r.Capacity(), 32u);
}

}  // namespace
}  // namespace tarvelo
