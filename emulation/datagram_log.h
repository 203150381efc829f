#pragma once
// The provider's datagram log: a bounded ring of records (log_batch.h's form) written by the
// threads where datagrams end and read by the report thread, which sends them on in batches.
// It holds memory only while the log is on. A record that finds the ring full is counted as
// lost, and the count goes out with the next batch: never dropped unsaid.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "emulation/captured_datagram.h"
#include "emulation/log_batch.h"

namespace tarvelo {

class DatagramLog {
 public:
  // Room for this many records of the snap length in force (within kMaxRingBytes).
  static constexpr size_t kRecords = 16384;
  static constexpr size_t kMaxRingBytes = size_t{16} << 20;

  DatagramLog() = default;
  DatagramLog(const DatagramLog&) = delete;
  DatagramLog& operator=(const DatagramLog&) = delete;
  ~DatagramLog();

  // The report thread's: on with `snapBytes` first bytes kept (a new ring when the length
  // changes; records not yet taken go with the old one), or off at 0 (the ring freed). False
  // when memory is short: the log stays off.
  bool Configure(uint32_t snapBytes);
  // One relaxed load: what every hook pays while the log is off.
  bool IsOn() const { return snapBytes_.load(std::memory_order_relaxed) != 0; }
  uint32_t SnapBytes() const { return snapBytes_.load(std::memory_order_relaxed); }

  // Any thread: one record, its first bytes gathered from `buffers` (header.length of them
  // in all, at most). header.keptBytes is set here. Never waits for more than another
  // writer's copy.
  void Write(const LogRecordHeader& header, const DatagramBuffer* buffers, uint32_t bufferCount);
  void Write(const LogRecordHeader& header, const void* bytes, size_t size);

  // The report thread's: the next batch into `out` (at least kMaxLogBatchBytes of room):
  // as many whole records as fit, and the lost count since the last batch. Returns its size,
  // 0 when there is neither a record nor a loss to tell.
  size_t TakeBatch(unsigned char* out, uint32_t processId, uint64_t anchorClockUs, uint64_t anchorUtcUs);

  // A batch that did not reach the controller: its records, and the losses it told, count as
  // lost in the next.
  void Unsent(uint32_t records, uint32_t toldLost);

  // Records lost since the log was made (for tests and benchmarks).
  uint64_t TotalLost() const { return totalLost_.load(std::memory_order_relaxed); }

 private:
  void Lock();
  void Unlock() { lock_.clear(std::memory_order_release); }
  void Put(const void* bytes, size_t size);  // at head_, wrapping; under the lock
  void Get(size_t at, void* bytes, size_t size) const;

  std::atomic<uint32_t> snapBytes_{0};
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  unsigned char* ring_ = nullptr;  // under the lock
  size_t capacity_ = 0;
  size_t head_ = 0;  // bytes written, ever (positions are modulo capacity_)
  size_t tail_ = 0;  // bytes taken
  uint32_t lost_ = 0;  // since the last batch; under the lock
  std::atomic<uint64_t> totalLost_{0};
};

// The process's log.
DatagramLog& ProcessDatagramLog();

// A record's fields from a captured datagram: its times, rule id (0 none), length, the
// duplicate and corrupted marks. Addresses are the caller's to fill.
LogRecordHeader LogRecordOf(const CapturedDatagram& datagram, uint32_t ruleId, LogFate fate, uint64_t endedUs);

}  // namespace tarvelo
