#pragma once
// The state of FakeNextProvider.dll: what a test sets and what the DLL records.
//
// It lives in a named shared memory block of the test process ("TarveloFakeNextProvider.<pid>"),
// not in the DLL, so that settings can be made before the DLL is loaded and records survive its
// unloading. The test side opens it through FakeProvider (fake_provider_control.h); the DLL opens
// the same block when it is loaded. Every field is plain data: the block is mapped at different
// addresses in the DLL and in the test executable, so it holds no pointers into itself.
//
// Settings (read by the DLL at each call):
//   startupResult         what WSPStartup returns (0: success and a filled table)
//   answerVersion         wVersion and wHighVersion written into WSPDATA (default 0x0202)
//   nullSlot              a procedure table slot left null, or -1
//   socketKind            lower sockets: real UDP sockets made with ws2_32's socket() (default),
//                         or invented values (kInventedSocketBase + 4n) that no real call knows
//   joinLeafReturnsSame   WSPJoinLeaf answers the socket it was given instead of a new one
//   slots[FakeSlot]       per slot: SlotBehaviour below
//   extensions[...]       the same for the extension functions WSPIoctl hands out
//   receiveData           bytes written into receive buffers (WSPRecv, WSPRecvFrom)
//   receiveFrom           the address written into lpFrom by WSPRecvFrom and into addr by WSPAccept
//   reportedAddress       the address WSPGetSockName / WSPGetPeerName / WSPStringToAddress write
//   selectMode            kSelectAllReady: every given socket is reported ready; kSelectListed:
//                         only the given sockets that also appear in selectReady[set]
//   duplicateReserved     dwProviderReserved written by WSPDuplicateSocket (kAutoValue: the socket)
//   getResultLeavesError  WSPGetOverlappedResult leaves *lpErrno untouched on success
//   sockOptValue          the 32-bit value WSPGetSockOpt writes
//
// Records (written by the DLL):
//   attachCount / detachCount          DLL_PROCESS_ATTACH / DETACH seen (loaded = attach > detach)
//   startupCalls / cleanupCalls        every WSPStartup / WSPCleanup call
//   activeStarts                       successful starts not yet balanced by a WSPCleanup
//   startup*                           the arguments of the last WSPStartup
//   calls[FakeSlot], extensionCalls[]  the last arguments of each slot (CallRecord below)
//   madeSockets                        every lower socket WSPSocket / WSPAccept / WSPJoinLeaf made
//   overlapped[]                       the result recorded for each overlapped structure
//   completionsPosted / apcsQueued / eventsSet / completionFailures
//                                      how the overlapped completions were delivered
//
// How an overlapped call completes (mode CompleteLater or CompleteAtOnce):
//   the result (completionError, the byte count, flags) is recorded for the overlapped pointer
//   first, so WSPGetOverlappedResult answers it; then
//   - with a completion routine: an APC is queued with QueueUserAPC to lpThreadId->ThreadHandle,
//     which calls routine(completionError, bytes, overlapped, flags);
//   - otherwise, on a real socket: one real overlapped WSASendTo of `bytes` zero bytes (at most
//     65507) is issued on that socket with the caller's overlapped structure, to a sink socket of
//     the DLL on 127.0.0.1. Wine then completes it as Windows would: a packet to the completion
//     port the socket was tied to (GetQueuedCompletionStatus sees the overlapped pointer, the
//     port key and the byte count), and the structure's event, unless its low bit is set;
//   - otherwise (invented socket): the structure's event is set, when there is one.
//   Modes NeverComplete (SOCKET_ERROR with 997 and no completion) and FailAtOnce (SOCKET_ERROR
//   with the slot's `error`) make no completion.

#include <winsock2.h>
#include <ws2spi.h>
#include <windows.h>

#include <cstdint>

namespace tarvelo::testhost {

// The slots of WSPPROC_TABLE, in the published order.
enum class FakeSlot : int {
  Accept = 0, AddressToString, AsyncSelect, Bind, CancelBlockingCall, Cleanup, CloseSocket,
  Connect, DuplicateSocket, EnumNetworkEvents, EventSelect, GetOverlappedResult, GetPeerName,
  GetSockName, GetSockOpt, GetQOSByName, Ioctl, JoinLeaf, Listen, Recv, RecvDisconnect,
  RecvFrom, Select, Send, SendDisconnect, SendTo, SetSockOpt, Shutdown, Socket,
  StringToAddress,
};
inline constexpr int kFakeSlotCount = 30;

// The extension functions the fake hands out for SIO_GET_EXTENSION_FUNCTION_POINTER.
enum class FakeExtension : int { TransmitFile = 0, AcceptEx, GetAcceptExSockaddrs, TransmitPackets };
inline constexpr int kFakeExtensionCount = 4;

enum class OverlappedMode : int32_t {
  CompleteLater = 0,  // return SOCKET_ERROR with 997, then complete (see above)
  CompleteAtOnce,     // return 0 (byte count written), and complete all the same
  NeverComplete,      // return SOCKET_ERROR with 997; the operation stays pending forever
  FailAtOnce,         // return SOCKET_ERROR with the slot's `error`; nothing completes
};

enum class LowerSocketKind : int32_t { Real = 0, Invented };

inline constexpr uint32_t kAutoValue = 0xFFFFFFFFu;
inline constexpr uintptr_t kInventedSocketBase = 0x61000000u;
inline constexpr int32_t kSelectAllReady = 0;
inline constexpr int32_t kSelectListed = 1;

inline constexpr int kMaxRecordedBuffers = 16;
inline constexpr int kMaxRecordedData = 2048;
inline constexpr int kMaxRecordedAddress = 128;
inline constexpr int kMaxRecordedSetSockets = 64;
inline constexpr int kMaxMadeSockets = 256;
inline constexpr int kMaxOverlappedResults = 1024;

// What one slot answers.
//   result  0: the slot's success (a new socket, TRUE, a count of ready sockets, 0); any other
//           value makes the call fail: socket slots return INVALID_SOCKET, BOOL slots FALSE,
//           the others return `result` itself; *lpErrno = error. Applies to calls without an
//           overlapped structure; overlapped calls follow `overlapped`.
//   bytes   the byte count reported by send and receive calls and by their completions;
//           kAutoValue: the buffers' total length for sends, the receive data copied for
//           receives, 0 otherwise.
//   flags   written into *lpFlags by receives and reported by WSPGetOverlappedResult.
// The member defaults are the fake's defaults, so `Slot(x) = {SOCKET_ERROR, WSAENETDOWN}` keeps
// the rest as it would be after a reset.
struct SlotBehaviour {
  int32_t result = 0;
  int32_t error = 0;
  uint32_t bytes = kAutoValue;
  uint32_t flags = 0;
  OverlappedMode overlapped = OverlappedMode::CompleteLater;
  int32_t completionError = 0;  // the error an overlapped completion reports
};

struct RecordedFdSet {
  int32_t given;  // the pointer was not null
  uint32_t count;
  SOCKET sockets[kMaxRecordedSetSockets];
};

// The last call of one slot. Which fields a slot fills:
//   socket          every call on a socket (WSPAccept, WSPTransmitFile: the listening /
//                   sending socket; WSPGetAcceptExSockaddrs: none)
//   flags           dwFlags (Socket, JoinLeaf, Send, SendTo, TransmitFile), *lpFlags on entry
//                   (Recv, RecvFrom), event mask (EventSelect, AsyncSelect), control code
//                   (Ioctl), how (Shutdown), backlog (Listen), process id (DuplicateSocket),
//                   fWait (GetOverlappedResult)
//   af, type, protocol   Socket; af also StringToAddress (AddressFamily)
//   level, optName, optLength  GetSockOpt (*optlen on entry), SetSockOpt
//   handle          group (Socket), event (EventSelect, EnumNetworkEvents), window
//                   (AsyncSelect), file (TransmitFile), accept socket (AcceptEx)
//   message         wMsg (AsyncSelect)
//   pointers[4]     the pointer arguments passed through unchanged: Connect/JoinLeaf
//                   (caller data, callee data, SQOS, GQOS); Accept (condition, callback data,
//                   addr, addrlen); GetQOSByName (name, qos); Recv/SendDisconnect (data);
//                   EnumNetworkEvents (events); GetPeerName/GetSockName (name, namelen);
//                   Ioctl (in, out, bytes returned); Select (timeout); TransmitFile (buffers);
//                   AcceptEx (output buffer, bytes received); AddressToString (string, length)
//   bufferCount, bufferLengths, data, dataLength
//                   WSABUF arrays of Send/SendTo/Recv/RecvFrom (data: the send buffers' bytes,
//                   concatenated, at most kMaxRecordedData); SetSockOpt and Ioctl: the option /
//                   input bytes; Ioctl: bufferLengths[0] = cbInBuffer, [1] = cbOutBuffer;
//                   AcceptEx: [0] receive, [1] local, [2] remote address length
//   address, addressLength, addressGiven
//                   Bind/Connect/JoinLeaf name, SendTo lpTo, AddressToString lpsaAddress;
//                   RecvFrom: addressLength = *lpFromlen on entry, address not copied;
//                   Accept: addressLength = *addrlen on entry
//   overlapped, completionRoutine, threadIdGiven, threadId
//                   the overlapped calls (threadId: a copy of *lpThreadId)
//   protocolInfoGiven, protocolInfo   Socket, AddressToString, StringToAddress, DuplicateSocket
//   fdSets[3], nfds Select (read, write, except, as received)
struct CallRecord {
  int32_t count;
  DWORD callerThread;  // GetCurrentThreadId of the last caller
  SOCKET socket;
  uint32_t flags;
  int32_t af, type, protocol;
  int32_t level, optName, optLength;
  uintptr_t handle;
  uint32_t message;
  uintptr_t pointers[4];
  uint32_t bufferCount;
  uint32_t bufferLengths[kMaxRecordedBuffers];
  uint32_t dataLength;
  uint8_t data[kMaxRecordedData];
  int32_t addressGiven;
  int32_t addressLength;
  uint8_t address[kMaxRecordedAddress];
  uintptr_t overlapped;
  uintptr_t completionRoutine;
  int32_t threadIdGiven;
  WSATHREADID threadId;
  int32_t protocolInfoGiven;
  WSAPROTOCOL_INFOW protocolInfo;
  int32_t nfds;
  RecordedFdSet fdSets[3];
};

enum class OverlappedState : int32_t { Free = 0, Pending, Completed };

struct OverlappedResult {
  uintptr_t overlapped;
  SOCKET socket;
  OverlappedState state;
  int32_t slot;  // the FakeSlot, or kFakeSlotCount + FakeExtension for the extension functions
  int32_t error;
  uint32_t bytes;
  uint32_t flags;
};

struct FakeProviderState {
  // Layout guard and set-up handshake (0 new, 1 being initialised, 2 ready).
  uint32_t size;
  volatile LONG initState;
  volatile LONG lock;

  // Settings.
  int32_t startupResult;
  uint16_t answerVersion;
  int32_t nullSlot;
  LowerSocketKind socketKind;
  int32_t joinLeafReturnsSame;
  SlotBehaviour slots[kFakeSlotCount];
  SlotBehaviour extensions[kFakeExtensionCount];
  uint32_t receiveDataLength;
  uint8_t receiveData[kMaxRecordedData];
  int32_t receiveFromLength;
  uint8_t receiveFrom[kMaxRecordedAddress];
  int32_t reportedAddressLength;
  uint8_t reportedAddress[kMaxRecordedAddress];
  int32_t selectMode;
  RecordedFdSet selectReady[3];
  uint32_t duplicateReserved;
  int32_t getResultLeavesError;
  int32_t sockOptValue;

  // Records.
  int32_t attachCount;
  int32_t detachCount;
  int32_t startupCalls;
  int32_t cleanupCalls;
  int32_t activeStarts;
  uint16_t startupVersionRequested;
  int32_t startupProtocolInfoGiven;
  WSAPROTOCOL_INFOW startupProtocolInfo;
  WSPUPCALLTABLE startupUpcalls;
  uintptr_t startupProcTable;
  uintptr_t startupData;
  CallRecord calls[kFakeSlotCount];
  CallRecord extensionCalls[kFakeExtensionCount];
  int32_t madeCount;
  SOCKET madeSockets[kMaxMadeSockets];
  int32_t inventedCount;
  OverlappedResult overlappedResults[kMaxOverlappedResults];
  int32_t overlappedNext;  // the entry replaced next when the table is full
  int32_t completionsPosted;
  int32_t apcsQueued;
  int32_t eventsSet;
  int32_t completionFailures;
};

// Writes the defaults into every setting and clears every record except attach/detach counts.
void ResetFakeProviderState(FakeProviderState& state);

// Opens (or creates and initialises) this process's block. Returns null when the block cannot
// be mapped. The caller keeps the mapping handle open for as long as the view is used.
FakeProviderState* MapFakeProviderState(HANDLE* mapping);

// A spin lock in the block itself (a critical section cannot live in memory mapped at two
// addresses). Never held across a call out of the fake.
class FakeStateLock {
 public:
  explicit FakeStateLock(FakeProviderState& state);
  ~FakeStateLock();
  FakeStateLock(const FakeStateLock&) = delete;
  FakeStateLock& operator=(const FakeStateLock&) = delete;

 private:
  FakeProviderState& state_;
};

}  // namespace tarvelo::testhost
