// The provider's datagram log: records in and batches out whole, the first bytes kept, a full
// ring counted as lost (never dropped unsaid), and batches a reader refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulation/datagram_log.h"

namespace tarvelo {
namespace {

// Runs a DatagramLog through writing, draining and reading back. Record makes a header whose times
// follow from its rule id, Payload makes the bytes to go with it, and DrainAll empties the log
// with TakeBatch and parses each batch with ReadLogBatch. A log holds nothing until Configure
// gives it a non-zero number of bytes to keep per record, so tests that expect records configure
// first. Losses travel in the batch headers, which lets the tests balance records read plus
// records lost against records written. The last test damages a good batch in one place at a time
// and expects the reader to refuse it.
LogRecordHeader Record(uint32_t length, uint32_t ruleId, LogFate fate = LogFate::kDelivered) {
  LogRecordHeader r{};
  r.handedOverUs = 1000 + ruleId;
  r.endedUs = 5000 + ruleId;
  r.ruleId = ruleId;
  r.length = length;
  r.fate = static_cast<uint8_t>(fate);
  r.remotePort = 9;
  return r;
}

// Runs through the alphabet again and again, so bytes taken from a wrong offset show up unless the
// offset is wrong by a multiple of 26.
std::string Payload(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Takes every batch there is; returns the records in order and adds up the lost counts.
struct Drained {
  std::vector<LogRecordView> records;
  std::vector<std::vector<unsigned char>> batches;  // the views point into these
  uint64_t lost = 0;
};
Drained DrainAll(DatagramLog& log) {
  Drained d;
  for (;;) {
    // TakeBatch is not told the size of the buffer, so each one must have room for the largest
    // batch.
    std::vector<unsigned char> batch(kMaxLogBatchBytes);
    const size_t size = log.TakeBatch(batch.data(), 42, 7, 9);
    if (size == 0) break;
    EXPECT_LE(size, kMaxLogBatchBytes);
    // ReadLogBatch gets batch.size() below and refuses a batch whose stated size differs, so the
    // unused tail has to go.
    batch.resize(size);
    d.batches.push_back(std::move(batch));
  }
  // The views point into the batches' heap memory. That memory stays put when a vector is moved
  // but not when it is copied: the views in a copied Drained would still point into the original's
  // batches.
  for (const auto& batch : d.batches) {
    LogBatchHeader header{};
    std::vector<LogRecordView> records;
    EXPECT_TRUE(ReadLogBatch(batch.data(), batch.size(), header, records));
    EXPECT_EQ(header.processId, 42u);
    EXPECT_EQ(header.anchorClockUs, 7u);
    EXPECT_EQ(header.anchorUtcUs, 9u);
    d.lost += header.lostRecords;
    d.records.insert(d.records.end(), records.begin(), records.end());
  }
  return d;
}

TEST(DatagramLog, RecordsComeOutWholeWithTheirFirstBytes) {
  constexpr uint32_t kSnap = 100;
  DatagramLog log;
  ASSERT_TRUE(log.Configure(kSnap));
  const std::string payload = Payload(3000);
  struct Case {
    const char* name;
    uint32_t length;
    std::vector<size_t> pieces;  // how the bytes are split over the buffers
  };
  // With a snap of 100, pieces of 30, 0 and 120 give 30 bytes, none, then the first 70 of the last
  // buffer. Pieces of 10 and 20 under a length of 90 still keep 90 bytes: 30 real ones and 60
  // zeros.
  const std::vector<Case> cases = {
      {"empty", 0, {0}},
      {"one byte", 1, {1}},
      {"a byte short of the snap", kSnap - 1, {kSnap - 1}},
      {"the snap exactly", kSnap, {kSnap}},
      {"longer than the snap", 3000, {3000}},
      {"the snap over three buffers", 150, {30, 0, 120}},
      {"buffers shorter than the length said", 90, {10, 20}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<DatagramBuffer> buffers;
    size_t at = 0;
    for (size_t piece : cases[i].pieces) {
      buffers.push_back({static_cast<uint32_t>(piece), const_cast<char*>(payload.data() + at)});
      at += piece;
    }
    // The length is the header's own claim, not the sum of the buffers, which is how the last case
    // can say 90 and hand over 30. The case index serves as rule id, so the order can be checked
    // on the way out.
    log.Write(Record(cases[i].length, static_cast<uint32_t>(i)), buffers.data(), static_cast<uint32_t>(buffers.size()));
  }
  const Drained d = DrainAll(log);
  ASSERT_EQ(d.records.size(), cases.size());
  EXPECT_EQ(d.lost, 0u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const LogRecordView& r = d.records[i];
    EXPECT_EQ(r.header.ruleId, i) << c.name << ": in the order written";
    EXPECT_EQ(r.header.length, c.length) << c.name;
    EXPECT_EQ(r.header.handedOverUs, 1000 + i) << c.name;
    EXPECT_EQ(r.header.endedUs, 5000 + i) << c.name;
    EXPECT_EQ(r.header.remotePort, 9) << c.name;
    const uint32_t kept = std::min(c.length, kSnap);
    ASSERT_EQ(r.header.keptBytes, kept) << c.name;
    size_t given = 0;
    for (size_t piece : c.pieces) given += piece;
    const size_t real = std::min<size_t>(kept, given);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes), real), payload.substr(0, real)) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes) + real, kept - real), std::string(kept - real, '\0'))
        << c.name << ": what the buffers did not hold reads as zeros";
  }
  EXPECT_EQ(log.TakeBatch(std::vector<unsigned char>(kMaxLogBatchBytes).data(), 1, 0, 0), 0u) << "nothing left";
}

TEST(DatagramLog, AFullRingCountsWhatItCouldNotHoldAndTellsTheNextBatch) {
  DatagramLog log;
  ASSERT_TRUE(log.Configure(64));
  const std::string payload = Payload(64);
  size_t written = 0;
  // Ends right after the first write that is lost, so written includes that one and the ring holds
  // records 0 to written - 2.
  while (log.TotalLost() == 0) {
    log.Write(Record(64, static_cast<uint32_t>(written)), payload.data(), payload.size());
    ++written;
  }
  // Nothing has been taken out, so these nine are lost too. That makes ten lost and written - 1
  // kept, together written + 9.
  for (int i = 0; i < 9; ++i) log.Write(Record(64, 0), payload.data(), payload.size());
  EXPECT_GE(written, DatagramLog::kRecords) << "the ring holds its records";
  Drained d = DrainAll(log);
  EXPECT_EQ(d.lost, 10u);
  EXPECT_EQ(d.records.size() + d.lost, written + 9);
  EXPECT_GT(d.batches.size(), 1u) << "more than one batch's worth";
  // Ids without a gap from 0 show that a full ring turns away new records and does not overwrite
  // old ones.
  for (size_t i = 0; i < d.records.size(); ++i) ASSERT_EQ(d.records[i].header.ruleId, i);

  // Room again, and the next batch tells no old losses.
  log.Write(Record(64, 1), payload.data(), payload.size());
  // A loss is told once: the ten went out with the batches drained above, so this drain must
  // report zero.
  d = DrainAll(log);
  EXPECT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.lost, 0u);
}

TEST(DatagramLog, OffItHoldsNothingAndAWidestRecordStillFitsABatch) {
  DatagramLog log;
  const std::string payload = Payload(70000);
  // Configure has not been called yet, so this record must vanish without a batch and without a
  // loss to report.
  log.Write(Record(10, 1), payload.data(), 10);
  EXPECT_FALSE(log.IsOn());
  EXPECT_TRUE(DrainAll(log).batches.empty());

  ASSERT_TRUE(log.Configure(65535));
  // Longer than both the snap of 65535 and what a batch can carry. The kept bytes are cut to the
  // batch limit, while length still tells the full 70000.
  log.Write(Record(70000, 2), payload.data(), payload.size());
  Drained d = DrainAll(log);
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.records[0].header.keptBytes, kMaxLogKeptBytes) << "cut to what a batch carries";
  EXPECT_EQ(d.records[0].header.length, 70000u);

  // Left unread so that Configure(0) has something to throw away; the next record arrives when the
  // log is already off.
  log.Write(Record(10, 3), payload.data(), 10);
  ASSERT_TRUE(log.Configure(0));
  EXPECT_FALSE(log.IsOn());
  log.Write(Record(10, 4), payload.data(), 10);
  EXPECT_TRUE(DrainAll(log).batches.empty()) << "off frees the ring and what it held";
}

TEST(DatagramLog, WritersOnManyThreadsLoseNothingUnsaid) {
  DatagramLog log;
  ASSERT_TRUE(log.Configure(32));
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  const std::string payload = Payload(32);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log.Write(Record(32, static_cast<uint32_t>(t)), payload.data(), payload.size());
      // Counted down only after the thread's last write, so a count of zero means every record has
      // been written or counted as lost.
      running.fetch_sub(1);
    });
  }
  uint64_t records = 0;
  uint64_t lost = 0;
  std::vector<unsigned char> batch(kMaxLogBatchBytes);
  for (;;) {
    // Read before draining, not after. If the count is already zero, the drain below sees
    // everything; checked afterwards, it could miss records written between the last TakeBatch and
    // the check.
    const bool last = running.load() == 0;
    size_t size;
    while ((size = log.TakeBatch(batch.data(), 1, 0, 0)) != 0) {
      LogBatchHeader header{};
      std::vector<LogRecordView> views;
      ASSERT_TRUE(ReadLogBatch(batch.data(), size, header, views));
      // The views point into the one reused buffer, so they must be checked before the next
      // TakeBatch overwrites it.
      for (const LogRecordView& v : views) {
        ASSERT_EQ(std::memcmp(v.bytes, payload.data(), 32), 0) << "a record torn by another writer";
      }
      records += header.recordCount;
      lost += header.lostRecords;
    }
    if (last) break;
    std::this_thread::yield();
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(records + lost, uint64_t{kThreads} * kEach);
}

TEST(LogBatch, AReaderRefusesBatchesThatDoNotHoldWhatTheySay) {
  DatagramLog log;
  ASSERT_TRUE(log.Configure(16));
  log.Write(Record(5, 1), "hello", 5);
  log.Write(Record(20, 2), Payload(20).data(), 20);
  std::vector<unsigned char> good(kMaxLogBatchBytes);
  good.resize(log.TakeBatch(good.data(), 1, 0, 0));
  // A record takes room by its kept bytes: the second says 20 but was cut to the snap of 16.
  ASSERT_EQ(good.size(), sizeof(LogBatchHeader) + LogRecordSize(5) + LogRecordSize(16));

  // Makes a change that overwrites four bytes at an offset. It captures by value because the
  // change runs long after this call has returned, and it copies with memcpy so the offset need
  // not be aligned.
  auto word = [](size_t offset, uint32_t value) {
    return [=](std::vector<unsigned char>& b) { std::memcpy(b.data() + offset, &value, 4); };
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> change;
  };
  const size_t second = sizeof(LogBatchHeader) + LogRecordSize(5);
  // The good batch holds two records, and both 3 and 1 are refused, so the count must match
  // exactly. The word written at second + 40 puts 0xFFFF in its low half and leaves byte 42, the
  // fate, at 0, so the fate is not what gets it refused. The last case sets the first record's
  // length to 2 while it keeps 5.
  const std::vector<Case> cases = {
      {"short of a header", [](std::vector<unsigned char>& b) { b.resize(39); }},
      {"another magic", word(0, 0x12345678)},
      {"another version", word(4, 2)},
      {"a size it does not have", word(20, 1000)},
      {"more records than it holds", word(12, 3)},
      {"fewer records than it holds", word(12, 1)},
      {"a record's bytes beyond the batch", word(second + 40, 0x01000000 | 0xFFFF)},
      {"an unknown fate", [&](std::vector<unsigned char>& b) { b[second + 42] = kLogFateCount; }},
      {"more kept than its length", [&](std::vector<unsigned char>& b) { b[sizeof(LogBatchHeader) + 36] = 2; }},
  };
  LogBatchHeader header{};
  std::vector<LogRecordView> records;
  // The untouched batch must pass first, or the refusals below would prove nothing. It also leaves
  // two views in records, which the first refusal has to clear.
  ASSERT_TRUE(ReadLogBatch(good.data(), good.size(), header, records));
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[0].bytes), 5), "hello");
  for (const Case& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    std::vector<unsigned char> bad = good;
    c.change(bad);
    EXPECT_FALSE(ReadLogBatch(bad.data(), bad.size(), header, records)) << c.name;
    EXPECT_TRUE(records.empty()) << c.name;
  }
  EXPECT_FALSE(ReadLogBatch(nullptr, 0, header, records));
}

}  // namespace
}  // namespace tarvelo
