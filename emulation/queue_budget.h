#pragma once
// One bound for every queue a process keeps datagrams in after the intake (the outbound hold
// and release queues, the inbound queues): so many datagrams and so many bytes, taken by the
// queue that keeps a datagram and given back when it leaves. A datagram that does not fit is
// the taker's to drop and count. Any thread may take or give; no lock.

#include <atomic>
#include <cstdint>

namespace tarvelo {

// The process's bound. A 32-bit process has 2 GiB of address space: even with the intake full
// as well (its own 64 MiB and 262,144 datagrams) and every datagram carrying its record's
// overhead (under 240 bytes), both together stay under 260 MiB, an eighth of it. 64 MiB still
// holds a 60 s latency of 1,400-byte datagrams at about 800 a second (9 Mbps).
constexpr uint32_t kMaxQueuedDatagrams = 262144;
constexpr uint64_t kMaxQueuedBytes = 64ull * 1024 * 1024;

class QueueBudget {
 public:
  QueueBudget(uint32_t maxDatagrams, uint64_t maxBytes) : maxDatagrams_(maxDatagrams), maxBytes_(maxBytes) {}
  QueueBudget(const QueueBudget&) = delete;
  QueueBudget& operator=(const QueueBudget&) = delete;

  // Takes room for one datagram of `bytes`: false, with nothing taken, when either bound would
  // be passed.
  bool TryTake(uint64_t bytes);
  // Gives back what TryTake took for `datagrams` datagrams of `bytes` in all. Never goes below zero.
  void Give(uint64_t bytes, uint32_t datagrams = 1);

  uint32_t Datagrams() const { return datagrams_.load(std::memory_order_relaxed); }
  uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  uint32_t MaxDatagrams() const { return maxDatagrams_; }
  uint64_t MaxBytes() const { return maxBytes_; }

 private:
  const uint32_t maxDatagrams_;
  const uint64_t maxBytes_;
  std::atomic<uint32_t> datagrams_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace tarvelo
