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

// The intake in one walk of its own: the taking side pops everything it holds and puts back
// at its head, in order, what is not moved. Captures pushed meanwhile queue behind it.
void TakeFromIntake(IntakeQueue& intake, uintptr_t socket, DatagramQueue& out, uint32_t* moved) {
  DatagramQueue kept;
  const auto putBack = [&intake, &kept] {
    for (uint32_t i = kept.Count(); i != 0; --i) intake.PushFront(kept.At(i - 1));
  };
  const uint32_t count = intake.Count();
  for (uint32_t i = 0; i < count; ++i) {
    CapturedDatagram* datagram = intake.Pop();
    if (datagram == nullptr) break;
    if (Matches(*datagram, socket) && out.Push(datagram)) {
      ++*moved;
    } else if (!kept.Push(datagram)) {
      // No memory to keep the rest aside: they stay where they are, in order.
      intake.PushFront(datagram);
      break;
    }
  }
  putBack();
}

}  // namespace

uint32_t TakeQueuedDatagrams(EmulationState& state, uintptr_t socket, DatagramQueue& out) {
  uint32_t moved = 0;
  for (uint32_t slot = 0; slot <= kMaxRules; ++slot) {
    OutboundStages& stages = state.Stages(slot);
    TakeFrom(stages.releaseQueue, socket, out, &moved);
    TakeFrom(stages.holdQueue, socket, out, &moved);
    // An empty hold has no burst under way: the next datagram held starts its own.
    if (stages.holdQueue.IsEmpty()) stages.burstDeadlineUs.store(kNeverUs, std::memory_order_relaxed);
  }
  // What the pump sorted and has not taken in, each queue leaving the intake's bound's load.
  for (uint32_t slot = 0; slot <= kMaxRules; ++slot) {
    IntakeQueue& waiting = slot == 0 ? state.ownWaiting : state.ruleStages[slot - 1].waiting;
    if (waiting.IsEmpty()) continue;
    const uint32_t count = waiting.Count();
    const uint64_t bytes = waiting.Bytes();
    TakeFromIntake(waiting, socket, out, &moved);
    state.ruleWaitingCount.fetch_sub(count - waiting.Count(), std::memory_order_relaxed);
    state.ruleWaitingBytes.fetch_sub(bytes - waiting.Bytes(), std::memory_order_relaxed);
  }
  TakeFromIntake(state.intakeQueue, socket, out, &moved);
  return moved;
}

}  // namespace tarvelo
