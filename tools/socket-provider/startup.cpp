// WSPStartup and WSPCleanup: the provider's start count, the upcall table it keeps, and the
// real Winsock it starts once per successful WSPStartup.

#include <cwchar>

#include "common/critical_section.h"
#include "tools/socket-provider/call_result.h"
#include "tools/socket-provider/socket_provider.h"

namespace tarvelo::socket_provider {
namespace {

constexpr WORD kVersion = MAKEWORD(2, 2);

struct SocketProviderState {
  CriticalSection lock;
  unsigned startCount = 0;   // successful WSPStartup calls not yet balanced by WSPCleanup
  WSPUPCALLTABLE upcallTable{};  // as the host gave it; no call here needs an upcall
};

SocketProviderState providerState;

static_assert(sizeof(WSPPROC_TABLE) == 30 * sizeof(void*), "the SPI table has 30 slots");

// Version words carry the major number in the low byte.
bool VersionAccepted(WORD requested) {
  const BYTE major = LOBYTE(requested);
  const BYTE minor = HIBYTE(requested);
  return major > 2 || (major == 2 && minor >= 2);
}

void FillProcTable(WSPPROC_TABLE& table) {
  table.lpWSPAccept = WSPAccept;
  table.lpWSPAddressToString = WSPAddressToString;
  table.lpWSPAsyncSelect = WSPAsyncSelect;
  table.lpWSPBind = WSPBind;
  table.lpWSPCancelBlockingCall = WSPCancelBlockingCall;
  table.lpWSPCleanup = WSPCleanup;
  table.lpWSPCloseSocket = WSPCloseSocket;
  table.lpWSPConnect = WSPConnect;
  table.lpWSPDuplicateSocket = WSPDuplicateSocket;
  table.lpWSPEnumNetworkEvents = WSPEnumNetworkEvents;
  table.lpWSPEventSelect = WSPEventSelect;
  table.lpWSPGetOverlappedResult = WSPGetOverlappedResult;
  table.lpWSPGetPeerName = WSPGetPeerName;
  table.lpWSPGetSockName = WSPGetSockName;
  table.lpWSPGetSockOpt = WSPGetSockOpt;
  table.lpWSPGetQOSByName = WSPGetQOSByName;
  table.lpWSPIoctl = WSPIoctl;
  table.lpWSPJoinLeaf = WSPJoinLeaf;
  table.lpWSPListen = WSPListen;
  table.lpWSPRecv = WSPRecv;
  table.lpWSPRecvDisconnect = WSPRecvDisconnect;
  table.lpWSPRecvFrom = WSPRecvFrom;
  table.lpWSPSelect = WSPSelect;
  table.lpWSPSend = WSPSend;
  table.lpWSPSendDisconnect = WSPSendDisconnect;
  table.lpWSPSendTo = WSPSendTo;
  table.lpWSPSetSockOpt = WSPSetSockOpt;
  table.lpWSPShutdown = WSPShutdown;
  table.lpWSPSocket = WSPSocket;
  table.lpWSPStringToAddress = WSPStringToAddress;
}

}  // namespace

int WSPAPI WSPCleanup(LPINT lpErrno) {
  {
    LockGuard guard(providerState.lock);
    if (providerState.startCount == 0) {
      SetError(lpErrno, WSANOTINITIALISED);
      return SOCKET_ERROR;
    }
    --providerState.startCount;
  }
  // Each start took one reference on the real Winsock; give this one back.
  WSACleanup();
  SetError(lpErrno, 0);
  return 0;
}

}  // namespace tarvelo::socket_provider

using namespace tarvelo::socket_provider;

// The only export. Answers version 2.2 to any request for 2.2 or later.
extern "C" int WSPAPI WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                 WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) {
  (void)lpProtocolInfo;  // every socket names its own family, type and protocol
  if (lpWSPData == nullptr || lpProcTable == nullptr) return WSAEFAULT;

  lpWSPData->wVersion = kVersion;
  lpWSPData->wHighVersion = kVersion;
  std::wcsncpy(lpWSPData->szDescription, L"Tarvelo socket next provider", WSPDESCRIPTION_LEN);
  lpWSPData->szDescription[WSPDESCRIPTION_LEN] = L'\0';
  if (!VersionAccepted(wVersionRequested)) return WSAVERNOTSUPPORTED;

  WSADATA realData;
  const int started = WSAStartup(kVersion, &realData);
  if (started != 0) return started;

  {
    tarvelo::LockGuard guard(providerState.lock);
    providerState.upcallTable = UpcallTable;
    ++providerState.startCount;
  }
  FillProcTable(*lpProcTable);
  return 0;
}
