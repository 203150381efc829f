#pragma once
// A record of 32-bit fields kept as whole 32-bit atomic words: written field by field on one
// thread, read without a lock on any, so a reader sees every field either old or new, never
// torn. The settings in force and their extension are kept this way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvelo {

template <typename Record>
class WordAtomicRecord {
 public:
  static_assert(sizeof(Record) % sizeof(uint32_t) == 0, "a record of whole 32-bit words");
  static constexpr size_t kFieldCount = sizeof(Record) / sizeof(uint32_t);

  Record Load() const {
    uint32_t words[kFieldCount];
    for (size_t i = 0; i < kFieldCount; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    Record record;
    std::memcpy(&record, words, sizeof record);
    return record;
  }

  void Store(const Record& record) {
    uint32_t words[kFieldCount];
    std::memcpy(words, &record, sizeof words);
    for (size_t i = 0; i < kFieldCount; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  }

  void Clear() { Store(Record{}); }

 private:
  std::atomic<uint32_t> words_[kFieldCount] = {};
};

}  // namespace tarvelo
