// WSPAsyncSelect: the next provider always notifies the hidden window about its own socket;
// the window relays each notification to the application's window, message and socket.

#include "provider/hidden_window.h"
#include "provider/inbound_road.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {

int WSPAPI WSPAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  HiddenWindow* hidden = GetHiddenWindow();
  if (hidden == nullptr) {
    *lpErrno = WSAENOBUFS;
    return SOCKET_ERROR;
  }
  // Kept even when the next provider refuses: they describe what the application asked for.
  c->asyncWindow = hWnd;
  c->asyncMessage = wMsg;
  c->asyncEvents = lEvent;
  *lpErrno = 0;
  int error = 0;
  if (c->lowerProvider->procTable->lpWSPAsyncSelect(c->lowerSocket, hidden->windowHandle.load(), kAsyncSelectMessage,
                                                    lEvent, &error) != 0) {
    *lpErrno = error;
    return SOCKET_ERROR;
  }
  // As for an event registration: the socket is non-blocking from now on, and the window
  // registration replaces an event one.
  if (lEvent != 0) c->nonBlocking.store(true, std::memory_order_release);
  c->eventObject = nullptr;
  c->eventMask = 0;
  RearmInboundReadNotice(*c);
  return 0;
}

void RegisterAsyncSelectsAgain(HWND window) {
  constexpr size_t kBatch = 64;
  SocketContext* batch[kBatch];
  size_t skip = 0;
  for (;;) {
    const size_t count = TakeWindowRegisteredContexts(batch, kBatch, skip);
    for (size_t i = 0; i < count; ++i) {
      SocketContext* c = batch[i];
      int error = 0;
      c->lowerProvider->procTable->lpWSPAsyncSelect(c->lowerSocket, window, kAsyncSelectMessage, c->asyncEvents,
                                                    &error);
      ReleaseSocketContext(c);
    }
    if (count < kBatch) return;
    skip += count;
  }
}

}  // namespace tarvelo
