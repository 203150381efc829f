#pragma once
// Messages a controller window took and has not handled yet. A provider's report waits on
// the window procedure's return (its own thread stalls until then), so the procedure only
// copies the message here and returns; the loop hands them to the table afterwards, in the
// order they came, each with the time it came.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tarvelo::controller {

struct InboxMessage {
  uintptr_t dwData = 0;
  uintptr_t window = 0;
  uint64_t atMs = 0;
  bool hasData = false;  // false: no data came, or more than kMaxMessageBytes
  size_t size = 0;       // as sent
  std::vector<unsigned char> bytes;

  const void* Data() const { return hasData ? bytes.data() : nullptr; }
};

class MessageInbox {
 public:
  // Far beyond any report (544 bytes; the extended report a few hundred): a larger message is
  // kept without its data, which the table then ignores and counts as it would the message.
  static constexpr size_t kMaxMessageBytes = 64 * 1024;
  // Messages come one at a time per sender (each waits on its answer), so the inbox holds
  // about one per provider; this bound only holds back a flood while the loop is stalled.
  static constexpr size_t kMaxMessages = 16384;

  // Never throws: a message that cannot be kept is counted in Refused().
  void Take(uintptr_t dwData, const void* data, size_t size, uintptr_t window, uint64_t nowMs) noexcept;
  std::vector<InboxMessage> TakeAll();
  bool Empty() const { return messages_.empty(); }
  uint64_t Refused() const { return refused_; }

 private:
  std::deque<InboxMessage> messages_;
  uint64_t refused_ = 0;
};

}  // namespace tarvelo::controller
