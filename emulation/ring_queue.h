#pragma once
// Growable circular queue of trivially copyable elements in one contiguous array. Capacity
// starts at 16, doubles when the ring would fill, and never shrinks; one slot always stays
// free, so `head == tail` means empty.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace tarvelo {

// Where a queue's slot array comes from; tests substitute one that fails.
struct MallocAllocator {
  static void* Allocate(size_t bytes) { return std::malloc(bytes); }
  static void Free(void* block) { std::free(block); }
};

template <typename T, typename Allocator = MallocAllocator>
class RingQueue {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied by value");

 public:
  static constexpr uint32_t kInitialCapacity = 16;

  RingQueue() = default;
  ~RingQueue() { Allocator::Free(slots_); }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  // Gives the queue its first 16 slots; false when they cannot be allocated.
  bool Init() {
    if (slots_ != nullptr) return true;
    slots_ = static_cast<T*>(Allocator::Allocate(sizeof(T) * kInitialCapacity));
    if (slots_ == nullptr) return false;
    capacity_ = kInitialCapacity;
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    return true;
  }

  uint32_t Capacity() const { return capacity_; }

  uint32_t Count() const {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    return head <= tail ? tail - head : capacity_ - head + tail;
  }

  // Safe to call without the queue's lock: two whole 32-bit reads. The answer may be a moment
  // old, never garbage.
  bool IsEmpty() const {
    return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_relaxed);
  }

  T At(uint32_t position) const { return slots_[Slot(position)]; }
  // Replaces the element at `position` (counted from the oldest), which exists.
  void Set(uint32_t position, const T& element) { slots_[Slot(position)] = element; }

  // Appends at the newest end. Grows first when the ring would fill, so that a failed
  // allocation leaves every queued element in place and the caller learns of it.
  bool Push(const T& element) {
    if (!Reserve(Count() + 1)) return false;
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    slots_[tail] = element;
    tail_.store(Next(tail), std::memory_order_relaxed);
    return true;
  }

  // The caller has made sure the queue is not empty.
  T Pop() {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    T element = slots_[head];
    head_.store(Next(head), std::memory_order_relaxed);
    return element;
  }

  // Inserts so that the element ends at `position` (at most Count()). Moves whichever side of
  // the position is shorter, so inserting at either end is O(1).
  bool InsertAt(const T& element, uint32_t position) {
    const uint32_t n = Count();
    if (!Reserve(n + 1)) return false;
    if (position < n - position) {
      const uint32_t head = head_.load(std::memory_order_relaxed);
      head_.store(head == 0 ? capacity_ - 1 : head - 1, std::memory_order_relaxed);
      for (uint32_t k = 0; k < position; ++k) slots_[Slot(k)] = slots_[Slot(k + 1)];
    } else {
      tail_.store(Next(tail_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
      for (uint32_t k = n; k > position; --k) slots_[Slot(k)] = slots_[Slot(k - 1)];
    }
    slots_[Slot(position)] = element;
    return true;
  }

  // Removes the element at `position`; a position at or beyond Count() does nothing. Moves
  // whichever side of the position is shorter, so erasing the oldest element is O(1).
  void EraseAt(uint32_t position) {
    const uint32_t n = Count();
    if (position >= n) return;
    if (position < n - 1 - position) {
      for (uint32_t k = position; k > 0; --k) slots_[Slot(k)] = slots_[Slot(k - 1)];
      head_.store(Next(head_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    } else {
      for (uint32_t k = position; k + 1 < n; ++k) slots_[Slot(k)] = slots_[Slot(k + 1)];
      const uint32_t tail = tail_.load(std::memory_order_relaxed);
      tail_.store(tail == 0 ? capacity_ - 1 : tail - 1, std::memory_order_relaxed);
    }
  }

  // Makes room for `count` elements without further allocation; false (queue unchanged) when
  // the larger array cannot be had.
  bool Reserve(uint32_t count) {
    if (count < capacity_) return true;
    uint32_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
    while (capacity <= count) {
      if (capacity > UINT32_MAX / 2 / sizeof(T)) return false;
      capacity *= 2;
    }
    T* slots = static_cast<T*>(Allocator::Allocate(sizeof(T) * capacity));
    if (slots == nullptr) return false;
    const uint32_t n = Count();
    for (uint32_t i = 0; i < n; ++i) slots[i] = slots_[Slot(i)];
    Allocator::Free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    head_.store(0, std::memory_order_relaxed);
    tail_.store(n, std::memory_order_relaxed);
    return true;
  }

 private:
  uint32_t Next(uint32_t slot) const { return slot + 1 == capacity_ ? 0 : slot + 1; }
  uint32_t Slot(uint32_t position) const {
    const uint32_t slot = head_.load(std::memory_order_relaxed) + position;
    return slot >= capacity_ ? slot - capacity_ : slot;
  }

  T* slots_ = nullptr;
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
  uint32_t capacity_ = 0;
};

}  // namespace tarvelo
