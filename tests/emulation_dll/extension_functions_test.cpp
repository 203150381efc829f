// Extension functions through the DLL: SIO_GET_EXTENSION_FUNCTION_POINTER hands out the
// provider's TransmitFile and AcceptEx (and the rest it serves), passes GetAcceptExSockaddrs
// through and refuses those it cannot wrap, directly and as an overlapped request.

#include <mswsock.h>

#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

// Asks the provider for extension functions by GUID, checks which module each returned pointer
// lies in, then calls the pointers. The same GUID table runs through the blocking and the
// overlapped form of the request, so both must agree on what is wrapped, passed on or refused. The
// remaining tests call TransmitFile, AcceptEx and TransmitPackets with the provider's sockets and
// read the fake next provider's call records to see which sockets and arguments arrived below.
// Each test calls Start() before it makes sockets.
const GUID kTransmitFile = WSAID_TRANSMITFILE;
const GUID kAcceptEx = WSAID_ACCEPTEX;
const GUID kGetAcceptExSockaddrs = WSAID_GETACCEPTEXSOCKADDRS;
const GUID kWsaPoll = WSAID_WSAPOLL;

// With the FROM_ADDRESS flag the second argument is taken as an address inside a module, not as a
// name. UNCHANGED_REFCOUNT means there is no reference to free afterwards. An address outside
// every loaded module gives null.
HMODULE ModuleOf(void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCSTR>(address), &module);
  return module;
}

// Says whose function the caller ends up holding and whether the request succeeds. kRefused
// differs from kNextProvider only in the result: the pointer is the next provider's in both cases,
// but the request fails with WSAEOPNOTSUPP.
enum class Owner { kProvider, kNextProvider, kRefused };

struct GuidCase {
  const char* name;
  const GUID* guid;
  Owner owner;
};

const GuidCase kGuidCases[] = {
    {"TransmitFile", &kTransmitFile, Owner::kProvider},
    {"AcceptEx", &kAcceptEx, Owner::kProvider},
    {"GetAcceptExSockaddrs", &kGetAcceptExSockaddrs, Owner::kNextProvider},
    // The next provider hands out a function for it; the provider still refuses it.
    {"WSAPoll", &kWsaPoll, Owner::kRefused},
};

class ExtensionFunctionsTest : public EmulationDllTest {
 protected:
  // Works on the pointer alone, so it serves both the blocking and the overlapped test; the
  // callers check the result and error codes themselves.
  void ExpectOwner(void* function, Owner owner) {
    if (owner == Owner::kProvider) {
      EXPECT_EQ(ModuleOf(function), host_.Module()) << "the provider's own function";
    } else {
      // Refused requests keep what the next provider wrote.
      EXPECT_EQ(ModuleOf(function), GetModuleHandleA("FakeNextProvider.dll"));
    }
  }
};

TEST_F(ExtensionFunctionsTest, PointerRequestsAnsweredByGuid) {
  Start();
  SOCKET s = Socket();
  for (const GuidCase& c : kGuidCases) {
    SCOPED_TRACE(c.name);
    // The input buffer parameter of WSPIoctl is not const, so the call gets a copy and the shared
    // constant stays untouched.
    GUID guid = *c.guid;
    void* function = nullptr;
    DWORD returned = 0;
    int error = -1;
    const int result = table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function,
                                         sizeof function, &returned, nullptr, nullptr, &threadId_, &error);
    // For an ioctl the fake's record keeps the control code in its flags field.
    EXPECT_EQ(fake_.LastCall(FakeSlot::Ioctl).flags, SIO_GET_EXTENSION_FUNCTION_POINTER) << "asked below first";
    ASSERT_NE(function, nullptr);
    ExpectOwner(function, c.owner);
    if (c.owner == Owner::kRefused) {
      EXPECT_EQ(result, SOCKET_ERROR);
      EXPECT_EQ(error, WSAEOPNOTSUPP);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(returned, sizeof(void*));
    }
  }
}

TEST_F(ExtensionFunctionsTest, HandedOutFunctionsCallTheNextProvidersWithLowerSockets) {
  Start();
  SOCKET listening = Socket(SOCK_STREAM);
  // Has to be read before the next Socket() call, because LatestLowerSocket() returns whichever
  // lower socket was made last.
  const SOCKET lowerListening = LatestLowerSocket();
  SOCKET accepting = Socket(SOCK_STREAM);
  const SOCKET lowerAccepting = LatestLowerSocket();
  // ASSERT macros return without a value and cannot be used in a lambda that returns a pointer, so
  // a failure here is only noted; the null checks after the two calls stop the test.
  auto pointer = [&](const GUID& which) {
    GUID guid = which;
    void* function = nullptr;
    DWORD returned = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPIoctl(listening, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function,
                                sizeof function, &returned, nullptr, nullptr, &threadId_, &error),
              0);
    return function;
  };
  auto transmitFile = reinterpret_cast<LPFN_TRANSMITFILE>(pointer(kTransmitFile));
  auto acceptEx = reinterpret_cast<LPFN_ACCEPTEX>(pointer(kAcceptEx));
  ASSERT_NE(transmitFile, nullptr);
  ASSERT_NE(acceptEx, nullptr);

  // No file handle is given, only a total of 100 bytes and 10 per send; the total is what the
  // record shows in bufferLengths[0].
  EXPECT_TRUE(transmitFile(listening, nullptr, 100, 10, nullptr, nullptr, TF_DISCONNECT));
  const testhost::CallRecord transmitted = fake_.LastExtensionCall(testhost::FakeExtension::TransmitFile);
  EXPECT_EQ(transmitted.socket, lowerListening);
  EXPECT_EQ(transmitted.bufferLengths[0], 100u);
  EXPECT_EQ(transmitted.flags, static_cast<uint32_t>(TF_DISCONNECT));

  // AcceptEx wants 16 bytes more than the address size for each of the two addresses. With a
  // 16-byte sockaddr_in that is 32 each, 64 in all; the receive length of 0 leaves no room needed
  // for data.
  char output[2 * (sizeof(sockaddr_in) + 16)];
  DWORD bytes = 0;
  EXPECT_TRUE(acceptEx(listening, accepting, output, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16, &bytes,
                       nullptr));
  const testhost::CallRecord accepted = fake_.LastExtensionCall(testhost::FakeExtension::AcceptEx);
  EXPECT_EQ(accepted.socket, lowerListening);
  // The record has one socket field, taken by the listening socket, so the accepting one is found
  // in handle.
  EXPECT_EQ(static_cast<SOCKET>(accepted.handle), lowerAccepting);

  // A failure of the next provider's function comes back through the last error.
  fake_.Extension(testhost::FakeExtension::TransmitFile) = {SOCKET_ERROR, WSAENOTCONN};
  // Cleared first, so that the code read afterwards must come from this call and not from an
  // earlier one.
  SetLastError(0);
  EXPECT_FALSE(transmitFile(listening, nullptr, 100, 10, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTCONN));
  // Unknown sockets are refused before anything is called.
  SetLastError(0);
  EXPECT_FALSE(transmitFile(static_cast<SOCKET>(0x7A000000), nullptr, 1, 1, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK));
}

// Issued overlapped, the pointer exchange happens when the request completes.
TEST_F(ExtensionFunctionsTest, OverlappedPointerRequestsAreFixedUpAtCompletion) {
  Start();
  SOCKET s = Socket();
  for (const GuidCase& c : kGuidCases) {
    SCOPED_TRACE(c.name);
    GUID guid = *c.guid;
    void* function = nullptr;
    // A marker value: if the call wrote a byte count, even 0, the check below would show it.
    DWORD returned = 0xABCD;
    int error = 0;
    EventOverlapped ov;
    EXPECT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function,
                                sizeof function, &returned, &ov.overlapped, nullptr, &threadId_, &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, WSA_IO_PENDING);
    EXPECT_EQ(returned, 0xABCDu) << "not written on the overlapped road";
    // The function pointer, the byte count and the overlapped structure are locals of this pass of
    // the loop, so the request has to finish before the pass ends.
    ASSERT_TRUE(ov.Signalled(3000));
    ExpectOwner(function, c.owner);
    DWORD bytes = 0, flags = 0;
    error = -1;
    // The wait argument is FALSE because the event has already signalled. Setting error to -1
    // beforehand lets the success branch prove that 0 was really written.
    const BOOL ok = table_.lpWSPGetOverlappedResult(s, &ov.overlapped, &bytes, FALSE, &flags, &error);
    if (c.owner == Owner::kRefused) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, WSAEOPNOTSUPP);
      // The provider leaves the completion's error code in Offset, with 0 for success, so it can
      // be read without asking for the overlapped result.
      EXPECT_EQ(ov.overlapped.Offset, static_cast<DWORD>(WSAEOPNOTSUPP));
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(bytes, sizeof(void*));
    }
  }
}

TEST_F(ExtensionFunctionsTest, OverlappedAcceptExAndTransmitFileCompleteThroughTheEvent) {
  Start();
  SOCKET listening = Socket(SOCK_STREAM);
  SOCKET accepting = Socket(SOCK_STREAM);
  GUID guid = kAcceptEx;
  LPFN_ACCEPTEX acceptEx = nullptr;
  DWORD returned = 0;
  int error = 0;
  ASSERT_EQ(table_.lpWSPIoctl(listening, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &acceptEx,
                              sizeof acceptEx, &returned, nullptr, nullptr, &threadId_, &error),
            0);
  guid = kTransmitFile;
  LPFN_TRANSMITFILE transmitFile = nullptr;
  ASSERT_EQ(table_.lpWSPIoctl(listening, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &transmitFile,
                              sizeof transmitFile, &returned, nullptr, nullptr, &threadId_, &error),
            0);

  char output[2 * (sizeof(sockaddr_in) + 16)];
  DWORD bytes = 0xABCD;
  EventOverlapped acceptOv;
  SetLastError(0);
  // On the overlapped road FALSE with WSA_IO_PENDING is the good outcome: the request was accepted
  // and the event reports its end.
  EXPECT_FALSE(acceptEx(listening, accepting, output, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16, &bytes,
                        reinterpret_cast<LPOVERLAPPED>(&acceptOv.overlapped)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSA_IO_PENDING));
  EXPECT_EQ(bytes, 0xABCDu) << "not written on the overlapped road";
  ASSERT_TRUE(acceptOv.Signalled(3000));
  EXPECT_EQ(acceptOv.overlapped.Offset, 0u);

  EventOverlapped transmitOv;
  SetLastError(0);
  EXPECT_FALSE(transmitFile(listening, nullptr, 64, 0, reinterpret_cast<LPOVERLAPPED>(&transmitOv.overlapped),
                            nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSA_IO_PENDING));
  ASSERT_TRUE(transmitOv.Signalled(3000));
  EXPECT_EQ(transmitOv.overlapped.Offset, 0u);
  // InternalHigh carries the bytes transferred, here the 64 asked for.
  EXPECT_EQ(transmitOv.overlapped.InternalHigh, 64u);
}

// TransmitPackets reaches the next provider with its socket and the caller's elements: the
// array itself when blocking, a copy of it (the caller may reuse its own at once) when
// overlapped, completed through the event with the elements' total.
TEST_F(ExtensionFunctionsTest, TransmitPacketsGivesTheLowerSocketAndTheElements) {
  Start();
  SOCKET s = Socket(SOCK_STREAM);
  const SOCKET lower = LatestLowerSocket();
  GUID guid = WSAID_TRANSMITPACKETS;
  LPFN_TRANSMITPACKETS transmitPackets = nullptr;
  DWORD returned = 0;
  int error = 0;
  ASSERT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &transmitPackets,
                              sizeof transmitPackets, &returned, nullptr, nullptr, &threadId_, &error),
            0);
  ASSERT_EQ(ModuleOf(reinterpret_cast<void*>(transmitPackets)), host_.Module());
  char first[7] = "packet";
  char second[40] = {};
  TRANSMIT_PACKETS_ELEMENT elements[2] = {};
  elements[0].dwElFlags = TP_ELEMENT_MEMORY;
  // sizeof counts the terminating zero, so this element is 7 bytes long; with the 40 of the second
  // the overlapped call must report 47.
  elements[0].cLength = sizeof first;
  elements[0].pBuffer = first;
  elements[1].dwElFlags = TP_ELEMENT_MEMORY | TP_ELEMENT_EOP;
  elements[1].cLength = sizeof second;
  elements[1].pBuffer = second;

  EXPECT_TRUE(transmitPackets(s, elements, 2, 512, nullptr, TP_DISCONNECT));
  testhost::CallRecord call = fake_.LastExtensionCall(testhost::FakeExtension::TransmitPackets);
  EXPECT_EQ(call.socket, lower);
  EXPECT_EQ(call.pointers[0], reinterpret_cast<uintptr_t>(elements));
  // For TransmitPackets the record's first two lengths are the element count and the send size;
  // lengths of the elements themselves start at index 2.
  EXPECT_EQ(call.bufferLengths[0], 2u);
  EXPECT_EQ(call.bufferLengths[1], 512u);
  EXPECT_EQ(call.flags, static_cast<uint32_t>(TP_DISCONNECT));

  EventOverlapped ov;
  SetLastError(0);
  EXPECT_FALSE(transmitPackets(s, elements, 2, 0, reinterpret_cast<LPOVERLAPPED>(&ov.overlapped), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSA_IO_PENDING));
  ASSERT_TRUE(ov.Signalled(3000));
  EXPECT_EQ(ov.overlapped.Offset, 0u);
  EXPECT_EQ(ov.overlapped.InternalHigh, sizeof first + sizeof second);
  call = fake_.LastExtensionCall(testhost::FakeExtension::TransmitPackets);
  EXPECT_EQ(call.socket, lower);
  // Only the element array is copied, not the memory it points to, so the caller must keep first
  // and second alive until the event signals.
  EXPECT_NE(call.pointers[0], reinterpret_cast<uintptr_t>(elements)) << "the provider's copy";
  EXPECT_EQ(call.pointers[1], reinterpret_cast<uintptr_t>(first)) << "pointing at the caller's data";
  EXPECT_EQ(call.pointers[2], reinterpret_cast<uintptr_t>(second));
  EXPECT_EQ(call.bufferLengths[2], sizeof first);

  // The next provider's failure comes back through the last error; bad arguments are refused
  // before it is called.
  fake_.Extension(testhost::FakeExtension::TransmitPackets) = {SOCKET_ERROR, WSAENOTCONN};
  SetLastError(0);
  EXPECT_FALSE(transmitPackets(s, elements, 2, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTCONN));
  SetLastError(0);
  EXPECT_FALSE(transmitPackets(s, nullptr, 2, 0, nullptr, 0));
  // WSAEFAULT differs from the WSAENOTCONN the fake was told to return, which shows that the null
  // array was refused by the provider itself.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEFAULT));
}

}  // namespace
}  // namespace tarvelo::emulation_dll
