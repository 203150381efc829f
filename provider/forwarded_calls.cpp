// Calls that only carry the request to the next provider, with the lower socket in place of
// the application's, and those that translate something on the way.

#include "provider/blocking_slot.h"
#include "provider/catalog.h"
#include "provider/inbound_road.h"
#include "provider/outbound_rule.h"
#include "provider/socket_context.h"
#include "provider/spi.h"
#include "provider/stream_receive.h"
#include "provider/stream_send.h"

namespace tarvelo {
namespace {

WSPPROC_TABLE& Next(const SocketContext* context) { return *context->lowerProvider->procTable; }

}  // namespace

int WSPAPI WSPBind(SOCKET s, const struct sockaddr* name, int namelen, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPBind(c->lowerSocket, name, namelen, lpErrno);
}

int WSPAPI WSPConnect(SOCKET s, const struct sockaddr* name, int namelen, LPWSABUF lpCallerData,
                      LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  int result;
  {
    BlockingCallScope blocking(c->lowerProvider);
    result = Next(c).lpWSPConnect(c->lowerSocket, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  // A blocking connect under stream latencies answers one round trip after it was made.
  if (result == 0 && !c->isDatagram) NoteStreamConnected(*c, true);
  if (c->isDatagram) ForgetOutboundRule(*c);
  return result;
}

int WSPAPI WSPEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  const int result = Next(c).lpWSPEnumNetworkEvents(c->lowerSocket, hEventObject, lpNetworkEvents, lpErrno);
  // Under the inbound road FD_READ is the queue's: an arrival below is not yet readable.
  if (result == 0 && lpNetworkEvents != nullptr && InboundRoadIsActive(*c)) {
    lpNetworkEvents->lNetworkEvents &= ~FD_READ;
    if (TakeInboundReadNotice(*c)) {
      lpNetworkEvents->lNetworkEvents |= FD_READ;
      lpNetworkEvents->iErrorCode[FD_READ_BIT] = 0;
    }
    if (!c->isDatagram) TakeStreamCloseNotice(*c, lpNetworkEvents);
  } else if (result == 0 && lpNetworkEvents != nullptr && c->isDatagram && TakeOwedReadNotice(*c)) {
    lpNetworkEvents->lNetworkEvents |= FD_READ;
    lpNetworkEvents->iErrorCode[FD_READ_BIT] = 0;
  }
  if (result == 0 && lpNetworkEvents != nullptr && !c->isDatagram && TakeStreamWriteNotice(*c)) {
    lpNetworkEvents->lNetworkEvents |= FD_WRITE;
    lpNetworkEvents->iErrorCode[FD_WRITE_BIT] = 0;
  }
  return result;
}

int WSPAPI WSPEventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  const int result = Next(c).lpWSPEventSelect(c->lowerSocket, hEventObject, lNetworkEvents, lpErrno);
  if (result != 0) return result;
  // A registration makes the socket non-blocking, and it stays so after one for no events.
  if (lNetworkEvents != 0) c->nonBlocking.store(true, std::memory_order_release);
  // One registration per socket: the newer one counts (WSPAsyncSelect clears these).
  c->eventObject = hEventObject;
  c->eventMask = lNetworkEvents;
  RearmInboundReadNotice(*c);
  return result;
}

int WSPAPI WSPGetPeerName(SOCKET s, struct sockaddr* name, LPINT namelen, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPGetPeerName(c->lowerSocket, name, namelen, lpErrno);
}

int WSPAPI WSPGetSockName(SOCKET s, struct sockaddr* name, LPINT namelen, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPGetSockName(c->lowerSocket, name, namelen, lpErrno);
}

int WSPAPI WSPGetSockOpt(SOCKET s, int level, int optname, char* optval, LPINT optlen, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPGetSockOpt(c->lowerSocket, level, optname, optval, optlen, lpErrno);
}

WINBOOL WSPAPI WSPGetQOSByName(SOCKET s, LPWSABUF lpQOSName, LPQOS lpQOS, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return FALSE;
  return Next(c).lpWSPGetQOSByName(c->lowerSocket, lpQOSName, lpQOS, lpErrno);
}

int WSPAPI WSPListen(SOCKET s, int backlog, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPListen(c->lowerSocket, backlog, lpErrno);
}

int WSPAPI WSPRecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPRecvDisconnect(c->lowerSocket, lpInboundDisconnectData, lpErrno);
}

int WSPAPI WSPSendDisconnect(SOCKET s, LPWSABUF lpOutboundDisconnectData, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  return Next(c).lpWSPSendDisconnect(c->lowerSocket, lpOutboundDisconnectData, lpErrno);
}

int WSPAPI WSPShutdown(SOCKET s, int how, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  int result = 0;
  if (!c->isDatagram && StreamSendShutdown(*c, how, &result, lpErrno)) return result;
  return Next(c).lpWSPShutdown(c->lowerSocket, how, lpErrno);
}

// The address conversions have no socket: the next provider comes from the caller's record,
// and a base provider is handed its own. Calls `convert` with the provider and the record to
// pass on.
template <typename Convert>
INT ConvertAddress(LPWSAPROTOCOL_INFOW lpProtocolInfo, LPINT lpErrno, Convert convert) {
  LowerProviderLookup lookup;
  const int result = GetLowerProvider(lpProtocolInfo, &lookup);
  if (result != 0) {
    *lpErrno = result;
    return SOCKET_ERROR;
  }
  return convert(*lookup.provider->procTable,
                 lookup.baseEntry != nullptr ? &lookup.baseEntry->protocolInfo : lpProtocolInfo);
}

INT WSPAPI WSPAddressToString(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                              LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength, LPINT lpErrno) {
  return ConvertAddress(lpProtocolInfo, lpErrno, [&](WSPPROC_TABLE& next, LPWSAPROTOCOL_INFOW info) {
    return next.lpWSPAddressToString(lpsaAddress, dwAddressLength, info, lpszAddressString, lpdwAddressStringLength,
                                     lpErrno);
  });
}

INT WSPAPI WSPStringToAddress(LPWSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                              LPSOCKADDR lpAddress, LPINT lpAddressLength, LPINT lpErrno) {
  return ConvertAddress(lpProtocolInfo, lpErrno, [&](WSPPROC_TABLE& next, LPWSAPROTOCOL_INFOW info) {
    return next.lpWSPStringToAddress(AddressString, AddressFamily, info, lpAddress, lpAddressLength, lpErrno);
  });
}

int WSPAPI WSPCancelBlockingCall(LPINT lpErrno) {
  LowerProvider* provider = CurrentBlockingProvider();
  if (provider == nullptr) {
    *lpErrno = WSAEINVAL;
    return SOCKET_ERROR;
  }
  return provider->procTable->lpWSPCancelBlockingCall(lpErrno);
}

// The duplicate must be made through this provider again in the target process: hand back
// our entry's record, keeping the next provider's identification of the socket.
int WSPAPI WSPDuplicateSocket(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  CatalogEntry* entry;
  const int found = FindCatalogEntry(c->catalogEntryId, &entry);
  if (found != 0) {
    *lpErrno = found;
    return SOCKET_ERROR;
  }
  const int result = Next(c).lpWSPDuplicateSocket(c->lowerSocket, dwProcessId, lpProtocolInfo, lpErrno);
  if (result != 0) return result;
  const DWORD reserved = lpProtocolInfo->dwProviderReserved;
  *lpProtocolInfo = entry->protocolInfo;
  lpProtocolInfo->dwProviderReserved = reserved;
  return 0;
}

// SO_UPDATE_ACCEPT_CONTEXT carries the listening socket's handle: the next provider needs
// its own handle of it.
int WSPAPI WSPSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen, LPINT lpErrno) {
  SocketContext* c;
  if (QueryContext(s, &c, lpErrno) != 0) return SOCKET_ERROR;
  if (level != SOL_SOCKET || optname != SO_UPDATE_ACCEPT_CONTEXT) {
    const int result = Next(c).lpWSPSetSockOpt(c->lowerSocket, level, optname, optval, optlen, lpErrno);
    // A ConnectEx caller says so once its connection is made: the fault clocks start.
    if (result == 0 && level == SOL_SOCKET && optname == SO_UPDATE_CONNECT_CONTEXT && !c->isDatagram) {
      NoteStreamConnected(*c, false);
    }
    return result;
  }
  if (optval == nullptr || static_cast<unsigned>(optlen) < sizeof(SOCKET)) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  SOCKET listening;
  memcpy(&listening, optval, sizeof listening);
  SocketContext* listeningContext;
  if (QueryContext(listening, &listeningContext, lpErrno) != 0) return SOCKET_ERROR;
  SOCKET lowerListening = listeningContext->lowerSocket;
  const int result = Next(c).lpWSPSetSockOpt(c->lowerSocket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                             reinterpret_cast<const char*>(&lowerListening), sizeof lowerListening,
                                             lpErrno);
  // An AcceptEx caller's connection is complete: its fault clocks start.
  if (result == 0 && !c->isDatagram) NoteStreamConnected(*c, false);
  return result;
}

}  // namespace tarvelo
