/*
 * Validates a batch of log records and lists them as views whose bytes point into the caller's
 * buffer, so that buffer must outlive them. On failure the records are emptied, but the header may
 * already be overwritten.
 */
#include "emulation/log_batch.h"

#include <cstring>

namespace tarvelo {

bool ReadLogBatch(const void* data, size_t size, LogBatchHeader& header, std::vector<LogRecordView>& records) {
  records.clear();
  if (data == nullptr || size < sizeof header || size > kMaxLogBatchBytes) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::memcpy(&header, bytes, sizeof header);
  if (header.magic != kLogBatchMagic || header.version != kLogBatchVersion || header.size != size) return false;
  size_t at = sizeof header;
  for (uint32_t i = 0; i < header.recordCount; ++i) {
    LogRecordView view{};
    // at never passes size, so this unsigned subtraction cannot wrap.
    if (size - at < sizeof view.header) break;
    std::memcpy(&view.header, bytes + at, sizeof view.header);
    const size_t recordSize = LogRecordSize(view.header.keptBytes);
    if (size - at < recordSize || view.header.fate >= kLogFateCount || view.header.keptBytes > view.header.length) {
      break;
    }
    view.bytes = bytes + at + sizeof view.header;
    records.push_back(view);
    at += recordSize;
  }
  // Catches both a loop that broke early and bytes left over after the last record.
  if (records.size() != header.recordCount || at != size) {
    records.clear();
    return false;
  }
  return true;
}

}  // namespace tarvelo
