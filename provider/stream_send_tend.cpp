// The stream road's clock: connections made (their fault clocks start, a blocking connect
// waits out the round trip) and the pump pass that tends every connected stream socket, so
// that a fault falls when its time comes even on a socket nobody calls.

#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "provider/stream_connection.h"
#include "provider/stream_rules.h"
#include "provider/stream_send.h"
#include "provider/stream_receive_record.h"
#include "provider/stream_send_thread.h"

namespace tarvelo {
namespace {

constexpr size_t kMaxVisitedSockets = 256;

// The send side's wake: a fate changed. A connection not on the road yet is taken on it
// when a fault fell, so that the fault's linger and shutdown are done below.
void WakeSendSide(SocketContext& c) {
  if (c.closing.load(std::memory_order_acquire)) return;
  if (StreamSendIsEngaged(c)) {
    PokeStreamSend();
    return;
  }
  const StreamFaultVerdict verdict = JudgeStream(c, NowMicroseconds());
  if (verdict.fate == StreamFate::kReset || verdict.fate == StreamFate::kClosed) EngageStreamSender(c);
}

}  // namespace

void NoteStreamConnected(SocketContext& c, bool blockingWait) {
  if (c.isDatagram) return;
  MarkStreamConnected(c, NowMicroseconds());
  if (!blockingWait) return;
  const uint32_t roundTripMs = StreamConnectRoundTripMs(c);
  if (roundTripMs != 0) Sleep(roundTripMs);
}

namespace {
uint32_t RoundTripMs(const SettingsExtension& e) {
  if (!StreamIsOn(e)) return 0;
  const uint64_t sum = static_cast<uint64_t>(e.streamLatencyMs) + e.streamInboundLatencyMs;
  return sum > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(sum);
}
}  // namespace

uint32_t StreamConnectRoundTripMs(const sockaddr* peer, int length) {
  return RoundTripMs(StreamConditionsToward(peer, length));
}
uint32_t StreamConnectRoundTripMs(SocketContext& c) { return RoundTripMs(StreamConditionsOf(c)); }

TimeUs TendStreamSockets(TimeUs nowUs) {
  static uint32_t epochTended = 0;  // the pump thread's alone
  RegisterStreamWake(StreamSide::kSend, &WakeSendSide);
  // A reset step with nothing else set still reaches the receives.
  inbound::RegisterStreamReceiveWake();
  EmulationState& state = Emulation();
  const uint32_t epoch = state.streamResetEpoch.load(std::memory_order_acquire);
  if (!AnyStreamConditionsOn() && epoch == epochTended) return kNeverUs;
  epochTended = epoch;
  TimeUs next = kNeverUs;
  SocketContext* contexts[kMaxVisitedSockets];
  for (size_t skip = 0;; skip += kMaxVisitedSockets) {
    const size_t count = TakeStreamContexts(contexts, kMaxVisitedSockets, skip);
    for (size_t i = 0; i < count; ++i) {
      if (!contexts[i]->closing.load(std::memory_order_acquire)) {
        const StreamFaultVerdict verdict = TendStreamConnection(*contexts[i], nowUs);
        if (verdict.nextChangeUs < next) next = verdict.nextChangeUs;
      }
      ReleaseSocketContext(contexts[i]);
    }
    if (count < kMaxVisitedSockets) return next;
  }
}

}  // namespace tarvelo
