// The stream faults through the DLL on real loopback TCP, the program's socket through the
// provider and its peer a plain socket: each fault as the program sees it (the real event a
// peer or network would give) and as the peer sees it; held bytes delivered at a close or a
// shutdown; a full send buffer answering WSAEWOULDBLOCK, then FD_WRITE; and nothing set being
// the system's own behaviour. Bounds are wide, for a loaded machine.

#include <atomic>
#include <thread>

#include "tests/end_to_end/stream_pair_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

constexpr UINT kNotice = WM_USER + 92;

int64_t MsSince(int64_t startUs) { return (NowUs() - startUs) / 1000; }

// What one side of a connection read, and the longest quiet spell between its receives.
struct Reading {
  std::string bytes;
  int64_t longestGapUs = 0;
  int last = 1;  // the last receive: 0 the end, negative an error
};

class StreamFaultsTest : public StreamPairTest {
 protected:
  // The program reads (blocking, `timeoutMs` per receive) until `bytes` came or a receive
  // ends or fails.
  Reading ReadProgram(SOCKET s, size_t bytes, DWORD timeoutMs = 5000) {
    SetProgramTimeout(s, timeoutMs);
    Reading r;
    char data[8192];
    int64_t lastUs = NowUs();
    while (r.bytes.size() < bytes) {
      r.last = ProgramRecv(s, data, sizeof data);
      if (r.last <= 0) break;
      const int64_t now = NowUs();
      r.longestGapUs = std::max(r.longestGapUs, now - lastUs);
      lastUs = now;
      r.bytes.append(data, static_cast<size_t>(r.last));
    }
    return r;
  }
  static Reading ReadPeer(SOCKET s, size_t bytes) {
    Reading r;
    char data[8192];
    int64_t lastUs = NowUs();
    while (r.bytes.size() < bytes) {
      r.last = recv(s, data, sizeof data, 0);
      if (r.last <= 0) {
        if (r.last < 0) r.last = -WSAGetLastError();
        break;
      }
      const int64_t now = NowUs();
      r.longestGapUs = std::max(r.longestGapUs, now - lastUs);
      lastUs = now;
      r.bytes.append(data, static_cast<size_t>(r.last));
    }
    return r;
  }
  // What the peer reads next: 0 for the end of the stream, negative for an error.
  static int PeerNext(SOCKET s) {
    char c;
    const int n = recv(s, &c, 1, 0);
    return n < 0 ? -WSAGetLastError() : n;
  }
  // Whether the peer's sends fail within `ms` (the connection is gone below).
  static bool PeerSendFails(SOCKET s, DWORD ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
      if (send(s, "x", 1, 0) < 0) return true;
      Sleep(20);
    }
    return false;
  }
  // `count` pieces of `size` bytes of the pattern, `intervalMs` apart.
  void ProgramSendPaced(SOCKET s, int count, size_t size, DWORD intervalMs) {
    for (int i = 0; i < count; ++i) {
      const std::string piece = Pattern(size, static_cast<uint32_t>(i * size));
      ASSERT_EQ(ProgramSend(s, piece.data(), piece.size()), 0) << "piece " << i;
      Sleep(intervalMs);
    }
  }
  static void PeerSendPaced(SOCKET s, int count, size_t size, DWORD intervalMs) {
    for (int i = 0; i < count; ++i) {
      const std::string piece = Pattern(size, static_cast<uint32_t>(i * size));
      ASSERT_EQ(send(s, piece.data(), static_cast<int>(piece.size()), 0), static_cast<int>(piece.size()));
      Sleep(intervalMs);
    }
  }
};

// With no stream field set the program sees the system's own stream: bytes both ways at
// once, the peer's close as the end of the stream, the peer's abortive close as the system
// answers it to a plain socket.
TEST_F(StreamFaultsTest, NothingSetIsThePlainStream) {
  ApplyStream({});
  for (bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "the peer resets" : "the peer closes");
    const linger hard{1, 0};
    int systemAnswer = 0;
    {
      sockaddr_in address{};
      SOCKET listener = PlainListener(&address);
      SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      SOCKET server = accept(listener, nullptr, nullptr);
      send(server, "x", 1, 0);
      char c;
      recv(client, &c, 1, 0);
      if (abortive) setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
      closesocket(server);
      Sleep(100);
      systemAnswer = recv(client, &c, 1, 0);
      if (systemAnswer < 0) systemAnswer = -WSAGetLastError();
      closesocket(client);
      ClosePlain(listener);
    }
    const StreamPair pair = ProgramToPlain();
    const std::string out = Pattern(100000), in = Pattern(70000, 5);
    const int64_t startUs = NowUs();
    ASSERT_EQ(ProgramSend(pair.program, out.data(), out.size()), 0);
    EXPECT_TRUE(SameBytes(ReadPeer(pair.peer, out.size()).bytes, out));
    ASSERT_EQ(send(pair.peer, in.data(), static_cast<int>(in.size()), 0), static_cast<int>(in.size()));
    EXPECT_TRUE(SameBytes(ReadProgram(pair.program, in.size()).bytes, in));
    EXPECT_LT(MsSince(startUs), 2000) << "nothing held back";
    if (abortive) setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    ClosePlain(pair.peer);
    Sleep(100);
    char c;
    EXPECT_EQ(ProgramRecv(pair.program, &c, 1), systemAnswer);
    if (!abortive) {
      EXPECT_EQ(systemAnswer, 0);
    }
    CloseProgram(pair.program);
  }
}

// Datagram conditions leave a stream alone: its WSPSendTo (which a program may use on a
// connected stream socket) is not captured as a datagram, where it could be lost.
TEST_F(StreamFaultsTest, DatagramConditionsNeverTakeAStreamsSendTo) {
  EmulationSettings lossy{};
  lossy.lossChance = 1.0f;
  lossy.latencyMs = 500;
  unsigned char message[kFullSettingsMessageSize];
  EncodeFullSettings(lossy, SettingsExtension{}, message);
  controller_.SendRaw(hidden_, message, sizeof message);
  Sleep(300);
  const StreamPair pair = ProgramToPlain();
  const std::string out = Pattern(20000);
  WSABUF buffer{static_cast<ULONG>(out.size()), const_cast<char*>(out.data())};
  DWORD sent = 0;
  int error = 0;
  WSATHREADID thread = {};
  const int64_t startUs = NowUs();
  ASSERT_EQ(table_.lpWSPSendTo(pair.program, &buffer, 1, &sent, 0, nullptr, 0, nullptr, nullptr, &thread, &error), 0)
      << error;
  EXPECT_EQ(sent, out.size());
  EXPECT_TRUE(SameBytes(ReadPeer(pair.peer, out.size()).bytes, out));
  EXPECT_LT(MsSince(startUs), 450) << "not held by the datagram latency";
  ApplyStream({});
  ClosePlain(pair.peer);
  CloseProgram(pair.program);
}

// The extension calls on a connection under the conditions keep the stream's order: a
// WSASendMsg joins the held bytes, a TransmitFile waits for them to leave before its own, and
// a WSARecvMsg is served by the road (the inbound latency holds it too).
TEST_F(StreamFaultsTest, ExtensionCallsKeepTheStreamsOrder) {
  constexpr uint32_t kLatencyMs = 200;
  SettingsExtension e{};
  e.streamLatencyMs = kLatencyMs;
  e.streamInboundLatencyMs = kLatencyMs;
  ApplyStream(e);
  const StreamPair pair = ProgramToPlain();
  auto extension = [&](GUID guid) {
    void* function = nullptr;
    DWORD returned = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPIoctl(pair.program, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &function,
                                sizeof function, &returned, nullptr, nullptr, nullptr, &error),
              0)
        << error;
    return function;
  };
  auto sendMsg = reinterpret_cast<LPFN_WSASENDMSG>(extension(WSAID_WSASENDMSG));
  auto recvMsg = reinterpret_cast<LPFN_WSARECVMSG>(extension(WSAID_WSARECVMSG));
  auto transmitFile = reinterpret_cast<LPFN_TRANSMITFILE>(extension(WSAID_TRANSMITFILE));
  ASSERT_NE(sendMsg, nullptr);
  ASSERT_NE(recvMsg, nullptr);
  ASSERT_NE(transmitFile, nullptr);

  const int64_t startUs = NowUs();
  ASSERT_EQ(ProgramSend(pair.program, "one,", 4), 0);
  char two[] = "two,";
  WSABUF buffer{4, two};
  WSAMSG message{};
  message.lpBuffers = &buffer;
  message.dwBufferCount = 1;
  DWORD sent = 0;
  ASSERT_EQ(sendMsg(pair.program, &message, 0, &sent, nullptr, nullptr), 0) << WSAGetLastError();
  EXPECT_EQ(sent, 4u);
  char three[] = "three";
  TRANSMIT_FILE_BUFFERS head{three, 5, nullptr, 0};
  EXPECT_TRUE(transmitFile(pair.program, nullptr, 0, 0, nullptr, &head, 0)) << WSAGetLastError();
  EXPECT_EQ(ReadPeer(pair.peer, 13).bytes, "one,two,three") << "in the order sent";
  EXPECT_GE(MsSince(startUs), kLatencyMs - 10) << "the held bytes waited out their latency";

  const int64_t backUs = NowUs();
  ASSERT_EQ(send(pair.peer, "back", 4, 0), 4);
  char data[16];
  WSABUF into{sizeof data, data};
  WSAMSG in{};
  in.lpBuffers = &into;
  in.dwBufferCount = 1;
  DWORD got = 0;
  ASSERT_EQ(recvMsg(pair.program, &in, &got, nullptr, nullptr), 0) << WSAGetLastError();
  EXPECT_EQ(std::string(data, got), "back");
  EXPECT_GE(MsSince(backUs), kLatencyMs - 10) << "the road served the message receive";
  ApplyStream({});
  ClosePlain(pair.peer);
  CloseProgram(pair.program);
}

// A reset after a time: a waiting receive and a registration each see WSAECONNRESET when it
// falls, select shows the socket readable, sends then fail the same way; the peer sees the
// end of the stream at the fault and a reset once the program closes.
TEST_F(StreamFaultsTest, ResetAfterTime) {
  SettingsExtension e{};
  e.streamResetAfterMs = 500;
  ApplyStream(e);
  const StreamPair waiting = ProgramToPlain();
  const StreamPair registered = ProgramToPlain();
  const int64_t connectedUs = NowUs();
  ASSERT_EQ(ProgramSend(waiting.program, "before", 6), 0);
  EXPECT_EQ(ReadPeer(waiting.peer, 6).bytes, "before") << "bytes move until the fault";

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int error = 0;
  ASSERT_EQ(table_.lpWSPEventSelect(registered.program, event, FD_READ | FD_CLOSE, &error), 0) << error;
  int received = 1;
  int64_t receiveEndedMs = 0;
  std::jthread receiver([&] {
    received = ReadProgram(waiting.program, 1).last;
    receiveEndedMs = MsSince(connectedUs);
  });
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "FD_CLOSE for the reset";
  const int64_t noticeMs = MsSince(connectedUs);
  WSANETWORKEVENTS events{};
  EXPECT_EQ(table_.lpWSPEnumNetworkEvents(registered.program, event, &events, &error), 0) << error;
  EXPECT_TRUE(events.lNetworkEvents & FD_CLOSE);
  EXPECT_EQ(events.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
  EXPECT_GE(noticeMs, 450);
  EXPECT_LT(noticeMs, 4000);
  receiver.join();
  EXPECT_EQ(received, -WSAECONNRESET) << "the waiting receive";
  EXPECT_GE(receiveEndedMs, 450);
  EXPECT_LT(receiveEndedMs, 4000);

  fd_set readable{1, {registered.program}};
  timeval now{0, 0};
  EXPECT_EQ(table_.lpWSPSelect(0, &readable, nullptr, nullptr, &now, &error), 1) << "readable, to read the reset";
  char c;
  EXPECT_EQ(ProgramRecv(registered.program, &c, 1), -WSAECONNRESET);
  EXPECT_EQ(ProgramSend(waiting.program, "after", 5), WSAECONNRESET);
  table_.lpWSPEventSelect(registered.program, nullptr, 0, &error);
  CloseHandle(event);

  for (const StreamPair& pair : {waiting, registered}) {
    EXPECT_EQ(PeerNext(pair.peer), 0) << "the peer sees the end of the stream at the fault";
    CloseProgram(pair.program);
    EXPECT_TRUE(PeerSendFails(pair.peer, 3000)) << "the peer's connection is gone once the program closed";
  }
}

// A reset or a close after N bytes, counted both ways together: the program's bytes out,
// then the peer's bytes in up to exactly N, then the fault; the peer sees the end of the
// stream after the program's bytes.
TEST_F(StreamFaultsTest, ResetOrCloseAfterBytes) {
  struct Case {
    const char* name;
    bool reset;
    int receiveEnds;  // what the program's receive answers after the bytes
    int sendAnswers;  // what its next send answers
  };
  const Case cases[] = {{"reset after bytes", true, -WSAECONNRESET, WSAECONNRESET},
                        {"close after bytes", false, 0, WSAECONNABORTED}};
  constexpr uint32_t kAfter = 10000;
  constexpr size_t kOut = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsExtension e{};
    (c.reset ? e.streamResetAfterBytes : e.streamCloseAfterBytes) = kAfter;
    ApplyStream(e);
    const StreamPair pair = ProgramToPlain();
    const std::string out = Pattern(kOut), in = Pattern(20000, 7);
    ASSERT_EQ(ProgramSend(pair.program, out.data(), out.size()), 0);
    EXPECT_TRUE(SameBytes(ReadPeer(pair.peer, out.size()).bytes, out));
    ASSERT_EQ(send(pair.peer, in.data(), static_cast<int>(in.size()), 0), static_cast<int>(in.size()));
    const Reading r = ReadProgram(pair.program, in.size());
    EXPECT_TRUE(SameBytes(r.bytes, in.substr(0, kAfter - kOut))) << "exactly N bytes moved in all";
    EXPECT_EQ(r.last, c.receiveEnds);
    EXPECT_EQ(ProgramSend(pair.program, "more", 4), c.sendAnswers);
    EXPECT_EQ(PeerNext(pair.peer), 0) << "the peer sees the end of the stream, no byte more";
    CloseProgram(pair.program);
    ClosePlain(pair.peer);
  }
}

// A slow close holds the FIN back, either way, while the bytes before it move at once.
TEST_F(StreamFaultsTest, SlowCloseHoldsTheFinBack) {
  SettingsExtension e{};
  e.streamSlowCloseMs = 1500;
  ApplyStream(e);
  enum class How { kProgramShutdown, kProgramClose, kPeerShutdown };
  for (How how : {How::kProgramShutdown, How::kProgramClose, How::kPeerShutdown}) {
    SCOPED_TRACE(how == How::kProgramShutdown ? "the program's shutdown"
                 : how == How::kProgramClose  ? "the program's closesocket"
                                              : "the peer's shutdown");
    const StreamPair pair = ProgramToPlain();
    const std::string data = Pattern(20000, 3);
    int64_t closedUs = 0;
    Reading r;
    if (how == How::kPeerShutdown) {
      ASSERT_EQ(send(pair.peer, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
      shutdown(pair.peer, SD_SEND);
      closedUs = NowUs();
      r = ReadProgram(pair.program, data.size());
    } else {
      ASSERT_EQ(ProgramSend(pair.program, data.data(), data.size()), 0);
      if (how == How::kProgramShutdown) {
        EXPECT_EQ(ProgramShutdown(pair.program, SD_SEND), 0);
      } else {
        CloseProgram(pair.program);
      }
      closedUs = NowUs();
      r = ReadPeer(pair.peer, data.size());
    }
    EXPECT_TRUE(SameBytes(r.bytes, data));
    EXPECT_LT(MsSince(closedUs), 1000) << "the bytes before the FIN are not held";
    char c;
    const int end = how == How::kPeerShutdown ? ProgramRecv(pair.program, &c, 1) : PeerNext(pair.peer);
    const int64_t finMs = MsSince(closedUs);
    EXPECT_EQ(end, 0) << "the end of the stream";
    EXPECT_GE(finMs, 1400) << "the FIN was not held";
    EXPECT_LT(finMs, 5000);
    if (how != How::kProgramClose) CloseProgram(pair.program);
    ClosePlain(pair.peer);
  }
}

// A stall, timed or as an outage switched on and off: nothing moves either way for its
// length, the connection stays up, and then every byte arrives intact and in order.
TEST_F(StreamFaultsTest, StallHoldsBothWaysThenEverythingArrives) {
  for (bool outage : {false, true}) {
    SCOPED_TRACE(outage ? "outage" : "timed stall");
    SettingsExtension stall{};
    if (outage) {
      ApplyStream({});
    } else {
      stall.streamStallAfterMs = 300;
      stall.streamStallForMs = 1500;
      ApplyStream(stall);
    }
    const StreamPair pair = ProgramToPlain();
    constexpr int kPieces = 50;
    constexpr size_t kSize = 500;
    Reading atProgram, atPeer;
    std::jthread programSends([&] { ProgramSendPaced(pair.program, kPieces, kSize, 50); });
    std::jthread peerSends([&] { PeerSendPaced(pair.peer, kPieces, kSize, 50); });
    std::jthread peerReads([&] { atPeer = ReadPeer(pair.peer, kPieces * kSize); });
    std::jthread timeline([&] {
      if (!outage) return;
      Sleep(300);
      stall.streamStalled = 1;
      ApplyStream(stall);
      Sleep(1200);
      ApplyStream({});
    });
    atProgram = ReadProgram(pair.program, kPieces * kSize, 8000);
    programSends.join();
    peerSends.join();
    peerReads.join();
    timeline.join();
    const std::string expected = Pattern(kPieces * kSize);
    EXPECT_TRUE(SameBytes(atProgram.bytes, expected)) << "inbound intact after the stall";
    EXPECT_TRUE(SameBytes(atPeer.bytes, expected)) << "outbound intact after the stall";
    EXPECT_GE(atProgram.longestGapUs, 1100000) << "inbound moved during the stall";
    EXPECT_GE(atPeer.longestGapUs, 1100000) << "outbound moved during the stall";
    ClosePlain(pair.peer);
    CloseProgram(pair.program);
  }
}

// A reset as a timeline step: a changed reset generation resets the connections open at
// that moment, whether it comes alone or beside a stream condition; one made afterwards works.
TEST_F(StreamFaultsTest, ResetGenerationResetsTheOpenConnections) {
  uint32_t generation = 5;
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "the step alone" : "the step beside a down cap");
    SettingsExtension e{};
    if (!alone) e.streamDownKbps = 1000000;
    e.streamResetGeneration = generation++;  // heard first, or moved before the connection: no reset of it
    ApplyStream(e);
    const StreamPair open = ProgramToPlain();
    ASSERT_EQ(ProgramSend(open.program, "before", 6), 0);
    EXPECT_EQ(ReadPeer(open.peer, 6).bytes, "before");
    int received = 1;
    std::jthread receiver([&] { received = ReadProgram(open.program, 1).last; });
    Sleep(200);
    e.streamResetGeneration = generation++;
    const int64_t stepUs = NowUs();
    ApplyStream(e);
    receiver.join();
    EXPECT_EQ(received, -WSAECONNRESET) << "the waiting receive";
    EXPECT_LT(MsSince(stepUs), 4000);
    char c;
    EXPECT_EQ(ProgramRecv(open.program, &c, 1), -WSAECONNRESET) << "the next receive";
    EXPECT_EQ(ProgramSend(open.program, "x", 1), WSAECONNRESET) << "the next send";
    EXPECT_EQ(PeerNext(open.peer), 0) << "the peer sees the end of the stream";

    const StreamPair later = ProgramToPlain();
    ASSERT_EQ(ProgramSend(later.program, "after", 5), 0);
    EXPECT_EQ(ReadPeer(later.peer, 5).bytes, "after");
    ASSERT_EQ(send(later.peer, "reply", 5, 0), 5);
    EXPECT_EQ(ReadProgram(later.program, 5).bytes, "reply") << "a connection made after the step is not reset";
    for (const StreamPair& pair : {open, later}) {
      CloseProgram(pair.program);
      ClosePlain(pair.peer);
    }
  }
}

// Bytes held by the latency when the program shuts its sending side down or closes the
// socket are handed on at once, then the end of the stream, long before the latency.
TEST_F(StreamFaultsTest, HeldBytesLeaveAtShutdownAndClose) {
  SettingsExtension e{};
  e.streamLatencyMs = 3000;  // each connect takes it too
  ApplyStream(e);
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closesocket" : "shutdown(SD_SEND)");
    const StreamPair pair = ProgramToPlain();
    const std::string data = Pattern(40000, 11);
    ASSERT_EQ(ProgramSend(pair.program, data.data(), data.size()), 0);
    const int64_t closedUs = NowUs();
    if (close) {
      CloseProgram(pair.program);
    } else {
      EXPECT_EQ(ProgramShutdown(pair.program, SD_SEND), 0);
    }
    const Reading r = ReadPeer(pair.peer, data.size() + 1);
    EXPECT_TRUE(SameBytes(r.bytes, data));
    EXPECT_EQ(r.last, 0) << "then the end of the stream";
    EXPECT_LT(MsSince(closedUs), 2000) << "the held bytes waited out the latency";
    if (!close) {
      ASSERT_EQ(send(pair.peer, "reply", 5, 0), 5);
      EXPECT_EQ(ReadProgram(pair.program, 5).bytes, "reply") << "the receiving side stays open";
      CloseProgram(pair.program);
    }
    ClosePlain(pair.peer);
  }
}

// A full send buffer: non-blocking sends answer WSAEWOULDBLOCK; then, once bytes leave and
// room frees (not before), a registration gets FD_WRITE, a blocking send that waited is taken,
// an overlapped send waiting completes; the peer reads every byte in order.
TEST_F(StreamFaultsTest, FullSendBufferWaitsForRoom) {
  SettingsExtension e{};
  e.streamLatencyMs = 1000;
  ApplyStream(e);
  enum class Wait { kEventRegistration, kWindowRegistration, kBlockingSend, kOverlappedSend };
  for (Wait wait : {Wait::kEventRegistration, Wait::kWindowRegistration, Wait::kBlockingSend, Wait::kOverlappedSend}) {
    SCOPED_TRACE(wait == Wait::kEventRegistration    ? "FD_WRITE to an event"
                 : wait == Wait::kWindowRegistration ? "FD_WRITE to a window"
                 : wait == Wait::kBlockingSend       ? "a blocking send"
                                                     : "an overlapped send");
    const StreamPair pair = ProgramToPlain();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HWND hwnd = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    int error = 0;
    if (wait == Wait::kWindowRegistration) {
      ASSERT_EQ(table_.lpWSPAsyncSelect(pair.program, hwnd, kNotice, FD_WRITE, &error), 0) << error;
    } else if (wait == Wait::kEventRegistration) {
      ASSERT_EQ(table_.lpWSPEventSelect(pair.program, event, FD_WRITE, &error), 0) << error;
    } else {
      SetProgramNonBlocking(pair.program, true);
    }
    // Whether FD_WRITE came within `ms`.
    auto fdWrite = [&](DWORD ms) {
      const DWORD start = GetTickCount();
      do {
        if (wait == Wait::kWindowRegistration) {
          MSG m;
          while (PeekMessageA(&m, hwnd, kNotice, kNotice, PM_REMOVE)) {
            if (WSAGETSELECTEVENT(m.lParam) == FD_WRITE) return true;
          }
        } else if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
          WSANETWORKEVENTS events{};
          EXPECT_EQ(table_.lpWSPEnumNetworkEvents(pair.program, event, &events, &error), 0) << error;
          if (events.lNetworkEvents & FD_WRITE) return true;
        }
        Sleep(5);
      } while (GetTickCount() - start < ms);
      return false;
    };
    const bool registered = wait == Wait::kEventRegistration || wait == Wait::kWindowRegistration;
    if (registered) {
      EXPECT_TRUE(fdWrite(2000)) << "writable at registration";
    }

    std::string sent;
    const std::string last = Pattern(4096, 1);  // what the waiting send carries, whatever it follows
    auto sendSome = [&]() {
      const std::string piece = Pattern(4096, static_cast<uint32_t>(sent.size()));
      WSABUF buffer{static_cast<ULONG>(piece.size()), const_cast<char*>(piece.data())};
      DWORD taken = 0;
      WSATHREADID thread{};
      if (table_.lpWSPSend(pair.program, &buffer, 1, &taken, 0, nullptr, nullptr, &thread, &error) != 0) return error;
      sent += piece.substr(0, taken);
      return 0;
    };
    const int64_t firstUs = NowUs();
    int answer = 0;
    while (sent.size() < (64u << 20) && (answer = sendSome()) == 0) {
    }
    ASSERT_EQ(answer, WSAEWOULDBLOCK) << "the buffer never filled";
    EXPECT_GE(sent.size(), 64u * 1024) << "the buffer holds at least 64 KiB";
    Reading atPeer;
    std::jthread peerReads([&] { atPeer = ReadPeer(pair.peer, ~size_t{0}); });
    if (registered) {
      EXPECT_TRUE(fdWrite(10000)) << "FD_WRITE once room freed";
      EXPECT_GE(MsSince(firstUs), 850) << "room before any byte could leave";
      EXPECT_EQ(sendSome(), 0) << "taken again after FD_WRITE";
    } else if (wait == Wait::kBlockingSend) {
      SetProgramNonBlocking(pair.program, false);
      EXPECT_EQ(ProgramSend(pair.program, last.data(), last.size()), 0);
      EXPECT_GE(MsSince(firstUs), 850) << "a blocking send taken before any byte could leave";
      sent += last;
    } else {
      WSAOVERLAPPED overlapped{};
      overlapped.hEvent = event;
      WSABUF buffer{static_cast<ULONG>(last.size()), const_cast<char*>(last.data())};
      DWORD taken = 0;
      WSATHREADID thread{};
      const int result = table_.lpWSPSend(pair.program, &buffer, 1, &taken, 0, &overlapped, nullptr, &thread, &error);
      EXPECT_TRUE(result == 0 || error == WSA_IO_PENDING) << error;
      EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0) << "the overlapped send completes once room freed";
      EXPECT_GE(MsSince(firstUs), 850) << "an overlapped send completed before any byte could leave";
      DWORD flags = 0;
      EXPECT_TRUE(table_.lpWSPGetOverlappedResult(pair.program, &overlapped, &taken, FALSE, &flags, &error)) << error;
      EXPECT_EQ(taken, last.size());
      sent += last;
    }
    EXPECT_EQ(ProgramShutdown(pair.program, SD_SEND), 0);
    peerReads.join();
    EXPECT_EQ(atPeer.last, 0);
    EXPECT_TRUE(SameBytes(atPeer.bytes, sent));
    if (wait == Wait::kWindowRegistration) table_.lpWSPAsyncSelect(pair.program, hwnd, 0, 0, &error);
    if (wait == Wait::kEventRegistration) table_.lpWSPEventSelect(pair.program, nullptr, 0, &error);
    CloseProgram(pair.program);
    ClosePlain(pair.peer);
    DestroyWindow(hwnd);
    CloseHandle(event);
  }
}

}  // namespace
}  // namespace tarvelo
