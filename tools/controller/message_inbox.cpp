/*
 * Queues window messages as copies, so the caller's buffer need not outlive Take; TakeAll hands
 * them over in arrival order and leaves the queue empty.
 */
#include "tools/controller/message_inbox.h"

#include <iterator>
#include <new>
#include <utility>

namespace tarvelo::controller {

void MessageInbox::Take(uintptr_t dwData, const void* data, size_t size, uintptr_t window, uint64_t nowMs) noexcept {
  if (messages_.size() >= kMaxMessages) {
    ++refused_;
    return;
  }
  try {
    InboxMessage message;
    message.dwData = dwData;
    message.window = window;
    message.atMs = nowMs;
    message.size = size;
    // Non-null data of size 0 still counts as data; at 65537 bytes, one over the limit, only the
    // size is kept.
    if (data != nullptr && size <= kMaxMessageBytes) {
      const auto* begin = static_cast<const unsigned char*>(data);
      message.bytes.assign(begin, begin + size);
      message.hasData = true;
    }
    messages_.push_back(std::move(message));
  } catch (const std::bad_alloc&) {
    ++refused_;
  }
}

std::vector<InboxMessage> MessageInbox::TakeAll() {
  std::vector<InboxMessage> all(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
  messages_.clear();
  return all;
}

}  // namespace tarvelo::controller
