// The stream road's send side through the DLL on real loopback TCP, against a plain peer:
// every send form under latency and a cap with the bytes intact and in order, a full buffer
// answering WSAEWOULDBLOCK and then FD_WRITE, close and shutdown handing held bytes on (and a
// slow close holding the FIN), a blocking connect taking a round trip, and the faults as the
// program and the peer see them. Bounds are wide, for a loaded machine.

#include <mswsock.h>

#include <string>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

// Completion key attached to sockets associated with port_; the completion-port checks compare it
// to show that a completion came back with the key its socket was registered under.
constexpr ULONG_PTR kKey = 0x53;

// A completion routine is a plain function and cannot capture a test's locals, so results pass
// through this static list. It outlives a single SendAll, which therefore clears it before issuing
// its sends.
std::vector<DWORD>& RoutineBytes() {
  static std::vector<DWORD> bytes;  // they run on the test thread
  return bytes;
}
// One entry is added per completion, in the order the routines run, and the overlapped pointer is
// not looked at. A failed send is stored as 0xFFFFFFFF, which cannot equal the byte count SendAll
// expects.
void CALLBACK RecordRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
  RoutineBytes().push_back(error == 0 ? bytes : 0xFFFFFFFF);
}

// i * 13 alone repeats every 256 bytes, so i / 509 shifts it along the way: byte 256 is 0 again,
// but byte 512 is 6656 + 1, which is 1 after the cast. Bytes 8000 apart differ by 79 or 80 modulo
// 256, so two neighbouring 8000-byte pieces that swapped places would show up in the comparison.
std::string Pattern(size_t bytes) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(i * 13 + i / 509);
  return s;
}

// The first three forms report at once how many bytes were taken, in `sent`. The last three are
// overlapped, and SendAll collects their completions after all the sends are issued.
enum class Form { kBlocking, kNonBlocking, kSendTo, kEvent, kRoutine, kPort };
const char* FormName(Form f) {
  switch (f) {
    case Form::kBlocking: return "blocking";
    case Form::kNonBlocking: return "non-blocking";
    case Form::kSendTo: return "WSPSendTo";
    case Form::kEvent: return "overlapped, event";
    case Form::kRoutine: return "overlapped, routine";
    case Form::kPort: return "overlapped, completion port";
  }
  // Reached only for a value outside the enum, since each named form returns from the switch.
  return "?";
}

// What the peer read, and when its first and last bytes came.
struct PeerRead {
  std::string bytes;
  // Times are NowUs readings, so they can be subtracted from a start the test took with the same
  // clock. Both stay 0 if no byte arrived.
  int64_t firstUs = 0;
  int64_t lastUs = 0;
  int64_t endUs = 0;  // the end of the stream (0 read), or 0
  int endError = 0;   // the error that ended it instead
};

// Gives each test both ends of a real TCP connection: the program's end is opened through the
// provider's table and kept in sockets_, the peer's end is a plain socket accepted from listener_
// and kept in peers_. A test that closes either end itself must also erase it from its list, or
// the handle stays listed for teardown.
class StreamSendTest : public RealUdpTest {
 protected:
  void SetUp() override {
    RealUdpTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(listener_, 8);
    // The system chooses the port at bind, so the address is read back here; Connected and the
    // ConnectEx test both connect to it.
    int length = sizeof listenAddress_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&listenAddress_), &length);
  }
  void TearDown() override {
    for (SOCKET s : peers_) closesocket(s);
    closesocket(listener_);
    if (port_ != nullptr) CloseHandle(port_);
    RealUdpTest::TearDown();
  }

  // Sends a whole settings message with default base settings, so each call replaces the stream
  // conditions rather than adding to them. ApplyStream({}) is how a test lifts a latency or ends a
  // stall, also for a connection already open.
  void ApplyStream(const SettingsExtension& extension) {
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings(EmulationSettings{}, extension, message);
    controller_.SendRaw(hidden_, message, sizeof message);
  }

  // A stream socket through the provider, connected (blocking) to a plain peer; the peer.
  SOCKET Connected(SOCKET* peer, int64_t* connectUs = nullptr) {
    int error = 0;
    // A copy, so that setting the type and protocol for TCP leaves the catalog entry as it was.
    WSAPROTOCOL_INFOW info = catalog_.chain;
    info.iSocketType = SOCK_STREAM;
    info.iProtocol = IPPROTO_TCP;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    sockets_.push_back(s);
    const int64_t start = NowUs();
    // One thread can connect and then accept, because the listening side finishes the handshake
    // from its backlog before accept is called. The time handed back covers the connect alone.
    EXPECT_EQ(table_.lpWSPConnect(s, reinterpret_cast<sockaddr*>(&listenAddress_), sizeof listenAddress_, nullptr,
                                  nullptr, nullptr, nullptr, &error),
              0)
        << error;
    if (connectUs != nullptr) *connectUs = NowUs() - start;
    *peer = accept(listener_, nullptr, nullptr);
    EXPECT_NE(*peer, INVALID_SOCKET);
    peers_.push_back(*peer);
    // Bounds each peer read at 8 seconds, so a reader thread waiting for bytes that never come
    // ends with an error and its join returns.
    DWORD timeout = 8000;
    setsockopt(*peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return s;
  }

  // Reads the peer until `bytes` came (and, with `toEnd`, its end), on a thread of its own.
  static std::thread ReadPeer(SOCKET peer, size_t bytes, bool toEnd, PeerRead* read) {
    // Captures by value, so the thread holds a copy of the `read` pointer and the PeerRead must
    // outlive it. The thread writes without a lock; a test may look at the result only after join.
    return std::thread([=] {
      char data[8192];
      for (;;) {
        // Checked before each recv, so the thread stops without waiting for the end of the stream.
        // With `toEnd` the count is ignored, which is why those callers pass 0.
        if (!toEnd && read->bytes.size() >= bytes) return;
        const int n = recv(peer, data, sizeof data, 0);
        const int64_t now = NowUs();
        if (n == 0) {
          read->endUs = now;
          return;
        }
        if (n < 0) {
          read->endError = WSAGetLastError();
          return;
        }
        // Has to come before the append, because an empty string is what marks the first arrival.
        if (read->bytes.empty()) read->firstUs = now;
        read->lastUs = now;
        read->bytes.append(data, static_cast<size_t>(n));
      }
    });
  }

  // Returns 0 or the Winsock error code itself, so callers can loop while the result is 0 and then
  // compare it with the expected error. The const_cast is there because WSABUF has a non-const
  // pointer; a send only reads the bytes.
  int SendOnce(SOCKET s, const char* data, DWORD bytes, DWORD* sent) {
    WSABUF buffer{bytes, const_cast<char*>(data)};
    int error = 0;
    WSATHREADID thread = {};
    *sent = 0;
    return table_.lpWSPSend(s, &buffer, 1, sent, 0, nullptr, nullptr, &thread, &error) == 0 ? 0 : error;
  }

  // Sends all of `data` in pieces of `piece` bytes in the form given; false on a failure.
  bool SendAll(SOCKET s, const std::string& data, DWORD piece, Form form) {
    int error = 0;
    WSATHREADID thread = {};
    if (form == Form::kNonBlocking) {
      // Non-blocking mode stays on for the socket after this returns, so each form is given a
      // fresh connection by the test.
      u_long on = 1;
      DWORD returned = 0;
      table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, nullptr, &error);
    }
    if (form == Form::kPort) {
      if (port_ == nullptr) port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
      host_.AssociateCompletionPort(s, port_, kKey);
    }
    RoutineBytes().clear();
    // The caller's thread, as the system's Winsock opens it for a call with a routine.
    if (form == Form::kRoutine) host_.UpcallTable().lpWPUOpenCurrentThread(&thread, &error);
    // Each request is allocated separately: a pending send keeps the address of its WSAOVERLAPPED,
    // which must not move when the vector grows.
    struct Request {
      WSAOVERLAPPED overlapped{};
      DWORD bytes = 0;
    };
    std::vector<std::unique_ptr<Request>> requests;
    size_t offset = 0;
    while (offset < data.size()) {
      const DWORD bytes = static_cast<DWORD>(std::min<size_t>(piece, data.size() - offset));
      // Points straight into `data`, without a copy, so the string has to stay alive and unchanged
      // until the overlapped sends have completed.
      WSABUF buffer{bytes, const_cast<char*>(data.data() + offset)};
      DWORD sent = 0;
      switch (form) {
        case Form::kBlocking:
        case Form::kNonBlocking:
        case Form::kSendTo: {
          const int result = form == Form::kSendTo
                                 ? table_.lpWSPSendTo(s, &buffer, 1, &sent, 0, nullptr, 0, nullptr, nullptr, &thread,
                                                      &error)
                                 : table_.lpWSPSend(s, &buffer, 1, &sent, 0, nullptr, nullptr, &thread, &error);
          // No room yet: the offset has not moved, so the same piece is offered again after 5 ms.
          // `continue` inside the switch goes on with the while loop.
          if (result != 0 && form == Form::kNonBlocking && error == WSAEWOULDBLOCK) {
            Sleep(5);
            continue;
          }
          if (result != 0) {
            ADD_FAILURE() << FormName(form) << " send failed: " << error;
            return false;
          }
          EXPECT_GT(sent, 0u);
          // Advances by what was taken, not by what was offered. If 3000 of 8000 bytes were
          // accepted, the next pass starts 3000 further on and nothing is lost or sent twice.
          offset += sent;
          continue;
        }
        case Form::kEvent:
        case Form::kRoutine:
        case Form::kPort: {
          auto request = std::make_unique<Request>();
          request->bytes = bytes;
          if (form == Form::kEvent) request->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
          const int result = table_.lpWSPSend(s, &buffer, 1, &sent, 0, &request->overlapped,
                                              form == Form::kRoutine ? &RecordRoutine : nullptr, &thread, &error);
          // An immediate success and WSA_IO_PENDING are treated alike: in both cases the
          // completion is still signalled, queued or called, and is collected below.
          if (result != 0 && error != WSA_IO_PENDING) {
            ADD_FAILURE() << FormName(form) << " send failed: " << error;
            return false;
          }
          requests.push_back(std::move(request));
          // An overlapped send takes the full piece however long it waits, so the offset moves by
          // the whole piece; the byte count is checked at its completion.
          offset += bytes;
          continue;
        }
      }
    }
    // Every overlapped send completes with all its bytes.
    for (size_t i = 0; i < requests.size(); ++i) {
      Request& r = *requests[i];
      DWORD bytes = 0;
      if (form == Form::kEvent) {
        EXPECT_EQ(WaitForSingleObject(r.overlapped.hEvent, 10000), WAIT_OBJECT_0) << "send " << i;
        // The event has already been waited for, so the result is fetched with the wait flag
        // FALSE.
        DWORD flags = 0;
        EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &r.overlapped, &bytes, FALSE, &flags, &error)) << error;
        CloseHandle(r.overlapped.hEvent);
      } else if (form == Form::kPort) {
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        EXPECT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &done, 10000)) << "send " << i;
        EXPECT_EQ(key, kKey);
        // In order: the buffer takes the sends as they were made.
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&r.overlapped));
      } else {
        // Routines run only while this thread is in an alertable wait, hence SleepEx with TRUE.
        // Subtracting tick counts as unsigned values stays right when GetTickCount wraps.
        const DWORD start = GetTickCount();
        while (RoutineBytes().size() <= i && GetTickCount() - start < 10000) SleepEx(20, TRUE);
        bytes = RoutineBytes().size() > i ? RoutineBytes()[i] : 0;
      }
      // A routine that never ran gives 0 here and a failed one 0xFFFFFFFF, so both fail against
      // the size that was sent.
      EXPECT_EQ(bytes, r.bytes) << "send " << i;
    }
    if (form == Form::kRoutine) host_.UpcallTable().lpWPUCloseThread(&thread, &error);
    return true;
  }

  SOCKET listener_ = INVALID_SOCKET;
  sockaddr_in listenAddress_{};
  std::vector<SOCKET> peers_;
  // Created at first use and shared by the later sockets of the same test; null means not yet
  // created. Each user takes its own completions off, so the next one finds none left over.
  HANDLE port_ = nullptr;
};

// Takes a plain function pointer, so the lambda passed in must capture nothing. It starts from a
// default extension, which leaves the other conditions at their defaults.
SettingsExtension With(void (*set)(SettingsExtension&)) {
  SettingsExtension e{};
  set(e);
  return e;
}

TEST_F(StreamSendTest, EverySendFormArrivesIntactAndInOrderUnderLatencyAndCap) {
  struct Condition {
    const char* name;
    SettingsExtension extension;
    int64_t leastFirstUs;  // the first byte's arrival after the first send, at least
    int64_t leastAllUs;    // the last byte's, at least
  };
  // The lower bounds sit below the computed times to allow for timer steps: 160 000 bytes at 200
  // 000 a second take 800 ms and 550 ms is required, while a latency of 150 ms must show as at
  // least 120 ms.
  const Condition conditions[] = {
      {"nothing set", {}, 0, 0},
      {"latency 150 ms", With([](SettingsExtension& e) { e.streamLatencyMs = 150; }), 120000, 120000},
      // 160 000 bytes at 200 000 bytes a second.
      {"cap 1600 kbps", With([](SettingsExtension& e) { e.streamUpKbps = 1600; }), 0, 550000},
  };
  const std::string data = Pattern(160000);
  for (const Condition& condition : conditions) {
    ApplyStream(condition.extension);
    for (Form form : {Form::kBlocking, Form::kNonBlocking, Form::kSendTo, Form::kEvent, Form::kRoutine, Form::kPort}) {
      SCOPED_TRACE(std::string(condition.name) + ", " + FormName(form));
      SOCKET peer;
      SOCKET s = Connected(&peer);
      PeerRead read;
      // The reader starts before the first send, because a blocking send may have to wait for the
      // peer to drain what came before it.
      std::thread reader = ReadPeer(peer, data.size(), false, &read);
      // Taken after the connect, so the round trip the connect waits under latency does not count
      // towards the bounds.
      const int64_t start = NowUs();
      SendAll(s, data, 8000, form);
      reader.join();
      ASSERT_EQ(read.bytes.size(), data.size());
      EXPECT_TRUE(read.bytes == data) << "bytes changed or reordered";
      EXPECT_GE(read.firstUs - start, condition.leastFirstUs);
      EXPECT_GE(read.lastUs - start, condition.leastAllUs);
      EXPECT_LT(read.lastUs - start, 10000000);
    }
  }
}

TEST_F(StreamSendTest, AFullBufferAnswersWouldBlockThenFdWriteWhenRoomFrees) {
  SettingsExtension e{};
  e.streamLatencyMs = 300;
  ApplyStream(e);
  for (bool byWindowSelect : {false, true}) {
    SCOPED_TRACE(byWindowSelect ? "select" : "event registration");
    SOCKET peer;
    SOCKET s = Connected(&peer);
    int error = 0;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!byWindowSelect) {
      // WSAEventSelect also makes a socket non-blocking, so only the select variant has to set
      // FIONBIO itself.
      ASSERT_EQ(table_.lpWSPEventSelect(s, event, FD_WRITE, &error), 0) << error;
    } else {
      u_long on = 1;
      DWORD returned = 0;
      table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, nullptr, &error);
    }
    const std::string piece = Pattern(8192);
    std::string accepted;
    int result = 0;
    DWORD sent = 0;
    // At most 1000 pieces of 8192 bytes, about 8 MB, are offered; the loop must end by a refusal
    // well before that.
    for (int i = 0; i < 1000; ++i) {
      result = SendOnce(s, piece.data(), static_cast<DWORD>(piece.size()), &sent);
      if (result != 0) break;
      accepted.append(piece.data(), sent);
    }
    ASSERT_EQ(result, WSAEWOULDBLOCK) << "a full buffer refuses a non-blocking send";
    EXPECT_GE(accepted.size(), 64u * 1024) << "the buffer holds at least 64 KiB";
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    // A zero timeout makes select a poll: it reports the state now and does not wait for room.
    timeval none{0, 0};
    EXPECT_EQ(table_.lpWSPSelect(0, nullptr, &writable, nullptr, &none, &error), 0) << "not writable while full";
    PeerRead read;
    std::thread reader = ReadPeer(peer, accepted.size() + piece.size(), false, &read);
    if (!byWindowSelect) {
      // Registering on a connected socket can signal FD_WRITE at once. Clearing that leaves the
      // wait below to a signal that comes after the refusal.
      ResetEvent(event);
      ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0) << "FD_WRITE when room frees";
      WSANETWORKEVENTS events{};
      ASSERT_EQ(table_.lpWSPEnumNetworkEvents(s, event, &events, &error), 0) << error;
      EXPECT_NE(events.lNetworkEvents & FD_WRITE, 0);
      EXPECT_EQ(events.iErrorCode[FD_WRITE_BIT], 0);
    } else {
      // The earlier select emptied the set when it found nothing writable, so the socket is put in
      // again.
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      timeval wait{5, 0};
      EXPECT_EQ(table_.lpWSPSelect(0, nullptr, &writable, nullptr, &wait, &error), 1) << "writable once room frees";
    }
    ASSERT_EQ(SendOnce(s, piece.data(), static_cast<DWORD>(piece.size()), &sent), 0);
    accepted.append(piece.data(), sent);
    reader.join();
    // Cutting `accepted` to the length read keeps the two checks apart: this one finds changed or
    // reordered bytes, the next one missing bytes.
    EXPECT_TRUE(read.bytes == accepted.substr(0, read.bytes.size()));
    EXPECT_EQ(read.bytes.size(), accepted.size());
    CloseHandle(event);
  }
}

// A window registration is told FD_WRITE when room frees after a refused send, as Winsock
// re-enables it.
TEST_F(StreamSendTest, AWindowRegistrationGetsFdWriteWhenRoomFrees) {
  constexpr UINT kMessage = WM_USER + 21;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "StreamSendTestWindow";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  SettingsExtension e{};
  e.streamLatencyMs = 300;
  ApplyStream(e);
  SOCKET peer;
  SOCKET s = Connected(&peer);
  int error = 0;
  ASSERT_EQ(table_.lpWSPAsyncSelect(s, window, kMessage, FD_WRITE, &error), 0) << error;
  // Whatever the registration gave at once (the next provider's own FD_WRITE) is taken first.
  auto takeWrite = [&](DWORD waitMs) {
    const DWORD start = GetTickCount();
    do {
      MSG message;
      while (PeekMessageA(&message, window, kMessage, kMessage, PM_REMOVE)) {
        if (WSAGETSELECTEVENT(message.lParam) == FD_WRITE && message.wParam == s) return true;
      }
      Sleep(10);
    } while (GetTickCount() - start < waitMs);
    return false;
  };
  takeWrite(200);
  const std::string piece = Pattern(8192);
  DWORD sent = 0;
  int result = 0;
  size_t accepted = 0;
  for (int i = 0; i < 1000 && result == 0; ++i) {
    result = SendOnce(s, piece.data(), static_cast<DWORD>(piece.size()), &sent);
    if (result == 0) accepted += sent;
  }
  // Winsock posts FD_WRITE again only after a send was refused, so without this refusal the wait
  // below would have nothing to wait for.
  ASSERT_EQ(result, WSAEWOULDBLOCK);
  PeerRead read;
  std::thread reader = ReadPeer(peer, accepted, false, &read);
  EXPECT_TRUE(takeWrite(5000)) << "FD_WRITE when room frees";
  reader.join();
  EXPECT_EQ(read.bytes.size(), accepted);
  // An event mask of 0 cancels the registration before its window is destroyed.
  table_.lpWSPAsyncSelect(s, window, 0, 0, &error);
  DestroyWindow(window);
}

TEST_F(StreamSendTest, CloseAndShutdownHandHeldBytesOnAndASlowCloseHoldsTheFin) {
  struct Case {
    const char* name;
    bool close;
    uint32_t slowCloseMs;
  };
  const Case cases[] = {{"close", true, 0}, {"shutdown", false, 0}, {"close, slow", true, 700},
                        {"shutdown, slow", false, 700}};
  const std::string data = Pattern(20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Connected first: under the latency below a connect would wait out its round trip.
    ApplyStream({});
    SOCKET peer;
    SOCKET s = Connected(&peer);
    SettingsExtension e{};
    e.streamLatencyMs = 3000;  // far longer than the bounds: a close does not wait it out
    e.streamSlowCloseMs = c.slowCloseMs;
    ApplyStream(e);
    PeerRead read;
    std::thread reader = ReadPeer(peer, 0, true, &read);
    DWORD sent = 0;
    ASSERT_EQ(SendOnce(s, data.data(), static_cast<DWORD>(data.size()), &sent), 0);
    EXPECT_EQ(sent, data.size());
    Sleep(100);
    int error = 0;
    const int64_t start = NowUs();
    if (c.close) {
      ASSERT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
      sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
      EXPECT_LT(NowUs() - start, 500000) << "closesocket returns at once";
    } else {
      ASSERT_EQ(table_.lpWSPShutdown(s, SD_SEND, &error), 0) << error;
      // Shutdown refuses new sends at once, even though bytes accepted before it are still handed
      // on to the peer.
      EXPECT_EQ(SendOnce(s, data.data(), 10, &sent), WSAESHUTDOWN);
    }
    reader.join();
    EXPECT_TRUE(read.bytes == data);
    // 2 seconds lies below the 3-second latency, so bytes that waited out their delay would fail
    // this check.
    EXPECT_LT(read.lastUs - start, 2000000) << "held bytes leave at once";
    ASSERT_NE(read.endUs, 0) << "the peer sees the end of the stream; error " << read.endError;
    if (c.slowCloseMs != 0) {
      // Measured from the last byte rather than from the close, so it shows the gap before the end
      // of the stream: 700 ms asked for, at least 500 ms required.
      EXPECT_GE(read.endUs - read.lastUs, 500000) << "the FIN is held back";
    } else {
      EXPECT_LT(read.endUs - start, 2000000);
    }
  }
}

// What the road holds when the program can no longer wait for it: a blocking send past its
// SO_SNDTIMEO, overlapped sends not yet accepted at the close, and an error from below after
// the bytes were accepted, answered at the next call.
TEST_F(StreamSendTest, TimeoutsAbortsAndErrorsFromBelow) {
  const std::string piece = Pattern(16384);
  {
    SCOPED_TRACE("a blocking send waiting for room ends at SO_SNDTIMEO");
    ApplyStream(With([](SettingsExtension& e) { e.streamStalled = 1; }));
    SOCKET peer;
    SOCKET s = Connected(&peer);
    DWORD timeout = 400;
    int error = 0;
    table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout, &error);
    int result = 0;
    DWORD sent = 0;
    int64_t start = 0;
    for (int i = 0; i < 200 && result == 0; ++i) {
      // Restarted before each send, so the time checked is that of the last send, the one that
      // waited for room, and not of those that filled the buffer.
      start = NowUs();
      result = SendOnce(s, piece.data(), static_cast<DWORD>(piece.size()), &sent);
    }
    EXPECT_EQ(result, WSAETIMEDOUT);
    EXPECT_GE(NowUs() - start, 300000);
  }
  {
    SCOPED_TRACE("overlapped sends not yet accepted at the close complete as aborted");
    // The stall applied in the block above is still in force; this block depends on it.
    SOCKET peer;
    SOCKET s = Connected(&peer);
    std::vector<WSAOVERLAPPED> requests(12);  // 192 KiB: beyond the buffer while stalled
    for (WSAOVERLAPPED& overlapped : requests) {
      overlapped = {};
      overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      WSABUF buffer{static_cast<ULONG>(piece.size()), const_cast<char*>(piece.data())};
      DWORD sent = 0;
      int error = 0;
      WSATHREADID thread = {};
      const int result = table_.lpWSPSend(s, &buffer, 1, &sent, 0, &overlapped, nullptr, &thread, &error);
      EXPECT_TRUE(result == 0 || error == WSA_IO_PENDING) << error;
    }
    Sleep(200);
    EXPECT_EQ(WaitForSingleObject(requests.back().hEvent, 0), WAIT_TIMEOUT) << "waits for room while stalled";
    int error = 0;
    ASSERT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
    size_t aborted = 0;
    for (WSAOVERLAPPED& overlapped : requests) {
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
      // The socket is closed by now, so lpWSPGetOverlappedResult cannot be asked; the completion's
      // error code is read from the Offset field instead.
      if (overlapped.Offset == WSA_OPERATION_ABORTED) ++aborted;
      CloseHandle(overlapped.hEvent);
    }
    EXPECT_GT(aborted, 0u);
    EXPECT_EQ(requests.back().Offset, static_cast<DWORD>(WSA_OPERATION_ABORTED));
  }
  {
    SCOPED_TRACE("the peer's reset meets held bytes: the program's next send answers it");
    ApplyStream(With([](SettingsExtension& e) { e.streamLatencyMs = 300; }));
    SOCKET peer;
    SOCKET s = Connected(&peer);
    // Linger on with a time of 0 makes closesocket send a reset instead of an orderly end.
    LINGER abortive{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    DWORD sent = 0;
    ASSERT_EQ(SendOnce(s, piece.data(), 1000, &sent), 0);
    closesocket(peer);
    peers_.erase(std::find(peers_.begin(), peers_.end(), peer));
    int result = 0;
    // The error shows only once the held bytes have met the reset, so sends may succeed for a
    // while; up to 100 tries 20 ms apart give it about 2 seconds.
    for (int i = 0; i < 100 && result == 0; ++i) {
      Sleep(20);
      result = SendOnce(s, piece.data(), 1000, &sent);
    }
    EXPECT_TRUE(result == WSAECONNRESET || result == WSAECONNABORTED) << result;
  }
}

TEST_F(StreamSendTest, ABlockingConnectTakesOneRoundTrip) {
  SettingsExtension e{};
  e.streamLatencyMs = 200;
  e.streamInboundLatencyMs = 150;
  ApplyStream(e);
  SOCKET peer;
  int64_t connectUs = 0;
  Connected(&peer, &connectUs);
  // The round trip is 200 + 150 = 350 ms; 300 ms is required.
  EXPECT_GE(connectUs, 300000);
  EXPECT_LT(connectUs, 5000000);
}

TEST_F(StreamSendTest, FaultsAsTheProgramAndThePeerSeeThem) {
  struct Case {
    const char* name;
    SettingsExtension extension;
    size_t sendBytes;
    size_t peerBytes;  // what the peer reads before the stream ends
    int programError;  // the program's next send after the fault
  };
  const Case cases[] = {
      {"reset after 400 ms", With([](SettingsExtension& e) { e.streamResetAfterMs = 400; }), 3000, 3000,
       WSAECONNRESET},
      {"reset after 5000 bytes", With([](SettingsExtension& e) { e.streamResetAfterBytes = 5000; }), 8000, 5000,
       WSAECONNRESET},
      {"close after 5000 bytes", With([](SettingsExtension& e) { e.streamCloseAfterBytes = 5000; }), 8000, 5000,
       WSAECONNABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyStream(c.extension);
    SOCKET peer;
    SOCKET s = Connected(&peer);
    PeerRead read;
    std::thread reader = ReadPeer(peer, 0, true, &read);
    const std::string data = Pattern(c.sendBytes);
    DWORD sent = 0;
    // The send is accepted whole even where the fault cuts it: of 8000 bytes taken here, the peer
    // reads 5000.
    ASSERT_EQ(SendOnce(s, data.data(), static_cast<DWORD>(data.size()), &sent), 0);
    reader.join();
    EXPECT_EQ(read.bytes.size(), c.peerBytes);
    EXPECT_TRUE(read.bytes == data.substr(0, read.bytes.size()));
    // Even for the reset cases the peer sees an orderly end at this point, while the program's
    // sends already fail; the peer meets a real reset when the program closes, as the next block
    // shows.
    EXPECT_NE(read.endUs, 0) << "the peer sees the end of the stream; error " << read.endError;
    // The program's sends fail as they would after the real event.
    int result = 0;
    for (int i = 0; i < 100 && result == 0; ++i) {
      result = SendOnce(s, data.data(), 100, &sent);
      if (result == 0) Sleep(20);
    }
    EXPECT_EQ(result, c.programError);
  }
  {
    SCOPED_TRACE("a reset closes abortively at the program's close: the peer sees a reset");
    ApplyStream(cases[0].extension);
    SOCKET peer;
    SOCKET s = Connected(&peer);
    // Well past the 400 ms after which the reset falls.
    Sleep(900);
    int error = 0;
    table_.lpWSPCloseSocket(s, &error);
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
    Sleep(100);
    char byte = 0;
    int peerResult = 0;
    // A reset may surface in either call, so the peer tries both. A recv of 0 is just the end of
    // the stream and keeps the loop going; a negative result ends it.
    for (int i = 0; i < 20 && peerResult >= 0; ++i) {
      peerResult = send(peer, &byte, 1, 0);
      if (peerResult >= 0) peerResult = recv(peer, &byte, 1, 0) < 0 ? -1 : 0;
      Sleep(20);
    }
    EXPECT_LT(peerResult, 0);
  }
  {
    SCOPED_TRACE("stall: the bytes wait, the connection stays up, and they leave when it ends");
    ApplyStream(With([](SettingsExtension& e) { e.streamStalled = 1; }));
    SOCKET peer;
    SOCKET s = Connected(&peer);
    // This recv is meant to time out, so the 8 seconds set by Connected are cut to 600 ms, and
    // raised again once the stall is lifted.
    DWORD timeout = 600;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    const std::string data = Pattern(4000);
    DWORD sent = 0;
    ASSERT_EQ(SendOnce(s, data.data(), static_cast<DWORD>(data.size()), &sent), 0);
    char buffer[8192];
    EXPECT_EQ(recv(peer, buffer, sizeof buffer, 0), SOCKET_ERROR) << "nothing moves while stalled";
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    ApplyStream({});
    timeout = 5000;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    PeerRead read;
    std::thread reader = ReadPeer(peer, data.size(), false, &read);
    reader.join();
    EXPECT_TRUE(read.bytes == data);
  }
}


// ConnectEx completes one round trip after its connection was made, as a blocking connect
// returns, and its connection meets the faults: a reset after a time falls on it too.
TEST_F(StreamSendTest, ConnectExTakesARoundTripAndItsConnectionMeetsItsFaults) {
  ApplyStream(With([](SettingsExtension& e) {
    e.streamLatencyMs = 150;
    e.streamInboundLatencyMs = 150;
    e.streamResetAfterMs = 900;
  }));
  for (bool byPort : {false, true}) {
    SCOPED_TRACE(byPort ? "completion port" : "event");
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    ASSERT_NE(s, INVALID_SOCKET) << error;
    sockets_.push_back(s);
    // ConnectEx requires a socket that is already bound.
    sockaddr_in local = Loopback(0);
    ASSERT_EQ(table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&local), sizeof local, &error), 0) << error;
    // Asked for through the provider's own ioctl, so the call goes through the provider under test
    // and not straight to the system.
    LPFN_CONNECTEX connectEx = nullptr;
    GUID guid = WSAID_CONNECTEX;
    DWORD returned = 0;
    ASSERT_EQ(table_.lpWSPIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &connectEx,
                                sizeof connectEx, &returned, nullptr, nullptr, nullptr, &error),
              0)
        << error;
    WSAOVERLAPPED overlapped{};
    if (byPort) {
      if (port_ == nullptr) port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
      host_.AssociateCompletionPort(s, port_, kKey);
    } else {
      overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    DWORD sent = 0;
    const int64_t issued = NowUs();
    const BOOL ok = connectEx(s, reinterpret_cast<const sockaddr*>(&listenAddress_), sizeof listenAddress_, nullptr,
                              0, &sent, reinterpret_cast<LPOVERLAPPED>(&overlapped));
    ASSERT_TRUE(ok || GetLastError() == WSA_IO_PENDING) << GetLastError();
    // The connection itself is made without the delay, so accept can finish first; what is held
    // back is the completion the program waits for.
    SOCKET peer = accept(listener_, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    peers_.push_back(peer);
    DWORD timeout = 5000;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    if (byPort) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED done = nullptr;
      ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &done, 5000));
      EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&overlapped));
      EXPECT_EQ(key, kKey);
    } else {
      ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
      DWORD bytes = 0, flags = 0;
      EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &overlapped, &bytes, FALSE, &flags, &error)) << error;
      CloseHandle(overlapped.hEvent);
    }
    // 150 ms each way makes 300 ms; 250 ms is required.
    EXPECT_GE(NowUs() - issued, 250000) << "one round trip of the stream latencies";
    EXPECT_EQ(overlapped.Offset, 0u);
    // A socket connected by ConnectEx needs this before calls such as shutdown and getpeername
    // work on it.
    ASSERT_EQ(table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0, &error), 0) << error;
    PeerRead read;
    std::thread reader = ReadPeer(peer, 0, true, &read);
    reader.join();
    EXPECT_NE(read.endUs, 0) << "the peer sees the end of the stream; error " << read.endError;
    EXPECT_GE(read.endUs - issued, 750000);
    // One try is enough here: the peer has already seen the end of the stream, so the reset has
    // taken place.
    EXPECT_EQ(SendOnce(s, "x", 1, &sent), WSAECONNRESET);
  }
}

}  // namespace
}  // namespace tarvelo
