/*
 * Keeps one fault record per stream socket and turns it into verdicts. The record is published
 * once through the context's atomic pointer, and its fault state is then judged and counted under
 * its own lock. A periodic tend compares each verdict with the last stored fate and wakes the send
 * and receive sides on a change, while calls that ended below read that stored fate without
 * locking.
 */
#include "provider/stream_connection.h"

#include <new>

#include "emulation/emulation_state.h"
#include "provider/stream_rules.h"

namespace tarvelo {
namespace {

// Indexed by StreamSide; a slot stays null until its side registers.
std::atomic<StreamWake> wakes[2];

// Under the connection's own conditions (read before its lock: matching may ask below).
StreamFaultVerdict Judge(const SettingsExtension& conditions, StreamConnection& connection, TimeUs nowUs) {
  return JudgeStreamFaults(conditions, connection.faults, nowUs,
                           Emulation().streamResetEpoch.load(std::memory_order_acquire));
}

}  // namespace

bool MarkStreamConnected(SocketContext& context, TimeUs nowUs) {
  if (context.stream.load(std::memory_order_acquire) != nullptr) return true;
  auto* connection = new (std::nothrow) StreamConnection;
  if (connection == nullptr) return false;
  OpenStreamFaults(connection->faults, nowUs, Emulation().streamResetEpoch.load(std::memory_order_acquire));
  StreamConnection* none = nullptr;
  // If two threads mark one socket, the loser deletes its own record and the winner's clocks
  // stand; both return true.
  if (!context.stream.compare_exchange_strong(none, connection, std::memory_order_acq_rel)) delete connection;
  return true;
}

StreamFaultVerdict JudgeStream(SocketContext& context, TimeUs nowUs) {
  StreamConnection* connection = context.stream.load(std::memory_order_acquire);
  if (connection == nullptr) return StreamFaultVerdict{};
  const SettingsExtension conditions = StreamConditionsOf(context);
  LockGuard guard(connection->lock);
  return Judge(conditions, *connection, nowUs);
}

void CountStreamMoved(SocketContext& context, uint64_t bytes) {
  StreamConnection* connection = context.stream.load(std::memory_order_acquire);
  if (connection == nullptr) return;
  LockGuard guard(connection->lock);
  CountStreamBytes(connection->faults, bytes);
}

void RegisterStreamWake(StreamSide side, StreamWake wake) {
  wakes[static_cast<int>(side)].store(wake, std::memory_order_release);
}

// The fate is compared and stored under one lock, so of two concurrent tends that see the same
// change only one wakes the sides. Going from kOpen to kStalled calls both wakes; a second
// kStalled verdict calls none.
StreamFaultVerdict TendStreamConnection(SocketContext& context, TimeUs nowUs) {
  StreamConnection* connection = context.stream.load(std::memory_order_acquire);
  if (connection == nullptr) return StreamFaultVerdict{};
  StreamFaultVerdict verdict;
  bool changed;
  const SettingsExtension conditions = StreamConditionsOf(context);
  {
    LockGuard guard(connection->lock);
    verdict = Judge(conditions, *connection, nowUs);
    changed = verdict.fate != connection->lastFate.load(std::memory_order_relaxed);
    connection->lastFate.store(verdict.fate, std::memory_order_release);
  }
  if (changed) {
    // Outside the record's lock: each side takes its own lock, then may judge again.
    for (auto& wake : wakes) {
      if (StreamWake w = wake.load(std::memory_order_acquire)) w(context);
    }
  }
  return verdict;
}

// Reads the fate last stored by TendStreamConnection, so a fault that only JudgeStream has seen
// still answers 0 here. A stall also answers 0.
int FallenStreamError(SocketContext& context) {
  StreamConnection* connection = context.stream.load(std::memory_order_acquire);
  if (connection == nullptr) return 0;
  switch (connection->lastFate.load(std::memory_order_acquire)) {
    case StreamFate::kReset:
      return WSAECONNRESET;
    case StreamFate::kClosed:
      return WSAECONNABORTED;
    default:
      return 0;
  }
}

void FreeStreamConnection(SocketContext& context) {
  // Runs when the last context reference goes, so no other holder can still be using the record.
  delete context.stream.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace tarvelo
