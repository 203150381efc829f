#pragma once
// The datagram log on the wire: the batches a provider's report thread sends the controller
// (WM_COPYDATA, dwData kLogBatchTag), and the record form the provider's ring keeps them in.
// Little-endian, fixed offsets, no pointers: a 32-bit and a 64-bit provider send the same bytes.
//
// A batch:
//   offset 0   uint32 magic         kLogBatchMagic ("TVLB")
//   offset 4   uint32 version       kLogBatchVersion (1)
//   offset 8   uint32 processId
//   offset 12  uint32 recordCount   records that follow
//   offset 16  uint32 lostRecords   records the ring had no room for since the last batch
//   offset 20  uint32 size          bytes of the whole batch, this header included
//   offset 24  uint64 anchorClockUs the provider's clock ...
//   offset 32  uint64 anchorUtcUs   ... and the UTC time (microseconds since 1970) read with it
//   offset 40  the records, each LogRecordHeader then keptBytes bytes, padded to 4
// A batch is at most kMaxLogBatchBytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvelo {

constexpr uintptr_t kLogBatchTag = 1027;
constexpr uint32_t kLogBatchMagic = 0x424C5654;  // "TVLB" in little-endian bytes
constexpr uint32_t kLogBatchVersion = 1;
constexpr size_t kMaxLogBatchBytes = 60 * 1024;  // the controller's inbox takes 64 KiB

struct LogBatchHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t processId;
  uint32_t recordCount;
  uint32_t lostRecords;
  uint32_t size;
  uint64_t anchorClockUs;
  uint64_t anchorUtcUs;
};
static_assert(sizeof(LogBatchHeader) == 40);
static_assert(offsetof(LogBatchHeader, anchorClockUs) == 24);

// How a datagram ended.
enum class LogFate : uint8_t {
  kDelivered = 0,      // handed to the next provider (or, inbound, to the program)
  kLost = 1,           // a loss draw
  kQueueFull = 2,      // the queue bound had no room for it
  kRefused = 3,        // the hold limit
  kIntakeDropped = 4,  // the intake was full
  kFailed = 5,         // the send below failed, or its socket closed first
  kLostInBurst = 6,    // the two-state (burst) loss model; kLost is the independent draw
  kReset = 7,          // stream bytes held when a fault reset the connection
};
constexpr uint8_t kLogFateCount = 8;

// LogRecordHeader::flags
constexpr uint8_t kLogInbound = 1;     // a receive: remote is the source
constexpr uint8_t kLogStream = 2;      // TCP; otherwise UDP
constexpr uint8_t kLogIpv6 = 4;        // the addresses are IPv6 (else the first 4 bytes, IPv4)
constexpr uint8_t kLogDuplicate = 8;   // a copy made by duplication
constexpr uint8_t kLogCorrupted = 16;  // one bit flipped on the way

struct LogRecordHeader {
  uint64_t handedOverUs;  // the provider's clock: when the program handed it over
  uint64_t admittedUs;    // when the gate let it through (0: it never got that far)
  uint64_t releasedUs;    // when the burst let it go; its latency runs from here
  uint64_t endedUs;       // when it met its fate: sent, or dropped
  uint32_t ruleId;        // the controller's number for the rule it went by; 0 none
  uint32_t length;        // the whole datagram
  uint16_t keptBytes;     // of its first bytes, that follow
  uint8_t fate;           // a LogFate
  uint8_t flags;
  uint16_t localPort;  // host order
  uint16_t remotePort;
  uint8_t local[16];  // network order
  uint8_t remote[16];
};
static_assert(sizeof(LogRecordHeader) == 80);
static_assert(offsetof(LogRecordHeader, ruleId) == 32 && offsetof(LogRecordHeader, keptBytes) == 40 &&
              offsetof(LogRecordHeader, localPort) == 44 && offsetof(LogRecordHeader, local) == 48 &&
              offsetof(LogRecordHeader, remote) == 64);

// The most first bytes a record keeps: one record always fits in a batch.
constexpr uint32_t kMaxLogKeptBytes = kMaxLogBatchBytes - sizeof(LogBatchHeader) - sizeof(LogRecordHeader);

// Bytes a record takes, its padding included.
constexpr size_t LogRecordSize(uint32_t keptBytes) { return (sizeof(LogRecordHeader) + keptBytes + 3) & ~size_t{3}; }

struct LogRecordView {
  LogRecordHeader header;
  const unsigned char* bytes;  // keptBytes of them, inside the batch
};

// Reads a batch: false (and nothing in `records`) for one that is short, of another magic
// or version, says a size or count its bytes do not hold, or holds a record of an unknown fate.
bool ReadLogBatch(const void* data, size_t size, LogBatchHeader& header, std::vector<LogRecordView>& records);

}  // namespace tarvelo
