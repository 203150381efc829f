// Event notification, window notification, extension functions, duplication and address
// strings: the calls a layer above forwards with the real socket in place of its own.

#include <cstring>
#include <string>

#include "tests/socket-provider/provider_host.h"

namespace tarvelo::test {
namespace {

using SocketControlTest = SocketProviderTest;

TEST_F(SocketControlTest, EventSelectSignalsAndEnumNetworkEventsReports) {
  const SOCKET receiver = BoundUdp();
  const SOCKET sender = BoundUdp();
  // Manual reset matters: the wait below leaves the event set, so the later zero-length wait can
  // only time out if the enumeration cleared it.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  int error = -1;
  // Registered before the datagram is sent, so its arrival is what sets the event.
  ASSERT_EQ(table_.lpWSPEventSelect(receiver, event, FD_READ, &error), 0) << error;
  EXPECT_EQ(SendDatagram(sender, NameOf(receiver), "event", 5), 5u);
  EXPECT_EQ(WaitForSingleObject(event, kWaitMs), WAIT_OBJECT_0);

  WSANETWORKEVENTS events{};
  ASSERT_EQ(table_.lpWSPEnumNetworkEvents(receiver, event, &events, &error), 0) << error;
  EXPECT_TRUE(events.lNetworkEvents & FD_READ);
  // iErrorCode is indexed by bit number, not by mask: FD_READ_BIT is 0 while FD_READ is 1.
  EXPECT_EQ(events.iErrorCode[FD_READ_BIT], 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // reset by the enumeration

  // A null event with an empty mask ends the association before the event handle is closed.
  EXPECT_EQ(table_.lpWSPEventSelect(receiver, nullptr, 0, &error), 0);
  CloseHandle(event);
}

TEST_F(SocketControlTest, AsyncSelectPostsTheSocketAndEventToTheWindow) {
  // A message-only window: it is never shown but can receive posted messages. The predefined
  // STATIC class saves registering one. Posted messages go to the queue of the thread that created
  // the window, so this same thread has to fetch them below.
  const HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const SOCKET receiver = BoundUdp();
  const SOCKET sender = BoundUdp();
  constexpr UINT kMessage = WM_APP + 100;
  int error = -1;
  ASSERT_EQ(table_.lpWSPAsyncSelect(receiver, window, kMessage, FD_READ, &error), 0) << error;
  EXPECT_EQ(SendDatagram(sender, NameOf(receiver), "window", 6), 6u);

  MSG message{};
  bool posted = false;
  const DWORD deadline = GetTickCount() + kWaitMs;
  while (!posted && GetTickCount() < deadline) {
    // The message range is narrowed to kMessage alone, so other messages for the window cannot be
    // taken for the notification.
    if (PeekMessageA(&message, window, kMessage, kMessage, PM_REMOVE)) {
      posted = true;
    } else {
      // Sleeps until something reaches the queue, but for 50 ms at most, so the deadline is
      // checked again even if nothing is ever posted.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }
  ASSERT_TRUE(posted);
  // wParam carries the socket handle; lParam carries the event in its low word and the error in
  // its high word. The handle must be the one the caller passed in, or a window procedure could
  // not match it to its socket.
  EXPECT_EQ(message.wParam, static_cast<WPARAM>(receiver));
  EXPECT_EQ(WSAGETSELECTEVENT(message.lParam), FD_READ);
  EXPECT_EQ(WSAGETSELECTERROR(message.lParam), 0);

  // A zero mask cancels the notification before its target window is destroyed.
  EXPECT_EQ(table_.lpWSPAsyncSelect(receiver, window, 0, 0, &error), 0);
  DestroyWindow(window);
}

// Fetches AcceptEx through the provider's WSPIoctl, then calls the pointer directly rather than
// through table_. Listener and accepting socket both come from the provider, so their handles must
// be usable by the extension function as they are.
TEST_F(SocketControlTest, ExtensionPointerIsTheRealAcceptExAndWorksOnProviderSockets) {
  const SOCKET listener = Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in any = Loopback(0);
  int error = -1;
  ASSERT_EQ(table_.lpWSPBind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof(any), &error), 0);
  ASSERT_EQ(table_.lpWSPListen(listener, 4, &error), 0);

  GUID acceptExId = WSAID_ACCEPTEX;
  LPFN_ACCEPTEX acceptEx = nullptr;
  DWORD returned = 0;
  ASSERT_EQ(table_.lpWSPIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId, sizeof(acceptExId),
                              &acceptEx, sizeof(acceptEx), &returned, nullptr, nullptr, nullptr, &error),
            0)
      << error;
  // The byte count is the size of one function pointer, 8 in a 64-bit build and 4 in a 32-bit one.
  EXPECT_EQ(returned, sizeof(acceptEx));
  ASSERT_NE(acceptEx, nullptr);

  GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* nothing = nullptr;
  // An identifier with no matching function must fail with WSAEINVAL, not succeed with a null
  // pointer.
  EXPECT_EQ(table_.lpWSPIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof(unknown), &nothing,
                              sizeof(nothing), &returned, nullptr, nullptr, nullptr, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);

  // Unlike accept, AcceptEx does not create the new socket: it needs one that is open but neither
  // bound nor connected.
  const SOCKET accepted = Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // AcceptEx wants 16 bytes beyond the address size for each of the local and remote addresses.
  // With a 16-byte sockaddr_in that is 32 each, 64 in all. The receive length of 0 passed below
  // makes it complete on the connection alone, without waiting for data.
  char addresses[2 * (sizeof(sockaddr_in) + 16)];
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  if (!acceptEx(listener, accepted, addresses, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16, &bytes,
                &overlapped)) {
    // No client has connected yet, so FALSE with ERROR_IO_PENDING is the usual outcome; any other
    // error means the accept was never started.
    ASSERT_EQ(WSAGetLastError(), ERROR_IO_PENDING);
  }

  const SOCKET client = Open(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in listening = NameOf(listener);
  ASSERT_EQ(table_.lpWSPConnect(client, reinterpret_cast<const sockaddr*>(&listening), sizeof(listening), nullptr,
                                nullptr, nullptr, nullptr, &error),
            0)
      << error;
  // The result is queried below without waiting, so the event has to be signalled first; asking
  // earlier could yield WSA_IO_INCOMPLETE.
  ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, kWaitMs), WAIT_OBJECT_0);
  DWORD flags = 0;
  EXPECT_TRUE(table_.lpWSPGetOverlappedResult(listener, &overlapped, &bytes, FALSE, &flags, &error)) << error;
  CloseHandle(overlapped.hEvent);

  // A socket filled by AcceptEx does not take on the listener's context by itself, and asking for
  // its peer name fails until this option is set. The option value is the listener's handle.
  ASSERT_EQ(table_.lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                   reinterpret_cast<const char*>(&listener), sizeof(listener), &error),
            0)
      << error;
  sockaddr_in peer{};
  int peerLength = sizeof(peer);
  ASSERT_EQ(table_.lpWSPGetPeerName(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength, &error), 0) << error;
  // The client was never bound explicitly; connect gave it its local address, which is what the
  // accepted side must see as its peer.
  EXPECT_TRUE(SameAddress(peer, NameOf(client)));
}

TEST_F(SocketControlTest, DuplicatedSocketIsImportedByWSPSocket) {
  const SOCKET original = BoundUdp();
  const sockaddr_in address = NameOf(original);
  WSAPROTOCOL_INFOW record{};
  int error = -1;
  // The record is made for one target process. Naming the current one lets the same test import
  // it.
  ASSERT_EQ(table_.lpWSPDuplicateSocket(original, GetCurrentProcessId(), &record, &error), 0) << error;
  // This field decides how WSPSocket reads the record: non-zero imports an existing socket, while
  // zero, as in the plain record below, creates a new one.
  EXPECT_NE(record.dwProviderReserved, 0u);
  EXPECT_EQ(record.iSocketType, SOCK_DGRAM);
  EXPECT_EQ(record.iAddressFamily, AF_INET);

  const SOCKET imported = table_.lpWSPSocket(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &record, 0,
                                             WSA_FLAG_OVERLAPPED, &error);
  ASSERT_NE(imported, INVALID_SOCKET) << error;
  EXPECT_NE(imported, original);
  // Did not come from Open, so it has to be listed by hand for TearDown. The duplicate is a handle
  // of its own and is closed separately from the original.
  sockets_.push_back(imported);
  EXPECT_TRUE(SameAddress(NameOf(imported), address));  // the same socket under a second handle

  const SOCKET sender = BoundUdp();
  EXPECT_EQ(SendDatagram(sender, address, "dup", 3), 3u);
  // The datagram went to the original's address but is awaited and read through the imported
  // handle, which works only if both share one receive queue.
  ASSERT_TRUE(WaitReadable(imported));
  char data[8] = {};
  WSABUF in{sizeof(data), data};
  DWORD received = 0;
  DWORD flags = 0;
  ASSERT_EQ(table_.lpWSPRecv(imported, &in, 1, &received, &flags, nullptr, nullptr, nullptr, &error), 0) << error;
  EXPECT_EQ(std::string(data, received), "dup");

  // A record that names no socket of this process.
  WSAPROTOCOL_INFOW forged = record;
  forged.dwProviderReserved = 0x7FFFFFF0;
  EXPECT_EQ(table_.lpWSPSocket(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &forged, 0, 0, &error),
            INVALID_SOCKET);
  EXPECT_EQ(error, WSAEINVAL);

  // An ordinary record only supplies what the arguments leave open: a new socket.
  WSAPROTOCOL_INFOW plain = record;
  plain.dwProviderReserved = 0;
  const SOCKET fresh =
      table_.lpWSPSocket(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &plain, 0, 0, &error);
  ASSERT_NE(fresh, INVALID_SOCKET) << error;
  sockets_.push_back(fresh);
  int type = 0;
  int typeLength = sizeof(type);
  ASSERT_EQ(table_.lpWSPGetSockOpt(fresh, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength, &error),
            0);
  // The arguments held only FROM_PROTOCOL_INFO, so the datagram type can only have come from the
  // record.
  EXPECT_EQ(type, SOCK_DGRAM);
  sockaddr_in unbound{};
  int unboundLength = sizeof(unbound);
  // An unbound socket has no name to report. The original is bound, so this failure shows that
  // fresh is not a third handle to it.
  EXPECT_EQ(table_.lpWSPGetSockName(fresh, reinterpret_cast<sockaddr*>(&unbound), &unboundLength, &error),
            SOCKET_ERROR);

  EXPECT_EQ(table_.lpWSPDuplicateSocket(original, GetCurrentProcessId(), nullptr, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
}

// Parses each text into an address and formats it back, expecting the same text again; then checks
// unparsable text and an output buffer that is too small.
TEST_F(SocketControlTest, AddressStringsConvertBothWays) {
  struct Case {
    const wchar_t* text;
    u_short port;
  };
  for (const Case& c : {Case{L"127.0.0.1:5000", 5000}, Case{L"10.1.2.3:65535", 65535}}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    sockaddr_in address{};
    int length = sizeof(address);
    int error = -1;
    // The parameter is a non-const string, so the literal is copied into writable storage first.
    std::wstring text(c.text);
    ASSERT_EQ(table_.lpWSPStringToAddress(text.data(), AF_INET, nullptr, reinterpret_cast<sockaddr*>(&address),
                                          &length, &error),
              0)
        << error;
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin_port), c.port);

    wchar_t back[64] = {};
    DWORD backLength = 64;
    ASSERT_EQ(table_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), nullptr, back,
                                          &backLength, &error),
              0)
        << error;
    EXPECT_EQ(std::wstring(back), text);
    EXPECT_EQ(backLength, text.size() + 1);
  }

  int error = -1;
  sockaddr_in address{};
  int length = sizeof(address);
  wchar_t bad[] = L"not an address";
  EXPECT_EQ(table_.lpWSPStringToAddress(bad, AF_INET, nullptr, reinterpret_cast<sockaddr*>(&address), &length,
                                        &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);

  address = Loopback(5000);
  wchar_t tiny[4] = {};
  // Room for 4 characters where 15 are needed. The call must fail with WSAEFAULT and store the
  // required length, so that a caller can allocate that much and retry.
  DWORD tinyLength = 4;
  EXPECT_EQ(table_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), nullptr, tiny,
                                        &tinyLength, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
  EXPECT_EQ(tinyLength, 15u);  // what "127.0.0.1:5000" needs with its terminator
}

}  // namespace
}  // namespace tarvelo::test
