#pragma once
// One connection's inbound bytes on their way to the program. The provider reads what
// arrives below as it arrives and hands each read here as a chunk stamped with its arrival;
// the chunk's bytes come due after the inbound latency (plus jitter, never before the chunk
// before it: bytes never reorder), paced by the process-wide inbound cap (one gate for every
// connection, in whole segments as a slow link hands them up). The peer's end of the stream
// and a reset below are marks that come due after the bytes before them (the end later by
// the slow close, when set). Bounded: a full queue takes nothing more, and the provider then
// stops reading below, so that the transport's own flow control holds the peer.
//
// Not thread-safe: the connection holds a lock around it. The clock and the random source
// are given by the caller.

#include <cstdint>

#include "emulation/emulation_time.h"
#include "emulation/random_source.h"
#include "emulation/settings_extension.h"

namespace tarvelo {

// Bytes held per connection: several times what a long latency holds at a fast link's rate
// from a single read below, small enough that many connections cannot run memory out.
constexpr uint32_t kStreamReceiveBytes = 256 * 1024;
// Under a cap bytes come due in segments of this size (the last of a chunk may be shorter),
// so that a program's receive is not woken for every byte.
constexpr uint32_t kStreamSegmentBytes = 1460;

// The inbound cap's gate, shared by every connection of the process: when the link is free
// again, in arrival time (the latency is added after the pacing).
struct StreamDownGate {
  TimeUs freeUs = 0;
  void Reset() { freeUs = 0; }
};

enum class StreamMark : uint8_t {
  kNone = 0,
  kEnd = 1,    // the peer closed its side: the program reads 0
  kError = 2,  // the connection failed below (a reset): the program sees the error
};

// Whether new settings shorten the inbound stream waits (so that what is held is re-timed):
// a lower latency, jitter or slow close, or a cap made faster or cleared.
bool StreamInboundWaitsShorten(const SettingsExtension& before, const SettingsExtension& after);
// Whether the inbound stream cap itself was made faster or cleared (its gate starts afresh).
bool StreamDownCapLoosened(const SettingsExtension& before, const SettingsExtension& after);

class StreamReceiveQueue {
 public:
  explicit StreamReceiveQueue(uint32_t capacity = kStreamReceiveBytes) : capacity_(capacity) {}
  ~StreamReceiveQueue() { Clear(); }
  StreamReceiveQueue(const StreamReceiveQueue&) = delete;
  StreamReceiveQueue& operator=(const StreamReceiveQueue&) = delete;

  // Bytes that may still be taken in; the provider reads no more than this below.
  uint32_t Room() const { return bytes_ < capacity_ ? capacity_ - static_cast<uint32_t>(bytes_) : 0; }
  uint64_t HeldBytes() const { return bytes_; }

  // Takes `length` bytes that arrived at `arrivedUs` (at most Room(); more is refused whole).
  // False, with nothing taken, when there is no room or memory.
  bool TakeIn(const void* data, uint32_t length, TimeUs arrivedUs, const SettingsExtension& extension,
              RandomSource& random, StreamDownGate& gate);
  // The end of the stream or an error arrived at `arrivedUs`: due after the bytes before it.
  // The first mark stays; nothing is taken after it.
  void TakeMark(StreamMark mark, int error, TimeUs arrivedUs, const SettingsExtension& extension);

  // Bytes due at `nowUs` (what FIONREAD reports).
  uint64_t DueBytes(TimeUs nowUs) const;
  // When more comes due (the next segment, or the mark once the bytes are read); kNeverUs
  // when nothing more will. At or before `now` when something is due already.
  TimeUs NextDueUs() const;
  // The mark when it is due and every byte before it was read; kNone otherwise.
  StreamMark DueMark(TimeUs nowUs) const;
  int MarkError() const { return markError_; }
  // When the next unread byte arrived (0: none held).
  TimeUs FirstArrivedUs() const { return head_ != nullptr ? head_->arrivedUs : 0; }
  bool HasMark() const { return mark_ != StreamMark::kNone; }
  // Nothing held: no bytes, no mark.
  bool IsEmpty() const { return head_ == nullptr && mark_ == StreamMark::kNone; }

  // Copies up to `room` due bytes, starting `skip` bytes past the next unread one, at most
  // `limit` in all from the next unread; how many were copied. Nothing is consumed.
  uint32_t CopyDue(TimeUs nowUs, uint64_t skip, uint64_t limit, char* out, uint32_t room) const;
  // Removes `bytes` from the front (the caller copied them: they were due).
  void Consume(uint64_t bytes);

  // One receive into the caller's buffers (any type with `len` and `buf`): due bytes, at
  // most `limit`, spread across the buffers in order; consumed unless `peek`.
  template <typename Buffer>
  uint32_t Read(TimeUs nowUs, const Buffer* buffers, uint32_t bufferCount, uint64_t limit, bool peek) {
    uint32_t copied = 0;
    for (uint32_t i = 0; i < bufferCount; ++i) {
      const uint32_t room = static_cast<uint32_t>(buffers[i].len);
      if (room == 0) continue;
      const uint32_t got = CopyDue(nowUs, copied, limit, reinterpret_cast<char*>(buffers[i].buf), room);
      copied += got;
      if (got < room) break;
    }
    if (!peek) Consume(copied);
    return copied;
  }

  // New settings for what is held: each chunk's times worked out again from its arrival
  // (its jitter draw kept where jitter is still set; the cap's pacing run afresh along the
  // queue) and kept where that is sooner. Waits get shorter, never longer; the order stays.
  void Retime(const SettingsExtension& extension);

  // Everything held is discarded (the mark too).
  void Clear();

 private:
  struct Chunk {
    Chunk* next;
    TimeUs arrivedUs;
    TimeUs startUs;  // its bytes come due from here ...
    TimeUs endUs;    // ... to here, evenly (both equal without a cap)
    int64_t jitterUs;
    uint32_t size;
    uint32_t offset;  // bytes read already
    char* Data() { return reinterpret_cast<char*>(this + 1); }
    const char* Data() const { return reinterpret_cast<const char*>(this + 1); }
  };
  static uint32_t DueIn(const Chunk& c, TimeUs nowUs);
  static TimeUs NextDueIn(const Chunk& c);

  uint32_t capacity_;
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  uint64_t bytes_ = 0;       // unread bytes held
  TimeUs lastDueUs_ = 0;     // when the last byte taken in comes due: the next waits for it
  StreamMark mark_ = StreamMark::kNone;
  int markError_ = 0;
  TimeUs markArrivedUs_ = 0;
  TimeUs markDueUs_ = kNeverUs;
};

}  // namespace tarvelo
