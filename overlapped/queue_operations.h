#pragma once
// The seven queue operations: each turns one overlapped call into an operation record and
// hands it to the manager. Each returns SOCKET_ERROR with *lpErrno 997 once handed over, or
// 10055 when no record (or no descriptor copy) could be had.

#include "overlapped/operation.h"
#include "overlapped/overlapped_socket.h"

namespace tarvelo {

struct OverlappedManager;

int QueueRecv(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
              LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
              LPWSATHREADID lpThreadId, LPWSABUF lowerBuffers, DWORD lowerBufferCount, LPINT lpErrno,
              CompletionHook hook = nullptr, void* hookContext = nullptr);
int QueueRecvFrom(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
                  LPDWORD lpFlags, struct sockaddr* lpFrom, LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                  LPWSABUF lowerBuffers, DWORD lowerBufferCount, LPINT lpErrno, CompletionHook hook = nullptr,
                  void* hookContext = nullptr);
int QueueSend(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
              DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
              LPWSATHREADID lpThreadId, LPINT lpErrno, CompletionHook hook = nullptr, void* hookContext = nullptr);
// The hook, when given, runs at completion (the datagram copies of an emulated send are
// released there); it does not run when queuing fails. The same for QueueSend.
int QueueSendTo(OverlappedManager* manager, const OverlappedSocket& socket, LPWSABUF lpBuffers, DWORD dwBufferCount,
                DWORD dwFlags, const struct sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno,
                CompletionHook hook = nullptr, void* hookContext = nullptr);
int QueueIoctl(OverlappedManager* manager, const OverlappedSocket& socket, DWORD dwIoControlCode, LPVOID lpvInBuffer,
               DWORD cbInBuffer, LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId, LPINT lpErrno);
int QueueTransmitFile(OverlappedManager* manager, const OverlappedSocket& socket, HANDLE hFile,
                      DWORD nNumberOfBytesToWrite, DWORD nNumberOfBytesPerSend, LPWSAOVERLAPPED lpOverlapped,
                      LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwFlags, LPINT lpErrno);
int QueueAcceptEx(OverlappedManager* manager, const OverlappedSocket& listening, SOCKET lowerAccepting,
                  PVOID lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                  DWORD dwRemoteAddressLength, LPWSAOVERLAPPED lpOverlapped, LPINT lpErrno);

}  // namespace tarvelo
