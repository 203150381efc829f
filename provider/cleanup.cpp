// WSPCleanup: every call balances one start; the last one tears the started state down in a
// fixed order.

#include "provider/datagram_delivery.h"
#include "overlapped/overlapped_manager.h"
#include "provider/hidden_window.h"
#include "provider/inbound_road.h"
#include "provider/catalog.h"
#include "provider/provider_state.h"
#include "provider/queued_flush.h"
#include "provider/socket_context.h"
#include "provider/spi.h"
#include "provider/stream_send.h"

namespace tarvelo {

int WSPAPI WSPCleanup(LPINT lpErrno) {
  ProviderState& provider = Provider();
  {
    LockGuard guard(provider.providerLock);
    if (provider.startupCount > 0 && --provider.startupCount == 0) {
      // Waits for the window thread: after this nothing runs the pump or delivers.
      StopHiddenWindow();
      // Everything still queued leaves at once, while the sockets are open (bounded).
      FlushAllQueuedDatagrams();
      // The same for what the stream road holds; it closes the lower sockets it kept.
      StopStreamSend();
      StopOverlappedManager(CurrentOverlappedManager());
      AbortQueuedDatagrams();
      CloseAllSockets();
      // The sockets closed end the inbound road's own receives: its thread leaves.
      StopInboundTakeIn();
      // Waits for the workers to leave before it frees what they use.
      DestroyOverlappedManager();
      FreeCatalog(Catalog());
      Catalog() = nullptr;
      delete provider.bufferManager;
      provider.bufferManager = nullptr;
    }
  }
  if (lpErrno != nullptr) *lpErrno = 0;
  return 0;
}

}  // namespace tarvelo
