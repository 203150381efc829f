/*
 * Hands datagrams from many pushing threads to one taking thread. A push first adds to load_ and
 * then links the datagram onto pending_; the taking side swaps that whole stack out and appends
 * it, reversed, to its private list from head_ to tail_. Because the load is added first, Count
 * can briefly be above zero while Front still returns null.
 */
#include "emulation/intake_queue.h"

namespace tarvelo {

bool IntakeQueue::PushWithin(CapturedDatagram* datagram, uint32_t maxCount, uint64_t maxBytes) {
  const uint64_t add = LoadOf(*datagram);
  // A failed exchange reloads `load`, so both bounds are tested again against what other threads
  // have added meanwhile.
  uint64_t load = load_.load(std::memory_order_relaxed);
  do {
    if ((load >> kCountShift) >= maxCount || (load & kBytesMask) + datagram->totalBytes > maxBytes) return false;
  } while (!load_.compare_exchange_weak(load, load + add, std::memory_order_acq_rel, std::memory_order_relaxed));
  PushPending(datagram);
  return true;
}

void IntakeQueue::Push(CapturedDatagram* datagram) {
  load_.fetch_add(LoadOf(*datagram), std::memory_order_acq_rel);
  PushPending(datagram);
}

void IntakeQueue::PushPending(CapturedDatagram* datagram) {
  // Sequentially consistent, as the pump's wake relies on: a capture that noted its departure
  // after this push is either seen by the pump's next look or finds the pump's sleep.
  CapturedDatagram* newest = pending_.load(std::memory_order_relaxed);
  do {
    datagram->intakeNext = newest;
  } while (!pending_.compare_exchange_weak(newest, datagram, std::memory_order_seq_cst, std::memory_order_relaxed));
}

void IntakeQueue::Collect() const {
  CapturedDatagram* newest = pending_.exchange(nullptr, std::memory_order_seq_cst);
  if (newest == nullptr) return;
  // Turn the batch round: its oldest goes first.
  CapturedDatagram* oldest = nullptr;
  // The newest ends up last: pushes A, B, C arrive linked C, B, A and leave the loop as A, B, C,
  // with C the tail.
  CapturedDatagram* batchTail = newest;
  while (newest != nullptr) {
    CapturedDatagram* older = newest->intakeNext;
    newest->intakeNext = oldest;
    oldest = newest;
    newest = older;
  }
  if (tail_ == nullptr) {
    head_ = oldest;
  } else {
    tail_->intakeNext = oldest;
  }
  tail_ = batchTail;
}

CapturedDatagram* IntakeQueue::Front() {
  Collect();
  return head_;
}

CapturedDatagram* IntakeQueue::Pop() {
  CapturedDatagram* datagram = Front();
  if (datagram == nullptr) return nullptr;
  head_ = datagram->intakeNext;
  if (head_ == nullptr) tail_ = nullptr;
  datagram->intakeNext = nullptr;
  // Subtracts what the push added, so totalBytes must not change while the datagram is queued, or
  // the count and bytes drift.
  load_.fetch_sub(LoadOf(*datagram), std::memory_order_acq_rel);
  return datagram;
}

void IntakeQueue::PushFront(CapturedDatagram* datagram) {
  load_.fetch_add(LoadOf(*datagram), std::memory_order_acq_rel);
  datagram->intakeNext = head_;
  head_ = datagram;
  if (tail_ == nullptr) tail_ = datagram;
}

CapturedDatagram* IntakeQueue::At(uint32_t index) const {
  Collect();
  CapturedDatagram* datagram = head_;
  for (; datagram != nullptr && index != 0; --index) datagram = datagram->intakeNext;
  return datagram;
}

}  // namespace tarvelo
