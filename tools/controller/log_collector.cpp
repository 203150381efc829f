#include "tools/controller/log_collector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvelo::controller {
namespace {

const char* FateName(uint8_t fate) {
  switch (static_cast<LogFate>(fate)) {
    case LogFate::kDelivered: return "delivered";
    case LogFate::kLost: return "lost";
    case LogFate::kQueueFull: return "dropped at a full queue";
    case LogFate::kRefused: return "refused at the hold limit";
    case LogFate::kIntakeDropped: return "dropped at the intake";
    case LogFate::kFailed: return "failed";
  }
  return "unknown";
}

std::string Milliseconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return text;
}

}  // namespace

std::string LogComment(const LogRecordHeader& r, uint32_t processId) {
  std::string text = FateName(r.fate);
  if (r.flags & kLogDuplicate) text += ", a duplicate";
  if (r.flags & kLogCorrupted) text += ", corrupted";
  text += r.ruleId == 0 ? ", no rule" : ", rule " + std::to_string(r.ruleId);
  const uint64_t added = r.endedUs > r.handedOverUs ? r.endedUs - r.handedOverUs : 0;
  text += ", delay added " + Milliseconds(added);
  text += (r.flags & kLogInbound) ? ", inbound" : ", outbound";
  text += ", pid " + std::to_string(processId);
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
  p.length = r.length;
  p.firstBytes.assign(reinterpret_cast<const char*>(view.bytes), std::min<uint32_t>(r.keptBytes, keptBytes));
  p.comment = LogComment(r, processId);
  return p;
}

LogCollector::LogCollector(LogSink sink, uint32_t keptBytes) : sink_(std::move(sink)), keptBytes_(keptBytes) {
  // The largest packet a block holds: an IPv6 and a UDP header with the kept bytes.
  healthy_ = sink_(PcapngFileHeader("tarvelo-ctl", 48 + keptBytes_));
}

bool LogCollector::OnBatch(const void* data, size_t size) {
  LogBatchHeader header{};
  std::vector<LogRecordView> records;
  if (!ReadLogBatch(data, size, header, records)) {
    ++refused_;
    return false;
  }
  lost_ += header.lostRecords;
  std::string blocks;
  for (const LogRecordView& record : records) {
    blocks += PcapngPacketBlock(LoggedPacketOf(record, header.processId, header.anchorClockUs, header.anchorUtcUs,
                                               keptBytes_));
  }
  if (blocks.empty()) return true;
  if (sink_(blocks)) {
    written_ += records.size();
  } else {
    healthy_ = false;
  }
  return true;
}

std::string LogCollector::Summary(const std::string& file) const {
  std::string line = "log " + file + ": " + std::to_string(written_) + " datagrams written, " +
                     std::to_string(lost_) + " lost in the providers";
  if (refused_ != 0) line += ", " + std::to_string(refused_) + " malformed batches ignored";
  if (!healthy_) line += "; warning: a write failed, the file is incomplete";
  return line;
}

}  // namespace tarvelo::controller
