#pragma once
// One connection's outbound bytes on the stream road: kept in a bounded buffer as chunks, each
// stamped when the program handed it over and due after the latency (never before the chunk
// before it, so bytes never reorder), paced by the process-wide outbound stream gate. Says
// what may be handed on now and when to look next; room comes back as the next provider
// takes the bytes. Plain decisions: the provider keeps the lock and does the sends.

#include <cstddef>
#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

// The buffer of a connection: the lower socket's send buffer, but never under this.
constexpr uint32_t kMinStreamSendBufferBytes = 64 * 1024;

// The one outbound gate of all the process's connections: nothing is handed on before it.
struct StreamSendGate {
  TimeUs nextUs = 0;
};

struct StreamSpan {
  const char* data;
  uint32_t bytes;
};

class StreamSendLane {
 public:
  StreamSendLane() = default;
  ~StreamSendLane();
  StreamSendLane(const StreamSendLane&) = delete;
  StreamSendLane& operator=(const StreamSendLane&) = delete;

  // Sets the buffer's size (at least kMinStreamSendBufferBytes); false when memory is short.
  bool Open(uint32_t capacityBytes);
  uint32_t Capacity() const { return capacity_; }

  // Bytes that may still be accepted.
  uint32_t Room() const { return capacity_ - stored_; }
  // Nothing held, nothing with the next provider.
  bool IsEmpty() const { return stored_ == 0; }
  // Held and not yet handed on.
  uint32_t Waiting() const { return stored_ - handed_; }
  // Handed on, not yet taken by the next provider.
  uint32_t Handed() const { return handed_; }

  // Copies up to Room() bytes as one chunk handed over at nowUs and due at dueUs (moved up to
  // the chunk before it when earlier); how many were taken.
  uint32_t Accept(const char* data, uint32_t bytes, TimeUs nowUs, TimeUs dueUs);

  // How many of the waiting bytes may be handed on at nowUs: due, no more than `allowed`, and
  // paced by the gate at `kbps` (0: no cap), which is charged for them. *nextUs: when to look
  // again for the bytes after those (kNeverUs: nothing waits).
  uint32_t Leaving(TimeUs nowUs, StreamSendGate& gate, uint32_t kbps, uint64_t allowed, TimeUs* nextUs);

  // The first `bytes` waiting bytes, in at most two spans; how many spans.
  size_t WaitingSpans(uint32_t bytes, StreamSpan out[2]) const;
  // Those bytes were given to the next provider.
  void MarkHanded(uint32_t bytes);
  // The next provider finished with `issued` handed bytes, of which it took `taken`: the room
  // of those comes back, the rest waits again, first and due at once.
  void FinishHanded(uint32_t issued, uint32_t taken);

  // Every waiting byte due no later than nowUs (a close hands them on at once).
  void DueBy(TimeUs nowUs);
  // A shorter latency: each waiting chunk due no later than its hand-over plus latencyUs.
  void ShortenTo(TimeUs latencyUs);
  // The waiting bytes are dropped (a reset); the handed ones stay until finished.
  void DropWaiting();

  // When the first waiting byte is due (kNeverUs: none).
  TimeUs FirstDueUs() const;
  // When the program handed over the first waiting byte (0: none waits).
  TimeUs FirstHandedUs() const;

 private:
  struct Chunk {
    uint32_t bytes;
    TimeUs handedUs;
    TimeUs dueUs;
  };
  Chunk& ChunkAt(size_t i) const { return chunks_[(chunkStart_ + i) % chunkCapacity_]; }
  bool GrowChunks();
  void TakeFromFront(uint32_t bytes);

  char* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t start_ = 0;   // the oldest byte not yet taken below
  uint32_t stored_ = 0;  // held: handed plus waiting
  uint32_t handed_ = 0;
  Chunk* chunks_ = nullptr;  // the waiting bytes, oldest first
  size_t chunkCapacity_ = 0;
  size_t chunkStart_ = 0;
  size_t chunkCount_ = 0;
  TimeUs lastDueUs_ = 0;
};

}  // namespace tarvelo
