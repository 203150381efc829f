#pragma once
// Inside FakeNextProvider.dll: access to the shared block and the helpers the slots share.

#include <mswsock.h>

#include <cstring>

#include "tests/support/fake_provider/fake_provider_state.h"

namespace tarvelo::testhost::fake {

// The block, mapped at DLL_PROCESS_ATTACH (the load fails without it).
FakeProviderState& State();

SlotBehaviour Behaviour(FakeSlot slot);
SlotBehaviour ExtensionBehaviour(FakeExtension extension);

// Replaces the slot's record with a fresh one (count + 1, caller thread) and lets `fill` write
// the call's arguments, all under the block's lock.
template <typename Fill>
void Record(CallRecord& record, Fill fill) {
  FakeStateLock guard(State());
  const int32_t count = record.count + 1;
  std::memset(&record, 0, sizeof(record));
  record.count = count;
  record.callerThread = GetCurrentThreadId();
  fill(record);
}

template <typename Fill>
void Record(FakeSlot slot, Fill fill) {
  Record(State().calls[static_cast<int>(slot)], fill);
}

template <typename Fill>
void RecordExtension(FakeExtension extension, Fill fill) {
  Record(State().extensionCalls[static_cast<int>(extension)], fill);
}

void RecordBuffers(CallRecord& record, const WSABUF* buffers, DWORD count, bool copyData);
void RecordAddress(CallRecord& record, const void* address, int length);
void RecordBytes(CallRecord& record, const void* bytes, size_t length);
void RecordProtocolInfo(CallRecord& record, const WSAPROTOCOL_INFOW* info);
void RecordOverlapped(CallRecord& record, LPWSAOVERLAPPED overlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId);

// A new lower socket as socketKind says; INVALID_SOCKET with *error on failure.
SOCKET MakeLowerSocket(int* error);
bool IsRealSocket(SOCKET s);

// The answer of a failing non-overlapped call: *lpErrno = behaviour.error.
int Fail(const SlotBehaviour& behaviour, LPINT lpErrno);

// Runs an overlapped call as behaviour.overlapped says (see fake_provider_state.h) and returns
// what the call returns. bytesOut is the caller's byte count out-parameter (may be null).
int RunOverlapped(FakeSlot slot, SOCKET s, const SlotBehaviour& behaviour, uint32_t bytes,
                  uint32_t flags, LPWSAOVERLAPPED overlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                  LPDWORD bytesOut, LPINT lpErrno);

// The recorded result of an overlapped structure; false when none was recorded.
bool FindOverlappedResult(const WSAOVERLAPPED* overlapped, OverlappedResult* result);

// Closes the sink socket the completions are sent to (last cleanup, unload).
void CloseCompletionSink();
void InitialiseCompletionSink();
void DeleteCompletionSink();

// The extension functions handed out by WSPIoctl.
BOOL PASCAL FakeTransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                             LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags);
BOOL PASCAL FakeTransmitPackets(SOCKET s, LPTRANSMIT_PACKETS_ELEMENT elements, DWORD count, DWORD sendSize,
                                LPOVERLAPPED overlapped, DWORD flags);
BOOL PASCAL FakeAcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer,
                         DWORD receiveDataLength, DWORD localAddressLength,
                         DWORD remoteAddressLength, LPDWORD bytesReceived,
                         LPOVERLAPPED overlapped);
VOID PASCAL FakeGetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength,
                                     DWORD localAddressLength, DWORD remoteAddressLength,
                                     sockaddr** localSockaddr, LPINT localSockaddrLength,
                                     sockaddr** remoteSockaddr, LPINT remoteSockaddrLength);

}  // namespace tarvelo::testhost::fake
