#include "emulation/queue_drain.h"

namespace tarvelo {
namespace {

bool Matches(const CapturedDatagram& datagram, uintptr_t socket) {
  return socket == kAnySocket || datagram.socket == socket;
}

// One walk of the queue: each element is popped and either moved to `out` or pushed back
// behind the others, which keeps the order of both. No push back can fail: the queue never
// holds more than it did. Returns the buffer bytes moved.
uint64_t TakeFrom(DatagramQueue& queue, uintptr_t socket, DatagramQueue& out, uint32_t* moved) {
  uint64_t bytes = 0;
  const uint32_t count = queue.Count();
  if (socket == kAnySocket) out.Reserve(out.Count() + count);  // one growth for the whole queue
  for (uint32_t i = 0; i < count; ++i) {
    CapturedDatagram* datagram = queue.Pop();
    if (Matches(*datagram, socket) && out.Push(datagram)) {
      bytes += datagram->totalBytes;
      ++*moved;
    } else {
      queue.Push(datagram);
    }
  }
  return bytes;
}

}  // namespace

uint32_t TakeQueuedDatagrams(EmulationState& state, uintptr_t socket, DatagramQueue& out) {
  uint32_t moved = 0;
  TakeFrom(state.releaseQueue, socket, out, &moved);
  TakeFrom(state.holdQueue, socket, out, &moved);
  // An empty hold has no burst under way: the next datagram held starts its own.
  if (state.holdQueue.IsEmpty()) state.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  LockGuard guard(state.intakeLock);
  const uint64_t bytes = TakeFrom(state.intakeQueue, socket, out, &moved);
  state.intakeBytes = bytes < state.intakeBytes ? state.intakeBytes - bytes : 0;
  return moved;
}

}  // namespace tarvelo
