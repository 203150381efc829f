// A stream socket's receive side through the DLL on real loopback TCP: every receive form
// under inbound latency and a down cap with the bytes intact and in order; peeks, partial
// reads and FIONREAD; the peer's close and reset after the bytes before them, the slow close
// holding the end back; the faults as the program sees them; close with a receive waiting.
// A plain socket is the peer. Bounds are wide, for a loaded machine.

#include <string>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

// Drives the provider's calls on a program socket while a plain system socket plays the peer, and
// compares the bytes, errors and timing seen with the settings in force. A test applies its
// settings first, then makes a connection, sends from the peer and reads through the fixture's
// receive helpers. PrepareForm sets up the port, event, window or thread id that ReceiveOnce later
// waits on, so it must run before the first receive of that form; EndForm releases the event and
// window before the next form. Lower time bounds sit a little under the configured delay, and
// upper bounds are loose.
constexpr ULONG_PTR kKey = 0x52;

// Routine gets no pointer to the fixture, so its results pass to ReceiveOnce through function
// statics. They hold one completion, which allows one routine receive in flight at a time.
DWORD& RoutineResult() {
  static DWORD bytes = 0;
  return bytes;
}
DWORD& RoutineError() {
  static DWORD error = 0;
  return error;
}
// ReceiveOnce clears this before it posts the receive. Left true from the receive before, it would
// end the wait at once with the old count and error.
bool& RoutineRan() {
  static bool ran = false;
  return ran;
}
// Called while the test thread sleeps alertably in ReceiveOnce. It copies the outcome out, since
// the count and error reach the caller through these arguments.
void CALLBACK Routine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
  RoutineResult() = bytes;
  RoutineError() = error;
  RoutineRan() = true;
}

// The bytes the peer sends: a pattern whose every position is known.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Values run from 'A' to 'u'. The i * 7 part alone would repeat after 53 bytes, so a shift by 53
  // would go unseen; i / 251 moves the cycle on by one every 251 bytes. Byte 0 is 'A', byte 1 is
  // 'H', byte 53 is 'A' again, and byte 251 gives (1757 + 1) % 53 = 9, which is 'J'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
  return s;
}

// The ways a program can learn that bytes are there. A new value needs a name in FormName, a case
// in ReceiveOnce, any setup in PrepareForm, and a place in the list of forms that the first test
// walks.
enum class Form { kBlocking, kNonBlocking, kEvent, kRoutine, kPort, kSelect, kEventSelect, kWindowSelect };
const char* FormName(Form f) {
  switch (f) {
    case Form::kBlocking: return "blocking";
    case Form::kNonBlocking: return "non-blocking";
    case Form::kEvent: return "overlapped, event";
    case Form::kRoutine: return "overlapped, routine";
    case Form::kPort: return "overlapped, completion port";
    case Form::kSelect: return "select";
    case Form::kEventSelect: return "event registration";
    case Form::kWindowSelect: return "window registration";
  }
  return "?";
}

class StreamReceiveTest : public RealUdpTest {
 protected:
  // The port outlives the single forms, because PrepareForm reuses it for later sockets of the
  // same test, so it is closed here and not in EndForm.
  void TearDown() override {
    for (SOCKET s : plainSockets_) closesocket(s);
    if (port_ != nullptr) CloseHandle(port_);
    RealUdpTest::TearDown();
  }

  // The message carries the whole set of settings, so a field left at its default in the extension
  // replaces the value sent before. That is how ApplyStream({}) ends a stall.
  void ApplyStream(const SettingsExtension& extension) {
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings({}, extension, message);
    controller_.SendRaw(hidden_, message, sizeof message);
    Sleep(150);  // the road engages at the provider's next pass
  }

  // A connection: the program's socket through the provider, the plain peer accepted.
  void Connect(SOCKET* program, SOCKET* peer) {
    // The listener serves this one connection. Its backlog lets the system finish the handshake
    // before accept is called, so connecting and accepting can follow each other on one thread.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 2);
    int length = sizeof address;
    // Binding to port 0 lets the system choose a free port; this reads it back into the address
    // the program then connects to.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    *program = table_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    // A failed ASSERT returns from this function alone, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(*program, INVALID_SOCKET) << error;
    sockets_.push_back(*program);
    ASSERT_EQ(table_.lpWSPConnect(*program, reinterpret_cast<const sockaddr*>(&address), sizeof address, nullptr,
                                  nullptr, nullptr, nullptr, &error),
              0)
        << error;
    *peer = accept(listener, nullptr, nullptr);
    closesocket(listener);
    ASSERT_NE(*peer, INVALID_SOCKET);
    plainSockets_.push_back(*peer);
    // Taken after accept, so slightly later than the connection itself. Times measured from here
    // come out a little short, one reason the reset tests accept 350 ms for a 400 ms setting.
    connectedUs_ = NowUs();
  }

  // One synchronous receive: 0 with the count in *got, or the Winsock error with *got at 0. A
  // return of 0 with a count of 0 is the end of the stream. The flags are taken by value because
  // the provider call may write to them.
  int Recv(SOCKET s, char* data, DWORD size, DWORD flags, DWORD* got) {
    WSABUF buffer{size, data};
    int error = 0;
    *got = 0;
    return table_.lpWSPRecv(s, &buffer, 1, got, &flags, nullptr, nullptr, nullptr, &error) == 0 ? 0 : error;
  }
  void SetNonBlocking(SOCKET s) {
    u_long on = 1;
    DWORD returned = 0;
    int error = 0;
    table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, nullptr, &error);
  }
  // The FIONREAD count. The call's own result is dropped, so a failing call also reads as 0.
  u_long Readable(SOCKET s) {
    u_long bytes = 0;
    DWORD returned = 0;
    int error = 0;
    table_.lpWSPIoctl(s, FIONREAD, nullptr, 0, &bytes, sizeof bytes, &returned, nullptr, nullptr, nullptr, &error);
    return bytes;
  }
  // Polls a non-blocking receive until it answers something other than WSAEWOULDBLOCK.
  int PollRecv(SOCKET s, char* data, DWORD size, DWORD* got, DWORD timeoutMs = 8000) {
    const DWORD start = GetTickCount();
    for (;;) {
      const int error = Recv(s, data, size, 0, got);
      // At the time-out the caller gets WSAEWOULDBLOCK itself, which the stall test expects as its
      // answer. The unsigned subtraction stays right when the tick count wraps. The limit works on
      // a non-blocking socket; on a blocking one Recv itself would wait.
      if (error != WSAEWOULDBLOCK || GetTickCount() - start > timeoutMs) return error;
      Sleep(2);
    }
  }

  // One receive of the form; 0 with *got, or the error; -1 when it never completed.
  int ReceiveOnce(Form form, SOCKET s, char* data, DWORD size, DWORD* got) {
    *got = 0;
    // Winsock errors are positive, so -1 for a wait that ran out cannot be mistaken for one.
    int error = 0;
    switch (form) {
      case Form::kBlocking:
        return Recv(s, data, size, 0, got);
      case Form::kNonBlocking:
        return PollRecv(s, data, size, got);
      case Form::kSelect: {
        fd_set read;
        FD_ZERO(&read);
        FD_SET(s, &read);
        timeval wait{8, 0};
        // One ready socket is the sole good answer here: 0 is the time-out and SOCKET_ERROR a
        // failure, and both become -1.
        if (table_.lpWSPSelect(0, &read, nullptr, nullptr, &wait, &error) != 1) return -1;
        return Recv(s, data, size, 0, got);
      }
      case Form::kEventSelect: {
        const DWORD start = GetTickCount();
        for (;;) {
          if (WaitForSingleObject(event_, 8000) != WAIT_OBJECT_0) return -1;
          WSANETWORKEVENTS events{};
          // Reads and clears the recorded events and resets the event object. A wake-up without
          // FD_READ or FD_CLOSE goes round again until the 8 s are over.
          table_.lpWSPEnumNetworkEvents(s, event_, &events, &error);
          if ((events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) break;
          if (GetTickCount() - start > 8000) return -1;
        }
        // One receive per notice. When bytes remain after it, the receive call is what arms
        // FD_READ again, so the next ReceiveOnce has a notice to wait for.
        return Recv(s, data, size, 0, got);
      }
      case Form::kWindowSelect: {
        const DWORD start = GetTickCount();
        for (bool told = false; !told;) {
          MSG message;
          // Stops at the first useful notice, leaving later ones in the queue for the next
          // receive. The filter on kNotice keeps other window messages out.
          while (!told && PeekMessageA(&message, window_, kNotice, kNotice, PM_REMOVE)) {
            EXPECT_EQ(message.wParam, static_cast<WPARAM>(s));
            told = (WSAGETSELECTEVENT(message.lParam) & (FD_READ | FD_CLOSE)) != 0;
          }
          if (!told && GetTickCount() - start > 8000) return -1;
          if (!told) Sleep(1);
        }
        return Recv(s, data, size, 0, got);
      }
      case Form::kEvent:
      case Form::kRoutine:
      case Form::kPort: {
        WSAOVERLAPPED overlapped{};
        if (form == Form::kEvent) overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Cleared before the call, as the receive may complete at once and its routine may run at
        // the first alertable wait.
        RoutineRan() = false;
        WSABUF buffer{size, data};
        DWORD flags = 0;
        const int result = table_.lpWSPRecv(s, &buffer, 1, got, &flags, &overlapped,
                                            form == Form::kRoutine ? &Routine : nullptr, &thread_, &error);
        // Success at once and WSA_IO_PENDING take the same path below, because an overlapped
        // receive reports its completion through the event, routine or port in both cases.
        if (result != 0 && error != WSA_IO_PENDING) return error;
        if (form == Form::kEvent) {
          const bool done = WaitForSingleObject(overlapped.hEvent, 8000) == WAIT_OBJECT_0;
          CloseHandle(overlapped.hEvent);
          if (!done) return -1;
          // Does not wait (FALSE): the event has already shown the receive complete, so closing
          // its handle beforehand does no harm.
          if (!table_.lpWSPGetOverlappedResult(s, &overlapped, got, FALSE, &flags, &error)) return error;
          return 0;
        }
        if (form == Form::kRoutine) {
          const DWORD start = GetTickCount();
          while (!RoutineRan() && GetTickCount() - start < 8000) SleepEx(20, TRUE);
          if (!RoutineRan()) return -1;
          *got = RoutineResult();
          return static_cast<int>(RoutineError());
        }
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        // A false return has two meanings. With done null nothing came off the port within 8 s;
        // with done set, a receive that failed was taken from it, and its error is returned below.
        if (!GetQueuedCompletionStatus(port_, got, &key, &done, 8000) && done == nullptr) return -1;
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&overlapped));
        // The host stores the completion's error in Offset, so 0 here means success, as in the
        // other forms.
        return static_cast<int>(overlapped.Offset);
      }
    }
    return -1;
  }

  // Runs once per connection, before the peer sends. The blocking, select and event forms need
  // nothing prepared.
  void PrepareForm(Form form, SOCKET s) {
    if (form == Form::kRoutine) {
      int error = 0;
      // Names the current thread as the one to run the completion routine, so posting the receive
      // and the alertable wait must stay on this thread.
      host_.UpcallTable().lpWPUOpenCurrentThread(&thread_, &error);
    }
    if (form == Form::kNonBlocking) SetNonBlocking(s);
    if (form == Form::kPort) {
      if (port_ == nullptr) port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
      host_.AssociateCompletionPort(s, port_, kKey);
    }
    if (form == Form::kWindowSelect) {
      // A message-only window is enough, as ReceiveOnce takes the notices straight from the queue.
      // It must belong to the test thread, because PeekMessage sees just the windows of the
      // calling thread.
      window_ = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      int error = 0;
      table_.lpWSPAsyncSelect(s, window_, kNotice, FD_READ | FD_CLOSE, &error);
    }
    if (form == Form::kEventSelect) {
      // Auto-reset, so one wait uses up one signal. The registration also makes the socket
      // non-blocking, as the window registration does.
      event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      int error = 0;
      table_.lpWSPEventSelect(s, event_, FD_READ | FD_CLOSE, &error);
    }
  }
  // Setting the handles to null makes a second call harmless and keeps one form's handle from
  // being closed again after the next.
  void EndForm() {
    if (event_ != nullptr) CloseHandle(event_);
    event_ = nullptr;
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
  }

  std::vector<SOCKET> plainSockets_;
  HANDLE port_ = nullptr;
  HANDLE event_ = nullptr;
  HWND window_ = nullptr;
  static constexpr UINT kNotice = WM_USER + 78;
  WSATHREADID thread_{};  // the test thread, for completion routines
  // Set by Connect; the time the reset-after tests count from.
  int64_t connectedUs_ = 0;
};

// Each receive form × (nothing set, inbound latency, a down cap): every byte, in order, and
// not before its time.
TEST_F(StreamReceiveTest, EveryFormSeesTheBytesInOrderWhenDue) {
  struct Condition {
    const char* name;
    uint32_t latencyMs;
    uint32_t downKbps;
    int64_t atLeastMs;  // from the send to the whole arriving
  };
  // 20000 bytes are 160000 bits, 400 ms at 400 kbps; the floor of 280 ms leaves 120 ms of slack.
  // For latency, 140 ms stands against 150.
  const Condition conditions[] = {{"nothing", 0, 0, 0}, {"latency 150 ms", 150, 0, 140}, {"down 400 kbps", 0, 400, 280}};
  const Form forms[] = {Form::kBlocking, Form::kNonBlocking, Form::kEvent,       Form::kRoutine,
                        Form::kPort,     Form::kSelect,      Form::kEventSelect, Form::kWindowSelect};
  const std::string sent = Pattern(20000);  // 400 ms through 400 kbps
  for (const Condition& condition : conditions) {
    SettingsExtension e{};
    e.streamInboundLatencyMs = condition.latencyMs;
    e.streamDownKbps = condition.downKbps;
    ApplyStream(e);
    for (Form form : forms) {
      SCOPED_TRACE(std::string(condition.name) + ", " + FormName(form));
      SOCKET program, peer;
      // A fresh connection for each form, made after the settings are in force, so no bytes or
      // registration of the form before can reach this one.
      ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
      PrepareForm(form, program);
      const int64_t sentUs = NowUs();
      ASSERT_EQ(send(peer, sent.data(), static_cast<int>(sent.size()), 0), static_cast<int>(sent.size()));
      std::string got;
      int64_t firstUs = 0;
      while (got.size() < sent.size()) {
        // Smaller than the pattern on purpose: 20000 bytes need at least seven reads of 3000, so
        // each form has to report readiness or completion repeatedly.
        char data[3000];
        DWORD n = 0;
        const int error = ReceiveOnce(form, program, data, sizeof data, &n);
        ASSERT_EQ(error, 0) << "after " << got.size() << " bytes";
        ASSERT_NE(n, 0u) << "no end of stream in the middle";
        if (firstUs == 0) firstUs = NowUs();
        got.append(data, n);
      }
      const int64_t wholeMs = (NowUs() - sentUs) / 1000;
      EXPECT_TRUE(got == sent) << "bytes intact and in order";
      // Latency holds back even the first byte, so the first read is timed too. A down cap may let
      // early bytes through sooner and bounds just the whole.
      if (condition.latencyMs != 0) {
        EXPECT_GE((firstUs - sentUs) / 1000, condition.atLeastMs);
      }
      EXPECT_GE(wholeMs, condition.atLeastMs);
      EXPECT_LT(wholeMs, condition.atLeastMs + 4000);
      EndForm();
    }
  }
}

// Peeks, partial reads and FIONREAD see only what is due, and what does not fit stays.
TEST_F(StreamReceiveTest, PeekPartialReadsAndFionread) {
  SettingsExtension e{};
  e.streamInboundLatencyMs = 200;
  ApplyStream(e);
  SOCKET program, peer;
  ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
  SetNonBlocking(program);
  const int64_t sentUs = NowUs();
  send(peer, "hello world", 11, 0);
  // Long enough for loopback to deliver the bytes below the provider, yet well short of the 200 ms
  // after which they are due.
  Sleep(50);
  EXPECT_EQ(Readable(program), 0u) << "arrived below, not yet due";
  char data[16] = {};
  DWORD got = 0;
  EXPECT_EQ(Recv(program, data, sizeof data, MSG_PEEK, &got), WSAEWOULDBLOCK);
  // Waits for exactly 11, so the message has to become readable as a whole. The peek of 5 then
  // leaves 11, the read of 4 leaves 7, and the last read takes those 7.
  ASSERT_TRUE(WaitUntil([&] { return Readable(program) == 11; }, 8000));
  EXPECT_GE((NowUs() - sentUs) / 1000, 190);
  ASSERT_EQ(Recv(program, data, 5, MSG_PEEK, &got), 0);
  EXPECT_EQ(std::string(data, got), "hello");
  EXPECT_EQ(Readable(program), 11u) << "a peek takes nothing";
  ASSERT_EQ(Recv(program, data, 4, 0, &got), 0);
  EXPECT_EQ(std::string(data, got), "hell");
  EXPECT_EQ(Readable(program), 7u);
  ASSERT_EQ(Recv(program, data, sizeof data, 0, &got), 0);
  EXPECT_EQ(std::string(data, got), "o world");
}

// Overlapped receives waiting are served in the order they were made, each with what fits;
// a blocking receive ends at SO_RCVTIMEO while nothing is due.
TEST_F(StreamReceiveTest, WaitingReceivesInOrderAndTheReceiveTimeout) {
  SettingsExtension e{};
  e.streamInboundLatencyMs = 150;
  ApplyStream(e);
  SOCKET program, peer;
  ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
  WSAOVERLAPPED overlapped[3] = {};
  char data[3][5] = {};
  int error = 0;
  for (int i = 0; i < 3; ++i) {
    overlapped[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WSABUF buffer{sizeof data[i], data[i]};
    DWORD got = 0, flags = 0;
    // Posted before the peer sends, so all three have to go pending; an immediate completion would
    // leave no waiting order to test.
    ASSERT_NE(table_.lpWSPRecv(program, &buffer, 1, &got, &flags, &overlapped[i], nullptr, nullptr, &error), 0);
    ASSERT_EQ(error, WSA_IO_PENDING);
  }
  send(peer, "1234567890abc", 13, 0);
  // 13 bytes over three buffers of 5 fill as 5, 5 and 3: the last receive completes short and does
  // not wait for more.
  const char* expected[3] = {"12345", "67890", "abc"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(WaitForSingleObject(overlapped[i].hEvent, 8000), WAIT_OBJECT_0) << i;
    DWORD got = 0, flags = 0;
    ASSERT_TRUE(table_.lpWSPGetOverlappedResult(program, &overlapped[i], &got, FALSE, &flags, &error)) << error;
    EXPECT_EQ(std::string(data[i], got), expected[i]);
    CloseHandle(overlapped[i].hEvent);
  }
  // Set after the overlapped receives are done; it is meant for the blocking receives below.
  DWORD timeout = 300;
  table_.lpWSPSetSockOpt(program, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout,
                         &error);
  const int64_t lateUs = NowUs();
  send(peer, "late", 4, 0);
  // "late" must be due before the latency rises to 5000 ms, or it might be held along with "later"
  // and the first receive below could time out.
  ASSERT_TRUE(WaitUntil([&] { return Readable(program) == 4; }, 8000)) << "due before the settings change";
  EXPECT_LT((NowUs() - lateUs) / 1000, 3000);
  SettingsExtension longer{};
  longer.streamInboundLatencyMs = 5000;
  ApplyStream(longer);
  send(peer, "later", 5, 0);
  char byte[16];
  DWORD got = 0;
  ASSERT_EQ(Recv(program, byte, sizeof byte, 0, &got), 0);
  EXPECT_EQ(std::string(byte, got), "late");
  const int64_t startUs = NowUs();
  // "later" has been sent but stays held for about 5 s, far beyond the 300 ms time-out. The
  // receive must therefore time out although bytes have arrived below.
  EXPECT_EQ(Recv(program, byte, sizeof byte, 0, &got), WSAETIMEDOUT);
  EXPECT_GE((NowUs() - startUs) / 1000, 250);
}

// MSG_WAITALL on a blocking receive fills the buffers across arrivals that come due apart;
// the end of the stream answers what came before it, then reads 0.
TEST_F(StreamReceiveTest, WaitAllFillsTheBuffers) {
  SettingsExtension e{};
  e.streamInboundLatencyMs = 100;
  ApplyStream(e);
  SOCKET program, peer;
  ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
  send(peer, "head", 4, 0);
  // Spaces the sends so that the parts fall due at about 100 and 250 ms. The receive starts near
  // 150 ms with "head" due and must wait for the rest instead of returning 4 bytes.
  Sleep(150);
  send(peer, "er:body", 7, 0);
  char first[3], second[5];
  WSABUF buffers[2] = {{sizeof first, first}, {sizeof second, second}};
  DWORD got = 0, flags = MSG_WAITALL;
  int error = 0;
  // Eight of the eleven bytes fit: "hea" goes to the first buffer and "der:b" to the second. "ody"
  // stays for the next receive.
  ASSERT_EQ(table_.lpWSPRecv(program, buffers, 2, &got, &flags, nullptr, nullptr, nullptr, &error), 0) << error;
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(std::string(first, 3) + std::string(second, 5), "header:b");
  shutdown(peer, SD_SEND);
  char rest[16];
  WSABUF all{sizeof rest, rest};
  // The flags are an in/out argument, so they are set again before reuse.
  flags = MSG_WAITALL;
  // Asks for 16 bytes when 3 are left. The peer's shutdown ends the wait, and the 3 bytes are
  // returned before the end itself reads as 0.
  ASSERT_EQ(table_.lpWSPRecv(program, &all, 1, &got, &flags, nullptr, nullptr, nullptr, &error), 0) << error;
  EXPECT_EQ(std::string(rest, got), "ody");
  ASSERT_EQ(Recv(program, rest, sizeof rest, 0, &got), 0);
  EXPECT_EQ(got, 0u);
}

// The peer's close and its reset reach the program after the bytes before them (the close
// later still by the slow close), through receives and the registration's FD_CLOSE. A reset
// reads under the road as it reads from the next provider with nothing set (the first case).
TEST_F(StreamReceiveTest, PeerCloseAndResetAfterTheBytesBeforeThem) {
  struct Case {
    const char* name;
    uint32_t latencyMs, slowCloseMs;
    bool reset;
    int64_t endAtLeastMs;
  };
  // -2 means not yet recorded, and differs from the -1 that closeError holds while no notice has
  // come. The reset case without conditions must stay first, since it fills in both values for the
  // later cases.
  int resetNotice = -2, resetAnswer = -2;  // as the next provider gives them
  const Case cases[] = {
      {"reset, nothing set", 0, 0, true, 0},
      {"close under latency", 200, 0, false, 190},
      {"reset under latency", 200, 0, true, 190},
      {"slow close", 0, 400, false, 380},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsExtension e{};
    e.streamInboundLatencyMs = c.latencyMs;
    e.streamSlowCloseMs = c.slowCloseMs;
    ApplyStream(e);
    SOCKET program, peer;
    ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    int error = 0;
    // This also makes the program socket non-blocking, which PollRecv relies on below.
    table_.lpWSPEventSelect(program, event, FD_READ | FD_CLOSE, &error);
    if (c.reset) {
      // A peer that closes with bytes it never read resets the connection.
      char x = 'x';
      WSABUF one{1, &x};
      DWORD sent = 0;
      table_.lpWSPSend(program, &one, 1, &sent, 0, nullptr, nullptr, nullptr, &error);
      // Gives the byte time to reach the peer's receive buffer before the peer closes.
      Sleep(50);
      // Lingering switched on with a time of zero makes closesocket reset the connection instead
      // of closing it in order.
      linger abortive{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    }
    const int64_t sentUs = NowUs();
    send(peer, "last words", 10, 0);
    closesocket(peer);
    // Forgotten here, so that TearDown does not close the same handle value a second time.
    plainSockets_.erase(std::find(plainSockets_.begin(), plainSockets_.end(), peer));
    char data[32] = {};
    DWORD got = 0;
    ASSERT_EQ(PollRecv(program, data, sizeof data, &got), 0);
    EXPECT_EQ(std::string(data, got), "last words");
    EXPECT_GE((NowUs() - sentUs) / 1000, static_cast<int64_t>(c.latencyMs) - 10);
    if (c.slowCloseMs != 0) {
      EXPECT_LT((NowUs() - sentUs) / 1000, 300) << "the bytes are not held by the slow close";
    }
    // The close notice comes once the end is due.
    int closeError = -1;
    const DWORD start = GetTickCount();
    while (closeError == -1 && GetTickCount() - start < 8000) {
      // The wait's result is not used: after a signal or 100 ms the events are read either way.
      // FD_READ for the data may come first and is passed over.
      WaitForSingleObject(event, 100);
      WSANETWORKEVENTS events{};
      table_.lpWSPEnumNetworkEvents(program, event, &events, &error);
      if ((events.lNetworkEvents & FD_CLOSE) != 0) closeError = events.iErrorCode[FD_CLOSE_BIT];
    }
    EXPECT_GE((NowUs() - sentUs) / 1000, c.endAtLeastMs);
    // An orderly close answers 0 with no bytes, a reset its error. Recv zeroes the count before
    // each call, so the check on got holds for both.
    const int end = PollRecv(program, data, sizeof data, &got);
    EXPECT_EQ(got, 0u);
    // First case: keep what the notice and the receive gave without conditions. The later reset
    // has to match both values.
    if (resetNotice == -2) {
      resetNotice = closeError;
      resetAnswer = end;
      EXPECT_TRUE(end == 0 || end == WSAECONNRESET) << end;
    }
    EXPECT_EQ(closeError, c.reset ? resetNotice : 0);
    EXPECT_EQ(end, c.reset ? resetAnswer : 0);
    if (!c.reset) {
      EXPECT_EQ(PollRecv(program, data, sizeof data, &got), 0) << "the end stays";
    }
    CloseHandle(event);
  }
}

// The faults as the program sees them: a stall holds due bytes, a close after N bytes ends
// the stream after exactly those, a reset after a time fails the receive waiting.
TEST_F(StreamReceiveTest, FaultsOnTheReceiveSide) {
  {
    SCOPED_TRACE("stall");
    SettingsExtension e{};
    e.streamStalled = 1;
    ApplyStream(e);
    SOCKET program, peer;
    ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
    SetNonBlocking(program);
    send(peer, "held", 4, 0);
    char data[8];
    DWORD got = 0;
    // Half a second of polling ends in the would-block error, the expected result while stalled.
    EXPECT_EQ(PollRecv(program, data, sizeof data, &got, 500), WSAEWOULDBLOCK) << "nothing moves while stalled";
    EXPECT_EQ(Readable(program), 0u);
    ApplyStream({});  // the stall ends: what was held comes at once
    ASSERT_EQ(PollRecv(program, data, sizeof data, &got), 0);
    EXPECT_EQ(std::string(data, got), "held");
  }
  {
    SCOPED_TRACE("close after bytes");
    SettingsExtension e{};
    e.streamCloseAfterBytes = 5;
    ApplyStream(e);
    SOCKET program, peer;
    ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
    send(peer, "0123456789", 10, 0);
    std::string got;
    char data[16];
    DWORD n = 0;
    // The five bytes may come in more than one read, so it reads until a count of 0. The limit of
    // ten keeps a stream that does not end from looping for ever.
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(Recv(program, data, sizeof data, 0, &n), 0);
      if (n == 0) break;
      got.append(data, n);
    }
    EXPECT_EQ(got, "01234");
    EXPECT_EQ(n, 0u) << "then the end of the stream";
  }
  {
    SCOPED_TRACE("reset after time, the receive waiting");
    SettingsExtension e{};
    e.streamResetAfterMs = 400;
    ApplyStream(e);
    SOCKET program, peer;
    ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
    send(peer, "ab", 2, 0);
    char data[8];
    DWORD n = 0;
    ASSERT_EQ(Recv(program, data, sizeof data, 0, &n), 0);
    EXPECT_EQ(std::string(data, n), "ab");
    // Blocks with nothing left to read until the reset fails it. The time runs from the
    // connection: counted from the settings, 150 ms or more earlier, the reset would come near 250
    // ms and miss the 350 ms floor.
    EXPECT_EQ(Recv(program, data, sizeof data, 0, &n), WSAECONNRESET);
    const int64_t ms = (NowUs() - connectedUs_) / 1000;
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(Recv(program, data, sizeof data, 0, &n), WSAECONNRESET) << "the fate stays";
  }
  {
    SCOPED_TRACE("reset after time, with no call on the socket");
    SettingsExtension e{};
    e.streamResetAfterMs = 400;
    ApplyStream(e);
    SOCKET program, peer;
    ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    int error = 0;
    table_.lpWSPEventSelect(program, event, FD_READ | FD_CLOSE, &error);
    send(peer, "dropped", 7, 0);  // held by nobody's receive: discarded at the reset
    int closeError = -1;
    // The loop makes no receive or send; it just waits and reads the events, so the reset must
    // come about by time alone. It gives up after 8 s.
    while (closeError == -1 && (NowUs() - connectedUs_) < 8000000) {
      if (WaitForSingleObject(event, 100) != WAIT_OBJECT_0) continue;
      WSANETWORKEVENTS events{};
      table_.lpWSPEnumNetworkEvents(program, event, &events, &error);
      if ((events.lNetworkEvents & FD_CLOSE) != 0) closeError = events.iErrorCode[FD_CLOSE_BIT];
    }
    EXPECT_EQ(closeError, WSAECONNRESET);
    EXPECT_GE((NowUs() - connectedUs_) / 1000, 350);
    fd_set read;
    FD_ZERO(&read);
    FD_SET(program, &read);
    timeval none{0, 0};
    // A zero time-out makes this a pure check of the present state.
    EXPECT_EQ(table_.lpWSPSelect(0, &read, nullptr, nullptr, &none, &error), 1) << "readable: the receive fails";
    char data[8];
    DWORD n = 0;
    // The seven bytes sent earlier are not handed out first: the error is the answer straight
    // away.
    EXPECT_EQ(Recv(program, data, sizeof data, 0, &n), WSAECONNRESET);
    CloseHandle(event);
  }
}

// Under the stream conditions a listening socket's readiness is still the next provider's,
// and the connection it accepts takes the road.
TEST_F(StreamReceiveTest, ListeningSocketSelectsAndItsAcceptedConnectionIsConditioned) {
  SettingsExtension e{};
  e.streamInboundLatencyMs = 200;
  ApplyStream(e);
  int error = 0;
  WSAPROTOCOL_INFOW info = catalog_.chain;
  SOCKET listener = table_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockets_.push_back(listener);
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(table_.lpWSPBind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address, &error), 0);
  ASSERT_EQ(table_.lpWSPListen(listener, 2, &error), 0);
  int length = sizeof address;
  table_.lpWSPGetSockName(listener, reinterpret_cast<sockaddr*>(&address), &length, &error);
  Sleep(120);  // a pass of the provider sees the listening socket
  SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  plainSockets_.push_back(peer);
  // Completes through the listener's backlog before anything is accepted, which is what makes the
  // listener readable for the select below.
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fd_set read;
  FD_ZERO(&read);
  FD_SET(listener, &read);
  timeval wait{5, 0};
  ASSERT_EQ(table_.lpWSPSelect(0, &read, nullptr, nullptr, &wait, &error), 1) << "the connection waits to be accepted";
  SOCKET accepted = table_.lpWSPAccept(listener, nullptr, nullptr, nullptr, 0, &error);
  ASSERT_NE(accepted, INVALID_SOCKET) << error;
  sockets_.push_back(accepted);
  // Timed from after the accept, so time spent connecting and accepting cannot help to reach the
  // 190 ms floor.
  const int64_t sentUs = NowUs();
  send(peer, "to the server", 13, 0);
  char data[32];
  DWORD got = 0;
  ASSERT_EQ(Recv(accepted, data, sizeof data, 0, &got), 0);
  EXPECT_EQ(std::string(data, got), "to the server");
  EXPECT_GE((NowUs() - sentUs) / 1000, 190);
}

// Settings lowered or cleared bring held bytes sooner, never later, and in their order; a
// receive waiting for them is served.
TEST_F(StreamReceiveTest, LoweredSettingsBringHeldBytesSooner) {
  struct Case {
    const char* name;
    uint32_t latencyMsAfter;
  };
  const Case cases[] = {{"latency lowered", 300}, {"cleared", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsExtension e{};
    e.streamInboundLatencyMs = 5000;
    ApplyStream(e);
    SOCKET program, peer;
    ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
    const int64_t sentUs = NowUs();
    send(peer, "first ", 6, 0);
    Sleep(30);
    send(peer, "second", 6, 0);
    // About 130 ms have passed since the first send, so both parts are still held under the 5000
    // ms latency when the settings change.
    Sleep(100);
    SettingsExtension lowered{};
    lowered.streamInboundLatencyMs = c.latencyMsAfter;
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings({}, lowered, message);
    // Sent directly, without the pause of ApplyStream, so the receive below can already be waiting
    // when the change takes hold.
    controller_.SendRaw(hidden_, message, sizeof message);
    std::string got;
    char data[16];
    DWORD n = 0;
    while (got.size() < 12) {
      ASSERT_EQ(Recv(program, data, sizeof data, 0, &n), 0);
      ASSERT_NE(n, 0u);
      got.append(data, n);
    }
    EXPECT_EQ(got, "first second");
    const int64_t ms = (NowUs() - sentUs) / 1000;
    // The new latency still counts from the send: lowered to 300 ms, the bytes may not come before
    // about 290 ms. When cleared, the floor is -10 and has no effect.
    EXPECT_GE(ms, static_cast<int64_t>(c.latencyMsAfter) - 10);
    EXPECT_LT(ms, 3000) << "not held for the old latency";
  }
}

// Closing the socket with an overlapped receive waiting completes it as aborted; what was
// held goes with the socket.
TEST_F(StreamReceiveTest, CloseAbortsTheWaitingReceive) {
  SettingsExtension e{};
  e.streamInboundLatencyMs = 3000;
  ApplyStream(e);
  SOCKET program, peer;
  ASSERT_NO_FATAL_FAILURE(Connect(&program, &peer));
  send(peer, "never seen", 10, 0);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char data[16];
  WSABUF buffer{sizeof data, data};
  DWORD got = 0, flags = 0;
  int error = 0;
  ASSERT_NE(table_.lpWSPRecv(program, &buffer, 1, &got, &flags, &overlapped, nullptr, nullptr, &error), 0);
  ASSERT_EQ(error, WSA_IO_PENDING);
  Sleep(100);
  // A check without waiting: the bytes have arrived but are held for 3 s, so the receive must
  // still be pending. Otherwise the close would have nothing to abort.
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  table_.lpWSPCloseSocket(program, &error);
  // Taken off the list because the socket is already closed and must not be closed again at
  // tear-down.
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), program));
  ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 3000), WAIT_OBJECT_0);
  // The event would also be set if the held bytes completed the receive; the error tells the two
  // apart.
  EXPECT_EQ(overlapped.Offset, static_cast<DWORD>(WSA_OPERATION_ABORTED));  // the host keeps the error there
  CloseHandle(overlapped.hEvent);
}

}  // namespace
}  // namespace tarvelo
