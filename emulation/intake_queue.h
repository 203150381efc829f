#pragma once
// The intake: captured datagrams on their way to the pump, in capture order. Any number of
// sending threads push without a lock (one compare-and-swap on the newest end, one on the
// bound); the pump alone takes, from the oldest end. What the threads pushed is a stack until
// the pump next looks; it then turns that batch round behind what it already holds, so the
// order is that of the pushes, per socket and overall.

#include <atomic>
#include <cstdint>

#include "emulation/captured_datagram.h"

namespace tarvelo {

class IntakeQueue {
 public:
  IntakeQueue() = default;
  IntakeQueue(const IntakeQueue&) = delete;
  IntakeQueue& operator=(const IntakeQueue&) = delete;

  // Any thread. Queues the datagram unless the count would pass maxCount or the bytes
  // maxBytes; false, with nothing queued, then.
  bool PushWithin(CapturedDatagram* datagram, uint32_t maxCount, uint64_t maxBytes);
  // Any thread: queues it whatever the bound.
  void Push(CapturedDatagram* datagram);

  // Any thread, without a lock: what is queued, including what the pump has not looked at.
  uint32_t Count() const { return static_cast<uint32_t>(load_.load(std::memory_order_acquire) >> kCountShift); }
  uint64_t Bytes() const { return load_.load(std::memory_order_acquire) & kBytesMask; }
  bool IsEmpty() const { return load_.load(std::memory_order_acquire) == 0; }

  // The taking side: one thread at a time (the pump; clean-up once the pump has stopped).
  // The oldest datagram, null when none.
  CapturedDatagram* Front();
  // Removes and returns the oldest; null when none.
  CapturedDatagram* Pop();
  // Puts a datagram back as the oldest (whatever the bound).
  void PushFront(CapturedDatagram* datagram);
  // The index-th oldest, by a walk (checks and tests); null beyond the end.
  CapturedDatagram* At(uint32_t index) const;

 private:
  // Count and bytes in one word, so that the bound is tested and taken in one step.
  static constexpr int kCountShift = 40;
  static constexpr uint64_t kBytesMask = (uint64_t{1} << kCountShift) - 1;
  static uint64_t LoadOf(const CapturedDatagram& d) { return (uint64_t{1} << kCountShift) + d.totalBytes; }

  void PushPending(CapturedDatagram* datagram);
  // Moves what the threads pushed since the last look behind the taken list, oldest first.
  // Only the taking side's view changes, not what is queued.
  void Collect() const;

  std::atomic<uint64_t> load_{0};
  mutable std::atomic<CapturedDatagram*> pending_{nullptr};  // newest first, linked by intakeNext
  // The taking side's own list, oldest first, linked by intakeNext.
  mutable CapturedDatagram* head_ = nullptr;
  mutable CapturedDatagram* tail_ = nullptr;
};

}  // namespace tarvelo
