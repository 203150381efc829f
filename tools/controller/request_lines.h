#pragma once
// The control pipe's framing: one request a line, each at most kMaxRequestBytes.

#include <cstddef>
#include <string>
#include <vector>

namespace tarvelo::controller {

// The longest request line the control pipe takes, its newline (and a '\r' before it) not
// counted.
constexpr size_t kMaxRequestBytes = 64 * 1024;

// Splits the bytes of a pipe connection into request lines, refusing a line longer than
// kMaxRequestBytes: the bytes up to its newline are skipped and the line is reported as
// oversized, so nothing of it is taken for a request. Never holds more than one line's
// worth of bytes.
class RequestLineReader {
 public:
  struct Line {
    std::string text;
    bool oversized = false;
  };
  std::vector<Line> Feed(const char* data, size_t size);
  // Whether part of a line has come without its newline yet.
  bool InLine() const { return started_; }

 private:
  std::string pending_;
  bool skipping_ = false;
  bool started_ = false;
};

// The answer to an oversized request line.
std::string OversizedAnswer();

}  // namespace tarvelo::controller
