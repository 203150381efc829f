// The calls that only carry a request to the next provider, and those that translate
// something on the way (address conversions, duplication, SO_UPDATE_ACCEPT_CONTEXT).

#include <mswsock.h>

#include <functional>

#include "tests/provider_dll/provider_test.h"

namespace tarvelo::provider_dll {
namespace {

// Drives the provider through its procedure table, table_, and checks what arrives at fake_, the
// next provider beneath it. A test makes sockets with Socket and takes LastLower right after to
// learn the handle the next provider uses. It then makes a call, reads the CallRecord the fake
// kept for that slot, and compares handles, pointers and values with what was passed in. Failures
// come in two kinds: those scripted through fake_.Slot, whose error must come back unchanged, and
// those of a foreign handle, which come back as WSAENOTSOCK.
class ForwardedCallTest : public ProviderTest {};

// What the plain calls pass; the fake records the pointers it was given.
struct Arguments {
  // The checks compare addresses of these members, so one Arguments object has to serve both the
  // call and its check.
  sockaddr_in address{};
  int addressLength = sizeof(sockaddr_in);
  WSABUF callerData{4, const_cast<char*>("call")};
  WSABUF calleeData{0, nullptr};
  QOS sqos{};
  QOS gqos{};
  WSANETWORKEVENTS events{};
  HANDLE event = reinterpret_cast<HANDLE>(0x1234);
  char option[4] = {};
  int optionLength = sizeof option;
  WSABUF qosName{3, const_cast<char*>("qos")};
  WSABUF disconnectData{0, nullptr};
  Arguments() {
    address.sin_family = AF_INET;
    address.sin_port = htons(4321);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

// Turns a pointer into the integer that is compared with the handles and pointers of a CallRecord.
uintptr_t P(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// One row of the table below. call makes the call through the provider's table and check then
// looks at the fake's record of it, so a new plain call needs a row here and no new test code.
// Results are int for every row, which also holds the BOOL of WSPGetQOSByName.
struct PlainCall {
  const char* name;
  FakeSlot slot;
  bool blocks;         // sets the slot WSPCancelBlockingCall reads
  bool returnsBool;    // WSPGetQOSByName: TRUE / FALSE
  std::function<int(WSPPROC_TABLE&, SOCKET, Arguments&, int*)> call;
  std::function<void(const CallRecord&, const Arguments&)> check;  // the other arguments
};

// The lambdas capture nothing: socket, arguments and error all come in as parameters, so the test
// can run a row several times, with its own socket and with a foreign one.
std::vector<PlainCall> PlainCalls() {
  return {
      {"WSPBind", FakeSlot::Bind, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) {
         return t.lpWSPBind(s, reinterpret_cast<sockaddr*>(&a.address), sizeof a.address, e);
       },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(r.addressLength, int(sizeof a.address));
         EXPECT_EQ(std::memcmp(r.address, &a.address, sizeof a.address), 0);
       }},
      {"WSPConnect", FakeSlot::Connect, true, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) {
         return t.lpWSPConnect(s, reinterpret_cast<sockaddr*>(&a.address), sizeof a.address, &a.callerData,
                               &a.calleeData, &a.sqos, &a.gqos, e);
       },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(std::memcmp(r.address, &a.address, sizeof a.address), 0);
         EXPECT_EQ(r.pointers[0], P(&a.callerData));
         EXPECT_EQ(r.pointers[1], P(&a.calleeData));
         EXPECT_EQ(r.pointers[2], P(&a.sqos));
         EXPECT_EQ(r.pointers[3], P(&a.gqos));
       }},
      {"WSPEnumNetworkEvents", FakeSlot::EnumNetworkEvents, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) { return t.lpWSPEnumNetworkEvents(s, a.event, &a.events, e); },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(r.handle, P(a.event));
         EXPECT_EQ(r.pointers[0], P(&a.events));
       }},
      {"WSPEventSelect", FakeSlot::EventSelect, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) { return t.lpWSPEventSelect(s, a.event, FD_READ | FD_CLOSE, e); },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(r.handle, P(a.event)) << "the application's own event";
         EXPECT_EQ(r.flags, uint32_t(FD_READ | FD_CLOSE));
       }},
      {"WSPGetPeerName", FakeSlot::GetPeerName, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) {
         return t.lpWSPGetPeerName(s, reinterpret_cast<sockaddr*>(&a.address), &a.addressLength, e);
       },
       [](const CallRecord& r, const Arguments& a) {
         // Name and length are outputs, so the next provider must get the caller's own two
         // pointers to write through.
         EXPECT_EQ(r.pointers[0], P(&a.address));
         EXPECT_EQ(r.pointers[1], P(&a.addressLength));
       }},
      {"WSPGetSockName", FakeSlot::GetSockName, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) {
         return t.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a.address), &a.addressLength, e);
       },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(r.pointers[0], P(&a.address));
         EXPECT_EQ(r.pointers[1], P(&a.addressLength));
       }},
      {"WSPGetSockOpt", FakeSlot::GetSockOpt, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) {
         return t.lpWSPGetSockOpt(s, SOL_SOCKET, SO_RCVBUF, a.option, &a.optionLength, e);
       },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(r.level, SOL_SOCKET);
         EXPECT_EQ(r.optName, SO_RCVBUF);
         EXPECT_EQ(r.pointers[0], P(a.option));
       }},
      {"WSPGetQOSByName", FakeSlot::GetQOSByName, false, true,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) { return t.lpWSPGetQOSByName(s, &a.qosName, &a.sqos, e); },
       [](const CallRecord& r, const Arguments& a) {
         EXPECT_EQ(r.pointers[0], P(&a.qosName));
         EXPECT_EQ(r.pointers[1], P(&a.sqos));
       }},
      {"WSPListen", FakeSlot::Listen, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments&, int* e) { return t.lpWSPListen(s, 7, e); },
       [](const CallRecord& r, const Arguments&) { EXPECT_EQ(r.flags, 7u); }},
      {"WSPRecvDisconnect", FakeSlot::RecvDisconnect, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) { return t.lpWSPRecvDisconnect(s, &a.disconnectData, e); },
       [](const CallRecord& r, const Arguments& a) { EXPECT_EQ(r.pointers[0], P(&a.disconnectData)); }},
      {"WSPSendDisconnect", FakeSlot::SendDisconnect, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments& a, int* e) { return t.lpWSPSendDisconnect(s, &a.disconnectData, e); },
       [](const CallRecord& r, const Arguments& a) { EXPECT_EQ(r.pointers[0], P(&a.disconnectData)); }},
      {"WSPShutdown", FakeSlot::Shutdown, false, false,
       [](WSPPROC_TABLE& t, SOCKET s, Arguments&, int* e) { return t.lpWSPShutdown(s, SD_SEND, e); },
       [](const CallRecord& r, const Arguments&) { EXPECT_EQ(r.flags, uint32_t(SD_SEND)); }},
  };
}

// Each reaches its own slot with the lower socket and the other arguments as given, and
// answers with the next provider's result and error; a handle without context never gets
// there.
TEST_F(ForwardedCallTest, PlainCallsReachTheirSlotWithTheLowerSocket) {
  ASSERT_EQ(Start(), 0);
  Socket();  // a neighbour, so that the lower socket is not simply the only one
  const SOCKET s = Socket();
  // Has to be read before another socket is made, as it names the latest one.
  const SOCKET lower = LastLower();
  for (const PlainCall& c : PlainCalls()) {
    SCOPED_TRACE(c.name);
    Arguments a;
    // WSPGetQOSByName reports success as TRUE and failure as FALSE, so for it 0 means failure,
    // while for the others 0 means success.
    const int success = c.returnsBool ? TRUE : 0;
    const int failure = c.returnsBool ? FALSE : SOCKET_ERROR;
    // Counts are compared with this starting value, so a row does not depend on what ran before
    // it.
    const int before = fake_.Calls(c.slot);
    int error = -1;
    EXPECT_EQ(c.call(table_, s, a, &error), success) << error;
    ASSERT_EQ(fake_.Calls(c.slot), before + 1);
    const CallRecord record = fake_.LastCall(c.slot);
    EXPECT_EQ(record.socket, lower);
    c.check(record, a);

    // The fake now answers SOCKET_ERROR with this error. The WSPGetQOSByName row expects FALSE for
    // the same script, the other rows SOCKET_ERROR.
    fake_.Slot(c.slot) = {SOCKET_ERROR, WSAECONNABORTED};
    error = 0;
    EXPECT_EQ(c.call(table_, s, a, &error), failure);
    EXPECT_EQ(error, WSAECONNABORTED);
    fake_.Slot(c.slot) = {};

    error = 0;
    EXPECT_EQ(c.call(table_, kForeignHandle, a, &error), failure);
    EXPECT_EQ(error, WSAENOTSOCK) << "the upcall's error";
    // The successful call and the scripted failure make two; the foreign handle adds none.
    EXPECT_EQ(fake_.Calls(c.slot), before + 2);
    // Asked after a success, a scripted failure and a refused handle, so a mark that one of them
    // failed to clear shows up here.
    EXPECT_EQ(CancelError(), WSAEINVAL) << "no blocking call left behind";
  }
  EXPECT_EQ(fake_.Calls(FakeSlot::CancelBlockingCall), 0);
}

// The conversions have no socket: they find the next provider from the caller's record and
// hand a base provider its own.
TEST_F(ForwardedCallTest, AddressConversionsUseTheBaseEntrysRecord) {
  ASSERT_EQ(Start(), 0);
  // The reserved word 0x0BAD marks the caller's record. The record expected below is the base
  // entry as the catalog has it, not one with this word written in.
  WSAPROTOCOL_INFOW caller = WithReserved(catalog_.chain, 0x0BAD);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(0x7F000001);
  wchar_t text[64] = {};
  DWORD length = 64;
  int error = 0;
  ASSERT_EQ(table_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof address, &caller, text, &length,
                                        &error),
            0)
      << error;
  EXPECT_STREQ(text, L"127.0.0.1:80");
  EXPECT_EQ(fake_.StartupCalls(), 1) << "a conversion loads the next provider too";
  CallRecord record = fake_.LastCall(FakeSlot::AddressToString);
  EXPECT_TRUE(SameRecord(record.protocolInfo, catalog_.base));
  EXPECT_EQ(std::memcmp(record.address, &address, sizeof address), 0);
  EXPECT_EQ(record.pointers[1], P(&length));

  wchar_t string[] = L"10.0.0.1:9";
  sockaddr_in out{};
  int outLength = sizeof out;
  ASSERT_EQ(table_.lpWSPStringToAddress(string, AF_INET, &caller, reinterpret_cast<sockaddr*>(&out), &outLength,
                                        &error),
            0)
      << error;
  record = fake_.LastCall(FakeSlot::StringToAddress);
  EXPECT_TRUE(SameRecord(record.protocolInfo, catalog_.base));
  EXPECT_EQ(record.af, AF_INET);
  EXPECT_EQ(record.pointers[0], P(string));
  EXPECT_EQ(outLength, int(sizeof(sockaddr_in))) << "the fake's answer reaches the caller";

  // Two different errors, so an answer taken from the wrong conversion would show.
  fake_.Slot(FakeSlot::AddressToString) = {SOCKET_ERROR, WSAEFAULT};
  fake_.Slot(FakeSlot::StringToAddress) = {SOCKET_ERROR, WSAEINVAL};
  EXPECT_EQ(table_.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof address, &caller, text, &length,
                                        &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
  EXPECT_EQ(table_.lpWSPStringToAddress(string, AF_INET, &caller, reinterpret_cast<sockaddr*>(&out), &outLength,
                                        &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);
  // Four conversions, two of them failing, and still the one start.
  EXPECT_EQ(fake_.StartupCalls(), 1);
}

TEST_F(ForwardedCallTest, DuplicateHandsBackOurRecordWithTheNextProvidersReservedWord) {
  ASSERT_EQ(Start(), 0);
  const SOCKET s = Socket();
  const SOCKET lower = LastLower();
  // The word the fake puts into the record it hands back. The application must get it inside the
  // chain entry's record, so that opening the duplicate goes through this provider again and still
  // carries what the next provider needs.
  fake_.State().duplicateReserved = 0x00C0FFEE;
  WSAPROTOCOL_INFOW info{};
  int error = 0;
  ASSERT_EQ(table_.lpWSPDuplicateSocket(s, 4242, &info, &error), 0) << error;
  EXPECT_TRUE(SameRecord(info, WithReserved(catalog_.chain, 0x00C0FFEE)));
  const CallRecord record = fake_.LastCall(FakeSlot::DuplicateSocket);
  EXPECT_EQ(record.socket, lower);
  EXPECT_EQ(record.flags, 4242u) << "the target process";

  // A refusal is the next provider's, and the record stays as it left it.
  fake_.Slot(FakeSlot::DuplicateSocket) = {SOCKET_ERROR, WSAEINVAL};
  // A filled pattern makes a write of even one field visible in the comparison below.
  std::memset(&info, 0x5C, sizeof info);
  const WSAPROTOCOL_INFOW untouched = info;
  EXPECT_EQ(table_.lpWSPDuplicateSocket(s, 4242, &info, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);
  EXPECT_TRUE(SameRecord(info, untouched));
  // The fake is still scripted to fail with WSAEINVAL, so WSAENOTSOCK cannot be its answer.
  EXPECT_EQ(table_.lpWSPDuplicateSocket(kForeignHandle, 4242, &info, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
}

// SO_UPDATE_ACCEPT_CONTEXT names the listening socket by its application handle; the next
// provider gets its own handle of it. Every other option passes untouched.
TEST_F(ForwardedCallTest, UpdateAcceptContextCarriesTheLowerListeningSocket) {
  ASSERT_EQ(Start(), 0);
  // The two lower handles are kept apart because each has its own place below: the accepted one as
  // the call's socket, the listening one as the option value.
  const SOCKET listening = Socket();
  const SOCKET lowerListening = LastLower();
  const SOCKET accepted = Socket();
  const SOCKET lowerAccepted = LastLower();

  struct Case {
    const char* name;
    int optlen;
    bool nullValue;
    int expected;  // 0: reaches the next provider
  };
  constexpr int kHandle = sizeof(SOCKET);  // 4 on 32-bit, 8 on 64-bit
  // On 64-bit the lengths are 8, 12, 7, 4 and 0, and on 32-bit 4, 8, 3, 4 and 0; the last row is a
  // full length without a value. At least a whole SOCKET is needed, so 4 passes on 32-bit only.
  const Case cases[] = {
      {"optlen of a SOCKET", kHandle, false, 0},
      {"longer", kHandle + 4, false, 0},
      {"one byte short", kHandle - 1, false, WSAEFAULT},
      // A 64-bit caller that passes a 32-bit handle's size would have the top half read as garbage.
      {"optlen 4", 4, false, kHandle == 4 ? 0 : WSAEFAULT},
      {"optlen 0", 0, false, WSAEFAULT},
      {"no value", kHandle, true, WSAEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two elements, so that the longer length, 12 bytes on 64-bit and 8 on 32-bit, stays within
    // the array.
    SOCKET value[2] = {listening, listening};
    const int before = fake_.Calls(FakeSlot::SetSockOpt);
    int error = 0;
    const int result = table_.lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                              c.nullValue ? nullptr : reinterpret_cast<char*>(value), c.optlen,
                                              &error);
    // The swap to the lower handle must happen in a copy, as this memory belongs to the
    // application.
    EXPECT_EQ(value[0], listening) << "the caller's value is not modified";
    if (c.expected != 0) {
      EXPECT_EQ(result, SOCKET_ERROR);
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(fake_.Calls(FakeSlot::SetSockOpt), before);
      continue;
    }
    EXPECT_EQ(result, 0) << error;
    const CallRecord record = fake_.LastCall(FakeSlot::SetSockOpt);
    EXPECT_EQ(record.socket, lowerAccepted);
    EXPECT_EQ(record.level, SOL_SOCKET);
    EXPECT_EQ(record.optName, SO_UPDATE_ACCEPT_CONTEXT);
    EXPECT_EQ(record.optLength, kHandle) << "the next provider's own handle, at its own size";
    SOCKET passed = INVALID_SOCKET;
    // The handle is read from the bytes the fake recorded, since the pointer it was given need not
    // be the caller's.
    std::memcpy(&passed, record.data, sizeof passed);
    EXPECT_EQ(passed, lowerListening);
  }

  // Here the socket itself is known and only the handle in the option value is foreign; that alone
  // must give WSAENOTSOCK.
  SOCKET foreign = kForeignHandle;
  int error = 0;
  EXPECT_EQ(table_.lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&foreign),
                                   sizeof foreign, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);

  // Any other option, also the same number at another level, goes down as given.
  struct Other {
    int level;
    int optname;
  };
  // Length 3 is shorter than a SOCKET, which would be refused for the accept context; these two
  // options pass it down, along with the caller's own pointer. The second shares the option number
  // and differs only in level.
  for (const Other& o : {Other{SOL_SOCKET, SO_RCVBUF}, Other{IPPROTO_IP, SO_UPDATE_ACCEPT_CONTEXT}}) {
    SCOPED_TRACE(o.level);
    SOCKET value = listening;
    EXPECT_EQ(table_.lpWSPSetSockOpt(accepted, o.level, o.optname, reinterpret_cast<char*>(&value), 3, &error), 0);
    const CallRecord record = fake_.LastCall(FakeSlot::SetSockOpt);
    EXPECT_EQ(record.level, o.level);
    EXPECT_EQ(record.optName, o.optname);
    EXPECT_EQ(record.pointers[0], P(&value));
    EXPECT_EQ(record.optLength, 3);
  }
  fake_.Slot(FakeSlot::SetSockOpt) = {SOCKET_ERROR, WSAENOPROTOOPT};
  EXPECT_EQ(table_.lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_RCVBUF, "abcd", 4, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOPROTOOPT);
  // The scripted error is still WSAENOPROTOOPT, so WSAENOTSOCK shows that the unknown handle was
  // refused on its own account.
  EXPECT_EQ(table_.lpWSPSetSockOpt(kForeignHandle, SOL_SOCKET, SO_RCVBUF, "abcd", 4, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAENOTSOCK);
}

}  // namespace
}  // namespace tarvelo::provider_dll
