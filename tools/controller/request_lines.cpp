#include "tools/controller/request_lines.h"

namespace tarvelo::controller {

std::vector<RequestLineReader::Line> RequestLineReader::Feed(const char* data, size_t size) {
  std::vector<Line> lines;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n') {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      if (skipping_ || pending_.size() > kMaxRequestBytes) {
        lines.push_back({"", true});
      } else {
        lines.push_back({std::move(pending_), false});
      }
      pending_.clear();
      skipping_ = started_ = false;
      continue;
    }
    started_ = true;
    if (skipping_) continue;
    // One byte over the limit is kept for a '\r' that may come before the newline; a second
    // one settles it.
    if (pending_.size() == kMaxRequestBytes + 1) {
      pending_.clear();
      skipping_ = true;
      continue;
    }
    pending_ += c;
  }
  return lines;
}

std::string OversizedAnswer() {
  return "{\"error\":\"the request is longer than " + std::to_string(kMaxRequestBytes) +
         " bytes: it was not read (one JSON object per line)\",\"ok\":false}";
}

}  // namespace tarvelo::controller
