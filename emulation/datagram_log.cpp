/*
 * Keeps log records in a byte ring until they are taken out in batches. Writers append whole
 * records at head_, TakeBatch copies them out from tail_, and both positions keep growing until
 * Configure resets them, being reduced modulo the capacity only on access. The spin lock guards
 * the ring, its positions and lost_. A record that finds no room is counted as lost rather than
 * overwriting an older one, and the next batch carries that count.
 */
#include "emulation/datagram_log.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace tarvelo {

DatagramLog::~DatagramLog() { delete[] ring_; }

void DatagramLog::Lock() {
  // Held for one record's copy (or one batch's): a yield, not a sleep, while it is.
  while (lock_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

// An unchanged length keeps the ring and its records; a changed one discards whatever is still
// queued. Allocation and deletion happen outside the lock, so writers wait only for the swap.
bool DatagramLog::Configure(uint32_t snapBytes) {
  snapBytes = std::min(snapBytes, kMaxLogKeptBytes);
  if (snapBytes == snapBytes_.load(std::memory_order_relaxed)) return true;
  unsigned char* ring = nullptr;
  size_t capacity = 0;
  if (snapBytes != 0) {
    capacity = std::min(kRecords * LogRecordSize(snapBytes), kMaxRingBytes);
    capacity = std::max(capacity, LogRecordSize(kMaxLogKeptBytes));  // any one record fits
    ring = new (std::nothrow) unsigned char[capacity];
    // The log goes off when memory runs out. The capacity stays nonzero, which makes the return
    // below false, whereas a requested length of 0 returns true.
    if (ring == nullptr) snapBytes = 0;
  }
  Lock();
  unsigned char* old = ring_;
  ring_ = ring;
  capacity_ = capacity;
  head_ = tail_ = 0;
  snapBytes_.store(snapBytes, std::memory_order_relaxed);
  Unlock();
  delete[] old;
  return ring != nullptr || capacity == 0;
}

// The caller holds the lock and has checked for room. With capacity 100 and head_ at 90, 20 bytes
// go in as 10 at the end and 10 at the start.
void DatagramLog::Put(const void* bytes, size_t size) {
  const size_t at = head_ % capacity_;
  const size_t first = std::min(size, capacity_ - at);
  std::memcpy(ring_ + at, bytes, first);
  std::memcpy(ring_, static_cast<const unsigned char*>(bytes) + first, size - first);
  head_ += size;
}

// Leaves tail_ alone, so TakeBatch can read a header before deciding whether to take its record.
void DatagramLog::Get(size_t position, void* bytes, size_t size) const {
  const size_t at = position % capacity_;
  const size_t first = std::min(size, capacity_ - at);
  std::memcpy(bytes, ring_ + at, first);
  std::memcpy(static_cast<unsigned char*>(bytes) + first, ring_, size - first);
}

void DatagramLog::Write(const LogRecordHeader& header, const DatagramBuffer* buffers, uint32_t bufferCount) {
  const uint32_t snap = snapBytes_.load(std::memory_order_relaxed);
  if (snap == 0) return;
  LogRecordHeader record = header;
  record.keptBytes = static_cast<uint16_t>(std::min(header.length, snap));
  const size_t size = LogRecordSize(record.keptBytes);
  Lock();
  // The ring is tested under the lock because Configure may have swapped or removed it since snap
  // was read.
  if (ring_ == nullptr || capacity_ - (head_ - tail_) < size) {
    if (ring_ != nullptr) {
      ++lost_;
      totalLost_.fetch_add(1, std::memory_order_relaxed);
    }
    Unlock();
    return;
  }
  const size_t start = head_;
  Put(&record, sizeof record);
  size_t left = record.keptBytes;
  for (uint32_t i = 0; i < bufferCount && left != 0; ++i) {
    const size_t part = std::min<size_t>(left, buffers[i].len);
    if (part != 0) Put(buffers[i].buf, part);
    left -= part;
  }
  // A buffer list shorter than its length said, and the padding, read as zeros.
  static const unsigned char kZeros[64] = {};
  while (head_ != start + size) Put(kZeros, std::min(sizeof kZeros, start + size - head_));
  Unlock();
}

// Null bytes become an empty buffer list, so the kept part is filled with zeros.
void DatagramLog::Write(const LogRecordHeader& header, const void* bytes, size_t size) {
  DatagramBuffer buffer{static_cast<uint32_t>(std::min<size_t>(size, header.length)),
                        static_cast<char*>(const_cast<void*>(bytes))};
  Write(header, &buffer, bytes != nullptr ? 1 : 0);
}

size_t DatagramLog::TakeBatch(unsigned char* out, uint32_t processId, uint64_t anchorClockUs, uint64_t anchorUtcUs) {
  LogBatchHeader batch{kLogBatchMagic, kLogBatchVersion, processId, 0, 0, 0, anchorClockUs, anchorUtcUs};
  size_t at = sizeof batch;
  Lock();
  while (ring_ != nullptr && head_ != tail_) {
    LogRecordHeader record;
    Get(tail_, &record, sizeof record);
    const size_t size = LogRecordSize(record.keptBytes);
    // A record that does not fit stays at tail_ and opens the next batch.
    if (kMaxLogBatchBytes - at < size) break;
    Get(tail_, out + at, size);
    tail_ += size;
    at += size;
    ++batch.recordCount;
  }
  batch.lostRecords = lost_;
  lost_ = 0;
  Unlock();
  // Losses alone still make a batch, consisting of just the header.
  if (batch.recordCount == 0 && batch.lostRecords == 0) return 0;
  batch.size = static_cast<uint32_t>(at);
  // Written last, into the space reserved at the front, because the counts and size are known only
  // now.
  std::memcpy(out, &batch, sizeof batch);
  return at;
}

// Puts the losses of a failed batch back for the next one. For 10 records and 3 told losses, lost_
// grows by 13 but totalLost_ by 10, as Write already counted those 3.
void DatagramLog::Unsent(uint32_t records, uint32_t toldLost) {
  Lock();
  lost_ += records + toldLost;
  Unlock();
  totalLost_.fetch_add(records, std::memory_order_relaxed);
}

DatagramLog& ProcessDatagramLog() {
  static DatagramLog log;
  return log;
}

// keptBytes stays zero here; Write sets it from the length in force.
LogRecordHeader LogRecordOf(const CapturedDatagram& d, uint32_t ruleId, LogFate fate, uint64_t endedUs) {
  LogRecordHeader r{};
  r.handedOverUs = d.capturedAtUs;
  r.admittedUs = d.admittedAtUs;
  r.releasedUs = d.releasedAtUs;
  r.endedUs = endedUs;
  r.ruleId = ruleId;
  r.length = d.totalBytes;
  r.fate = static_cast<uint8_t>(fate);
  r.flags = static_cast<uint8_t>((d.isDuplicate ? kLogDuplicate : 0) | (d.isCorrupted ? kLogCorrupted : 0));
  return r;
}

}  // namespace tarvelo
