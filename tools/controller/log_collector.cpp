/*
 * Turns the providers' batches into pcapng blocks and hands them to the sink. OnBatch parses a
 * batch, LoggedPacketOf maps each record's clock and endpoints onto a packet, LogComment puts into
 * text what the addresses, ports and bytes cannot show, and NextSequence numbers stream chunks so
 * that they follow on from each other. A batch goes out in a single sink call, so a failed write
 * leaves the whole batch out of the written count.
 */
#include "tools/controller/log_collector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvelo::controller {
namespace {

// A value outside the enumeration falls through the switch to "unknown", so a record with a fate
// this code does not know is still logged.
const char* FateName(uint8_t fate) {
  switch (static_cast<LogFate>(fate)) {
    case LogFate::kDelivered: return "delivered";
    case LogFate::kLost: return "lost";
    case LogFate::kQueueFull: return "dropped at a full queue";
    case LogFate::kRefused: return "refused at the hold limit";
    case LogFate::kIntakeDropped: return "dropped at the intake";
    case LogFate::kFailed: return "failed";
    case LogFate::kLostInBurst: return "lost in a loss burst";
    case LogFate::kReset: return "reset";
  }
  return "unknown";
}

// Integer arithmetic keeps every microsecond: 100250 gives 100 and 250, printed as "100.250 ms";
// the padding to three digits turns 5 into "0.005 ms".
std::string Milliseconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return text;
}

}  // namespace

// ParseLogComment in log_reader.cpp reads this text back: it splits at ", ", takes the first field
// as the fate and matches the others by their exact words. A change of wording here needs the same
// change there, and no fate name may contain ", ".
std::string LogComment(const LogRecordHeader& r, uint32_t processId) {
  std::string text = FateName(r.fate);
  if (r.flags & kLogDuplicate) text += ", a duplicate";
  if (r.flags & kLogCorrupted) text += ", corrupted";
  text += r.ruleId == 0 ? ", no rule" : ", rule " + std::to_string(r.ruleId);
  // The times are unsigned, so an end before the hand-over would wrap to a huge delay; it counts
  // as 0 instead.
  const uint64_t added = r.endedUs > r.handedOverUs ? r.endedUs - r.handedOverUs : 0;
  text += ", delay added " + Milliseconds(added);
  text += (r.flags & kLogInbound) ? ", inbound" : ", outbound";
  text += ", pid " + std::to_string(processId);
  // Where the stages acted, from the hand-over: after every field a reader already knows.
  if (r.admittedUs >= r.handedOverUs && r.admittedUs != 0) {
    text += ", admitted +" + Milliseconds(r.admittedUs - r.handedOverUs);
  }
  if (r.releasedUs >= r.handedOverUs && r.releasedUs != 0) {
    text += ", released +" + Milliseconds(r.releasedUs - r.handedOverUs);
  }
  return text;
}

LoggedPacket LoggedPacketOf(const LogRecordView& view, uint32_t processId, uint64_t anchorClockUs,
                            uint64_t anchorUtcUs, uint32_t keptBytes) {
  const LogRecordHeader& r = view.header;
  LoggedPacket p;
  // The provider's clock to UTC by the batch's anchor, either side of it.
  p.timeUs = r.endedUs >= anchorClockUs ? anchorUtcUs + (r.endedUs - anchorClockUs)
                                        : anchorUtcUs - std::min(anchorUtcUs, anchorClockUs - r.endedUs);
  p.ipv6 = (r.flags & kLogIpv6) != 0;
  const bool inbound = (r.flags & kLogInbound) != 0;
  std::memcpy(inbound ? p.destination : p.source, r.local, 16);
  std::memcpy(inbound ? p.source : p.destination, r.remote, 16);
  p.sourcePort = inbound ? r.remotePort : r.localPort;
  p.destinationPort = inbound ? r.localPort : r.remotePort;
  p.stream = (r.flags & kLogStream) != 0;
  p.reset = r.fate == static_cast<uint8_t>(LogFate::kReset);
  p.length = r.length;
  // The bytes are copied, so the packet does not depend on the batch's buffer; `length` above
  // stays the full length even when fewer bytes are kept.
  p.firstBytes.assign(reinterpret_cast<const char*>(view.bytes), std::min<uint32_t>(r.keptBytes, keptBytes));
  p.comment = LogComment(r, processId);
  return p;
}

LogCollector::LogCollector(LogSink sink, uint32_t keptBytes) : sink_(std::move(sink)), keptBytes_(keptBytes) {
  // The largest packet a block holds: an IPv6 and a TCP header with the kept bytes.
  healthy_ = sink_(PcapngFileHeader("tarvelo-ctl", 60 + keptBytes_));
}

bool LogCollector::OnBatch(const void* data, size_t size) {
  LogBatchHeader header{};
  std::vector<LogRecordView> records;
  if (!ReadLogBatch(data, size, header, records)) {
    ++refused_;
    return false;
  }
  // Added before the early return for an empty batch, so a batch that carries only a loss count
  // still counts.
  lost_ += header.lostRecords;
  std::string blocks;
  for (const LogRecordView& record : records) {
    LoggedPacket packet =
        LoggedPacketOf(record, header.processId, header.anchorClockUs, header.anchorUtcUs, keptBytes_);
    if (packet.stream) packet.sequence = NextSequence(header.processId, record.header);
    blocks += PcapngPacketBlock(packet);
  }
  if (blocks.empty()) return true;
  if (sink_(blocks)) {
    // Only a successful write counts. After a failed one `healthy_` stays false, though later
    // batches are still offered to the sink.
    written_ += records.size();
  } else {
    healthy_ = false;
  }
  return true;
}

uint32_t LogCollector::NextSequence(uint32_t processId, const LogRecordHeader& r) {
  // One running offset per process, connection and direction. A controller logging a great
  // many connections starts them over from 0 rather than grow without end.
  std::string key(reinterpret_cast<const char*>(&processId), sizeof processId);
  // Only the direction and address family bits go into the key; with the other flags in it, a
  // corrupted or duplicate chunk would start a stream of its own.
  key.push_back(static_cast<char>(r.flags & (kLogInbound | kLogIpv6)));
  key.append(reinterpret_cast<const char*>(&r.localPort), sizeof r.localPort);
  key.append(reinterpret_cast<const char*>(&r.remotePort), sizeof r.remotePort);
  key.append(reinterpret_cast<const char*>(r.local), sizeof r.local);
  key.append(reinterpret_cast<const char*>(r.remote), sizeof r.remote);
  if (streamOffsets_.size() >= kMaxStreams && streamOffsets_.find(key) == streamOffsets_.end()) streamOffsets_.clear();
  uint32_t& offset = streamOffsets_[key];
  // The chunk gets the offset before its own bytes: chunks of 1000 and 500 bytes get 0 and 1000,
  // and the next one gets 1500. The full length advances it, not the kept bytes.
  const uint32_t sequence = offset;
  offset += r.length;  // wraps as TCP's does
  return sequence;
}

std::string LogCollector::Summary(const std::string& file) const {
  std::string line = "log " + file + ": " + std::to_string(written_) + " datagrams written, " +
                     std::to_string(lost_) + " lost in the providers";
  if (refused_ != 0) line += ", " + std::to_string(refused_) + " malformed batches ignored";
  if (!healthy_) line += "; warning: a write failed, the file is incomplete";
  return line;
}

}  // namespace tarvelo::controller
