// The extension calls a program looks up, through the DLL on real loopback: ConnectEx,
// DisconnectEx with socket reuse, AcceptEx again on a reused socket, TransmitPackets of memory
// buffers, and WSASendMsg / WSARecvMsg in the forms their callers use, datagrams through them
// meeting the conditions. Bounds are wide, for a loaded machine.

#include <mswsock.h>
#include <ws2tcpip.h>

#include <string>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/completion_forms.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

class ExtensionCallsTest : public RealUdpTest {
 protected:
  void TearDown() override {
    for (SOCKET s : plainSockets_) closesocket(s);
    RealUdpTest::TearDown();
  }

  template <typename Function>
  Function Extension(SOCKET s, GUID guid) {
    Function function = nullptr;
    DWORD returned = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function,
                                sizeof function, &returned, nullptr, nullptr, nullptr, &error),
              0)
        << error;
    return function;
  }

  SOCKET StreamSocket() {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    sockets_.push_back(s);
    return s;
  }
  void BindAny(SOCKET s) {
    sockaddr_in local = Loopback(0);
    int error = 0;
    ASSERT_EQ(table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&local), sizeof local, &error), 0) << error;
  }
  sockaddr_in NameOf(SOCKET s) {
    sockaddr_in a{};
    int length = sizeof a;
    int error = 0;
    table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &length, &error);
    return a;
  }
  // A plain listening socket (not through the provider) and its address.
  SOCKET PlainListener(sockaddr_in* address) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    plainSockets_.push_back(s);
    sockaddr_in local = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(s, 4);
    int length = sizeof *address;
    getsockname(s, reinterpret_cast<sockaddr*>(address), &length);
    return s;
  }
  SOCKET PlainAccept(SOCKET listener) {
    SOCKET s = accept(listener, nullptr, nullptr);
    EXPECT_NE(s, INVALID_SOCKET);
    plainSockets_.push_back(s);
    DWORD timeout = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return s;
  }
  // What a plain socket reads until `bytes` came or the stream ends.
  static std::string ReadPlain(SOCKET s, size_t bytes) {
    std::string got;
    char data[4096];
    while (got.size() < bytes) {
      const int n = recv(s, data, sizeof data, 0);
      if (n <= 0) break;
      got.append(data, static_cast<size_t>(n));
    }
    return got;
  }

  void Prepare(Call& call, SOCKET upper, Completion completion) { forms_.Prepare(call, upper, completion); }
  bool Wait(SOCKET upper, Call& call, DWORD* bytes, int* error, DWORD timeoutMs = 5000) {
    return forms_.Wait(upper, call, bytes, error, timeoutMs);
  }

  // ConnectEx from a bound socket through the provider to `to`, with `first` as its first
  // data; the call completes through `completion`. Its completion error (0: connected, the
  // first data sent and the connect context updated).
  int ConnectWithData(SOCKET s, const sockaddr_in& to, const std::string& first, Completion completion) {
    auto connectEx = Extension<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
    if (connectEx == nullptr) return -1;
    Call call;
    Prepare(call, s, completion);
    DWORD sent = 0;
    const BOOL ok =
        connectEx(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, const_cast<char*>(first.data()),
                  static_cast<DWORD>(first.size()), &sent, reinterpret_cast<LPOVERLAPPED>(&call.overlapped));
    const DWORD issued = ok ? 0 : GetLastError();
    if (issued != 0 && issued != WSA_IO_PENDING) return static_cast<int>(issued);
    DWORD bytes = 0;
    int error = -1;
    if (!Wait(s, call, &bytes, &error)) return WAIT_TIMEOUT;
    if (error != 0) return error;
    EXPECT_EQ(bytes, first.size());
    EXPECT_EQ(table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0, &error), 0) << error;
    return 0;
  }

  // DisconnectEx with socket reuse, completed through `completion`, or blocking when null.
  void DisconnectForReuse(SOCKET s, const Completion* completion) {
    auto disconnectEx = Extension<LPFN_DISCONNECTEX>(s, WSAID_DISCONNECTEX);
    ASSERT_NE(disconnectEx, nullptr);
    if (completion == nullptr) {
      ASSERT_TRUE(disconnectEx(s, nullptr, TF_REUSE_SOCKET, 0)) << GetLastError();
      return;
    }
    Call call;
    Prepare(call, s, *completion);
    SetLastError(0);
    const BOOL ok = disconnectEx(s, reinterpret_cast<LPOVERLAPPED>(&call.overlapped), TF_REUSE_SOCKET, 0);
    ASSERT_TRUE(ok || GetLastError() == WSA_IO_PENDING) << GetLastError();
    DWORD bytes = 0;
    int error = -1;
    ASSERT_TRUE(Wait(s, call, &bytes, &error)) << "DisconnectEx completes";
    EXPECT_EQ(error, 0);
  }

  std::vector<SOCKET> plainSockets_;
  CompletionForms forms_{host_, table_};
};

// A client's life with the extension calls: ConnectEx with first data, the stream, DisconnectEx
// keeping the socket, and ConnectEx again on the same socket, in each completion form.
TEST_F(ExtensionCallsTest, ConnectExDisconnectExAndReuse) {
  for (Completion completion : {Completion::kEvent, Completion::kPort}) {
    SCOPED_TRACE(CompletionName(completion));
    sockaddr_in listenAddress{};
    SOCKET listener = PlainListener(&listenAddress);
    SOCKET client = StreamSocket();
    BindAny(client);
    ASSERT_EQ(ConnectWithData(client, listenAddress, "first", completion), 0);
    SOCKET peer = PlainAccept(listener);
    EXPECT_EQ(ReadPlain(peer, 5), "first");
    sockaddr_in connected{};
    int length = sizeof connected;
    int error = 0;
    ASSERT_EQ(table_.lpWSPGetPeerName(client, reinterpret_cast<sockaddr*>(&connected), &length, &error), 0) << error;
    EXPECT_EQ(connected.sin_port, listenAddress.sin_port);

    DisconnectForReuse(client, &completion);
    EXPECT_EQ(ReadPlain(peer, 1), "") << "the peer sees the connection end";

    // Reused: ConnectEx again without a new bind. Wine's own sockets refuse the reuse with
    // WSAEISCONN (its DisconnectEx leaves them unusable for a new connect); the answer is then
    // the next provider's own.
    const int again = ConnectWithData(client, listenAddress, "again", completion);
    if (again != WSAEISCONN) {
      ASSERT_EQ(again, 0);
      SOCKET secondPeer = PlainAccept(listener);
      EXPECT_EQ(ReadPlain(secondPeer, 5), "again");
    }
  }
}

// A server's: AcceptEx on a socket through the provider, DisconnectEx keeping it, AcceptEx
// again with the same accepting socket, each call completed in each form (the port's rounds
// last: once tied to the port, every completion of the socket goes there).
TEST_F(ExtensionCallsTest, AcceptExOnASocketReusedByDisconnectEx) {
  SOCKET listening = StreamSocket();
  BindAny(listening);
  int error = 0;
  ASSERT_EQ(table_.lpWSPListen(listening, 4, &error), 0) << error;
  const sockaddr_in listenAddress = NameOf(listening);
  SOCKET accepting = StreamSocket();
  auto acceptEx = Extension<LPFN_ACCEPTEX>(listening, WSAID_ACCEPTEX);
  ASSERT_NE(acceptEx, nullptr);

  const Completion event = Completion::kEvent;
  const Completion port = Completion::kPort;
  struct Round {
    const char* name;
    Completion accept;
    const Completion* disconnect;  // null: blocking; the last round's socket is left connected
    bool last;
  };
  const Round rounds[] = {
      {"fresh socket, event", event, &event, false},
      {"reused, DisconnectEx blocking", event, nullptr, false},
      {"reused, completion port", port, &port, false},
      {"reused after a port's DisconnectEx", port, nullptr, true},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    char output[2 * (sizeof(sockaddr_in) + 16)];
    // AcceptEx is the listening socket's call: its completion comes there.
    Call call;
    Prepare(call, listening, round.accept);
    DWORD received = 0;
    SetLastError(0);
    const BOOL ok = acceptEx(listening, accepting, output, 0, sizeof(sockaddr_in) + 16, sizeof(sockaddr_in) + 16,
                             &received, reinterpret_cast<LPOVERLAPPED>(&call.overlapped));
    ASSERT_TRUE(ok || GetLastError() == WSA_IO_PENDING) << GetLastError();
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    plainSockets_.push_back(client);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress), 0);
    DWORD bytes = 0;
    ASSERT_TRUE(Wait(listening, call, &bytes, &error)) << "AcceptEx completes";
    EXPECT_EQ(error, 0);
    ASSERT_EQ(table_.lpWSPSetSockOpt(accepting, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                     reinterpret_cast<const char*>(&listening), sizeof listening, &error),
              0)
        << error;
    send(client, "ping", 4, 0);
    char data[8] = {};
    WSABUF buffer{sizeof data, data};
    DWORD got = 0, flags = 0;
    ASSERT_EQ(table_.lpWSPRecv(accepting, &buffer, 1, &got, &flags, nullptr, nullptr, nullptr, &error), 0) << error;
    EXPECT_EQ(std::string(data, got), "ping");
    if (!round.last) DisconnectForReuse(accepting, round.disconnect);
  }
}

// TransmitPackets of memory elements on a stream, overlapped and blocking: the peer reads
// every element's bytes, in order.
TEST_F(ExtensionCallsTest, TransmitPacketsOfMemoryBuffers) {
  sockaddr_in listenAddress{};
  SOCKET listener = PlainListener(&listenAddress);
  SOCKET client = StreamSocket();
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(client, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress,
                                nullptr, nullptr, nullptr, nullptr, &error),
            0)
      << error;
  SOCKET peer = PlainAccept(listener);
  // Wine's Winsock has no TransmitPackets: the pointer request then answers as it does.
  GUID guid = WSAID_TRANSMITPACKETS;
  void* system = nullptr;
  DWORD returned = 0;
  if (WSAIoctl(peer, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &system, sizeof system, &returned,
               nullptr, nullptr) != 0) {
    const int systemError = WSAGetLastError();
    LPFN_TRANSMITPACKETS none = nullptr;
    EXPECT_EQ(table_.lpWSPIoctl(client, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &none, sizeof none,
                                &returned, nullptr, nullptr, nullptr, &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, systemError);
    GTEST_SKIP() << "the system's Winsock offers no TransmitPackets";
  }
  auto transmitPackets = Extension<LPFN_TRANSMITPACKETS>(client, WSAID_TRANSMITPACKETS);
  ASSERT_NE(transmitPackets, nullptr);

  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  char head[] = "head:";
  char tail[] = ":tail";
  TRANSMIT_PACKETS_ELEMENT elements[3] = {};
  elements[0].dwElFlags = TP_ELEMENT_MEMORY;
  elements[0].cLength = 5;
  elements[0].pBuffer = head;
  elements[1].dwElFlags = TP_ELEMENT_MEMORY;
  elements[1].cLength = static_cast<ULONG>(big.size());
  elements[1].pBuffer = big.data();
  elements[2].dwElFlags = TP_ELEMENT_MEMORY | TP_ELEMENT_EOP;
  elements[2].cLength = 5;
  elements[2].pBuffer = tail;
  const std::string expected = std::string("head:") + big + ":tail";

  Call call;
  Prepare(call, client, Completion::kEvent);
  SetLastError(0);
  const BOOL ok = transmitPackets(client, elements, 3, 0, reinterpret_cast<LPOVERLAPPED>(&call.overlapped), 0);
  ASSERT_TRUE(ok || GetLastError() == WSA_IO_PENDING) << GetLastError();
  // The element array is the provider's copy now: the caller may reuse its own.
  TRANSMIT_PACKETS_ELEMENT scribble = {};
  elements[1] = scribble;
  EXPECT_EQ(ReadPlain(peer, expected.size()), expected);
  DWORD bytes = 0;
  ASSERT_TRUE(Wait(client, call, &bytes, &error)) << "TransmitPackets completes";
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bytes, expected.size());

  elements[1].dwElFlags = TP_ELEMENT_MEMORY;
  elements[1].cLength = static_cast<ULONG>(big.size());
  elements[1].pBuffer = big.data();
  ASSERT_TRUE(transmitPackets(client, elements, 3, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(ReadPlain(peer, expected.size()), expected);
  // A socket that is not the provider's is refused before anything is sent.
  SetLastError(0);
  EXPECT_FALSE(transmitPackets(static_cast<SOCKET>(0x7A000000), elements, 3, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK));
}

// WSASendMsg on a stream socket goes to the next provider as it is: where the system allows
// it (its answer on a plain socket tells), the bytes of every form arrive whole and in order;
// where it refuses, the provider's answer is the system's.
TEST_F(ExtensionCallsTest, WSASendMsgOnAStreamSocketAnswersAsTheSystemDoes) {
  sockaddr_in listenAddress{};
  SOCKET listener = PlainListener(&listenAddress);
  auto sendWith = [](LPFN_WSASENDMSG sendMsg, SOCKET s, const std::string& text, LPWSAOVERLAPPED overlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, DWORD* sent) {
    WSABUF buffer{static_cast<ULONG>(text.size()), const_cast<char*>(text.data())};
    WSAMSG msg{};
    msg.lpBuffers = &buffer;
    msg.dwBufferCount = 1;
    *sent = 0;
    return sendMsg(s, &msg, 0, sent, overlapped, routine) == 0 ? 0 : WSAGetLastError();
  };

  SOCKET plainClient = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  plainSockets_.push_back(plainClient);
  ASSERT_EQ(connect(plainClient, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress), 0);
  SOCKET plainPeer = PlainAccept(listener);
  GUID guid = WSAID_WSASENDMSG;
  LPFN_WSASENDMSG systemSendMsg = nullptr;
  DWORD returned = 0;
  ASSERT_EQ(WSAIoctl(plainClient, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &systemSendMsg,
                     sizeof systemSendMsg, &returned, nullptr, nullptr),
            0);
  DWORD sent = 0;
  const int systemAnswer = sendWith(systemSendMsg, plainClient, "system", nullptr, nullptr, &sent);
  if (systemAnswer == 0) {
    EXPECT_EQ(ReadPlain(plainPeer, 6), "system");
  }

  SOCKET client = StreamSocket();
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(client, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress,
                                nullptr, nullptr, nullptr, nullptr, &error),
            0)
      << error;
  SOCKET peer = PlainAccept(listener);
  auto sendMsg = Extension<LPFN_WSASENDMSG>(client, WSAID_WSASENDMSG);
  ASSERT_NE(sendMsg, nullptr);
  if (systemAnswer != 0) {
    EXPECT_EQ(sendWith(sendMsg, client, "refused", nullptr, nullptr, &sent), systemAnswer);
    GTEST_SKIP() << "the system's Winsock refuses WSASendMsg on a stream socket: " << systemAnswer;
  }

  Completion event = Completion::kEvent;
  Completion routine = Completion::kRoutine;
  Completion port = Completion::kPort;
  std::string expected;
  for (Completion* form : {static_cast<Completion*>(nullptr), &event, &routine, &port}) {
    SCOPED_TRACE(form != nullptr ? CompletionName(*form) : "blocking");
    const std::string text = std::string(form != nullptr ? CompletionName(*form) : "blocking") + ";" +
                             std::string(3000, static_cast<char>('a' + expected.size() % 26));
    expected += text;
    if (form == nullptr) {
      ASSERT_EQ(sendWith(sendMsg, client, text, nullptr, nullptr, &sent), 0);
      EXPECT_EQ(sent, text.size());
      continue;
    }
    Call call;
    Prepare(call, client, *form);
    const int issued = sendWith(sendMsg, client, text, &call.overlapped, call.Routine(), &sent);
    ASSERT_TRUE(issued == 0 || issued == WSA_IO_PENDING) << issued;
    DWORD bytes = 0;
    ASSERT_TRUE(Wait(client, call, &bytes, &error)) << "the send completes";
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bytes, text.size());
  }
  EXPECT_EQ(ReadPlain(peer, expected.size()), expected) << "every byte, in order";
}

// A datagram socket through the provider that asked for the packet information.
class MessageCallsTest : public ExtensionCallsTest {
 protected:
  SOCKET PacketInfoReceiver(sockaddr_in* address) {
    SOCKET s = NewSocket(0);
    DWORD on = 1;
    int error = 0;
    EXPECT_EQ(table_.lpWSPSetSockOpt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on, &error),
              0)
        << error;
    *address = NameOf(s);
    return s;
  }

  struct Message {
    WSAMSG msg{};
    WSABUF buffer{};
    char data[256] = {};
    sockaddr_in from{};
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    void Reset() {
      buffer = {sizeof data, data};
      msg = {};
      msg.name = reinterpret_cast<LPSOCKADDR>(&from);
      msg.namelen = sizeof from;
      msg.lpBuffers = &buffer;
      msg.dwBufferCount = 1;
      msg.Control = {sizeof control, control};
    }
    // The packet information's destination address, or 0 when none came.
    ULONG PacketInfoAddress() const {
      if (msg.Control.len < WSA_CMSG_LEN(sizeof(IN_PKTINFO))) return 0;
      const auto* header = reinterpret_cast<const WSACMSGHDR*>(control);
      if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) return 0;
      IN_PKTINFO info;
      memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
      return ntohl(info.ipi_addr.s_addr);
    }
  };

  // One WSARecvMsg in the given form: 0 and the byte count, or the error.
  int ReceiveMessage(SOCKET s, Message& m, Completion* completion, DWORD* bytes) {
    auto recvMsg = Extension<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG);
    if (recvMsg == nullptr) return -1;
    m.Reset();
    *bytes = 0;
    if (completion == nullptr) {
      if (recvMsg(s, &m.msg, bytes, nullptr, nullptr) != 0) return WSAGetLastError();
      return 0;
    }
    Call call;
    Prepare(call, s, *completion);
    const int result = recvMsg(s, &m.msg, bytes, &call.overlapped,
                               *completion == Completion::kRoutine ? &RecordRoutine : nullptr);
    const int issued = result == 0 ? 0 : WSAGetLastError();
    if (issued != 0 && issued != WSA_IO_PENDING) return issued;
    int error = 0;
    if (!Wait(s, call, bytes, &error)) return WAIT_TIMEOUT;
    return error;
  }

  // One WSASendMsg of `text` to `to` from the provider's sender.
  int SendMessage(const sockaddr_in& to, const std::string& text, Completion* completion, WSABUF* control = nullptr) {
    auto sendMsg = Extension<LPFN_WSASENDMSG>(sender_, WSAID_WSASENDMSG);
    if (sendMsg == nullptr) return -1;
    WSABUF buffer{static_cast<ULONG>(text.size()), const_cast<char*>(text.data())};
    sockaddr_in name = to;
    WSAMSG msg{};
    msg.name = reinterpret_cast<LPSOCKADDR>(&name);
    msg.namelen = sizeof name;
    msg.lpBuffers = &buffer;
    msg.dwBufferCount = 1;
    if (control != nullptr) msg.Control = *control;
    DWORD sent = 0;
    if (completion == nullptr) {
      if (sendMsg(sender_, &msg, 0, &sent, nullptr, nullptr) != 0) return WSAGetLastError();
      EXPECT_EQ(sent, text.size());
      return 0;
    }
    Call call;
    Prepare(call, sender_, *completion);
    const int result = sendMsg(sender_, &msg, 0, &sent, &call.overlapped,
                               *completion == Completion::kRoutine ? &RecordRoutine : nullptr);
    const int issued = result == 0 ? 0 : WSAGetLastError();
    if (issued != 0 && issued != WSA_IO_PENDING) return issued;
    DWORD bytes = 0;
    int error = 0;
    if (!Wait(sender_, call, &bytes, &error)) return WAIT_TIMEOUT;
    EXPECT_EQ(bytes, text.size());
    return error;
  }
};

// With nothing set: a message sent with WSASendMsg arrives with WSARecvMsg, its source as the
// name and the packet information it asked for, in every form of both calls.
TEST_F(MessageCallsTest, PassThroughInEveryFormKeepsNameAndPacketInformation) {
  sockaddr_in receiverAddress{};
  SOCKET receiver = PacketInfoReceiver(&receiverAddress);
  const sockaddr_in senderAddress = NameOf(sender_);
  Completion forms[] = {Completion::kEvent, Completion::kRoutine, Completion::kPort};
  for (int i = 0; i < 4; ++i) {
    Completion* form = i < 3 ? &forms[i] : nullptr;
    SCOPED_TRACE(form != nullptr ? CompletionName(*form) : "blocking");
    const std::string text = "message " + std::to_string(i);
    ASSERT_EQ(SendMessage(receiverAddress, text, form), 0);
    Message m;
    DWORD bytes = 0;
    ASSERT_EQ(ReceiveMessage(receiver, m, form, &bytes), 0);
    EXPECT_EQ(std::string(m.data, bytes), text);
    EXPECT_EQ(m.msg.namelen, static_cast<INT>(sizeof(sockaddr_in)));
    EXPECT_EQ(m.from.sin_port, senderAddress.sin_port);
    EXPECT_EQ(m.PacketInfoAddress(), static_cast<ULONG>(INADDR_LOOPBACK)) << "IP_PKTINFO as the next provider gave it";
  }
  // Bad messages get a defined answer.
  auto recvMsg = Extension<LPFN_WSARECVMSG>(receiver, WSAID_WSARECVMSG);
  DWORD bytes = 0;
  int result = recvMsg(receiver, nullptr, &bytes, nullptr, nullptr);
  int error = WSAGetLastError();
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
  WSAMSG noBuffers{};
  noBuffers.dwBufferCount = 2;
  auto sendMsg = Extension<LPFN_WSASENDMSG>(sender_, WSAID_WSASENDMSG);
  result = sendMsg(sender_, &noBuffers, 0, &bytes, nullptr, nullptr);
  error = WSAGetLastError();
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);
}

// A routine given to a message call runs on the calling thread: the provider opens that
// thread's id once, keeps it for the thread's later calls and closes it when the thread ends.
TEST_F(MessageCallsTest, TheCallingThreadsIdIsOpenedOnceAndClosedWhenItEnds) {
  sockaddr_in receiverAddress{};
  SOCKET receiver = PacketInfoReceiver(&receiverAddress);
  // The overlapped machinery's worker opens its own id as it starts: it starts here.
  Completion event = Completion::kEvent;
  ASSERT_EQ(SendMessage(receiverAddress, "routine", &event), 0);
  const int openedBefore = host_.UpcallCalls(testhost::Upcall::WPUOpenCurrentThread);
  const int closedBefore = host_.UpcallCalls(testhost::Upcall::WPUCloseThread);
  std::thread caller([&] {
    Completion routine = Completion::kRoutine;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(SendMessage(receiverAddress, "routine", &routine), 0);
      EXPECT_EQ(RoutineBytes().size(), 1u) << "the routine ran on this thread";
    }
  });
  caller.join();
  EXPECT_EQ(host_.UpcallCalls(testhost::Upcall::WPUOpenCurrentThread) - openedBefore, 1);
  EXPECT_EQ(host_.UpcallCalls(testhost::Upcall::WPUCloseThread) - closedBefore, 1) << "closed as the thread ended";
  for (int i = 0; i < 4; ++i) {
    Message m;
    DWORD bytes = 0;
    ASSERT_EQ(ReceiveMessage(receiver, m, nullptr, &bytes), 0);
    EXPECT_EQ(std::string(m.data, bytes), "routine");
  }
}

// WSASendMsg takes the capture road: the outbound latency delays it and loss drops it, in the
// blocking form, each overlapped one and as SIO_EXT_SENDMSG; a message carrying control data is
// passed on uncaptured.
TEST_F(MessageCallsTest, SentMessagesMeetTheOutboundConditions) {
  EmulationSettings latency{};
  latency.latencyMs = 150;
  Apply(latency);
  Completion event = Completion::kEvent;
  Completion routine = Completion::kRoutine;
  Completion port = Completion::kPort;
  for (Completion* form : {static_cast<Completion*>(nullptr), &event, &routine, &port}) {
    SCOPED_TRACE(form != nullptr ? CompletionName(*form) : "blocking");
    std::vector<Arrival> arrivals;
    std::thread receiver([&] { arrivals = Collect(800); });
    std::string data(sizeof(Stamp), '\0');
    const Stamp stamp{7, NowUs()};
    memcpy(data.data(), &stamp, sizeof stamp);
    ASSERT_EQ(SendMessage(sinkAddress_, data, form), 0);
    receiver.join();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_GE(arrivals[0].delayUs, 140000) << "held for the latency";
    EXPECT_LT(arrivals[0].delayUs, 2000000);
  }

  // The same message as the SIO_EXT_SENDMSG control code carries it.
  {
    std::vector<Arrival> arrivals;
    std::thread receiver([&] { arrivals = Collect(800); });
    std::string data(sizeof(Stamp), '\0');
    const Stamp stamp{9, NowUs()};
    memcpy(data.data(), &stamp, sizeof stamp);
    WSABUF buffer{static_cast<ULONG>(data.size()), data.data()};
    WSAMSG msg{};
    msg.name = reinterpret_cast<LPSOCKADDR>(&sinkAddress_);
    msg.namelen = sizeof sinkAddress_;
    msg.lpBuffers = &buffer;
    msg.dwBufferCount = 1;
    DWORD sent = 0, returned = 0;
    WSASENDMSG request{&msg, 0, &sent, nullptr, nullptr};
    int error = 0;
    EXPECT_EQ(table_.lpWSPIoctl(sender_, SIO_EXT_SENDMSG, &request, sizeof request, nullptr, 0, &returned, nullptr,
                                nullptr, nullptr, &error),
              0)
        << error;
    EXPECT_EQ(sent, data.size());
    receiver.join();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_GE(arrivals[0].delayUs, 140000) << "held for the latency";
  }

  // Control data rides with the message to the next provider, at once.
  {
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    auto* header = reinterpret_cast<WSACMSGHDR*>(control);
    header->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    IN_PKTINFO info{};
    info.ipi_addr.s_addr = htonl(INADDR_LOOPBACK);
    memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
    WSABUF controlBuffer{sizeof control, control};
    std::string data(sizeof(Stamp), '\0');
    const Stamp stamp{8, NowUs()};
    memcpy(data.data(), &stamp, sizeof stamp);
    const int sent = SendMessage(sinkAddress_, data, nullptr, &controlBuffer);
    if (sent == 0) {
      const std::vector<Arrival> arrivals = Collect(500);
      ASSERT_EQ(arrivals.size(), 1u);
      EXPECT_LT(arrivals[0].delayUs, 140000) << "not held: it went on as it was sent";
    } else {
      // The next provider may refuse this control data; the answer is still its own.
      EXPECT_NE(sent, WAIT_TIMEOUT);
    }
  }

  EmulationSettings loss{};
  loss.lossChance = 1.0f;
  Apply(loss);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SendMessage(sinkAddress_, std::string(sizeof(Stamp), 'x'), nullptr), 0);
  EXPECT_TRUE(Collect(400).empty()) << "every message lost";
  Apply(EmulationSettings{});
  ASSERT_EQ(SendMessage(sinkAddress_, std::string(sizeof(Stamp), 'y'), nullptr), 0);
  EXPECT_EQ(Collect(400).size(), 1u) << "straight through again";
}

// WSARecvMsg takes the inbound road: the inbound latency holds each datagram, in the blocking
// form and every overlapped one; the name is the sender's. The queue keeps no control data.
TEST_F(MessageCallsTest, ReceivedMessagesMeetTheInboundConditions) {
  sockaddr_in receiverAddress{};
  SOCKET receiver = PacketInfoReceiver(&receiverAddress);
  SOCKET plain = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  plainSockets_.push_back(plain);
  sockaddr_in local = Loopback(0);
  bind(plain, reinterpret_cast<sockaddr*>(&local), sizeof local);
  int length = sizeof local;
  getsockname(plain, reinterpret_cast<sockaddr*>(&local), &length);

  SettingsExtension extension{};
  extension.inboundLatencyMs = 150;
  unsigned char message[kFullSettingsMessageSize];
  EncodeFullSettings(EmulationSettings{}, extension, message);
  controller_.SendRaw(hidden_, message, sizeof message);
  Sleep(300);  // the road engages at the pump's next pass

  Completion forms[] = {Completion::kEvent, Completion::kRoutine, Completion::kPort};
  for (int i = 0; i < 4; ++i) {
    Completion* form = i < 3 ? &forms[i] : nullptr;
    SCOPED_TRACE(form != nullptr ? CompletionName(*form) : "blocking");
    const std::string text = "inbound " + std::to_string(i);
    const int64_t sentUs = NowUs();
    sendto(plain, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&receiverAddress),
           sizeof receiverAddress);
    Message m;
    DWORD bytes = 0;
    ASSERT_EQ(ReceiveMessage(receiver, m, form, &bytes), 0);
    const int64_t delayUs = NowUs() - sentUs;
    EXPECT_EQ(std::string(m.data, bytes), text);
    EXPECT_EQ(m.from.sin_port, local.sin_port);
    EXPECT_GE(delayUs, 140000) << "held for the inbound latency";
    EXPECT_LT(delayUs, 3000000);
    EXPECT_EQ(m.msg.Control.len, 0u);
  }
  EncodeFullSettings(EmulationSettings{}, SettingsExtension{}, message);
  controller_.SendRaw(hidden_, message, sizeof message);
}

}  // namespace
}  // namespace tarvelo
