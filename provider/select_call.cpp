// WSPSelect: the sets hold the application's handles; the next provider needs its own, and the
// answer must come back in the application's. A datagram socket whose receives are served from
// its inbound queue is readable when a datagram there is due, not when the next provider has
// one (that is only an arrival, which the provider takes in).

#include "emulation/clock.h"
#include "provider/blocking_slot.h"
#include "provider/inbound_road.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {
namespace {

struct SetTranslation {
  fd_set lower;                    // what the next provider sees
  SOCKET upperOf[FD_SETSIZE];      // the application's handle at each position of `lower`
  SocketContext* contextOf[FD_SETSIZE];
};

// The longest one wait in the next provider while inbound queues are watched: a datagram
// another thread took in, or one that came due, is seen within it.
constexpr TimeUs kInboundSelectStepUs = 20000;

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

// The read set's answer where some sockets are served from their inbound queues: those
// count when a datagram is due (`due`), the others as the next provider answered. How many
// were written.
u_int TranslateReadUp(const SetTranslation& t, const fd_set& answer, const bool* road, const bool* due, fd_set* caller) {
  u_int count = 0;
  const u_int answered = answer.fd_count > FD_SETSIZE ? FD_SETSIZE : answer.fd_count;
  for (u_int j = 0; j < t.lower.fd_count; ++j) {
    bool ready = due[j];
    if (!road[j]) {
      for (u_int i = 0; i < answered && !ready; ++i) ready = answer.fd_array[i] == t.lower.fd_array[j];
    }
    if (ready) caller->fd_array[count++] = t.upperOf[j];
  }
  caller->fd_count = count;
  return count;
}

// WSPSelect with inbound queues among the read set: waits in the next provider in short
// steps (its read set still holds the queued sockets, so an arrival ends a step and is taken
// in), until a queued datagram is due, another socket is ready, or the caller's time is up.
int SelectWithInboundRoads(LowerProvider* provider, int nfds, SetTranslation* sets, fd_set** callerSets,
                           const bool* road, const PTIMEVAL timeout, LPINT lpErrno) {
  const TimeUs start = NowMicroseconds();
  const bool forever = timeout == nullptr;
  const TimeUs limitUs =
      forever ? 0 : static_cast<TimeUs>(timeout->tv_sec) * 1000000 + static_cast<TimeUs>(timeout->tv_usec);
  bool due[FD_SETSIZE] = {};
  for (;;) {
    TimeUs nextDue = kNeverUs;
    bool anyDue = false;
    for (u_int j = 0; j < sets[0].lower.fd_count; ++j) {
      TimeUs socketDue;
      due[j] = road[j] && InboundDatagramIsDue(*sets[0].contextOf[j], &socketDue);
      if (road[j] && socketDue < nextDue) nextDue = socketDue;
      anyDue = anyDue || due[j];
    }
    const TimeUs now = NowMicroseconds();
    TimeUs waitUs = kInboundSelectStepUs;
    if (!forever) waitUs = start + limitUs > now ? (start + limitUs - now < waitUs ? start + limitUs - now : waitUs) : 0;
    if (nextDue != kNeverUs && nextDue > now && nextDue - now < waitUs) waitUs = nextDue - now;
    if (anyDue || (nextDue != kNeverUs && nextDue <= now)) waitUs = 0;
    fd_set answers[3] = {sets[0].lower, sets[1].lower, sets[2].lower};
    timeval step{static_cast<long>(waitUs / 1000000), static_cast<long>(waitUs % 1000000)};
    int result;
    {
      BlockingCallScope blocking(provider);
      result = provider->procTable->lpWSPSelect(nfds, &answers[0], &answers[1], &answers[2], &step, lpErrno);
    }
    if (result == SOCKET_ERROR) return SOCKET_ERROR;
    // What arrived in the step is taken in before the answer, so one that is due counts now.
    for (u_int j = 0; j < sets[0].lower.fd_count; ++j) {
      TimeUs ignored;
      if (road[j] && !due[j]) due[j] = InboundDatagramIsDue(*sets[0].contextOf[j], &ignored);
    }
    fd_set readAnswer;
    u_int ready = 0;
    if (callerSets[0] != nullptr) {
      ready += TranslateReadUp(sets[0], answers[0], road, due, &readAnswer);
    }
    u_int others = 0;
    for (int k = 1; k < 3; ++k) others += answers[k].fd_count;
    const bool timeUp = !forever && NowMicroseconds() - start >= limitUs;
    if (ready + others != 0 || timeUp) {
      if (callerSets[0] != nullptr) *callerSets[0] = readAnswer;
      for (int k = 1; k < 3; ++k) TranslateUp(sets[k], answers[k], sets[k].lower.fd_count, callerSets[k]);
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
