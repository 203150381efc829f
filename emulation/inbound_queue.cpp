#include "emulation/inbound_queue.h"

#include <cstdlib>
#include <cstring>

#include "emulation/chance.h"

namespace tarvelo {

SettingsExtension InboundStageView(const SettingsExtension& e) {
  SettingsExtension view{};
  view.jitterMs = e.inboundJitterMs;
  view.jitterDistribution = e.inboundJitterDistribution;
  view.badStateEnterChance = e.inboundBadStateEnterChance;
  view.badStateLeaveChance = e.inboundBadStateLeaveChance;
  view.goodStateLossChance = e.inboundGoodStateLossChance;
  view.badStateLossChance = e.inboundBadStateLossChance;
  return view;
}

bool InboundCapLoosened(const SettingsExtension& before, const SettingsExtension& after) {
  return before.inboundCapKbps != 0 && (after.inboundCapKbps == 0 || after.inboundCapKbps > before.inboundCapKbps);
}

bool InboundWaitsShorten(const SettingsExtension& before, const SettingsExtension& after) {
  return after.inboundLatencyMs < before.inboundLatencyMs || after.inboundJitterMs < before.inboundJitterMs ||
         InboundCapLoosened(before, after);
}

void InboundQueue::Count(InboundCount kind, uint32_t slot, uint64_t bytes) {
  counters_->Add(kind, bytes);
  if (slot != kNoRuleSlot && rules_ != nullptr) rules_->CountInbound(slot, kind, bytes);
}

InboundIntake InboundQueue::TakeIn(const void* data, uint32_t length, const void* source, int32_t sourceLength,
                                   TimeUs arrivedUs, RandomSource& random, const SettingsExtension& extension,
                                   InboundCap& cap) {
  return Take(data, length, source, sourceLength, arrivedUs, kNoRuleSlot, Stages{random, cap, jitter_, twoState_},
              extension);
}

InboundIntake InboundQueue::TakeInByRule(const void* data, uint32_t length, const void* source, int32_t sourceLength,
                                         TimeUs arrivedUs, uint32_t slot, InboundRuleStages& stages,
                                         const SettingsExtension& conditions) {
  if (slot == kNoRuleSlot || slot > kMaxRules) slot = kNoRuleSlot;
  return Take(data, length, source, sourceLength, arrivedUs, slot,
              Stages{stages.random, stages.cap, stages.jitter, stages.twoState}, conditions);
}

InboundIntake InboundQueue::Take(const void* data, uint32_t length, const void* source, int32_t sourceLength,
                                 TimeUs arrivedUs, uint32_t slot, const Stages& stages,
                                 const SettingsExtension& extension) {
  Count(InboundCount::kTakenIn, slot, length);
  const SettingsExtension view = InboundStageView(extension);
  // Both loss draws are made (each only when its chance is set), as outbound: the two-state
  // path moves on with every datagram, lost or not.
  const bool lostIndependently = DrawChance(stages.random, extension.inboundLossChance);
  const bool lostInBadSpell = stages.twoState.NextIsLost(stages.random, view);
  if (lostIndependently || lostInBadSpell) {
    Count(InboundCount::kLost, slot, length);
    return InboundIntake::kLost;
  }
  if (queue_.Count() >= kMaxInboundDatagrams || bytes_ + length > kMaxInboundBytes ||
      (budget_ != nullptr && !budget_->TryTake(length))) {
    Count(InboundCount::kDroppedAtFullQueue, slot, length);
    return InboundIntake::kDropped;
  }
  auto* d = static_cast<InboundDatagram*>(std::malloc(sizeof(InboundDatagram) + (length == 0 ? 1 : length)));
  if (d == nullptr) {
    if (budget_ != nullptr) budget_->Give(length);
    Count(InboundCount::kDroppedAtFullQueue, slot, length);
    return InboundIntake::kDropped;
  }
  d->length = length;
  if (length != 0 && data != nullptr) std::memcpy(d->Data(), data, length);
  const int32_t kept = source == nullptr || sourceLength <= 0 ? 0
                       : sourceLength > kMaxSourceAddressBytes ? kMaxSourceAddressBytes
                                                               : sourceLength;
  std::memset(d->source, 0, sizeof d->source);
  if (kept != 0) std::memcpy(d->source, source, static_cast<size_t>(kept));
  d->sourceLength = kept;
  d->arrivedUs = arrivedUs;
  d->slot = slot;

  const TimeUs lastDue = lastDueUs_[slot];
  d->jitterUs = stages.jitter.NextOffsetUs(stages.random, view);
  d->jitterMs = extension.inboundJitterMs;
  TimeUs due = JitteredDueUs(arrivedUs, extension.inboundLatencyMs, d->jitterUs);
  if (due < lastDue) due = lastDue;  // never before the one of its slot that arrived before it
  due = stages.cap.Pace(due, length, extension.inboundCapKbps);
  if (due < lastDue) due = lastDue;  // the shared cap may have paced another socket
  d->dueUs = due;
  if (!queue_.Push(d)) {
    std::free(d);
    if (budget_ != nullptr) budget_->Give(length);
    Count(InboundCount::kDroppedAtFullQueue, slot, length);
    return InboundIntake::kDropped;
  }
  // Only another slot's datagram can be due later: with one slot the loop never runs.
  SinkToDueOrder(queue_.Count() - 1);
  lastDueUs_[slot] = due;
  bytes_ += length;
  return InboundIntake::kQueued;
}

void InboundQueue::SinkToDueOrder(uint32_t position) {
  InboundDatagram* d = queue_.At(position);
  while (position > 0 && queue_.At(position - 1)->dueUs > d->dueUs) {
    queue_.Set(position, queue_.At(position - 1));
    --position;
  }
  queue_.Set(position, d);
}

const InboundDatagram* InboundQueue::DueHead(TimeUs nowUs) const {
  if (queue_.IsEmpty()) return nullptr;
  const InboundDatagram* head = queue_.At(0);
  return head->dueUs <= nowUs ? head : nullptr;
}

uint64_t InboundQueue::DueBytes(TimeUs nowUs) const {
  uint64_t bytes = 0;
  // Due times never decrease along the queue: the first one not due ends the sum.
  for (uint32_t i = 0; i < queue_.Count() && queue_.At(i)->dueUs <= nowUs; ++i) bytes += queue_.At(i)->length;
  return bytes;
}

TimeUs InboundQueue::NextDueUs() const { return queue_.IsEmpty() ? kNeverUs : queue_.At(0)->dueUs; }

void InboundQueue::PopDelivered() {
  InboundDatagram* d = queue_.Pop();
  bytes_ -= d->length;
  if (budget_ != nullptr) budget_->Give(d->length);
  Count(InboundCount::kDelivered, d->slot, d->length);
  std::free(d);
}

void InboundQueue::Retime(const SettingsExtension& e, uint32_t slot) {
  if (slot > kMaxRules) return;
  InboundCap pacing;  // this queue's datagrams of the slot one after another at the new cap
  TimeUs last = 0;
  bool any = false;
  bool moved = false;
  for (uint32_t i = 0; i < queue_.Count(); ++i) {
    InboundDatagram* d = queue_.At(i);
    if (d->slot != slot) continue;
    any = true;
    // The same draw at the new scale (the product stays far inside 64 bits: offsets are
    // bounded by kMaxJitterDraw scales).
    const int64_t offset =
        d->jitterMs == 0 ? 0 : d->jitterUs * static_cast<int64_t>(e.inboundJitterMs) / static_cast<int64_t>(d->jitterMs);
    TimeUs due = JitteredDueUs(d->arrivedUs, e.inboundLatencyMs, offset);
    if (due < last) due = last;
    due = pacing.Pace(due, d->length, e.inboundCapKbps);
    if (due > d->dueUs) due = d->dueUs;  // never longer than it was
    if (due < last) due = last;          // nor before the one ahead (whose due was no later)
    moved = moved || due != d->dueUs;
    d->dueUs = due;
    last = due;
  }
  if (any) lastDueUs_[slot] = last;
  // Sooner now, a datagram may belong before another slot's: the queue is put back in due
  // order, each slot's own order kept (a stable insertion, nearly free when little moved).
  if (moved) {
    for (uint32_t i = 1; i < queue_.Count(); ++i) SinkToDueOrder(i);
  }
}

void InboundQueue::Clear() {
  if (budget_ != nullptr && !queue_.IsEmpty()) budget_->Give(bytes_, queue_.Count());
  while (!queue_.IsEmpty()) {
    InboundDatagram* d = queue_.Pop();
    Count(InboundCount::kDiscarded, d->slot, d->length);
    std::free(d);
  }
  bytes_ = 0;
  for (TimeUs& last : lastDueUs_) last = 0;
  jitter_.Reset();
  twoState_.Reset();
}

}  // namespace tarvelo
