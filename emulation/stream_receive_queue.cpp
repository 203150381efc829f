/*
 * Holds inbound bytes in a linked list of chunks and releases them by the clock. TakeIn gives each
 * chunk a span of due times; DueIn and NextDueIn convert between that span and byte counts, and
 * the other due queries and CopyDue build on them. Read copies first, then has Consume free the
 * chunks that are used up. lastDueUs_ carries the order from one chunk to the next and on to the
 * mark, while the caller's gate shares the cap between queues.
 */
#include "emulation/stream_receive_queue.h"

#include <cstdlib>
#include <cstring>

#include "emulation/jitter.h"

namespace tarvelo {
namespace {

// How long `bytes` take through the cap; 0 without one.
TimeUs PacingUs(uint64_t bytes, uint32_t kbps) {
  if (kbps == 0) return 0;
  // Kilobits per second are bits per millisecond, hence 8000 for microseconds. Rounded up: 1460
  // bytes at 1000 kbps take 11680 us, 1 byte at 3000 kbps takes 3.
  return static_cast<TimeUs>((bytes * 8000 + kbps - 1) / kbps);
}

TimeUs LatencyUs(const SettingsExtension& e) { return static_cast<TimeUs>(e.streamInboundLatencyMs) * 1000; }

// The jitter offset kept for a chunk under `e`: none once jitter is cleared, the draw scaled
// down where the jitter was lowered; never so negative that the chunk is due before arrival.
int64_t KeptJitterUs(int64_t drawnUs, const SettingsExtension& e) {
  if (e.streamInboundJitterMs == 0) return 0;
  // A draw within the bound is kept unchanged and one beyond it is cut to the bound. The callers
  // themselves keep latency plus jitter from going below zero.
  const int64_t bound = static_cast<int64_t>(kMaxJitterDraw * e.streamInboundJitterMs * 1000.0);
  if (drawnUs > bound) return bound;
  if (drawnUs < -bound) return -bound;
  return drawnUs;
}

TimeUs Later(TimeUs a, TimeUs b) { return a > b ? a : b; }
TimeUs Sooner(TimeUs a, TimeUs b) { return a < b ? a : b; }

}  // namespace

bool StreamInboundWaitsShorten(const SettingsExtension& before, const SettingsExtension& after) {
  return after.streamInboundLatencyMs < before.streamInboundLatencyMs ||
         after.streamInboundJitterMs < before.streamInboundJitterMs ||
         after.streamSlowCloseMs < before.streamSlowCloseMs || StreamDownCapLoosened(before, after);
}

bool StreamDownCapLoosened(const SettingsExtension& before, const SettingsExtension& after) {
  // Zero means no cap, so going from 1000 to 0 loosens and from 0 to 1000 does not.
  return before.streamDownKbps != 0 && (after.streamDownKbps == 0 || after.streamDownKbps > before.streamDownKbps);
}

bool StreamReceiveQueue::TakeIn(const void* data, uint32_t length, TimeUs arrivedUs, const SettingsExtension& e,
                                RandomSource& random, StreamDownGate& gate) {
  if (length == 0 || length > Room() || mark_ != StreamMark::kNone) return false;
  auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + length));
  if (chunk == nullptr) return false;
  std::memcpy(chunk->Data(), data, length);
  int64_t drawnUs = 0;
  if (e.streamInboundJitterMs != 0) {
    drawnUs = KeptJitterUs(static_cast<int64_t>(StandardNormalDraw(random) * e.streamInboundJitterMs * 1000.0), e);
  }
  TimeUs sendStart = arrivedUs;
  if (e.streamDownKbps != 0) {
    // The gate counts link time only, and latency comes on top. Two 1460-byte chunks arriving at 0
    // under 1000 kbps with 50 ms latency start at 0 and 11680, and come due over 50000 to 61680
    // and 61680 to 73360.
    sendStart = Later(arrivedUs, gate.freeUs);
    gate.freeUs = sendStart + PacingUs(length, e.streamDownKbps);
  }
  const TimeUs pacing = PacingUs(length, e.streamDownKbps);
  int64_t delay = LatencyUs(e) + drawnUs;
  if (delay < 0) delay = 0;
  chunk->next = nullptr;
  chunk->arrivedUs = arrivedUs;
  chunk->jitterUs = drawnUs;
  chunk->size = length;
  chunk->offset = 0;
  // A low jitter draw cannot overtake the chunk before: the start is held back to that chunk's
  // end.
  chunk->startUs = Later(sendStart + delay, lastDueUs_);
  chunk->endUs = chunk->startUs + pacing;
  lastDueUs_ = chunk->endUs;
  if (tail_ != nullptr) {
    tail_->next = chunk;
  } else {
    head_ = chunk;
  }
  tail_ = chunk;
  bytes_ += length;
  return true;
}

void StreamReceiveQueue::TakeMark(StreamMark mark, int error, TimeUs arrivedUs, const SettingsExtension& e) {
  if (mark_ != StreamMark::kNone || mark == StreamMark::kNone) return;
  mark_ = mark;
  markError_ = error;
  markArrivedUs_ = arrivedUs;
  const TimeUs slow = mark == StreamMark::kEnd ? static_cast<TimeUs>(e.streamSlowCloseMs) * 1000 : 0;
  // The slow close is added after the maximum, so it also follows the last byte: lastDueUs_ 80000,
  // arrival 10000, 50 ms latency and 200 ms slow close give 280000.
  markDueUs_ = Later(lastDueUs_, arrivedUs + LatencyUs(e)) + slow;
}

uint32_t StreamReceiveQueue::DueIn(const Chunk& c, TimeUs nowUs) {
  // Testing the end first also keeps a zero span, as every chunk has without a cap, away from the
  // division below.
  if (nowUs >= c.endUs) return c.size;
  if (nowUs < c.startUs) return 0;
  const uint64_t linear =
      static_cast<uint64_t>(nowUs - c.startUs) * c.size / static_cast<uint64_t>(c.endUs - c.startUs);
  // Rounds down to whole segments: of 4000 bytes spread over 32000 us, 1875 have passed at 15000
  // us and 1460 are due.
  return static_cast<uint32_t>(linear / kStreamSegmentBytes * kStreamSegmentBytes);
}

TimeUs StreamReceiveQueue::NextDueIn(const Chunk& c) {
  const uint64_t segmentEnd = (static_cast<uint64_t>(c.offset) / kStreamSegmentBytes + 1) * kStreamSegmentBytes;
  if (segmentEnd >= c.size || c.endUs == c.startUs) return c.endUs;
  const uint64_t span = static_cast<uint64_t>(c.endUs - c.startUs);
  // Rounded up because DueIn rounds down; otherwise a caller could wake at this moment and find
  // the segment not yet due.
  return c.startUs + static_cast<TimeUs>((segmentEnd * span + c.size - 1) / c.size);
}

uint64_t StreamReceiveQueue::DueBytes(TimeUs nowUs) const {
  uint64_t due = 0;
  for (const Chunk* c = head_; c != nullptr; c = c->next) {
    const uint32_t inChunk = DueIn(*c, nowUs);
    if (inChunk > c->offset) due += inChunk - c->offset;
    if (inChunk < c->size) break;  // the next one starts after this one ends
  }
  return due;
}

TimeUs StreamReceiveQueue::NextDueUs() const {
  if (head_ != nullptr) return NextDueIn(*head_);
  return mark_ != StreamMark::kNone ? markDueUs_ : kNeverUs;
}

StreamMark StreamReceiveQueue::DueMark(TimeUs nowUs) const {
  if (head_ != nullptr || mark_ == StreamMark::kNone || nowUs < markDueUs_) return StreamMark::kNone;
  return mark_;
}

// Read calls this once per buffer, with skip as the bytes already placed, so chunks stay whole
// until the last buffer is done and a peek takes the same path.
uint32_t StreamReceiveQueue::CopyDue(TimeUs nowUs, uint64_t skip, uint64_t limit, char* out, uint32_t room) const {
  uint32_t copied = 0;
  for (const Chunk* c = head_; c != nullptr && copied < room && skip + copied < limit; c = c->next) {
    const uint32_t inChunk = DueIn(*c, nowUs);
    uint64_t available = inChunk > c->offset ? inChunk - c->offset : 0;
    if (skip >= available) {
      skip -= available;
    } else {
      uint64_t take = available - skip;
      if (take > room - copied) take = room - copied;
      if (take > limit - skip - copied) take = limit - skip - copied;
      std::memcpy(out + copied, c->Data() + c->offset + skip, static_cast<size_t>(take));
      copied += static_cast<uint32_t>(take);
      skip = 0;
    }
    if (inChunk < c->size) break;
  }
  return copied;
}

void StreamReceiveQueue::Consume(uint64_t bytes) {
  while (bytes != 0 && head_ != nullptr) {
    Chunk* c = head_;
    const uint64_t left = c->size - c->offset;
    const uint64_t take = bytes < left ? bytes : left;
    c->offset += static_cast<uint32_t>(take);
    bytes_ -= take;
    bytes -= take;
    if (c->offset == c->size) {
      head_ = c->next;
      if (head_ == nullptr) tail_ = nullptr;
      std::free(c);
    }
  }
}

// Works from each chunk's stored arrival and original draw, so repeated calls do not add up. The
// shared gate is not touched here.
void StreamReceiveQueue::Retime(const SettingsExtension& e) {
  // The pacing run afresh along this queue alone: others' bytes may only have made it later.
  TimeUs gateFree = 0;
  TimeUs previousEnd = 0;
  for (Chunk* c = head_; c != nullptr; c = c->next) {
    TimeUs sendStart = c->arrivedUs;
    if (e.streamDownKbps != 0) sendStart = Later(sendStart, gateFree);
    const TimeUs pacing = PacingUs(c->size, e.streamDownKbps);
    gateFree = sendStart + pacing;
    int64_t delay = LatencyUs(e) + KeptJitterUs(c->jitterUs, e);
    if (delay < 0) delay = 0;
    const TimeUs start = Later(sendStart + delay, previousEnd);
    const TimeUs end = start + pacing;
    previousEnd = end;
    // Elementwise sooner of two orders that never go backwards: one that never goes backwards.
    c->startUs = Sooner(c->startUs, start);
    c->endUs = Sooner(c->endUs, end);
  }
  // With nothing queued previousEnd is still 0, so the next chunk has no earlier one to wait for.
  lastDueUs_ = tail_ != nullptr ? tail_->endUs : Sooner(lastDueUs_, previousEnd);
  if (mark_ != StreamMark::kNone) {
    const TimeUs slow = mark_ == StreamMark::kEnd ? static_cast<TimeUs>(e.streamSlowCloseMs) * 1000 : 0;
    // Must follow the lastDueUs_ update, or the mark would keep waiting for the old end of the
    // bytes.
    markDueUs_ = Sooner(markDueUs_, Later(lastDueUs_, markArrivedUs_ + LatencyUs(e)) + slow);
  }
}

// Also run by the destructor. Dropping the mark lets TakeIn accept bytes again, as it refuses them
// while one is set.
void StreamReceiveQueue::Clear() {
  while (head_ != nullptr) {
    Chunk* c = head_;
    head_ = c->next;
    std::free(c);
  }
  tail_ = nullptr;
  bytes_ = 0;
  mark_ = StreamMark::kNone;
  markError_ = 0;
  markDueUs_ = kNeverUs;
}

}  // namespace tarvelo
