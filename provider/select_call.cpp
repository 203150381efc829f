// WSPSelect: the sets hold the application's handles; the next provider needs its own, and the
// answer must come back in the application's.

#include "provider/blocking_slot.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {
namespace {

struct SetTranslation {
  fd_set lower;                    // what the next provider sees
  SOCKET upperOf[FD_SETSIZE];      // the application's handle at each position of `lower`
};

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
