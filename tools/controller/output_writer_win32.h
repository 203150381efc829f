#pragma once
// tarvelo-ctl's output (stdout, stderr and the live table) written by a thread of its own, so
// that the window thread, which answers the providers' reports, never waits on a write. A
// write can take long: to the null device the C runtime takes it for a terminal and writes
// unbuffered, one character at a time, each asking the system whether the handle is a
// console (about 17 ms for one 300-byte JSON line under Wine); a pipe nobody reads blocks.

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/critical_section.h"

namespace tarvelo::controller {

class OutputWriter {
 public:
  // `drawTable` draws the live table; it is called on the writer's thread only.
  explicit OutputWriter(std::function<void(const std::string&)> drawTable);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Without its thread (it could not be made) everything is written at once by the caller.
  void Start();
  void Out(std::string text);
  void Err(std::string text);
  void Table(std::string text);
  // Writes what is queued and stops the thread; false if that took longer than `timeoutMs`
  // (a write blocked), in which case what was left is not written.
  bool Finish(DWORD timeoutMs);
  // Texts left out because more than kMaxQueuedBytes waited (the output did not keep up).
  uint64_t Dropped();

  static constexpr size_t kMaxQueuedBytes = 16u << 20;

 private:
  enum class Kind { kOut, kErr, kTable };
  struct Job {
    Kind kind;
    std::string text;
  };
  void Add(Kind kind, std::string text);
  void Write(const Job& job);
  void Run();
  static DWORD WINAPI ThreadMain(void* self);

  std::function<void(const std::string&)> drawTable_;
  CriticalSection lock_;
  std::deque<Job> jobs_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  HANDLE wake_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace tarvelo::controller
