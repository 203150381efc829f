#include "emulation/stream_send_lane.h"

#include <cstdlib>
#include <cstring>

#include "emulation/bandwidth.h"

namespace tarvelo {
namespace {

constexpr size_t kFirstChunks = 32;

// What one look hands on under a cap: about 2 ms of the rate, so pacing stays smooth, but
// never less than a segment's worth, so a slow cap does not cost a send per handful of bytes.
uint32_t CapSliceBytes(uint32_t kbps) {
  const uint64_t bytes = static_cast<uint64_t>(kbps) / 4;
  return bytes < 1460 ? 1460 : bytes > 65536 ? 65536 : static_cast<uint32_t>(bytes);
}

}  // namespace

StreamSendLane::~StreamSendLane() {
  std::free(data_);
  std::free(chunks_);
}

bool StreamSendLane::Open(uint32_t capacityBytes) {
  if (capacityBytes < kMinStreamSendBufferBytes) capacityBytes = kMinStreamSendBufferBytes;
  if (data_ != nullptr) return true;
  data_ = static_cast<char*>(std::malloc(capacityBytes));
  if (data_ == nullptr) return false;
  capacity_ = capacityBytes;
  return GrowChunks();
}

bool StreamSendLane::GrowChunks() {
  const size_t wanted = chunkCapacity_ == 0 ? kFirstChunks : chunkCapacity_ * 2;
  auto* grown = static_cast<Chunk*>(std::malloc(wanted * sizeof(Chunk)));
  if (grown == nullptr) return false;
  for (size_t i = 0; i < chunkCount_; ++i) grown[i] = ChunkAt(i);
  std::free(chunks_);
  chunks_ = grown;
  chunkCapacity_ = wanted;
  chunkStart_ = 0;
  return true;
}

uint32_t StreamSendLane::Accept(const char* data, uint32_t bytes, TimeUs nowUs, TimeUs dueUs) {
  if (bytes > Room()) bytes = Room();
  if (bytes == 0) return 0;
  if (dueUs < lastDueUs_) dueUs = lastDueUs_;
  // Short of memory for another chunk, the bytes join the last one: later, never lost.
  if (chunkCount_ == chunkCapacity_ && !GrowChunks()) {
    if (chunkCount_ == 0) return 0;
    Chunk& last = ChunkAt(chunkCount_ - 1);
    last.bytes += bytes;
    last.dueUs = dueUs;
  } else if (chunkCount_ != 0 && ChunkAt(chunkCount_ - 1).dueUs == dueUs) {
    ChunkAt(chunkCount_ - 1).bytes += bytes;
  } else {
    ChunkAt(chunkCount_) = Chunk{bytes, nowUs, dueUs};
    ++chunkCount_;
  }
  lastDueUs_ = dueUs;
  const uint32_t end = (start_ + stored_) % capacity_;
  const uint32_t first = bytes < capacity_ - end ? bytes : capacity_ - end;
  std::memcpy(data_ + end, data, first);
  std::memcpy(data_, data + first, bytes - first);
  stored_ += bytes;
  return bytes;
}

uint32_t StreamSendLane::Leaving(TimeUs nowUs, StreamSendGate& gate, uint32_t kbps, uint64_t allowed,
                                 TimeUs* nextUs) {
  *nextUs = kNeverUs;
  uint64_t ready = 0;
  size_t i = 0;
  for (; i < chunkCount_ && ChunkAt(i).dueUs <= nowUs; ++i) ready += ChunkAt(i).bytes;
  const TimeUs laterDueUs = i < chunkCount_ ? ChunkAt(i).dueUs : kNeverUs;
  if (ready > allowed) ready = allowed;  // the rest waits for a fate, not for time
  if (ready == 0) {
    *nextUs = allowed == 0 ? kNeverUs : laterDueUs;
    return 0;
  }
  if (kbps == 0) {
    *nextUs = laterDueUs;
    return static_cast<uint32_t>(ready);
  }
  const int32_t rate = static_cast<int32_t>(kbps > 0x7FFFFFFF ? 0x7FFFFFFF : kbps);
  const uint32_t slice = CapSliceBytes(kbps);
  // A gate ahead is waited for, however far (one slice of a slow cap takes longer than a gate
  // is carried), but never longer than one slice at the rate now: a cap raised since does
  // not keep the old one's wait. A gate long past gives no credit for the quiet spell.
  TimeUs start = gate.nextUs;
  const TimeUs sliceUs = BandwidthDelayUs(slice, rate);
  if (start > nowUs + sliceUs) start = gate.nextUs = nowUs + sliceUs;
  if (start > nowUs) {
    *nextUs = start;
    return 0;
  }
  if (start + kGateCarryUs < nowUs) start = nowUs;
  const uint32_t leaving = ready < slice ? static_cast<uint32_t>(ready) : slice;
  gate.nextUs = ChargeGate(start, leaving, rate);
  *nextUs = leaving < ready ? gate.nextUs : (laterDueUs > gate.nextUs ? laterDueUs : gate.nextUs);
  if (leaving == Waiting()) *nextUs = kNeverUs;
  return leaving;
}

size_t StreamSendLane::WaitingSpans(uint32_t bytes, StreamSpan out[2]) const {
  if (bytes > Waiting()) bytes = Waiting();
  if (bytes == 0) return 0;
  const uint32_t from = (start_ + handed_) % capacity_;
  const uint32_t first = bytes < capacity_ - from ? bytes : capacity_ - from;
  out[0] = StreamSpan{data_ + from, first};
  if (first == bytes) return 1;
  out[1] = StreamSpan{data_, bytes - first};
  return 2;
}

void StreamSendLane::TakeFromFront(uint32_t bytes) {
  while (bytes != 0 && chunkCount_ != 0) {
    Chunk& front = ChunkAt(0);
    const uint32_t taken = bytes < front.bytes ? bytes : front.bytes;
    front.bytes -= taken;
    bytes -= taken;
    if (front.bytes == 0) {
      chunkStart_ = (chunkStart_ + 1) % chunkCapacity_;
      --chunkCount_;
    }
  }
}

void StreamSendLane::MarkHanded(uint32_t bytes) {
  if (bytes > Waiting()) bytes = Waiting();
  TakeFromFront(bytes);
  handed_ += bytes;
}

void StreamSendLane::FinishHanded(uint32_t issued, uint32_t taken) {
  if (issued > handed_) issued = handed_;
  if (taken > issued) taken = issued;
  handed_ -= issued;
  stored_ -= taken;
  start_ = (start_ + taken) % capacity_;
  const uint32_t back = issued - taken;
  if (back == 0) return;
  // First again, due at once: before every chunk still waiting.
  if (chunkCount_ == chunkCapacity_ && !GrowChunks()) {
    ChunkAt(0).bytes += back;
    ChunkAt(0).dueUs = 0;
    return;
  }
  chunkStart_ = (chunkStart_ + chunkCapacity_ - 1) % chunkCapacity_;
  ++chunkCount_;
  ChunkAt(0) = Chunk{back, 0, 0};
}

void StreamSendLane::DueBy(TimeUs nowUs) {
  for (size_t i = 0; i < chunkCount_; ++i) {
    if (ChunkAt(i).dueUs > nowUs) ChunkAt(i).dueUs = nowUs;
  }
  if (lastDueUs_ > nowUs) lastDueUs_ = nowUs;
}

void StreamSendLane::ShortenTo(TimeUs latencyUs) {
  // The minimum of two rising sequences rises: the order of due times holds.
  for (size_t i = 0; i < chunkCount_; ++i) {
    Chunk& c = ChunkAt(i);
    if (c.dueUs > c.handedUs + latencyUs) c.dueUs = c.handedUs + latencyUs;
  }
  if (chunkCount_ != 0) {
    lastDueUs_ = ChunkAt(chunkCount_ - 1).dueUs;
  } else {
    lastDueUs_ = 0;
  }
}

void StreamSendLane::DropWaiting() {
  stored_ = handed_;
  chunkCount_ = 0;
  chunkStart_ = 0;
}

TimeUs StreamSendLane::FirstDueUs() const { return chunkCount_ != 0 ? ChunkAt(0).dueUs : kNeverUs; }

TimeUs StreamSendLane::FirstHandedUs() const { return chunkCount_ != 0 ? ChunkAt(0).handedUs : 0; }

}  // namespace tarvelo
