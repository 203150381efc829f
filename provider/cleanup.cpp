// WSPCleanup: every call balances one start; the last one tears the started state down in a
// fixed order.

#include "emulation/emulation_state.h"
#include "provider/catalog.h"
#include "provider/provider_state.h"
#include "provider/socket_context.h"
#include "provider/spi.h"

namespace tarvelo {

int WSPAPI WSPCleanup(LPINT lpErrno) {
  ProviderState& provider = Provider();
  {
    LockGuard guard(provider.providerLock);
    if (provider.startupCount > 0 && --provider.startupCount == 0) {
      // Datagrams still queued are dropped: neither sent nor completed.
      Emulation().FreeQueuedDatagrams();
      CloseAllSockets();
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
