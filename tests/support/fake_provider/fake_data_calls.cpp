// The fake's data slots (sends, receives, ioctl, overlapped result) and the extension functions
// it hands out.

#include <climits>

#include "tests/support/fake_provider/fake_slots.h"

namespace tarvelo::testhost::fake {
namespace {

// Answers data calls from settings in the shared state, with no network traffic of its own. A call
// first records its arguments, then takes a copy of the behaviour set for its slot, and then
// either fails, fills the caller's outputs or hands over to RunOverlapped. The receive slots share
// Receive, the send slots share Transmit, and the extension functions that return a BOOL share
// ExtensionAnswer. Callers obtain the extension functions from Ioctl, so calls made through those
// pointers are recorded too.
uint32_t TotalLength(const WSABUF* buffers, DWORD count) {
  uint32_t total = 0;
  for (DWORD i = 0; buffers != nullptr && i < count; ++i) total += buffers[i].len;
  return total;
}

// Scatters the configured receive data over the buffers, at most `limit` bytes.
uint32_t ReceiveInto(const WSABUF* buffers, DWORD count, uint32_t limit) {
  // Three bounds apply: the configured length, the caller's limit and the size of the stored
  // array. With 10 bytes configured and buffers of 4 and 8, the first takes 4 and the second the
  // remaining 6, and the result is 10.
  const FakeProviderState& state = State();
  uint32_t available = state.receiveDataLength < limit ? state.receiveDataLength : limit;
  if (available > kMaxRecordedData) available = kMaxRecordedData;
  uint32_t copied = 0;
  for (DWORD i = 0; buffers != nullptr && i < count && copied < available; ++i) {
    // A buffer without memory is passed over and uses up no data, so the next one continues at the
    // same offset.
    if (buffers[i].buf == nullptr) continue;
    const uint32_t take =
        buffers[i].len < available - copied ? buffers[i].len : available - copied;
    std::memcpy(buffers[i].buf, state.receiveData + copied, take);
    copied += take;
  }
  return copied;
}

// Shared by Recv and RecvFrom; Recv passes no address. Recording comes first, so calls that are
// set to fail are seen as well. lpFlags is both input and output: the caller's value is recorded
// on entry and later replaced by the configured one.
int Receive(FakeSlot slot, SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
            LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags, sockaddr* lpFrom, LPINT lpFromlen,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
            LPWSATHREADID lpThreadId, LPINT lpErrno) {
  Record(slot, [&](CallRecord& r) {
    r.socket = s;
    // Lengths alone are recorded, because the contents of a receive buffer mean nothing before the
    // call has filled it.
    RecordBuffers(r, lpBuffers, dwBufferCount, false);
    r.flags = lpFlags != nullptr ? *lpFlags : 0;
    r.addressGiven = lpFrom != nullptr;
    r.addressLength = lpFromlen != nullptr ? *lpFromlen : 0;
    RecordOverlapped(r, lpOverlapped, lpCompletionRoutine, lpThreadId);
  });
  const SlotBehaviour behaviour = Behaviour(slot);
  // The configured result governs plain calls only. An overlapped call gets its outcome from the
  // overlapped mode.
  if (lpOverlapped == nullptr && behaviour.result != 0) return Fail(behaviour, lpErrno);
  // Handled before anything is copied, so an operation that fails at once leaves the caller's
  // buffers, flags and address untouched.
  if (lpOverlapped != nullptr && behaviour.overlapped == OverlappedMode::FailAtOnce) {
    return RunOverlapped(slot, s, behaviour, 0, 0, lpOverlapped, lpCompletionRoutine, lpThreadId,
                         lpNumberOfBytesRecvd, lpErrno);
  }
  const bool automatic = behaviour.bytes == kAutoValue;
  // A configured count limits the copy and is also the count reported. With 10 bytes of data and a
  // count of 100, 10 are copied but 100 are reported; with a count of 3, both are 3. In automatic
  // mode the report is what was really copied.
  const uint32_t copied =
      ReceiveInto(lpBuffers, dwBufferCount, automatic ? UINT_MAX : behaviour.bytes);
  const uint32_t bytes = automatic ? copied : behaviour.bytes;
  if (lpFlags != nullptr) *lpFlags = behaviour.flags;
  // The address is written whole or not at all. If the caller's room is too small, both the
  // address and its length stay as they were and the call still succeeds.
  if (lpFrom != nullptr && lpFromlen != nullptr && *lpFromlen >= State().receiveFromLength) {
    std::memcpy(lpFrom, State().receiveFrom, static_cast<size_t>(State().receiveFromLength));
    *lpFromlen = State().receiveFromLength;
  }
  if (lpOverlapped != nullptr) {
    // The data is already in the buffers here, so whoever learns of the completion can read it
    // straight away.
    return RunOverlapped(slot, s, behaviour, bytes, behaviour.flags, lpOverlapped,
                         lpCompletionRoutine, lpThreadId, lpNumberOfBytesRecvd, lpErrno);
  }
  if (lpNumberOfBytesRecvd != nullptr) *lpNumberOfBytesRecvd = bytes;
  return 0;
}

// Shared by Send and SendTo. Nothing is transmitted: the payload is copied into the record, and
// the reported count is the sum of the buffer lengths unless one is configured. A configured count
// smaller than that sum therefore plays a partial send.
int Transmit(FakeSlot slot, SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
             LPDWORD lpNumberOfBytesSent, DWORD dwFlags, const sockaddr* lpTo, int iTolen,
             LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
             LPWSATHREADID lpThreadId, LPINT lpErrno) {
  Record(slot, [&](CallRecord& r) {
    r.socket = s;
    // The bytes are copied during the call, so a test can still check them after the sender has
    // reused its buffers.
    RecordBuffers(r, lpBuffers, dwBufferCount, true);
    r.flags = dwFlags;
    if (slot == FakeSlot::SendTo) RecordAddress(r, lpTo, iTolen);
    RecordOverlapped(r, lpOverlapped, lpCompletionRoutine, lpThreadId);
  });
  const SlotBehaviour behaviour = Behaviour(slot);
  const uint32_t bytes =
      behaviour.bytes == kAutoValue ? TotalLength(lpBuffers, dwBufferCount) : behaviour.bytes;
  // Overlapped calls leave before the configured result is looked at; RunOverlapped gets the whole
  // behaviour and decides between success and failure.
  if (lpOverlapped != nullptr) {
    return RunOverlapped(slot, s, behaviour, bytes, 0, lpOverlapped, lpCompletionRoutine,
                         lpThreadId, lpNumberOfBytesSent, lpErrno);
  }
  if (behaviour.result != 0) return Fail(behaviour, lpErrno);
  if (lpNumberOfBytesSent != nullptr) *lpNumberOfBytesSent = bytes;
  return 0;
}

// The extension functions' overlapped and plain answers, through the thread's last error.
BOOL ExtensionAnswer(FakeExtension extension, SOCKET s, uint32_t bytes, LPOVERLAPPED overlapped,
                     LPDWORD bytesOut) {
  const SlotBehaviour behaviour = ExtensionBehaviour(extension);
  if (overlapped == nullptr) {
    if (behaviour.result != 0) {
      WSASetLastError(behaviour.error);
      return FALSE;
    }
    // A plain call in automatic mode reports 0 and not the bytes argument, which counts for
    // overlapped calls only.
    if (bytesOut != nullptr) *bytesOut = behaviour.bytes == kAutoValue ? 0 : behaviour.bytes;
    return TRUE;
  }
  int error = 0;
  const uint32_t reported = behaviour.bytes == kAutoValue ? bytes : behaviour.bytes;
  // Extensions are numbered after the table's slots so that the two ranges cannot collide:
  // extension 0 gets the value kFakeSlotCount, extension 1 the one after it.
  const auto slot = static_cast<FakeSlot>(kFakeSlotCount + static_cast<int>(extension));
  if (RunOverlapped(slot, s, behaviour, reported, 0, overlapped, nullptr, nullptr, bytesOut,
                    &error) == 0) {
    return TRUE;
  }
  WSASetLastError(error);
  return FALSE;
}

}  // namespace

int WSPAPI Recv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                LPINT lpErrno) {
  return Receive(FakeSlot::Recv, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags,
                 nullptr, nullptr, lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI RecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                    LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags, sockaddr* lpFrom,
                    LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                    LPWSATHREADID lpThreadId, LPINT lpErrno) {
  return Receive(FakeSlot::RecvFrom, s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags,
                 lpFrom, lpFromlen, lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI Send(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                LPINT lpErrno) {
  return Transmit(FakeSlot::Send, s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags,
                  nullptr, 0, lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
}

int WSPAPI SendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                  DWORD dwFlags, const sockaddr* lpTo, int iTolen, LPWSAOVERLAPPED lpOverlapped,
                  LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                  LPWSATHREADID lpThreadId, LPINT lpErrno) {
  return Transmit(FakeSlot::SendTo, s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags,
                  lpTo, iTolen, lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
}

// Knows one control code, the request for an extension function. Any other code succeeds with its
// output buffer untouched and a count of 0, unless the behaviour says otherwise. The record keeps
// the control code in flags and the input and output sizes in the first two buffer lengths.
int WSPAPI Ioctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
                 LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
                 LPWSAOVERLAPPED lpOverlapped,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, LPWSATHREADID lpThreadId,
                 LPINT lpErrno) {
  Record(FakeSlot::Ioctl, [&](CallRecord& r) {
    r.socket = s;
    r.flags = dwIoControlCode;
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpvInBuffer);
    r.pointers[1] = reinterpret_cast<uintptr_t>(lpvOutBuffer);
    r.pointers[2] = reinterpret_cast<uintptr_t>(lpcbBytesReturned);
    r.bufferLengths[0] = cbInBuffer;
    r.bufferLengths[1] = cbOutBuffer;
    RecordBytes(r, lpvInBuffer, cbInBuffer);
    RecordOverlapped(r, lpOverlapped, lpCompletionRoutine, lpThreadId);
  });
  const SlotBehaviour behaviour = Behaviour(FakeSlot::Ioctl);
  if (lpOverlapped == nullptr && behaviour.result != 0) return Fail(behaviour, lpErrno);
  // Comes before the code is examined, so no function pointer is handed out by a request that is
  // set to fail.
  if (lpOverlapped != nullptr && behaviour.overlapped == OverlappedMode::FailAtOnce) {
    return RunOverlapped(FakeSlot::Ioctl, s, behaviour, 0, 0, lpOverlapped, lpCompletionRoutine,
                         lpThreadId, lpcbBytesReturned, lpErrno);
  }
  uint32_t bytes = 0;
  if (dwIoControlCode == SIO_GET_EXTENSION_FUNCTION_POINTER) {
    // The WSAID macros are brace initialisers and not objects, so they need variables before they
    // can be compared.
    static const GUID transmitFile = WSAID_TRANSMITFILE;
    static const GUID acceptEx = WSAID_ACCEPTEX;
    static const GUID sockaddrs = WSAID_GETACCEPTEXSOCKADDRS;
    static const GUID transmitPackets = WSAID_TRANSMITPACKETS;
    // Both sizes are checked before the GUID is read or the pointer written. These argument errors
    // return directly, even for an overlapped call, so no operation is started.
    if (lpvInBuffer == nullptr || cbInBuffer < sizeof(GUID) || lpvOutBuffer == nullptr ||
        cbOutBuffer < sizeof(void*)) {
      if (lpErrno != nullptr) *lpErrno = WSAEFAULT;
      return SOCKET_ERROR;
    }
    void* function = nullptr;
    if (IsEqualGUID(*static_cast<GUID*>(lpvInBuffer), transmitFile)) {
      function = reinterpret_cast<void*>(FakeTransmitFile);
    } else if (IsEqualGUID(*static_cast<GUID*>(lpvInBuffer), acceptEx)) {
      function = reinterpret_cast<void*>(FakeAcceptEx);
    } else if (IsEqualGUID(*static_cast<GUID*>(lpvInBuffer), sockaddrs)) {
      function = reinterpret_cast<void*>(FakeGetAcceptExSockaddrs);
    } else if (IsEqualGUID(*static_cast<GUID*>(lpvInBuffer), transmitPackets)) {
      function = reinterpret_cast<void*>(FakeTransmitPackets);
    } else {
      if (lpErrno != nullptr) *lpErrno = WSAEINVAL;
      return SOCKET_ERROR;
    }
    // A byte copy makes no assumption about the alignment of the caller's buffer.
    std::memcpy(lpvOutBuffer, &function, sizeof(function));
    bytes = sizeof(function);
  }
  // Changes the reported count only; a function pointer already written stays in the output
  // buffer.
  if (behaviour.bytes != kAutoValue) bytes = behaviour.bytes;
  if (lpOverlapped != nullptr) {
    return RunOverlapped(FakeSlot::Ioctl, s, behaviour, bytes, 0, lpOverlapped,
                         lpCompletionRoutine, lpThreadId, lpcbBytesReturned, lpErrno);
  }
  if (lpcbBytesReturned != nullptr) *lpcbBytesReturned = bytes;
  return 0;
}

// Looks the operation up by the address of its overlapped structure and answers from what is
// stored for it. A configured failure takes precedence over that lookup. The record holds fWait in
// its flags field.
WINBOOL WSPAPI GetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer,
                                   WINBOOL fWait, LPDWORD lpdwFlags, LPINT lpErrno) {
  Record(FakeSlot::GetOverlappedResult, [&](CallRecord& r) {
    r.socket = s;
    r.overlapped = reinterpret_cast<uintptr_t>(lpOverlapped);
    r.flags = static_cast<uint32_t>(fWait);
  });
  const SlotBehaviour behaviour = Behaviour(FakeSlot::GetOverlappedResult);
  if (behaviour.result != 0) {
    // The value from Fail is dropped on purpose: it is nonzero here and would read as TRUE in a
    // function that returns a BOOL.
    Fail(behaviour, lpErrno);
    return FALSE;
  }
  OverlappedResult result;
  if (!FindOverlappedResult(lpOverlapped, &result)) {
    if (lpErrno != nullptr) *lpErrno = WSAEINVAL;
    return FALSE;
  }
  // A pending operation never completes here, so even fWait answers at once instead of hanging.
  if (result.state == OverlappedState::Pending) {
    if (lpErrno != nullptr) *lpErrno = WSA_IO_INCOMPLETE;
    return FALSE;
  }
  // Count and flags are written before the error is examined, so a caller also gets them for an
  // operation that completed with an error.
  if (lpcbTransfer != nullptr) *lpcbTransfer = result.bytes;
  if (lpdwFlags != nullptr) *lpdwFlags = result.flags;
  if (result.error != 0) {
    if (lpErrno != nullptr) *lpErrno = result.error;
    return FALSE;
  }
  // A test can ask for lpErrno to be left alone on success, which exposes a caller that reads it
  // without checking the return value first.
  if (lpErrno != nullptr && !State().getResultLeavesError) *lpErrno = 0;
  return TRUE;
}

// The file is never read. An overlapped call in automatic mode reports bytesToWrite as its count,
// so 0, which asks Windows for the whole file, is reported as 0 bytes.
BOOL PASCAL FakeTransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                             LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers,
                             DWORD flags) {
  RecordExtension(FakeExtension::TransmitFile, [&](CallRecord& r) {
    r.socket = s;
    r.handle = reinterpret_cast<uintptr_t>(file);
    r.bufferLengths[0] = bytesToWrite;
    r.bufferLengths[1] = bytesPerSend;
    r.pointers[0] = reinterpret_cast<uintptr_t>(buffers);
    r.flags = flags;
    r.overlapped = reinterpret_cast<uintptr_t>(overlapped);
  });
  return ExtensionAnswer(FakeExtension::TransmitFile, s, bytesToWrite, overlapped, nullptr);
}

// Records the array it was handed (its address, count, and the first two elements' lengths
// and buffers); the byte count is the elements' total.
BOOL PASCAL FakeTransmitPackets(SOCKET s, LPTRANSMIT_PACKETS_ELEMENT elements, DWORD count, DWORD sendSize,
                                LPOVERLAPPED overlapped, DWORD flags) {
  uint32_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += elements[i].cLength;
  RecordExtension(FakeExtension::TransmitPackets, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(elements);
    // The count guards both element reads: with one element the second pointer is recorded as 0,
    // and with none the array is not touched.
    r.pointers[1] = count > 0 ? reinterpret_cast<uintptr_t>(elements[0].pBuffer) : 0;
    r.pointers[2] = count > 1 ? reinterpret_cast<uintptr_t>(elements[1].pBuffer) : 0;
    r.bufferLengths[0] = count;
    r.bufferLengths[1] = sendSize;
    r.bufferLengths[2] = count > 0 ? elements[0].cLength : 0;
    r.flags = flags;
    r.overlapped = reinterpret_cast<uintptr_t>(overlapped);
  });
  return ExtensionAnswer(FakeExtension::TransmitPackets, s, total, overlapped, nullptr);
}

// Accepts nothing and leaves outputBuffer alone. The record keeps the listening socket in socket
// and the accepting one in handle. The operation runs on the listening socket with an automatic
// count of 0, as if no first data had come with the connection.
BOOL PASCAL FakeAcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer,
                         DWORD receiveDataLength, DWORD localAddressLength,
                         DWORD remoteAddressLength, LPDWORD bytesReceived,
                         LPOVERLAPPED overlapped) {
  RecordExtension(FakeExtension::AcceptEx, [&](CallRecord& r) {
    r.socket = listenSocket;
    r.handle = acceptSocket;
    r.pointers[0] = reinterpret_cast<uintptr_t>(outputBuffer);
    r.pointers[1] = reinterpret_cast<uintptr_t>(bytesReceived);
    r.bufferLengths[0] = receiveDataLength;
    r.bufferLengths[1] = localAddressLength;
    r.bufferLengths[2] = remoteAddressLength;
    r.overlapped = reinterpret_cast<uintptr_t>(overlapped);
  });
  return ExtensionAnswer(FakeExtension::AcceptEx, listenSocket, 0, overlapped, bytesReceived);
}

// Returns nothing and so has no behaviour to consult. It does not parse outputBuffer: the local
// address comes from reportedAddress and the remote one from receiveFrom.
VOID PASCAL FakeGetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength,
                                     DWORD localAddressLength, DWORD remoteAddressLength,
                                     sockaddr** localSockaddr, LPINT localSockaddrLength,
                                     sockaddr** remoteSockaddr, LPINT remoteSockaddrLength) {
  RecordExtension(FakeExtension::GetAcceptExSockaddrs, [&](CallRecord& r) {
    r.pointers[0] = reinterpret_cast<uintptr_t>(outputBuffer);
    r.pointers[1] = reinterpret_cast<uintptr_t>(localSockaddr);
    r.pointers[2] = reinterpret_cast<uintptr_t>(remoteSockaddr);
    r.bufferLengths[0] = receiveDataLength;
    r.bufferLengths[1] = localAddressLength;
    r.bufferLengths[2] = remoteAddressLength;
  });
  // The answers live in the DLL, as a real provider's point into its caller's buffer.
  static uint8_t local[kMaxRecordedAddress];
  static uint8_t remote[kMaxRecordedAddress];
  {
    // Addresses and lengths are copied under one lock so that they belong together. The arrays are
    // static, so the returned pointers outlive the call, but the next call overwrites what they
    // point to.
    FakeStateLock guard(State());
    std::memcpy(local, State().reportedAddress, sizeof(local));
    std::memcpy(remote, State().receiveFrom, sizeof(remote));
    if (localSockaddrLength != nullptr) *localSockaddrLength = State().reportedAddressLength;
    if (remoteSockaddrLength != nullptr) *remoteSockaddrLength = State().receiveFromLength;
  }
  if (localSockaddr != nullptr) *localSockaddr = reinterpret_cast<sockaddr*>(local);
  if (remoteSockaddr != nullptr) *remoteSockaddr = reinterpret_cast<sockaddr*>(remote);
}

}  // namespace tarvelo::testhost::fake
