#pragma once
// What one receive of the program answers from a socket's inbound queue, as Winsock's own
// datagram receive would: the data copied across the caller's buffers, the rest of a datagram
// too long for them cut off with WSAEMSGSIZE (and the datagram gone unless peeked), the source
// address written only where it fits. Plain C++: the buffers are any type with `len` and `buf`
// (WSABUF on Windows).

#include <cstdint>
#include <cstring>

#include "emulation/inbound_queue.h"

namespace tarvelo {

// The Winsock values the answers use, here so that this stays portable.
constexpr int kReceiveErrorFault = 10014;        // WSAEFAULT
constexpr int kReceiveErrorMessageSize = 10040;  // WSAEMSGSIZE
constexpr int kReceiveErrorNotSupported = 10045; // WSAEOPNOTSUPP
constexpr uint32_t kReceiveFlagOutOfBand = 0x1;  // MSG_OOB
constexpr uint32_t kReceiveFlagPeek = 0x2;       // MSG_PEEK

template <typename Buffer>
struct InboundReceiveRequest {
  const Buffer* buffers;
  uint32_t bufferCount;
  uint32_t flags;       // the caller's *lpFlags on entry
  void* from;           // null: the caller wants no source address
  int32_t* fromLength;  // in: room at `from`; out: the address's length
};

struct InboundReceiveAnswer {
  int error;       // 0, or the Winsock error the receive fails with
  uint32_t bytes;  // copied into the buffers
  bool consumes;   // the datagram leaves the queue
};

// The errors a receive meets before any datagram is looked at, so that a blocking receive
// with bad arguments fails at once instead of waiting: 0 when the arguments are usable.
template <typename Buffer>
int CheckReceiveArguments(const InboundReceiveRequest<Buffer>& r) {
  if (r.bufferCount != 0 && r.buffers == nullptr) return kReceiveErrorFault;
  if ((r.flags & kReceiveFlagOutOfBand) != 0) return kReceiveErrorNotSupported;  // no urgent data on datagrams
  if (r.from != nullptr && (r.fromLength == nullptr || *r.fromLength < 0)) return kReceiveErrorFault;
  return 0;
}

// The answer for the head datagram `d`; the arguments passed CheckReceiveArguments. A source
// address that does not fit fails the receive with WSAEFAULT and leaves the datagram queued:
// nothing the program has not seen is lost to a bad argument.
template <typename Buffer>
InboundReceiveAnswer AnswerReceive(const InboundDatagram& d, const InboundReceiveRequest<Buffer>& r) {
  if (r.from != nullptr && *r.fromLength < d.sourceLength) return {kReceiveErrorFault, 0, false};
  uint32_t copied = 0;
  for (uint32_t i = 0; i < r.bufferCount && copied < d.length; ++i) {
    const uint32_t room = static_cast<uint32_t>(r.buffers[i].len);
    const uint32_t take = d.length - copied < room ? d.length - copied : room;
    if (take != 0) std::memcpy(r.buffers[i].buf, d.Data() + copied, take);
    copied += take;
  }
  if (r.from != nullptr) {
    if (d.sourceLength != 0) std::memcpy(r.from, d.source, static_cast<size_t>(d.sourceLength));
    *r.fromLength = d.sourceLength;
  }
  const bool consumes = (r.flags & kReceiveFlagPeek) == 0;
  return {copied < d.length ? kReceiveErrorMessageSize : 0, copied, consumes};
}

}  // namespace tarvelo
