/*
 * Moves output onto one thread: Add queues a job under lock_ and sets wake_, and Run swaps out the
 * whole queue and writes it with the lock released, so a slow write does not hold up callers.
 * Without a thread, before Start or after a successful Finish, Add writes in the caller. Finish
 * sets stopping_, which makes Add discard new texts, and waits for the thread to write what is
 * queued.
 */
#include "tools/controller/output_writer_win32.h"

#include <cstdio>
#include <utility>

namespace tarvelo::controller {
namespace {

// A character device that is not a console (the null device, a serial port): the C runtime
// would write to it unbuffered, a character at a time. Fully buffered, each batch goes out in
// one write at its flush.
void BufferIfCharacterDevice(FILE* stream, DWORD which) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
      GetConsoleMode(handle, &mode) == FALSE) {
    // setvbuf is valid only before other operations on the stream, so Start must run before
    // anything is printed.
    std::setvbuf(stream, nullptr, _IOFBF, 64 * 1024);
  }
}

}  // namespace

OutputWriter::OutputWriter(std::function<void(const std::string&)> drawTable) : drawTable_(std::move(drawTable)) {}

OutputWriter::~OutputWriter() {
  if (thread_ != nullptr) Finish(2000);
  // A thread still blocked in a write keeps the object's lock and event: they stay.
  if (thread_ == nullptr && wake_ != nullptr) CloseHandle(wake_);
}

void OutputWriter::Start() {
  BufferIfCharacterDevice(stdout, STD_OUTPUT_HANDLE);
  BufferIfCharacterDevice(stderr, STD_ERROR_HANDLE);
  // Auto-reset: a set made while Run is writing lasts until its next wait, so no wake-up is lost.
  // Several sets may merge into one, which suffices because Run takes the whole queue.
  wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (wake_ == nullptr) return;
  thread_ = CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr);
}

void OutputWriter::Out(std::string text) { Add(Kind::kOut, std::move(text)); }
void OutputWriter::Err(std::string text) { Add(Kind::kErr, std::move(text)); }
void OutputWriter::Table(std::string text) { Add(Kind::kTable, std::move(text)); }

void OutputWriter::Add(Kind kind, std::string text) {
  if (thread_ == nullptr) {
    Write({kind, std::move(text)});
    std::fflush(stdout);
    std::fflush(stderr);
    return;
  }
  {
    LockGuard guard(lock_);
    if (stopping_) return;
    if (queuedBytes_ + text.size() > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    queuedBytes_ += text.size();
    jobs_.push_back({kind, std::move(text)});
  }
  SetEvent(wake_);
}

void OutputWriter::Write(const Job& job) {
  switch (job.kind) {
    case Kind::kOut:
      std::fwrite(job.text.data(), 1, job.text.size(), stdout);
      break;
    case Kind::kErr:
      std::fwrite(job.text.data(), 1, job.text.size(), stderr);
      break;
    case Kind::kTable:
      if (drawTable_) drawTable_(job.text);
      break;
  }
}

void OutputWriter::Run() {
  for (;;) {
    std::deque<Job> batch;
    bool stop = false;
    {
      LockGuard guard(lock_);
      batch.swap(jobs_);
      queuedBytes_ = 0;
      // Read under the same lock as the swap: Add queues nothing once the flag is set, so this
      // batch is the last.
      stop = stopping_;
    }
    for (const Job& job : batch) Write(job);
    if (!batch.empty()) {
      std::fflush(stdout);
      std::fflush(stderr);
    }
    if (stop) {
      LockGuard guard(lock_);
      if (jobs_.empty()) return;
      continue;
    }
    WaitForSingleObject(wake_, INFINITE);
  }
}

DWORD WINAPI OutputWriter::ThreadMain(void* self) {
  static_cast<OutputWriter*>(self)->Run();
  return 0;
}

bool OutputWriter::Finish(DWORD timeoutMs) {
  if (thread_ == nullptr) return true;
  {
    LockGuard guard(lock_);
    stopping_ = true;
  }
  SetEvent(wake_);
  // On a timeout thread_ stays set, so Finish can be called again and the destructor leaves wake_
  // open.
  if (WaitForSingleObject(thread_, timeoutMs) != WAIT_OBJECT_0) return false;
  CloseHandle(thread_);
  thread_ = nullptr;
  return true;
}

uint64_t OutputWriter::Dropped() {
  LockGuard guard(lock_);
  return dropped_;
}

}  // namespace tarvelo::controller
