// The calls that make and close sockets: WSPSocket, WSPAccept, WSPJoinLeaf, WSPCloseSocket.

#include "provider/blocking_slot.h"
#include "provider/catalog.h"
#include "provider/outbound_rule.h"
#include "provider/socket_context.h"
#include "provider/spi.h"
#include "provider/stream_send.h"

namespace tarvelo {

SOCKET WSPAPI WSPSocket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD dwFlags,
                        LPINT lpErrno) {
  LowerProviderLookup lookup;
  const int result = GetLowerProvider(lpProtocolInfo, &lookup);
  if (result != 0) {
    *lpErrno = result;
    return INVALID_SOCKET;
  }
  // A base provider gets its own record, carrying the application's reserved word.
  WSAPROTOCOL_INFOW baseInfo;
  LPWSAPROTOCOL_INFOW lowerInfo = lpProtocolInfo;
  if (lookup.baseEntry != nullptr) {
    baseInfo = lookup.baseEntry->protocolInfo;
    baseInfo.dwProviderReserved = lpProtocolInfo->dwProviderReserved;
    lowerInfo = &baseInfo;
  }
  // Always overlapped below: the provider's own overlapped operations run on this socket.
  const SOCKET lower = lookup.provider->procTable->lpWSPSocket(af, type, protocol, lowerInfo, g,
                                                               dwFlags | WSA_FLAG_OVERLAPPED, lpErrno);
  if (lower == INVALID_SOCKET) return INVALID_SOCKET;
  const int socketType = type != 0 ? type : lpProtocolInfo->iSocketType;
  return WrapLowerSocket(lookup.provider, lower, lpProtocolInfo->dwCatalogEntryId, socketType == SOCK_DGRAM, lpErrno);
}

SOCKET WSPAPI WSPAccept(SOCKET s, struct sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition,
                        DWORD_PTR dwCallbackData, LPINT lpErrno) {
  SocketContext* listening;
  if (QueryContext(s, &listening, lpErrno) != 0) return INVALID_SOCKET;
  SOCKET accepted;
  {
    BlockingCallScope blocking(listening->lowerProvider);
    accepted = listening->lowerProvider->procTable->lpWSPAccept(listening->lowerSocket, addr, addrlen,
                                                                 lpfnCondition, dwCallbackData, lpErrno);
  }
  if (accepted == INVALID_SOCKET) return INVALID_SOCKET;
  const SOCKET upper = WrapLowerSocket(listening->lowerProvider, accepted, listening->catalogEntryId,
                                       listening->isDatagram, lpErrno);
  SocketContext* made;
  int ignored = 0;
  if (upper != INVALID_SOCKET && !listening->isDatagram && QueryContext(upper, &made, &ignored) == 0) {
    NoteStreamConnected(*made, false);
  }
  return upper;
}

namespace {

// What a connect leaves on a socket joined to a leaf: a datagram socket's peer is matched
// afresh at its next send; a stream connection's clocks start (a join is no blocking call
// here, so it does not wait the round trip a blocking connect waits).
void NoteJoined(SocketContext& c) {
  if (c.isDatagram) {
    ForgetOutboundRule(c);
  } else {
    NoteStreamConnected(c, false);
  }
}

}  // namespace

SOCKET WSPAPI WSPJoinLeaf(SOCKET s, const struct sockaddr* name, int namelen, LPWSABUF lpCallerData,
                          LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, DWORD dwFlags, LPINT lpErrno) {
  SocketContext* context;
  if (QueryContext(s, &context, lpErrno) != 0) return INVALID_SOCKET;
  const SOCKET joined = context->lowerProvider->procTable->lpWSPJoinLeaf(
      context->lowerSocket, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, dwFlags, lpErrno);
  if (joined == INVALID_SOCKET) return INVALID_SOCKET;
  // Joined in place: the caller's socket is the answer, connected afresh as a connect leaves it.
  if (joined == context->lowerSocket) {
    NoteJoined(*context);
    return s;
  }
  const SOCKET made = WrapLowerSocket(context->lowerProvider, joined, context->catalogEntryId, context->isDatagram,
                                      lpErrno);
  SocketContext* madeContext;
  int ignored = 0;
  if (made != INVALID_SOCKET && QueryContext(made, &madeContext, &ignored) == 0) NoteJoined(*madeContext);
  return made;
}

int WSPAPI WSPCloseSocket(SOCKET s, LPINT lpErrno) {
  SocketContext* context;
  if (QueryContext(s, &context, lpErrno) != 0) return SOCKET_ERROR;
  return CloseSocketContext(context, lpErrno);
}

}  // namespace tarvelo
