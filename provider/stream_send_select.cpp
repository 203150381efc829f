// WSPSelect's writability under the stream road: a socket whose sends the road holds is
// writable when its buffer has room, not when the next provider's has.

#include "provider/stream_send_select.h"

#include "emulation/clock.h"
#include "provider/socket_context.h"
#include "provider/spi.h"
#include "provider/stream_send.h"

namespace tarvelo {
namespace {

// The longest one wait while no road socket has room: room freed is seen within it.
constexpr TimeUs kRoomStepUs = 20000;

// A socket the context lookup fails for counts as not on the road; SelectWithStreamSenders is
// where such a socket fails the call.
bool OnRoad(SOCKET s) {
  SocketContext* c;
  int error = 0;
  return QueryContext(s, &c, &error) == 0 && StreamSendIsEngaged(*c);
}

}  // namespace

bool WriteSetOnStreamRoad(const fd_set* writefds) {
  if (writefds == nullptr || writefds->fd_count == 0 || !AnyStreamSenderEngaged()) return false;
  const u_int count = writefds->fd_count > FD_SETSIZE ? FD_SETSIZE : writefds->fd_count;
  for (u_int i = 0; i < count; ++i) {
    if (OnRoad(writefds->fd_array[i])) return true;
  }
  return false;
}

// `writefds` must not be null: it is read at once. The caller's sets stay as given until the
// answer is known, so each pass starts from the full sets and an error return leaves them
// untouched.
int SelectWithStreamSenders(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const PTIMEVAL timeout,
                            LPINT lpErrno) {
  const TimeUs start = NowMicroseconds();
  const bool forever = timeout == nullptr;
  const TimeUs limitUs =
      forever ? 0 : static_cast<TimeUs>(timeout->tv_sec) * 1000000 + static_cast<TimeUs>(timeout->tv_usec);
  const u_int count = writefds->fd_count > FD_SETSIZE ? FD_SETSIZE : writefds->fd_count;
  // Each pass sorts the write set afresh, since a socket may join or leave the road, or gain room,
  // while this waits.
  for (;;) {
    fd_set others;  // the write set's sockets the next provider answers for
    others.fd_count = 0;
    fd_set ready;
    ready.fd_count = 0;
    HANDLE signals[MAXIMUM_WAIT_OBJECTS];
    DWORD signalCount = 0;
    for (u_int i = 0; i < count; ++i) {
      SocketContext* c;
      int error = 0;
      if (QueryContext(writefds->fd_array[i], &c, &error) != 0) {
        *lpErrno = WSAENOTSOCK;
        return SOCKET_ERROR;
      }
      if (!StreamSendIsEngaged(*c)) {
        others.fd_array[others.fd_count++] = writefds->fd_array[i];
      } else if (StreamSendHasRoom(*c)) {
        ready.fd_array[ready.fd_count++] = writefds->fd_array[i];
      } else if (HANDLE room = StreamSendRoomSignal(*c); room != nullptr && signalCount < MAXIMUM_WAIT_OBJECTS) {
        // A socket beyond the wait's limit of handles adds no signal; the next pass still looks at
        // its room.
        signals[signalCount++] = room;
      }
    }
    const TimeUs now = NowMicroseconds();
    const TimeUs left = forever ? kNeverUs : (start + limitUs > now ? start + limitUs - now : 0);
    // With a 50 ms limit and nothing ready the steps are about 20, 20 and 10 ms. Once a road
    // socket has room the step is 0, so the others are only polled and the answer isn't held up.
    TimeUs stepUs = ready.fd_count != 0 ? 0 : (left < kRoomStepUs ? left : kRoomStepUs);
    fd_set read = readfds != nullptr ? *readfds : fd_set{};
    fd_set except = exceptfds != nullptr ? *exceptfds : fd_set{};
    // Winsock's select refuses a call whose sets are all empty, so with only road sockets to wait
    // for the wait is done here instead.
    const bool askBelow = read.fd_count + others.fd_count + except.fd_count != 0;
    int answered = 0;
    if (askBelow) {
      timeval step{static_cast<long>(stepUs / 1000000), static_cast<long>(stepUs % 1000000)};
      answered = WSPSelect(nfds, read.fd_count != 0 ? &read : nullptr, others.fd_count != 0 ? &others : nullptr,
                           except.fd_count != 0 ? &except : nullptr, &step, lpErrno);
      if (answered == SOCKET_ERROR) return SOCKET_ERROR;
    } else if (stepUs != 0) {
      // Rounded up, so that a last 300 us waits 1 ms and does not become a zero wait that spins.
      const DWORD ms = static_cast<DWORD>((stepUs + 999) / 1000);
      if (signalCount != 0) {
        WaitForMultipleObjects(signalCount, signals, FALSE, ms);
      } else {
        Sleep(ms);
      }
    }
    // A zero timeout is up after the first pass, which makes the call a plain poll.
    const bool timeUp = !forever && NowMicroseconds() - start >= limitUs;
    if (answered != 0 || ready.fd_count != 0 || timeUp) {
      if (!askBelow) read.fd_count = except.fd_count = others.fd_count = 0;
      if (readfds != nullptr) *readfds = read;
      if (exceptfds != nullptr) *exceptfds = except;
      // The sockets the next provider found writable, then those with room on the road.
      fd_set written;
      written.fd_count = 0;
      // Every entry went to either `others` or `ready`, so the two together fit in one set.
      for (u_int i = 0; i < others.fd_count; ++i) written.fd_array[written.fd_count++] = others.fd_array[i];
      for (u_int i = 0; i < ready.fd_count; ++i) written.fd_array[written.fd_count++] = ready.fd_array[i];
      *writefds = written;
      *lpErrno = 0;
      return answered + static_cast<int>(ready.fd_count);
    }
  }
}

}  // namespace tarvelo
