// FakeNextProvider.dll: module entry, WSPStartup, WSPCleanup and the helpers the slots share.

#include <cwchar>

#include "tests/support/fake_provider/fake_slots.h"

namespace tarvelo::testhost::fake {
namespace {

// Sets the fake up as a loadable provider and holds the state its slots work on. DllMain maps that
// state first, because everything else reaches it through g_state; WSPStartup then hands out the
// table, and Cleanup undoes one successful startup. A test steers the fake by writing settings
// into the state and reads the recorded calls back from it. The Record helpers copy arguments
// within the fixed sizes of a CallRecord.
HANDLE g_mapping = nullptr;
FakeProviderState* g_state = nullptr;

// Filled by position, so the order must be that of WSPPROC_TABLE. The compiler catches a swap only
// where the signatures differ; GetPeerName and GetSockName, for instance, could change places
// unnoticed.
const WSPPROC_TABLE kProcTable = {
    Accept,          AddressToString, AsyncSelect,       Bind,
    CancelBlockingCall, Cleanup,      CloseSocket,       Connect,
    DuplicateSocket, EnumNetworkEvents, EventSelect,     GetOverlappedResult,
    GetPeerName,     GetSockName,     GetSockOpt,        GetQOSByName,
    Ioctl,           JoinLeaf,        Listen,            Recv,
    RecvDisconnect,  RecvFrom,        Select,            Send,
    SendDisconnect,  SendTo,          SetSockOpt,        Shutdown,
    Socket,          StringToAddress,
};
// Ties the slot count to the table, which WSPStartup indexes as an array of pointers.
static_assert(sizeof(WSPPROC_TABLE) == kFakeSlotCount * sizeof(void*));

}  // namespace

FakeProviderState& State() { return *g_state; }

// Returns a copy made under the lock, so a call works with one consistent setting even if a test
// changes the slot meanwhile.
SlotBehaviour Behaviour(FakeSlot slot) {
  FakeStateLock guard(State());
  return State().slots[static_cast<int>(slot)];
}

SlotBehaviour ExtensionBehaviour(FakeExtension extension) {
  FakeStateLock guard(State());
  return State().extensions[static_cast<int>(extension)];
}

// bufferCount keeps the caller's full count, while lengths are stored for the first
// kMaxRecordedBuffers only. Data from all the buffers is joined until kMaxRecordedData is reached,
// after which the remaining room is 0 and further copies take nothing.
void RecordBuffers(CallRecord& record, const WSABUF* buffers, DWORD count, bool copyData) {
  record.bufferCount = count;
  if (buffers == nullptr) return;
  for (DWORD i = 0; i < count; ++i) {
    if (i < kMaxRecordedBuffers) record.bufferLengths[i] = buffers[i].len;
    if (!copyData || buffers[i].buf == nullptr) continue;
    const uint32_t room = kMaxRecordedData - record.dataLength;
    const uint32_t take = buffers[i].len < room ? buffers[i].len : room;
    std::memcpy(record.data + record.dataLength, buffers[i].buf, take);
    record.dataLength += take;
  }
}

void RecordAddress(CallRecord& record, const void* address, int length) {
  record.addressGiven = address != nullptr;
  // The length is stored as given, even when it is negative or larger than the array; only the
  // copy is clipped.
  record.addressLength = length;
  if (address == nullptr || length <= 0) return;
  const int take = length < kMaxRecordedAddress ? length : kMaxRecordedAddress;
  std::memcpy(record.address, address, static_cast<size_t>(take));
}

void RecordBytes(CallRecord& record, const void* bytes, size_t length) {
  if (bytes == nullptr) return;
  const size_t take = length < kMaxRecordedData ? length : kMaxRecordedData;
  std::memcpy(record.data, bytes, take);
  record.dataLength = static_cast<uint32_t>(take);
}

void RecordProtocolInfo(CallRecord& record, const WSAPROTOCOL_INFOW* info) {
  record.protocolInfoGiven = info != nullptr;
  if (info != nullptr) record.protocolInfo = *info;
}

void RecordOverlapped(CallRecord& record, LPWSAOVERLAPPED overlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId) {
  record.overlapped = reinterpret_cast<uintptr_t>(overlapped);
  record.completionRoutine = reinterpret_cast<uintptr_t>(routine);
  record.threadIdGiven = threadId != nullptr;
  if (threadId != nullptr) record.threadId = *threadId;
}

// Makes either an invented handle value or a real UDP socket, whatever kind the caller asked for.
// Invented values start at the base plus 4 and rise by 4, so they differ from one another.
SOCKET MakeLowerSocket(int* error) {
  FakeProviderState& state = State();
  SOCKET made = INVALID_SOCKET;
  if (state.socketKind == LowerSocketKind::Invented) {
    FakeStateLock guard(state);
    ++state.inventedCount;
    made = static_cast<SOCKET>(kInventedSocketBase + 4u * static_cast<uintptr_t>(state.inventedCount));
  } else {
    made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (made == INVALID_SOCKET) {
      *error = WSAGetLastError();
      return INVALID_SOCKET;
    }
  }
  FakeStateLock guard(state);
  // madeCount goes on rising when the array is full, so it may exceed the number of handles
  // stored.
  if (state.madeCount < kMaxMadeSockets) state.madeSockets[state.madeCount] = made;
  ++state.madeCount;
  return made;
}

bool IsRealSocket(SOCKET s) {
  int type = 0;
  int length = sizeof(type);
  // The type itself is ignored: the query succeeds for a handle that Winsock knows as a socket,
  // and an invented one fails it.
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

// Hands back the configured result and not a fixed SOCKET_ERROR, so callers use it after finding
// that result nonzero.
int Fail(const SlotBehaviour& behaviour, LPINT lpErrno) {
  if (lpErrno != nullptr) *lpErrno = behaviour.error;
  return behaviour.result;
}

int WSPAPI Cleanup(LPINT lpErrno) {
  FakeProviderState& state = State();
  bool balanced = false;
  int32_t remaining = 0;
  Record(FakeSlot::Cleanup, [&](CallRecord&) {
    ++state.cleanupCalls;
    // A cleanup without a matching startup is still counted, but it must not push activeStarts
    // below zero or release a Winsock reference it does not own.
    balanced = state.activeStarts > 0;
    if (balanced) --state.activeStarts;
    remaining = state.activeStarts;
  });
  if (balanced) {
    // The sink is shared by all active startups, so it closes with the last of them. WSACleanup
    // runs for each, matching the WSAStartup in WSPStartup.
    if (remaining == 0) CloseCompletionSink();
    WSACleanup();
  }
  // Consulted after the release, so a configured failure changes the answer but not the balance of
  // startups.
  const SlotBehaviour behaviour = Behaviour(FakeSlot::Cleanup);
  if (behaviour.result != 0) return Fail(behaviour, lpErrno);
  if (lpErrno != nullptr) *lpErrno = 0;
  return 0;
}

}  // namespace tarvelo::testhost::fake

extern "C" int WSPAPI WSPStartup(WORD wVersionRequested, LPWSPDATA lpWSPData,
                                 LPWSAPROTOCOL_INFOW lpProtocolInfo, WSPUPCALLTABLE UpcallTable,
                                 LPWSPPROC_TABLE lpProcTable) {
  using namespace tarvelo::testhost;
  using namespace tarvelo::testhost::fake;
  FakeProviderState& state = State();
  int32_t result = 0;
  uint16_t version = 0;
  int32_t nullSlot = -1;
  {
    // The arguments are recorded before any failure is returned, so refused startups can be
    // inspected too. They do not raise activeStarts.
    FakeStateLock guard(state);
    ++state.startupCalls;
    state.startupVersionRequested = wVersionRequested;
    state.startupProtocolInfoGiven = lpProtocolInfo != nullptr;
    if (lpProtocolInfo != nullptr) state.startupProtocolInfo = *lpProtocolInfo;
    state.startupUpcalls = UpcallTable;
    state.startupProcTable = reinterpret_cast<uintptr_t>(lpProcTable);
    state.startupData = reinterpret_cast<uintptr_t>(lpWSPData);
    result = state.startupResult;
    version = state.answerVersion;
    nullSlot = state.nullSlot;
  }
  // WSPStartup has no lpErrno; its return value is the error code itself.
  if (result != 0) return result;
  if (lpProcTable == nullptr || lpWSPData == nullptr) return WSAEFAULT;

  *lpProcTable = kProcTable;
  // Blanks one entry in the caller's copy, leaving kProcTable whole. A value outside the table,
  // such as -1, blanks none.
  if (nullSlot >= 0 && nullSlot < kFakeSlotCount) {
    reinterpret_cast<void**>(lpProcTable)[nullSlot] = nullptr;
  }
  lpWSPData->wVersion = version;
  lpWSPData->wHighVersion = version;
  std::wcsncpy(lpWSPData->szDescription, L"Fake next provider", WSPDESCRIPTION_LEN);

  // The fake does its real work through ws2_32, which must be started for it.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  FakeStateLock guard(state);
  ++state.activeStarts;
  return 0;
}

// Returning FALSE makes the load fail, and Windows then calls again with DLL_PROCESS_DETACH; the
// null check on g_state keeps that call from touching a mapping that was never made.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  using namespace tarvelo::testhost;
  using namespace tarvelo::testhost::fake;
  if (reason == DLL_PROCESS_ATTACH) {
    g_state = MapFakeProviderState(&g_mapping);
    if (g_state == nullptr) return FALSE;
    InitialiseCompletionSink();
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_state->attachCount));
  } else if (reason == DLL_PROCESS_DETACH && g_state != nullptr) {
    // A null reserved means FreeLibrary. At process exit it is not null and the other threads are
    // already gone, so the close is skipped.
    if (reserved == nullptr) CloseCompletionSink();
    DeleteCompletionSink();
    // Counted before the unmapping, since the counter lives in the mapped state.
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_state->detachCount));
    UnmapViewOfFile(g_state);
    CloseHandle(g_mapping);
    g_state = nullptr;
  }
  return TRUE;
}
