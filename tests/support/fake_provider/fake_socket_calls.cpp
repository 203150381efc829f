// The fake's socket, address, option and select slots: record, then answer as set.

#include <cstdio>
#include <cwchar>

#include "tests/support/fake_provider/fake_slots.h"

namespace tarvelo::testhost::fake {
namespace {

// Success is 0; any other result is the failure the test asked for.
int Answer(FakeSlot slot, LPINT lpErrno) {
  // One local copy serves both the check and Fail, so the result tested and the error reported
  // belong to the same setting.
  const SlotBehaviour behaviour = Behaviour(slot);
  return behaviour.result != 0 ? Fail(behaviour, lpErrno) : 0;
}

// For slots that return a SOCKET. The int from Fail is dropped because a caller recognises failure
// here only by INVALID_SOCKET; the error code still goes out through lpErrno.
SOCKET NewSocket(FakeSlot slot, LPINT lpErrno) {
  const SlotBehaviour behaviour = Behaviour(slot);
  if (behaviour.result != 0) {
    Fail(behaviour, lpErrno);
    return INVALID_SOCKET;
  }
  // Reached only when the configured result is 0. Whatever MakeLowerSocket returns is passed on,
  // so this can still be INVALID_SOCKET without a configured failure.
  return MakeLowerSocket(lpErrno);
}

// Writes a configured address into an out-parameter pair; WSAEFAULT when it does not fit.
int WriteAddress(const uint8_t* address, int32_t length, void* target, LPINT targetLength,
                 LPINT lpErrno) {
  // The caller's length is the capacity on entry and the written size on success. With a 16-byte
  // address and a capacity of 10, the call fails and both target and length stay as they were.
  if (target == nullptr || targetLength == nullptr || *targetLength < length) {
    if (lpErrno != nullptr) *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  std::memcpy(target, address, static_cast<size_t>(length));
  *targetLength = length;
  return 0;
}

void RecordSet(RecordedFdSet& record, const fd_set* set) {
  // Kept apart from the count so that a test can tell a null set from one that was passed but
  // empty.
  record.given = set != nullptr;
  if (set == nullptr) return;
  // The full count is kept even when the set holds more sockets than the record can store; only
  // the first kMaxRecordedSetSockets handles are copied.
  record.count = set->fd_count;
  for (u_int i = 0; i < set->fd_count && i < kMaxRecordedSetSockets; ++i) {
    record.sockets[i] = set->fd_array[i];
  }
}

bool Listed(const RecordedFdSet& ready, SOCKET s) {
  // Bounded by the array size as well as by count, since count may be larger than the number of
  // handles stored.
  for (uint32_t i = 0; i < ready.count && i < kMaxRecordedSetSockets; ++i) {
    if (ready.sockets[i] == s) return true;
  }
  return false;
}

// Keeps the given sockets that the test listed as ready; returns how many remain.
int Reduce(fd_set* set, const RecordedFdSet& ready) {
  // A null set is legal in select and adds nothing to the total.
  if (set == nullptr) return 0;
  u_int kept = 0;
  // Compacts in place: kept never runs ahead of i, so no entry is overwritten before it has been
  // read. With {5, 8, 12} given and {5, 12} ready, 12 moves to index 1 and the count becomes 2.
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
    if (Listed(ready, set->fd_array[i])) set->fd_array[kept++] = set->fd_array[i];
  }
  set->fd_count = kept;
  return static_cast<int>(kept);
}

}  // namespace

SOCKET WSPAPI Accept(SOCKET s, sockaddr* addr, LPINT addrlen, LPCONDITIONPROC lpfnCondition,
                     DWORD_PTR dwCallbackData, LPINT lpErrno) {
  // Recorded before the answer is chosen, so failed calls show up too, and the length noted is the
  // caller's capacity rather than the value written back below.
  Record(FakeSlot::Accept, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpfnCondition);
    r.pointers[1] = dwCallbackData;
    r.pointers[2] = reinterpret_cast<uintptr_t>(addr);
    r.pointers[3] = reinterpret_cast<uintptr_t>(addrlen);
    r.addressGiven = addr != nullptr;
    r.addressLength = addrlen != nullptr ? *addrlen : 0;
  });
  const SOCKET made = NewSocket(FakeSlot::Accept, lpErrno);
  // The address is optional. If either pointer is null or the capacity is below receiveFromLength,
  // both outputs stay untouched and the new socket is still returned.
  if (made != INVALID_SOCKET && addr != nullptr && addrlen != nullptr &&
      *addrlen >= State().receiveFromLength) {
    std::memcpy(addr, State().receiveFrom, static_cast<size_t>(State().receiveFromLength));
    *addrlen = State().receiveFromLength;
  }
  return made;
}

INT WSPAPI AddressToString(LPSOCKADDR lpsaAddress, DWORD dwAddressLength,
                           LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                           LPDWORD lpdwAddressStringLength, LPINT lpErrno) {
  // pointers[0] and pointers[1] hold only the addresses of the output arguments, for comparison by
  // a test, not their contents.
  Record(FakeSlot::AddressToString, [&](CallRecord& r) {
    RecordAddress(r, lpsaAddress, static_cast<int>(dwAddressLength));
    RecordProtocolInfo(r, lpProtocolInfo);
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpszAddressString);
    r.pointers[1] = reinterpret_cast<uintptr_t>(lpdwAddressStringLength);
  });
  const int answer = Answer(FakeSlot::AddressToString, lpErrno);
  if (answer != 0) return answer;
  wchar_t text[32] = L"?";
  if (lpsaAddress != nullptr && dwAddressLength >= sizeof(sockaddr_in) &&
      lpsaAddress->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(lpsaAddress);
    const uint32_t host = ntohl(in->sin_addr.s_addr);
    std::swprintf(text, 32, L"%u.%u.%u.%u:%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255,
                  host & 255, ntohs(in->sin_port));
  }
  const DWORD needed = static_cast<DWORD>(wcslen(text) + 1);
  if (lpszAddressString == nullptr || lpdwAddressStringLength == nullptr ||
      *lpdwAddressStringLength < needed) {
    // The needed length is reported even when the string pointer is null, so a caller can ask for
    // the size first and call again with a large enough buffer.
    if (lpdwAddressStringLength != nullptr) *lpdwAddressStringLength = needed;
    if (lpErrno != nullptr) *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  std::memcpy(lpszAddressString, text, needed * sizeof(wchar_t));
  *lpdwAddressStringLength = needed;
  return 0;
}

// Only the request is kept, with the event mask in flags and the window in handle; no message is
// posted to hWnd from here.
int WSPAPI AsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent, LPINT lpErrno) {
  Record(FakeSlot::AsyncSelect, [&](CallRecord& r) {
    r.socket = s;
    r.handle = reinterpret_cast<uintptr_t>(hWnd);
    r.message = wMsg;
    r.flags = static_cast<uint32_t>(lEvent);
  });
  return Answer(FakeSlot::AsyncSelect, lpErrno);
}

// The socket itself is not bound. RecordAddress notes the name, and the result depends only on the
// slot's setting.
int WSPAPI Bind(SOCKET s, const sockaddr* name, int namelen, LPINT lpErrno) {
  Record(FakeSlot::Bind, [&](CallRecord& r) {
    r.socket = s;
    RecordAddress(r, name, namelen);
  });
  return Answer(FakeSlot::Bind, lpErrno);
}

int WSPAPI CancelBlockingCall(LPINT lpErrno) {
  // There are no call arguments to store, so the filler is empty and the record shows just that
  // the slot was called.
  Record(FakeSlot::CancelBlockingCall, [](CallRecord&) {});
  return Answer(FakeSlot::CancelBlockingCall, lpErrno);
}

int WSPAPI CloseSocket(SOCKET s, LPINT lpErrno) {
  Record(FakeSlot::CloseSocket, [&](CallRecord& r) { r.socket = s; });
  const int answer = Answer(FakeSlot::CloseSocket, lpErrno);
  // A configured failure leaves the handle open, so the test still owns it. A value that is not a
  // real socket counts as closed without reaching ::closesocket.
  if (answer != 0 || !IsRealSocket(s)) return answer;
  if (::closesocket(s) == 0) return 0;
  // Read straight after the failed close, because a later Winsock call on this thread could
  // replace the thread's last error.
  if (lpErrno != nullptr) *lpErrno = WSAGetLastError();
  return SOCKET_ERROR;
}

int WSPAPI Connect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                   LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, LPINT lpErrno) {
  // The name goes through RecordAddress, while the caller data, callee data and both QOS arguments
  // are kept as bare pointer values. No connection is attempted.
  Record(FakeSlot::Connect, [&](CallRecord& r) {
    r.socket = s;
    RecordAddress(r, name, namelen);
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpCallerData);
    r.pointers[1] = reinterpret_cast<uintptr_t>(lpCalleeData);
    r.pointers[2] = reinterpret_cast<uintptr_t>(lpSQOS);
    r.pointers[3] = reinterpret_cast<uintptr_t>(lpGQOS);
  });
  return Answer(FakeSlot::Connect, lpErrno);
}

int WSPAPI DuplicateSocket(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                           LPINT lpErrno) {
  Record(FakeSlot::DuplicateSocket, [&](CallRecord& r) {
    r.socket = s;
    // The target process id shares the flags field, as this call has no flags of its own.
    r.flags = dwProcessId;
    r.protocolInfoGiven = lpProtocolInfo != nullptr;
  });
  const int answer = Answer(FakeSlot::DuplicateSocket, lpErrno);
  if (answer != 0) return answer;
  // Checked after the configured answer, so a failure chosen by the test wins over WSAEFAULT.
  if (lpProtocolInfo == nullptr) {
    if (lpErrno != nullptr) *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  // A real provider describes its own protocol and names the duplicate in dwProviderReserved.
  FakeStateLock guard(State());
  *lpProtocolInfo = State().startupProtocolInfo;
  // Must follow the whole-structure copy, which would otherwise overwrite it. With kAutoValue the
  // duplicate is named by the source socket's own value, so socket 420 gives 420; any other
  // setting is used as it is.
  lpProtocolInfo->dwProviderReserved = State().duplicateReserved == kAutoValue
                                           ? static_cast<DWORD>(s)
                                           : State().duplicateReserved;
  return 0;
}

int WSPAPI EnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents,
                             LPINT lpErrno) {
  Record(FakeSlot::EnumNetworkEvents, [&](CallRecord& r) {
    r.socket = s;
    r.handle = reinterpret_cast<uintptr_t>(hEventObject);
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpNetworkEvents);
  });
  const int answer = Answer(FakeSlot::EnumNetworkEvents, lpErrno);
  // A zeroed structure tells the caller that no events occurred and no per-event errors are set.
  // On a configured failure the caller's structure is left alone.
  if (answer == 0 && lpNetworkEvents != nullptr) *lpNetworkEvents = WSANETWORKEVENTS{};
  return answer;
}

// The event mask goes into flags and the event object into handle, the same layout AsyncSelect
// uses for its mask and window. The event is not signalled here.
int WSPAPI EventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents, LPINT lpErrno) {
  Record(FakeSlot::EventSelect, [&](CallRecord& r) {
    r.socket = s;
    r.handle = reinterpret_cast<uintptr_t>(hEventObject);
    r.flags = static_cast<uint32_t>(lNetworkEvents);
  });
  return Answer(FakeSlot::EventSelect, lpErrno);
}

int WSPAPI GetPeerName(SOCKET s, sockaddr* name, LPINT namelen, LPINT lpErrno) {
  Record(FakeSlot::GetPeerName, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(name);
    r.pointers[1] = reinterpret_cast<uintptr_t>(namelen);
  });
  const int answer = Answer(FakeSlot::GetPeerName, lpErrno);
  if (answer != 0) return answer;
  // GetSockName and StringToAddress answer with this same configured address, so changing it for
  // one changes it for all three.
  return WriteAddress(State().reportedAddress, State().reportedAddressLength, name, namelen,
                      lpErrno);
}

int WSPAPI GetSockName(SOCKET s, sockaddr* name, LPINT namelen, LPINT lpErrno) {
  Record(FakeSlot::GetSockName, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(name);
    r.pointers[1] = reinterpret_cast<uintptr_t>(namelen);
  });
  const int answer = Answer(FakeSlot::GetSockName, lpErrno);
  if (answer != 0) return answer;
  return WriteAddress(State().reportedAddress, State().reportedAddressLength, name, namelen,
                      lpErrno);
}

int WSPAPI GetSockOpt(SOCKET s, int level, int optname, char* optval, LPINT optlen,
                      LPINT lpErrno) {
  Record(FakeSlot::GetSockOpt, [&](CallRecord& r) {
    r.socket = s;
    r.level = level;
    r.optName = optname;
    // -1 marks a null length pointer, which keeps it distinct from a caller that really passed 0.
    r.optLength = optlen != nullptr ? *optlen : -1;
    r.pointers[0] = reinterpret_cast<uintptr_t>(optval);
  });
  const int answer = Answer(FakeSlot::GetSockOpt, lpErrno);
  if (answer != 0) return answer;
  const int32_t value = State().sockOptValue;
  // The same 32-bit value answers whatever level and option are asked for. It needs 4 bytes, so a
  // caller offering 1 byte gets WSAEFAULT.
  return WriteAddress(reinterpret_cast<const uint8_t*>(&value), sizeof(value), optval, optlen,
                      lpErrno);
}

WINBOOL WSPAPI GetQOSByName(SOCKET s, LPWSABUF lpQOSName, LPQOS lpQOS, LPINT lpErrno) {
  Record(FakeSlot::GetQOSByName, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpQOSName);
    r.pointers[1] = reinterpret_cast<uintptr_t>(lpQOS);
  });
  // Does not go through Answer, because the sense is inverted: returning a failure value such as
  // -1 from a WINBOOL procedure would read as TRUE. On success lpQOS is left unfilled.
  const SlotBehaviour behaviour = Behaviour(FakeSlot::GetQOSByName);
  if (behaviour.result == 0) return TRUE;
  Fail(behaviour, lpErrno);
  return FALSE;
}

SOCKET WSPAPI JoinLeaf(SOCKET s, const sockaddr* name, int namelen, LPWSABUF lpCallerData,
                       LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS, DWORD dwFlags,
                       LPINT lpErrno) {
  Record(FakeSlot::JoinLeaf, [&](CallRecord& r) {
    r.socket = s;
    RecordAddress(r, name, namelen);
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpCallerData);
    r.pointers[1] = reinterpret_cast<uintptr_t>(lpCalleeData);
    r.pointers[2] = reinterpret_cast<uintptr_t>(lpSQOS);
    r.pointers[3] = reinterpret_cast<uintptr_t>(lpGQOS);
    r.flags = dwFlags;
  });
  // Handing back s needs both the setting and a result of 0. A configured failure therefore falls
  // through to NewSocket, which reports the error and returns INVALID_SOCKET.
  if (State().joinLeafReturnsSame && Behaviour(FakeSlot::JoinLeaf).result == 0) return s;
  return NewSocket(FakeSlot::JoinLeaf, lpErrno);
}

int WSPAPI Listen(SOCKET s, int backlog, LPINT lpErrno) {
  Record(FakeSlot::Listen, [&](CallRecord& r) {
    r.socket = s;
    // The backlog is stored as its unsigned bit pattern, so a test that passes -1 finds
    // 0xFFFFFFFF.
    r.flags = static_cast<uint32_t>(backlog);
  });
  return Answer(FakeSlot::Listen, lpErrno);
}

int WSPAPI RecvDisconnect(SOCKET s, LPWSABUF lpInboundDisconnectData, LPINT lpErrno) {
  Record(FakeSlot::RecvDisconnect, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpInboundDisconnectData);
  });
  return Answer(FakeSlot::RecvDisconnect, lpErrno);
}

int WSPAPI Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                  const PTIMEVAL timeout, LPINT lpErrno) {
  Record(FakeSlot::Select, [&](CallRecord& r) {
    r.nfds = nfds;
    // The sets must be recorded before the loop below, since Reduce rewrites them in place. Index
    // order is read, write, except, matching selectReady.
    RecordSet(r.fdSets[0], readfds);
    RecordSet(r.fdSets[1], writefds);
    RecordSet(r.fdSets[2], exceptfds);
    r.pointers[0] = reinterpret_cast<uintptr_t>(timeout);
  });
  const int answer = Answer(FakeSlot::Select, lpErrno);
  if (answer != 0) return answer;
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  // Adds up the sets, so a socket that is ready for both reading and writing counts twice, as
  // select itself counts.
  int ready = 0;
  FakeStateLock guard(State());
  for (int i = 0; i < 3; ++i) {
    if (State().selectMode == kSelectListed) {
      ready += Reduce(sets[i], State().selectReady[i]);
    } else if (sets[i] != nullptr) {
      ready += static_cast<int>(sets[i]->fd_count);
    }
  }
  return ready;
}

int WSPAPI SendDisconnect(SOCKET s, LPWSABUF lpOutboundDisconnectData, LPINT lpErrno) {
  Record(FakeSlot::SendDisconnect, [&](CallRecord& r) {
    r.socket = s;
    r.pointers[0] = reinterpret_cast<uintptr_t>(lpOutboundDisconnectData);
  });
  return Answer(FakeSlot::SendDisconnect, lpErrno);
}

int WSPAPI SetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen,
                      LPINT lpErrno) {
  Record(FakeSlot::SetSockOpt, [&](CallRecord& r) {
    r.socket = s;
    r.level = level;
    r.optName = optname;
    r.optLength = optlen;
    r.pointers[0] = reinterpret_cast<uintptr_t>(optval);
    // The check keeps a negative length from turning into a huge size_t. The bytes are recorded in
    // addition to the pointer, so a test can examine the option value itself.
    if (optlen > 0) RecordBytes(r, optval, static_cast<size_t>(optlen));
  });
  return Answer(FakeSlot::SetSockOpt, lpErrno);
}

int WSPAPI Shutdown(SOCKET s, int how, LPINT lpErrno) {
  Record(FakeSlot::Shutdown, [&](CallRecord& r) {
    r.socket = s;
    r.flags = static_cast<uint32_t>(how);
  });
  return Answer(FakeSlot::Shutdown, lpErrno);
}

SOCKET WSPAPI Socket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                     DWORD dwFlags, LPINT lpErrno) {
  Record(FakeSlot::Socket, [&](CallRecord& r) {
    r.af = af;
    r.type = type;
    r.protocol = protocol;
    // None of these arguments influences the socket made below; NewSocket takes only the slot and
    // the error pointer. The group is stored in handle.
    RecordProtocolInfo(r, lpProtocolInfo);
    r.handle = g;
    r.flags = dwFlags;
  });
  return NewSocket(FakeSlot::Socket, lpErrno);
}

INT WSPAPI StringToAddress(LPWSTR AddressString, INT AddressFamily,
                           LPWSAPROTOCOL_INFOW lpProtocolInfo, LPSOCKADDR lpAddress,
                           LPINT lpAddressLength, LPINT lpErrno) {
  Record(FakeSlot::StringToAddress, [&](CallRecord& r) {
    r.af = AddressFamily;
    RecordProtocolInfo(r, lpProtocolInfo);
    r.pointers[0] = reinterpret_cast<uintptr_t>(AddressString);
    if (AddressString != nullptr) {
      // The terminator is included and the size is in bytes: "1.2" gives (3 + 1) * 2 = 8 where
      // wchar_t has two bytes.
      RecordBytes(r, AddressString, (wcslen(AddressString) + 1) * sizeof(wchar_t));
    }
  });
  const int answer = Answer(FakeSlot::StringToAddress, lpErrno);
  if (answer != 0) return answer;
  return WriteAddress(State().reportedAddress, State().reportedAddressLength, lpAddress,
                      lpAddressLength, lpErrno);
}

}  // namespace tarvelo::testhost::fake
