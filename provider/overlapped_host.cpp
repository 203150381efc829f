/*
 * Adapts the provider's functions to the table of callbacks through which the overlapped machinery
 * reaches its host. Upcalls, completion, buffer transforms and the lock are taken from the
 * process-wide provider state. The extension callbacks receive the next provider as an untyped
 * pointer, cast it back to LowerProvider and pass the call on. InstallOverlappedHost publishes the
 * table and has to run before the machinery first uses it.
 */
#include "provider/overlapped_host.h"

#include "overlapped/overlapped_host.h"
#include "provider/connection_extensions.h"
#include "provider/extension_functions.h"
#include "provider/message_calls.h"
#include "provider/lower_provider.h"
#include "provider/provider_state.h"

namespace tarvelo {
namespace {

// Each reads the provider's state when called: the upcalls and the buffer manager come with
// the first start, after module load.
int QueueApc(LPWSATHREADID threadId, LPWSAUSERAPC routine, DWORD_PTR context, LPINT lpErrno) {
  // Queues the routine to the thread named by threadId, which need not be the calling one.
  return Upcalls().lpWPUQueueApc(threadId, routine, context, lpErrno);
}

int CompleteRequest(SOCKET upperSocket, LPWSAOVERLAPPED overlapped, DWORD error, DWORD bytes, LPINT lpErrno) {
  // Takes the upper socket, the handle the program knows, and not the next provider's. The
  // function is a field of its own in the provider state, outside the upcall table.
  return Provider().completeOverlappedRequest(upperSocket, overlapped, error, bytes, lpErrno);
}

// A thread id opened here is given back through CloseThread.
int OpenCurrentThread(LPWSATHREADID threadId, LPINT lpErrno) {
  return Upcalls().lpWPUOpenCurrentThread(threadId, lpErrno);
}

int CloseThread(LPWSATHREADID threadId, LPINT lpErrno) { return Upcalls().lpWPUCloseThread(threadId, lpErrno); }

// Source and target may be different buffer lists, each used from its start. The transform's
// result is dropped, so the machinery learns of no failure.
void TransformReceived(LPWSABUF source, DWORD sourceCount, DWORD bytes, LPWSABUF target, DWORD targetCount) {
  Provider().bufferManager->TransformBuffers(source, sourceCount, 0, bytes, target, targetCount, 0);
}

// Returns the lock itself, not a copy. Because WSPStartup and WSPCleanup hold the same lock, work
// done under it cannot overlap with them.
CriticalSection& ManagerLock() { return Provider().providerLock; }

// The cast is unchecked: here and in the callbacks below, nextProvider must be the LowerProvider
// the socket was opened on.
int FixUp(void* nextProvider, const void* guid, DWORD guidLength, void* output, DWORD outputLength, LPINT lpErrno) {
  return FixUpExtensionPointer(static_cast<LowerProvider*>(nextProvider), guid, guidLength, output, outputLength,
                               lpErrno);
}

int NextTransmitFile(void* nextProvider, SOCKET lowerSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                     DWORD nNumberOfBytesPerSend, LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers,
                     DWORD dwFlags, LPINT lpErrno) {
  return CallNextTransmitFile(static_cast<LowerProvider*>(nextProvider), lowerSocket, hFile, nNumberOfBytesToWrite,
                              nNumberOfBytesPerSend, overlapped, buffers, dwFlags, lpErrno);
}

// Both sockets are the next provider's own handles, the listening one and the one that takes the
// connection.
int NextAcceptEx(void* nextProvider, SOCKET lowerListening, SOCKET lowerAccept, PVOID lpOutputBuffer,
                 DWORD dwReceiveDataLength, DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                 LPDWORD lpdwBytesReceived, LPOVERLAPPED overlapped, LPINT lpErrno) {
  return CallNextAcceptEx(static_cast<LowerProvider*>(nextProvider), lowerListening, lowerAccept, lpOutputBuffer,
                          dwReceiveDataLength, dwLocalAddressLength, dwRemoteAddressLength, lpdwBytesReceived,
                          overlapped, lpErrno);
}

int NextConnectEx(void* nextProvider, SOCKET lowerSocket, const struct sockaddr* name, int namelen, PVOID sendBuffer,
                  DWORD sendLength, LPDWORD sent, LPOVERLAPPED overlapped, LPINT lpErrno) {
  return CallNextConnectEx(static_cast<LowerProvider*>(nextProvider), lowerSocket, name, namelen, sendBuffer,
                           sendLength, sent, overlapped, lpErrno);
}

int NextDisconnectEx(void* nextProvider, SOCKET lowerSocket, LPOVERLAPPED overlapped, DWORD dwFlags, LPINT lpErrno) {
  return CallNextDisconnectEx(static_cast<LowerProvider*>(nextProvider), lowerSocket, overlapped, dwFlags, lpErrno);
}

int NextTransmitPackets(void* nextProvider, SOCKET lowerSocket, LPTRANSMIT_PACKETS_ELEMENT elements, DWORD count,
                        DWORD sendSize, LPOVERLAPPED overlapped, DWORD dwFlags, LPINT lpErrno) {
  return CallNextTransmitPackets(static_cast<LowerProvider*>(nextProvider), lowerSocket, elements, count, sendSize,
                                 overlapped, dwFlags, lpErrno);
}

// Leads back to CallNextRecvMsg, so overlapped and blocking receives share one cached function
// pointer and one way of reporting errors. WSA_IO_PENDING in *lpErrno means the receive was
// accepted.
int NextRecvMsg(void* nextProvider, SOCKET lowerSocket, LPWSAMSG message, LPDWORD received,
                LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPINT lpErrno) {
  return CallNextRecvMsg(static_cast<LowerProvider*>(nextProvider), lowerSocket, message, received, overlapped,
                         routine, lpErrno);
}

int NextSendMsg(void* nextProvider, SOCKET lowerSocket, LPWSAMSG message, DWORD dwFlags, LPDWORD sent,
                LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPINT lpErrno) {
  return CallNextSendMsg(static_cast<LowerProvider*>(nextProvider), lowerSocket, message, dwFlags, sent, overlapped,
                         routine, lpErrno);
}

// Filled by position, so the order must follow the members of OverlappedHost. The compiler would
// not notice OpenCurrentThread and CloseThread changing places, as their signatures are the same.
const OverlappedHost kProviderHost = {
    &QueueApc,      &CompleteRequest,  &OpenCurrentThread,   &CloseThread, &TransformReceived,
    &ManagerLock,   &FixUp,            &NextTransmitFile,    &NextAcceptEx, &NextConnectEx,
    &NextDisconnectEx, &NextTransmitPackets, &NextRecvMsg, &NextSendMsg,
};

}  // namespace

// Only stores a pointer to a constant of static lifetime, so it needs nothing that the first
// WSPStartup sets up.
void InstallOverlappedHost() { overlappedHost = &kProviderHost; }

}  // namespace tarvelo
