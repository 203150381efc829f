// WSPSelect: the sets hold the application's handles; the next provider needs its own, and the
// answer must come back in the application's. A datagram socket whose receives are served from
// its inbound queue is readable when a datagram there is due, not when the next provider has
// one (that is only an arrival, which the provider takes in).

#include "emulation/clock.h"
#include "provider/blocking_slot.h"
#include "provider/inbound_road.h"
#include "provider/socket_context.h"
#include "provider/spi.h"
#include "provider/stream_send_select.h"

namespace tarvelo {
namespace {

struct SetTranslation {
  fd_set lower;                    // what the next provider sees
  SOCKET upperOf[FD_SETSIZE];      // the application's handle at each position of `lower`
  SocketContext* contextOf[FD_SETSIZE];
};

// While inbound queues are watched: the longest one wait on their arrival signals (a close
// is seen within it), and the longest one wait in the next provider when other sockets are
// asked too (an arrival on a queue is seen within it).
constexpr TimeUs kWaitStepUs = 20000;
constexpr TimeUs kMixedSelectStepUs = 1000;

bool HasSockets(const fd_set* set) { return set != nullptr && set->fd_count != 0; }

// 0, or the error for the whole call.
int TranslateDown(const fd_set* caller, SetTranslation* t) {
  t->lower.fd_count = 0;
  if (caller == nullptr) return 0;
  if (caller->fd_count > FD_SETSIZE) return WSAENOBUFS;
  for (u_int i = 0; i < caller->fd_count; ++i) {
    SocketContext* context;
    int error = 0;
    if (QueryContext(caller->fd_array[i], &context, &error) != 0) return WSAENOTSOCK;
    t->lower.fd_array[i] = context->lowerSocket;
    t->upperOf[i] = caller->fd_array[i];
    t->contextOf[i] = context;
  }
  t->lower.fd_count = caller->fd_count;
  return 0;
}

// Rebuilds the caller's set from the next provider's answer, in the answer's order.
void TranslateUp(const SetTranslation& t, const fd_set& answer, u_int sentCount, fd_set* caller) {
  if (caller == nullptr) return;
  u_int count = 0;
  const u_int answered = answer.fd_count > FD_SETSIZE ? FD_SETSIZE : answer.fd_count;
  for (u_int i = 0; i < answered; ++i) {
    for (u_int j = 0; j < sentCount; ++j) {
      if (t.lower.fd_array[j] == answer.fd_array[i]) {
        caller->fd_array[count++] = t.upperOf[j];
        break;
      }
    }
  }
  caller->fd_count = count;
}

// WSPSelect with inbound queues among the read set. Their sockets' arrivals are the
// provider's own receives, so they leave the next provider's read set: with nothing else to
// ask it the call waits on the queues' arrival signals until a datagram is due or the
// caller's time is up; with other sockets too it asks the next provider in short steps.
int SelectWithInboundRoads(LowerProvider* provider, int nfds, SetTranslation* sets, fd_set** callerSets, bool* road,
                           const PTIMEVAL timeout, LPINT lpErrno) {
  const TimeUs start = NowMicroseconds();
  const bool forever = timeout == nullptr;
  const TimeUs limitUs =
      forever ? 0 : static_cast<TimeUs>(timeout->tv_sec) * 1000000 + static_cast<TimeUs>(timeout->tv_usec);
  bool due[FD_SETSIZE] = {};
  for (bool first = true;; first = false) {
    TimeUs nextDue = kNeverUs;
    bool anyDue = false;
    HANDLE signals[MAXIMUM_WAIT_OBJECTS];
    DWORD signalCount = 0;
    bool allSignalled = true;
    SetTranslation lowerRead;
    lowerRead.lower.fd_count = 0;
    for (u_int j = 0; j < sets[0].lower.fd_count; ++j) {
      SocketContext& context = *sets[0].contextOf[j];
      // A road that disengaged meanwhile is the next provider's again.
      if (!first && road[j]) road[j] = InboundRoadIsActive(context);
      if (!road[j]) {
        lowerRead.lower.fd_array[lowerRead.lower.fd_count] = sets[0].lower.fd_array[j];
        lowerRead.upperOf[lowerRead.lower.fd_count] = sets[0].upperOf[j];
        lowerRead.contextOf[lowerRead.lower.fd_count++] = &context;
        due[j] = false;
        continue;
      }
      TimeUs socketDue;
      due[j] = InboundDatagramIsDue(context, &socketDue, true);
      if (socketDue < nextDue) nextDue = socketDue;
      anyDue = anyDue || due[j];
      HANDLE arrival, dueSignal;
      if (signalCount + 2 <= MAXIMUM_WAIT_OBJECTS && InboundWaitSignals(context, &arrival, &dueSignal)) {
        signals[signalCount++] = arrival;
        signals[signalCount++] = dueSignal;
      } else {
        allSignalled = false;
      }
    }
    const bool askLower = lowerRead.lower.fd_count + sets[1].lower.fd_count + sets[2].lower.fd_count != 0;
    const TimeUs now = NowMicroseconds();
    TimeUs waitUs = forever ? kNeverUs : (start + limitUs > now ? start + limitUs - now : 0);
    if (nextDue != kNeverUs) waitUs = nextDue > now ? (nextDue - now < waitUs ? nextDue - now : waitUs) : 0;
    if (anyDue) waitUs = 0;
    if (askLower || !allSignalled) {
      if (waitUs > kMixedSelectStepUs) waitUs = kMixedSelectStepUs;
    } else if (waitUs > kWaitStepUs) {
      waitUs = kWaitStepUs;  // a close is seen within it; the due timers end it on time
    }
    fd_set answers[3] = {lowerRead.lower, sets[1].lower, sets[2].lower};
    if (askLower) {
      timeval step{static_cast<long>(waitUs / 1000000), static_cast<long>(waitUs % 1000000)};
      fd_set* lowerSets[3];
      for (int k = 0; k < 3; ++k) lowerSets[k] = answers[k].fd_count != 0 ? &answers[k] : nullptr;
      int result;
      {
        BlockingCallScope blocking(provider);
        result = provider->procTable->lpWSPSelect(nfds, lowerSets[0], lowerSets[1], lowerSets[2], &step, lpErrno);
      }
      if (result == SOCKET_ERROR) return SOCKET_ERROR;
    } else if (waitUs != 0) {
      const DWORD ms = static_cast<DWORD>((waitUs + 999) / 1000);
      if (signalCount != 0) {
        WaitForMultipleObjects(signalCount, signals, FALSE, ms);
      } else {
        Sleep(ms);
      }
    }
    // What was taken in meanwhile counts now if it is due.
    for (u_int j = 0; j < sets[0].lower.fd_count; ++j) {
      TimeUs ignored;
      if (road[j] && !due[j]) due[j] = InboundDatagramIsDue(*sets[0].contextOf[j], &ignored);
    }
    fd_set readAnswer;
    readAnswer.fd_count = 0;
    u_int ready = 0;
    if (callerSets[0] != nullptr) {
      for (u_int j = 0; j < sets[0].lower.fd_count; ++j) {
        bool isReady = due[j];
        if (!road[j] && askLower) {
          for (u_int i = 0; i < answers[0].fd_count && !isReady; ++i) {
            isReady = answers[0].fd_array[i] == sets[0].lower.fd_array[j];
          }
        }
        if (isReady) readAnswer.fd_array[ready++] = sets[0].upperOf[j];
      }
      readAnswer.fd_count = ready;
    }
    u_int others = 0;
    if (askLower) {
      for (int k = 1; k < 3; ++k) others += answers[k].fd_count;
    }
    const bool timeUp = !forever && NowMicroseconds() - start >= limitUs;
    if (ready + others != 0 || timeUp) {
      if (callerSets[0] != nullptr) *callerSets[0] = readAnswer;
      for (int k = 1; k < 3; ++k) {
        if (!askLower) answers[k].fd_count = 0;
        TranslateUp(sets[k], answers[k], sets[k].lower.fd_count, callerSets[k]);
      }
      *lpErrno = 0;
      return static_cast<int>(ready + others);
    }
  }
}

}  // namespace

int WSPAPI WSPSelect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const PTIMEVAL timeout,
                     LPINT lpErrno) {
  const fd_set* firstSet = HasSockets(readfds) ? readfds : HasSockets(writefds) ? writefds
                           : HasSockets(exceptfds) ? exceptfds : nullptr;
  if (firstSet == nullptr) {
    *lpErrno = WSAEINVAL;
    return SOCKET_ERROR;
  }
  SocketContext* first;
  if (QueryContext(firstSet->fd_array[0], &first, lpErrno) != 0) return SOCKET_ERROR;
  if (WriteSetOnStreamRoad(writefds)) return SelectWithStreamSenders(nfds, readfds, writefds, exceptfds, timeout, lpErrno);

  fd_set* callerSets[3] = {readfds, writefds, exceptfds};
  SetTranslation sets[3];
  for (int k = 0; k < 3; ++k) {
    const int error = TranslateDown(callerSets[k], &sets[k]);
    if (error != 0) {
      *lpErrno = error;
      return SOCKET_ERROR;
    }
  }
  bool road[FD_SETSIZE] = {};
  bool anyRoad = false;
  for (u_int j = 0; j < sets[0].lower.fd_count; ++j) {
    road[j] = InboundRoadIsActive(*sets[0].contextOf[j]);
    anyRoad = anyRoad || road[j];
  }
  if (anyRoad) return SelectWithInboundRoads(first->lowerProvider, nfds, sets, callerSets, road, timeout, lpErrno);
  // The next provider changes these in place; keep what was sent for the way back.
  fd_set answers[3] = {sets[0].lower, sets[1].lower, sets[2].lower};
  int result;
  {
    BlockingCallScope blocking(first->lowerProvider);
    result = first->lowerProvider->procTable->lpWSPSelect(nfds, &answers[0], &answers[1], &answers[2], timeout,
                                                          lpErrno);
  }
  for (int k = 0; k < 3; ++k) TranslateUp(sets[k], answers[k], sets[k].lower.fd_count, callerSets[k]);
  return result;
}

}  // namespace tarvelo
