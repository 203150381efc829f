#pragma once
// The queue operations of the extension calls a program gets through the pointer request:
// ConnectEx, DisconnectEx, TransmitPackets, WSARecvMsg and WSASendMsg. Each answers as the
// seven in queue_operations.h do: SOCKET_ERROR with *lpErrno 997 once handed over, or 10055
// when no record (or no copy) could be had.

#include "overlapped/operation.h"
#include "overlapped/overlapped_socket.h"

namespace tarvelo {

struct OverlappedManager;

// The destination and the first data stay the caller's until completion, as the call asks.
int QueueConnectEx(OverlappedManager* manager, const OverlappedSocket& socket, const struct sockaddr* name,
                   int namelen, PVOID lpSendBuffer, DWORD dwSendDataLength, LPWSAOVERLAPPED lpOverlapped,
                   LPINT lpErrno);
int QueueDisconnectEx(OverlappedManager* manager, const OverlappedSocket& socket, DWORD dwFlags,
                      LPWSAOVERLAPPED lpOverlapped, LPINT lpErrno);
// The element array is copied (freed at completion); what the elements point at stays the
// caller's.
int QueueTransmitPackets(OverlappedManager* manager, const OverlappedSocket& socket,
                         const TRANSMIT_PACKETS_ELEMENT* elements, DWORD count, DWORD nSendSize,
                         LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags, LPINT lpErrno);
// The caller's message is handed on as it is: the next provider writes the name length,
// the control length and the flags into it.
// The hook, when given, runs at completion (the receive meter's charge).
int QueueRecvMsg(OverlappedManager* manager, const OverlappedSocket& socket, LPWSAMSG message,
                 LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                 LPWSATHREADID lpThreadId, LPINT lpErrno, CompletionHook hook = nullptr,
                 void* hookContext = nullptr);
// The message and its buffer array are copied; the data, the name and the control data stay
// the caller's until completion.
int QueueSendMsg(OverlappedManager* manager, const OverlappedSocket& socket, const WSAMSG* message, DWORD dwFlags,
                 LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                 LPWSATHREADID lpThreadId, LPINT lpErrno);

}  // namespace tarvelo
