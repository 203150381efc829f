// The inbound conditions on real UDP through the DLL: a plain socket sends stamped datagrams
// to a socket made through the provider, whose receives are served from the provider's inbound
// queue. Bounds are wide, for a loaded machine.

#include <thread>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

enum class Form { kRecv, kRecvFrom, kNonBlockingRecvFrom };
const char* FormName(Form f) {
  return f == Form::kRecv ? "blocking WSPRecv" : f == Form::kRecvFrom ? "blocking WSPRecvFrom" : "polled WSPRecvFrom";
}

struct Received {
  int result;
  int error;
  DWORD bytes;
};

class InboundRoadTest : public RealUdpTest {
 protected:
  void SetUp() override {
    RealUdpTest::SetUp();
    if (HasFatalFailure()) return;
    plain_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local = Loopback(0);
    bind(plain_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int length = sizeof plainAddress_;
    getsockname(plain_, reinterpret_cast<sockaddr*>(&plainAddress_), &length);
  }
  void TearDown() override {
    closesocket(plain_);
    RealUdpTest::TearDown();
  }

  // Every field of the extension, the inbound ones included, in force when this returns.
  void ApplyInbound(const SettingsExtension& extension, const EmulationSettings& settings = {}) {
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings(settings, extension, message);
    controller_.SendRaw(hidden_, message, sizeof message);
  }

  // A receiving socket through the provider, and its address for the plain sender.
  SOCKET NewReceiver(DWORD timeoutMs = 0) {
    SOCKET s = NewSocket(0);
    int length = sizeof receiverAddress_;
    int error = 0;
    table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&receiverAddress_), &length, &error);
    if (timeoutMs != 0) {
      table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs,
                             &error);
    }
    return s;
  }
  void MakeNonBlocking(SOCKET s) {
    u_long on = 1;
    DWORD returned = 0;
    int error = 0;
    ASSERT_EQ(table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, nullptr, &error),
              0);
  }

  // `count` stamped datagrams of `size` bytes from the plain socket, `intervalMs` apart.
  void SendIn(int count, int size, DWORD intervalMs = 0, uint32_t first = 0) {
    std::vector<char> data(static_cast<size_t>(std::max<int>(size, sizeof(Stamp))), 'd');
    for (int i = 0; i < count; ++i) {
      Stamp stamp{first + static_cast<uint32_t>(i), NowUs()};
      memcpy(data.data(), &stamp, sizeof stamp);
      sendto(plain_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&receiverAddress_),
             sizeof receiverAddress_);
      if (intervalMs != 0) Sleep(intervalMs);
    }
  }
  void SendText(const char* text) {
    sendto(plain_, text, static_cast<int>(strlen(text)), 0, reinterpret_cast<sockaddr*>(&receiverAddress_),
           sizeof receiverAddress_);
  }

  Received RecvFrom(SOCKET s, char* data, ULONG size, DWORD flags = 0, sockaddr* from = nullptr,
                    int* fromLength = nullptr) {
    WSABUF buffer{size, data};
    Received r{0, 0, 0xFFFF};
    WSATHREADID thread = {};
    r.result = table_.lpWSPRecvFrom(s, &buffer, 1, &r.bytes, &flags, from, fromLength, nullptr, nullptr, &thread,
                                    &r.error);
    return r;
  }
  Received Recv(SOCKET s, char* data, ULONG size) {
    WSABUF buffer{size, data};
    Received r{0, 0, 0xFFFF};
    DWORD flags = 0;
    WSATHREADID thread = {};
    r.result = table_.lpWSPRecv(s, &buffer, 1, &r.bytes, &flags, nullptr, nullptr, &thread, &r.error);
    return r;
  }

  // What the socket receives in the given form until nothing more comes for `quietMs` (the
  // blocking forms end on the socket's SO_RCVTIMEO, which must be `quietMs`).
  std::vector<Arrival> ReceiveAll(SOCKET s, Form form, DWORD quietMs) {
    std::vector<Arrival> arrivals;
    char data[4096];
    DWORD lastMs = GetTickCount();
    for (;;) {
      Received r = form == Form::kRecv ? Recv(s, data, sizeof data) : RecvFrom(s, data, sizeof data);
      if (r.result != 0) {
        if (form == Form::kNonBlockingRecvFrom && r.error == WSAEWOULDBLOCK && GetTickCount() - lastMs < quietMs) {
          Sleep(1);
          continue;
        }
        EXPECT_EQ(r.error, form == Form::kNonBlockingRecvFrom ? WSAEWOULDBLOCK : WSAETIMEDOUT);
        break;
      }
      lastMs = GetTickCount();
      if (r.bytes < sizeof(Stamp)) continue;
      Stamp stamp;
      memcpy(&stamp, data, sizeof stamp);
      const int64_t now = NowUs();
      arrivals.push_back({stamp.sequence, now - stamp.sentUs, now, std::vector<char>(data, data + r.bytes)});
    }
    return arrivals;
  }

  SOCKET plain_ = INVALID_SOCKET;
  sockaddr_in plainAddress_{};
  sockaddr_in receiverAddress_{};
};

bool InOrder(const std::vector<Arrival>& a) {
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i].sequence <= a[i - 1].sequence) return false;
  }
  return true;
}

// Each receive form under each inbound condition: what arrives, in which order, how late.
TEST_F(InboundRoadTest, EachReceiveFormMeetsEachInboundCondition) {
  struct Condition {
    const char* name;
    SettingsExtension extension;
    int count;
    int size;
  };
  SettingsExtension latency{}, loss{}, cap{};
  latency.inboundLatencyMs = 80;
  loss.inboundLossChance = 0.5f;
  cap.inboundCapKbps = 40;  // 500 bytes: 100 ms each
  const Condition conditions[] = {
      {"none", SettingsExtension{}, 10, 200},
      {"latency 80 ms", latency, 10, 200},
      {"loss 0.5", loss, 60, 100},
      {"cap 40 kbps", cap, 6, 500},
  };
  constexpr DWORD kQuietMs = 500;
  for (const Form form : {Form::kRecv, Form::kRecvFrom, Form::kNonBlockingRecvFrom}) {
    for (const Condition& c : conditions) {
      SCOPED_TRACE(std::string(FormName(form)) + ", " + c.name);
      ApplyInbound(c.extension);
      SOCKET s = NewReceiver(form == Form::kNonBlockingRecvFrom ? 0 : kQuietMs);
      if (form == Form::kNonBlockingRecvFrom) MakeNonBlocking(s);
      SendIn(c.count, c.size);
      const std::vector<Arrival> a = ReceiveAll(s, form, kQuietMs);
      EXPECT_TRUE(InOrder(a));
      if (c.extension.inboundLossChance != 0.0f) {
        EXPECT_GE(a.size(), 12u);
        EXPECT_LE(a.size(), 48u);
        continue;
      }
      ASSERT_EQ(a.size(), static_cast<size_t>(c.count));
      for (const Arrival& x : a) EXPECT_EQ(x.bytes.size(), static_cast<size_t>(c.size));
      if (c.extension.inboundLatencyMs != 0) {
        for (const Arrival& x : a) EXPECT_GE(x.delayUs, 75000) << x.sequence;
        EXPECT_LE(MedianDelayMs(a), 80 + 200);
      } else if (c.extension.inboundCapKbps != 0) {
        EXPECT_GE(a.back().atUs - a.front().atUs, 450000) << "five more of 100 ms each";
        EXPECT_LE(a.back().atUs - a.front().atUs, 3000000);
      } else {
        EXPECT_LT(MedianDelayMs(a), 60);
      }
    }
  }
}

TEST_F(InboundRoadTest, PeekShortBufferAndSourceAddressAnswerAsWinsockDoes) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 30;
  ApplyInbound(latency);
  SOCKET s = NewReceiver(2000);
  SendText("first datagram");
  SendText("second");
  SendText("third");

  char data[64] = {};
  sockaddr_in from{};
  int fromLength = sizeof from;
  Received r = RecvFrom(s, data, sizeof data, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &fromLength);
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(std::string(data, r.bytes), "first datagram");
  EXPECT_EQ(fromLength, static_cast<int>(sizeof from));
  EXPECT_EQ(from.sin_port, plainAddress_.sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // Too short: the start, WSAEMSGSIZE, and the rest is gone.
  memset(data, 0, sizeof data);
  r = RecvFrom(s, data, 5);
  EXPECT_EQ(r.result, SOCKET_ERROR);
  EXPECT_EQ(r.error, WSAEMSGSIZE);
  EXPECT_EQ(std::string(data), "first");

  // No room for the address: WSAEFAULT, and the datagram waits for a receive that has room.
  int tooShort = 4;
  r = RecvFrom(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &tooShort);
  EXPECT_EQ(r.result, SOCKET_ERROR);
  EXPECT_EQ(r.error, WSAEFAULT);
  r = Recv(s, data, sizeof data);
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(std::string(data, r.bytes), "second");

  // Out-of-band data does not exist on a datagram socket.
  r = RecvFrom(s, data, sizeof data, MSG_OOB);
  EXPECT_EQ(r.error, WSAEOPNOTSUPP);
  r = RecvFrom(s, data, sizeof data);
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(std::string(data, r.bytes), "third");
}

TEST_F(InboundRoadTest, NonBlockingReceivesWouldBlockUntilTheHeldDatagramIsDue) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 150;
  ApplyInbound(latency);
  SOCKET s = NewReceiver();
  MakeNonBlocking(s);
  SendIn(1, 100);
  const int64_t sentUs = NowUs();
  Sleep(30);  // it has arrived below, but is not due
  char data[256];
  Received r = RecvFrom(s, data, sizeof data);
  EXPECT_EQ(r.result, SOCKET_ERROR);
  EXPECT_EQ(r.error, WSAEWOULDBLOCK);
  // FIONREAD agrees: nothing to read yet, then the due datagram's bytes.
  auto readable = [&] {
    u_long bytes = 0xFFFF;
    DWORD returned = 0;
    int error = 0;
    EXPECT_EQ(table_.lpWSPIoctl(s, FIONREAD, nullptr, 0, &bytes, sizeof bytes, &returned, nullptr, nullptr, nullptr,
                                &error),
              0);
    return bytes;
  };
  EXPECT_EQ(readable(), 0u);
  while (readable() == 0 && NowUs() - sentUs < 3000000) Sleep(1);
  EXPECT_EQ(readable(), 100u);
  do {
    Sleep(1);
    r = RecvFrom(s, data, sizeof data);
  } while (r.result != 0 && r.error == WSAEWOULDBLOCK && NowUs() - sentUs < 3000000);
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.bytes, 100u);
  EXPECT_GE(NowUs() - sentUs, 140000);
}

// Datagrams held when the condition is switched off are still delivered, at their times and
// before anything that came after them.
TEST_F(InboundRoadTest, SwitchingOffKeepsWhatIsHeldAndItsOrder) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 300;
  ApplyInbound(latency);
  SOCKET s = NewReceiver(800);
  SendIn(3, 100, 0, 0);
  Sleep(60);  // taken in by the provider
  ApplyInbound(SettingsExtension{});
  SendIn(2, 100, 0, 3);
  const std::vector<Arrival> a = ReceiveAll(s, Form::kRecvFrom, 800);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(InOrder(a));
  EXPECT_GE(a[0].delayUs, 250000);
}

TEST_F(InboundRoadTest, ClosingTheSocketEndsAWaitingReceiveAndDropsWhatIsHeld) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 2000;
  ApplyInbound(latency);
  SOCKET s = NewReceiver();
  SendIn(3, 100);
  Received r{};
  std::thread receiver([&] {
    char data[256];
    r = RecvFrom(s, data, sizeof data);
  });
  Sleep(200);
  const int64_t closedUs = NowUs();
  int error = 0;
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
  receiver.join();
  EXPECT_LT(NowUs() - closedUs, 1000000) << "not left waiting for the held datagrams";
  EXPECT_EQ(r.result, SOCKET_ERROR);
  EXPECT_EQ(r.error, WSAEINTR);
}

// The extension's cap paces the queue; the record's gate, which would answer WSPRecv with
// zero bytes for a second after 1000 bytes at 8 kbps, no longer applies.
TEST_F(InboundRoadTest, TheExtensionsCapReplacesTheRecordsReceiveGate) {
  SettingsExtension cap{};
  cap.inboundCapKbps = 100000;
  ApplyInbound(cap, EmulationSettings{8, 0, 0, 0, 0, 0, 0});
  SOCKET s = NewReceiver(2000);
  SendIn(2, 1000);
  char data[2000];
  Received r = RecvFrom(s, data, sizeof data);
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.bytes, 1000u);
  r = Recv(s, data, sizeof data);
  ASSERT_EQ(r.result, 0) << r.error;
  EXPECT_EQ(r.bytes, 1000u) << "not held back as a zero-byte receive";
}

// Held datagrams make no socket readable: select reports it when the datagram is due, not
// when it arrived below; a write set still answers at once.
TEST_F(InboundRoadTest, SelectReportsReadableWhenTheHeldDatagramIsDue) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 150;
  ApplyInbound(latency);
  SOCKET s = NewReceiver();
  SendIn(1, 100);
  const int64_t sentUs = NowUs();
  Sleep(30);  // arrived below
  int error = 0;
  fd_set readable{1, {s}};
  timeval zero{0, 0};
  EXPECT_EQ(table_.lpWSPSelect(0, &readable, nullptr, nullptr, &zero, &error), 0) << error;
  EXPECT_EQ(readable.fd_count, 0u);

  fd_set writable{1, {s}};
  readable = fd_set{1, {s}};
  EXPECT_EQ(table_.lpWSPSelect(0, &readable, &writable, nullptr, &zero, &error), 1) << error;
  EXPECT_EQ(readable.fd_count, 0u);
  EXPECT_EQ(writable.fd_count, 1u);

  readable = fd_set{1, {s}};
  timeval twoSeconds{2, 0};
  EXPECT_EQ(table_.lpWSPSelect(0, &readable, nullptr, nullptr, &twoSeconds, &error), 1) << error;
  ASSERT_EQ(readable.fd_count, 1u);
  EXPECT_EQ(readable.fd_array[0], s) << "the application's handle";
  EXPECT_GE(NowUs() - sentUs, 140000);
  EXPECT_LE(NowUs() - sentUs, 1500000);
  char data[256];
  MakeNonBlocking(s);
  EXPECT_EQ(RecvFrom(s, data, sizeof data).result, 0) << "due, so served at once";
}

// A window registration hears FD_READ when the datagram is due; after a receive that leaves
// another due one, it hears it again; an event registration likewise, through
// WSPEnumNetworkEvents.
TEST_F(InboundRoadTest, ReadNoticesComeWhenHeldDatagramsAreDue) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 150;
  ApplyInbound(latency);
  constexpr UINT kNotice = WM_USER + 77;
  HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  SOCKET s = NewReceiver();
  int error = 0;
  ASSERT_EQ(table_.lpWSPAsyncSelect(s, window, kNotice, FD_READ, &error), 0) << error;
  SendIn(2, 100);
  const int64_t sentUs = NowUs();
  // The FD_READ notices seen, each with its time.
  std::vector<int64_t> notices;
  auto pump = [&](DWORD forMs) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < forMs) {
      MSG message;
      while (PeekMessageA(&message, window, kNotice, kNotice, PM_REMOVE)) {
        EXPECT_EQ(message.wParam, static_cast<WPARAM>(s));
        if (WSAGETSELECTEVENT(message.lParam) == FD_READ) notices.push_back(NowUs() - sentUs);
      }
      Sleep(1);
    }
  };
  pump(600);
  ASSERT_EQ(notices.size(), 1u) << "one notice until the program receives";
  EXPECT_GE(notices[0], 140000);
  char data[256];
  ASSERT_EQ(RecvFrom(s, data, sizeof data).result, 0);
  pump(100);
  EXPECT_EQ(notices.size(), 2u) << "told again: another is due";
  ASSERT_EQ(RecvFrom(s, data, sizeof data).result, 0);
  Received none = RecvFrom(s, data, sizeof data);
  EXPECT_EQ(none.error, WSAEWOULDBLOCK) << "a registration makes the socket non-blocking";
  DestroyWindow(window);

  // The same through an event.
  SOCKET e = NewReceiver();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(table_.lpWSPEventSelect(e, event, FD_READ, &error), 0) << error;
  SendIn(1, 100);
  const int64_t eventSentUs = NowUs();
  int64_t readAtUs = -1;
  while (NowUs() - eventSentUs < 2000000 && readAtUs < 0) {
    if (WaitForSingleObject(event, 50) != WAIT_OBJECT_0) continue;
    WSANETWORKEVENTS events{};
    ASSERT_EQ(table_.lpWSPEnumNetworkEvents(e, event, &events, &error), 0) << error;
    ResetEvent(event);
    if ((events.lNetworkEvents & FD_READ) != 0) readAtUs = NowUs() - eventSentUs;
  }
  EXPECT_GE(readAtUs, 140000) << "not at the arrival below";
  EXPECT_EQ(RecvFrom(e, data, sizeof data).result, 0);
  CloseHandle(event);
}

std::vector<DWORD>& RoutineResults() {
  static std::vector<DWORD> results;  // bytes, one per call; they run on the test thread
  return results;
}
void CALLBACK CountRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
  RoutineResults().push_back(error == 0 ? bytes : 0xFFFFFFFF);
}

enum class Notify { kEvent, kRoutine, kPort };

// An overlapped receive made before the datagram arrives completes when it is due, through
// each of the three ways; one made when a datagram is due already completes at once.
TEST_F(InboundRoadTest, OverlappedReceivesCompleteWhenTheDatagramIsDue) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 150;
  ApplyInbound(latency);
  WSATHREADID thread{};
  int error = 0;
  host_.UpcallTable().lpWPUOpenCurrentThread(&thread, &error);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  for (const Notify notify : {Notify::kEvent, Notify::kRoutine, Notify::kPort}) {
    SCOPED_TRACE(static_cast<int>(notify));
    RoutineResults().clear();
    SOCKET s = NewReceiver();
    if (notify == Notify::kPort) host_.AssociateCompletionPort(s, port, 0x77);
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = notify == Notify::kEvent ? CreateEventA(nullptr, TRUE, TRUE, nullptr) : nullptr;
    char data[256];
    WSABUF buffer{sizeof data, data};
    sockaddr_in from{};
    int fromLength = sizeof from;
    DWORD got = 0xFFFF, flags = 0;
    const LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = notify == Notify::kRoutine ? &CountRoutine : nullptr;
    ASSERT_EQ(table_.lpWSPRecvFrom(s, &buffer, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                                   &overlapped, routine, &thread, &error),
              SOCKET_ERROR);
    EXPECT_EQ(error, WSA_IO_PENDING);
    if (notify == Notify::kEvent) {
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT) << "reset";
    }
    SendIn(1, 100);
    const int64_t sentUs = NowUs();
    DWORD bytes = 0;
    switch (notify) {
      case Notify::kEvent:
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 60), WAIT_TIMEOUT) << "arrived, not due";
        ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 3000), WAIT_OBJECT_0);
        bytes = static_cast<DWORD>(overlapped.InternalHigh);
        break;
      case Notify::kRoutine:
        SleepEx(60, TRUE);
        EXPECT_TRUE(RoutineResults().empty()) << "arrived, not due";
        while (RoutineResults().empty() && NowUs() - sentUs < 3000000) SleepEx(5, TRUE);
        ASSERT_EQ(RoutineResults().size(), 1u);
        bytes = RoutineResults()[0];
        break;
      case Notify::kPort: {
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 60)) << "arrived, not due";
        ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000));
        EXPECT_EQ(key, 0x77u);
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&overlapped));
        break;
      }
    }
    EXPECT_GE(NowUs() - sentUs, 140000);
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(fromLength, static_cast<int>(sizeof from));
    EXPECT_EQ(from.sin_port, plainAddress_.sin_port);
    Stamp stamp;
    memcpy(&stamp, data, sizeof stamp);
    EXPECT_EQ(stamp.sequence, 0u);
    DWORD transferred = 0;
    EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &overlapped, &transferred, FALSE, &flags, &error)) << error;
    EXPECT_EQ(transferred, 100u);

    // Already due: completed at once, and still told through its way.
    SendIn(1, 100, 0, 1);
    Sleep(250);
    RoutineResults().clear();
    got = 0xFFFF;
    EXPECT_EQ(table_.lpWSPRecv(s, &buffer, 1, &got, &flags, &overlapped, routine, &thread, &error), 0) << error;
    EXPECT_EQ(got, 100u);
    if (notify == Notify::kEvent) {
      EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 1000), WAIT_OBJECT_0);
    }
    if (notify == Notify::kRoutine) {
      SleepEx(50, TRUE);
      EXPECT_EQ(RoutineResults().size(), 1u);
    }
    if (notify == Notify::kPort) {
      ULONG_PTR key = 0;
      LPOVERLAPPED done = nullptr;
      EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 1000));
    }
    if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  }
  CloseHandle(port);
  host_.UpcallTable().lpWPUCloseThread(&thread, &error);
}

TEST_F(InboundRoadTest, ClosingTheSocketAbortsOverlappedReceivesStillWaiting) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 2000;
  ApplyInbound(latency);
  SOCKET s = NewReceiver();
  SendIn(1, 100);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char data[256];
  WSABUF buffer{sizeof data, data};
  DWORD got = 0, flags = 0;
  int error = 0;
  WSATHREADID thread{};
  ASSERT_EQ(table_.lpWSPRecv(s, &buffer, 1, &got, &flags, &overlapped, nullptr, &thread, &error), SOCKET_ERROR);
  ASSERT_EQ(error, WSA_IO_PENDING);
  Sleep(100);
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
  ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, 1000), WAIT_OBJECT_0) << "not left waiting";
  EXPECT_EQ(overlapped.Offset, static_cast<DWORD>(WSA_OPERATION_ABORTED));
  CloseHandle(overlapped.hEvent);
}

// Every datagram taken in ends in one known way, and the extended report says which: here
// delivered, lost, or discarded when its socket closed.
TEST_F(InboundRoadTest, TheExtendedReportAccountsForEveryDatagramTakenIn) {
  // A report made after this call (the one in flight may be older).
  auto latestCounts = [&] {
    const size_t seen = controller_.InboundCounts().size();
    EXPECT_TRUE(WaitUntil([&] { return controller_.InboundCounts().size() > seen + 1; }, 3000));
    const std::vector<InboundReportCounts> counts = controller_.InboundCounts();
    return counts.empty() ? InboundReportCounts{} : counts.back();
  };
  ApplyInbound(SettingsExtension{});  // an extension in force: extended reports go out
  const InboundReportCounts before = latestCounts();
  SettingsExtension lossy{};
  lossy.inboundLossChance = 0.5f;
  ApplyInbound(lossy);
  SOCKET s = NewReceiver(500);
  SendIn(40, 100);
  const std::vector<Arrival> a = ReceiveAll(s, Form::kRecvFrom, 500);

  SettingsExtension held{};
  held.inboundLatencyMs = 5000;
  ApplyInbound(held);
  SendIn(3, 100, 0, 100);
  Sleep(100);  // taken in, far from due
  int error = 0;
  EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));

  const InboundReportCounts after = latestCounts();
  const uint64_t takenIn = after.takenIn.datagrams - before.takenIn.datagrams;
  const uint64_t delivered = after.delivered.datagrams - before.delivered.datagrams;
  const uint64_t lost = after.lost.datagrams - before.lost.datagrams;
  const uint64_t dropped = after.droppedAtFullQueue.datagrams - before.droppedAtFullQueue.datagrams;
  const uint64_t discarded = after.discarded.datagrams - before.discarded.datagrams;
  EXPECT_EQ(takenIn, 43u);
  EXPECT_EQ(delivered, a.size());
  EXPECT_EQ(lost, 40u - a.size());
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(discarded, 3u);
  EXPECT_EQ(after.delivered.bytes - before.delivered.bytes, 100u * a.size());
}

// The provider's own pass serves every socket, not only the newest few hundred: an overlapped
// receive on the oldest of many sockets still completes when its datagram is due.
TEST_F(InboundRoadTest, OverlappedReceivesCompleteOnTheOldestOfManySockets) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 50;
  ApplyInbound(latency);
  SOCKET oldest = NewReceiver();
  const sockaddr_in oldestAddress = receiverAddress_;
  for (int i = 0; i < 300; ++i) NewSocket(0);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  char data[256];
  WSABUF buffer{sizeof data, data};
  DWORD got = 0, flags = 0;
  int error = 0;
  WSATHREADID thread{};
  ASSERT_EQ(table_.lpWSPRecv(oldest, &buffer, 1, &got, &flags, &overlapped, nullptr, &thread, &error), SOCKET_ERROR);
  ASSERT_EQ(error, WSA_IO_PENDING);
  receiverAddress_ = oldestAddress;
  SendIn(1, 100);
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 3000), WAIT_OBJECT_0) << "no receive of the program ran meanwhile";
  EXPECT_EQ(overlapped.InternalHigh, 100u);
  // Closed while the structure lives: a receive left waiting is aborted into it, not later.
  EXPECT_EQ(table_.lpWSPCloseSocket(oldest, &error), 0);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), oldest));
  WaitForSingleObject(overlapped.hEvent, 1000);
  CloseHandle(overlapped.hEvent);
}

}  // namespace
}  // namespace tarvelo
