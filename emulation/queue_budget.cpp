#include "emulation/queue_budget.h"

namespace tarvelo {

bool QueueBudget::TryTake(uint64_t bytes) {
  uint32_t datagrams = datagrams_.load(std::memory_order_relaxed);
  do {
    if (datagrams >= maxDatagrams_) return false;
  } while (!datagrams_.compare_exchange_weak(datagrams, datagrams + 1, std::memory_order_relaxed));
  uint64_t held = bytes_.load(std::memory_order_relaxed);
  do {
    if (bytes > maxBytes_ || held > maxBytes_ - bytes) {
      datagrams_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
  } while (!bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void QueueBudget::Give(uint64_t bytes, uint32_t datagrams) {
  uint32_t count = datagrams_.load(std::memory_order_relaxed);
  while (!datagrams_.compare_exchange_weak(count, count > datagrams ? count - datagrams : 0,
                                           std::memory_order_relaxed)) {
  }
  uint64_t held = bytes_.load(std::memory_order_relaxed);
  while (!bytes_.compare_exchange_weak(held, held > bytes ? held - bytes : 0, std::memory_order_relaxed)) {
  }
}

}  // namespace tarvelo
