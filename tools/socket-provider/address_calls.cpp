// Calls without a socket of their own: address strings, and QoS templates by name.

#include "tools/socket-provider/call_result.h"
#include "tools/socket-provider/socket_provider.h"

namespace tarvelo::socket_provider {

// The caller's protocol record names its own catalog entry; the real conversion needs none.
INT WSPAPI WSPAddressToString(LPSOCKADDR lpsaAddress, DWORD dwAddressLength, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                              LPWSTR lpszAddressString, LPDWORD lpdwAddressStringLength, LPINT lpErrno) {
  (void)lpProtocolInfo;
  WSASetLastError(0);
  return IntResult(
      WSAAddressToStringW(lpsaAddress, dwAddressLength, nullptr, lpszAddressString, lpdwAddressStringLength),
      lpErrno);
}

INT WSPAPI WSPStringToAddress(LPWSTR AddressString, INT AddressFamily, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                              LPSOCKADDR lpAddress, LPINT lpAddressLength, LPINT lpErrno) {
  (void)lpProtocolInfo;
  WSASetLastError(0);
  return IntResult(WSAStringToAddressW(AddressString, AddressFamily, nullptr, lpAddress, lpAddressLength), lpErrno);
}

// The real Winsock's answer; where it has no QoS templates and fails without saying why, the
// caller learns that the operation is not supported.
WINBOOL WSPAPI WSPGetQOSByName(SOCKET s, LPWSABUF lpQOSName, LPQOS lpQOS, LPINT lpErrno) {
  WSASetLastError(0);
  return BoolResult(WSAGetQOSByName(s, lpQOSName, lpQOS), lpErrno, WSAEOPNOTSUPP);
}

}  // namespace tarvelo::socket_provider
