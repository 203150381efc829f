#pragma once
// The controller's side of the datagram log: takes the batches of every provider, puts each
// record's times on the UTC clock by its batch's anchor, and appends one pcapng block per
// datagram as the batches come, so that a controller stopped at any moment leaves a file an
// analyser reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "emulation/log_batch.h"
#include "tools/controller/pcapng_writer.h"

namespace tarvelo::controller {

// Appends bytes to the file; false when the write failed.
using LogSink = std::function<bool(const std::string& bytes)>;

// What a record's block says beside its bytes: "delivered, rule 2, delay added 100.250 ms".
std::string LogComment(const LogRecordHeader& record, uint32_t processId);

// The record as a packet: its time (when it left, or met its fate), addresses as it went
// (inbound: from the remote side), its first bytes cut to `keptBytes`. A stream chunk's
// sequence is left 0: the collector numbers it.
LoggedPacket LoggedPacketOf(const LogRecordView& record, uint32_t processId, uint64_t anchorClockUs,
                            uint64_t anchorUtcUs, uint32_t keptBytes);

class LogCollector {
 public:
  // Writes the file's header at once. `keptBytes` of each datagram go in the file, however
  // many a provider sent.
  LogCollector(LogSink sink, uint32_t keptBytes);

  // A message of dwData kLogBatchTag; false (counted in Refused) for a malformed batch.
  bool OnBatch(const void* data, size_t size);

  uint64_t Written() const { return written_; }
  uint64_t Lost() const { return lost_; }  // records the providers had no room for
  uint64_t Refused() const { return refused_; }
  bool Healthy() const { return healthy_; }
  // The closing summary's line: "log FILE: N datagrams written, M lost in the providers".
  std::string Summary(const std::string& file) const;

 private:
  static constexpr size_t kMaxStreams = 4096;
  uint32_t NextSequence(uint32_t processId, const LogRecordHeader& record);

  LogSink sink_;
  std::unordered_map<std::string, uint32_t> streamOffsets_;  // a stream direction's next byte
  uint32_t keptBytes_;
  uint64_t written_ = 0;
  uint64_t lost_ = 0;
  uint64_t refused_ = 0;
  bool healthy_ = true;
};

}  // namespace tarvelo::controller
