#pragma once
// ConnectEx, DisconnectEx and TransmitPackets as the program gets them: each finds the
// socket's record, hands the next provider its own socket, and completes an overlapped call
// through the provider's overlapped machinery (the caller's event or completion port; these
// calls take no routine). Without an overlapped structure the call is the next provider's,
// made on the caller's thread.

#include "provider/lower_provider.h"
#include "common/winsock.h"

namespace tarvelo {

int CallNextConnectEx(LowerProvider* provider, SOCKET lowerSocket, const struct sockaddr* name, int namelen,
                      PVOID lpSendBuffer, DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED overlapped,
                      LPINT lpErrno);
int CallNextDisconnectEx(LowerProvider* provider, SOCKET lowerSocket, LPOVERLAPPED overlapped, DWORD dwFlags,
                         LPINT lpErrno);
int CallNextTransmitPackets(LowerProvider* provider, SOCKET lowerSocket, LPTRANSMIT_PACKETS_ELEMENT elements,
                            DWORD count, DWORD nSendSize, LPOVERLAPPED overlapped, DWORD dwFlags, LPINT lpErrno);

BOOL PASCAL ProviderConnectEx(SOCKET s, const struct sockaddr* name, int namelen, PVOID lpSendBuffer,
                              DWORD dwSendDataLength, LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);
BOOL PASCAL ProviderDisconnectEx(SOCKET s, LPOVERLAPPED lpOverlapped, DWORD dwFlags, DWORD dwReserved);
// The elements name memory or files, never a socket: they go to the next provider as given.
BOOL PASCAL ProviderTransmitPackets(SOCKET hSocket, LPTRANSMIT_PACKETS_ELEMENT lpPacketArray, DWORD nElementCount,
                                    DWORD nSendSize, LPOVERLAPPED lpOverlapped, DWORD dwFlags);

}  // namespace tarvelo
