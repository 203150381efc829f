// The inbound conditions on real UDP through the DLL: a plain socket sends stamped datagrams
// to a socket made through the provider, whose receives are served from the provider's inbound
// queue. Bounds are wide, for a loaded machine.

#include <functional>
#include <memory>
#include <thread>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

std::vector<DWORD>& RoutineResults() {
  static std::vector<DWORD> results;  // bytes, one per call; they run on the test thread
  return results;
}
void CALLBACK CountRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
  RoutineResults().push_back(error == 0 ? bytes : 0xFFFFFFFF);
}

// Every way a program can receive a datagram, each as a program would write it.
enum class Form {
  kRecv,                 // blocking WSPRecv
  kRecvFrom,             // blocking WSPRecvFrom
  kNonBlockingRecvFrom,  // polled until it stops answering WSAEWOULDBLOCK
  kSelect,               // non-blocking, WSPSelect, then WSPRecvFrom
  kEventSelect,          // WSPEventSelect, the event, WSPEnumNetworkEvents, then WSPRecvFrom
  kWindowSelect,         // WSPAsyncSelect, the FD_READ message, then WSPRecvFrom
  kOverlappedEvent,
  kOverlappedRoutine,
  kOverlappedPort,
  kPeek,         // MSG_PEEK, then the receive that takes the same datagram
  kShortBuffer,  // a buffer shorter than the datagram: its start and WSAEMSGSIZE
};
const char* FormName(Form f) {
  switch (f) {
    case Form::kRecv: return "blocking WSPRecv";
    case Form::kRecvFrom: return "blocking WSPRecvFrom";
    case Form::kNonBlockingRecvFrom: return "polled WSPRecvFrom";
    case Form::kSelect: return "select";
    case Form::kEventSelect: return "event select";
    case Form::kWindowSelect: return "window select";
    case Form::kOverlappedEvent: return "overlapped, event";
    case Form::kOverlappedRoutine: return "overlapped, routine";
    case Form::kOverlappedPort: return "overlapped, port";
    case Form::kPeek: return "MSG_PEEK";
    case Form::kShortBuffer: return "short buffer";
  }
  return "?";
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

  // One receiving socket set up for `form`. Next() receives one datagram as the form does, or
  // answers false when none comes within `timeoutMs`; an overlapped receive still waiting then
  // is kept, and the next call waits for it. The socket is closed with this object, so that
  // nothing is left to complete into it afterwards.
  class FormReceiver {
   public:
    static constexpr UINT kNotice = WM_USER + 78;
    static constexpr ULONG_PTR kKey = 0x79;
    static constexpr ULONG kShort = 64;  // the short buffer, below every datagram sent

    FormReceiver(InboundRoadTest& t, Form form) : t_(t), form_(form) {
      s_ = t.NewReceiver();
      int error = 0;
      switch (form) {
        case Form::kNonBlockingRecvFrom:
        case Form::kSelect:
          t.MakeNonBlocking(s_);
          break;
        case Form::kEventSelect:
          event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
          EXPECT_EQ(t.table_.lpWSPEventSelect(s_, event_, FD_READ, &error), 0) << error;
          break;
        case Form::kWindowSelect:
          window_ = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
          EXPECT_NE(window_, nullptr);
          EXPECT_EQ(t.table_.lpWSPAsyncSelect(s_, window_, kNotice, FD_READ, &error), 0) << error;
          break;
        case Form::kOverlappedEvent:
          overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
          break;
        case Form::kOverlappedRoutine:
          t.host_.UpcallTable().lpWPUOpenCurrentThread(&thread_, &error);
          RoutineResults().clear();
          break;
        case Form::kOverlappedPort:
          port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
          t.host_.AssociateCompletionPort(s_, port_, kKey);
          break;
        default:
          break;
      }
    }
    ~FormReceiver() {
      int error = 0;
      t_.table_.lpWSPCloseSocket(s_, &error);
      t_.sockets_.erase(std::find(t_.sockets_.begin(), t_.sockets_.end(), s_));
      if (pending_) {
        DWORD bytes = 0, completionError = 0;
        EXPECT_TRUE(WaitForCompletion(2000, &bytes, &completionError)) << "a waiting receive is ended by the close";
      }
      if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
      if (event_ != nullptr) CloseHandle(event_);
      if (port_ != nullptr) CloseHandle(port_);
      if (window_ != nullptr) DestroyWindow(window_);
      if (form_ == Form::kOverlappedRoutine) t_.host_.UpcallTable().lpWPUCloseThread(&thread_, &error);
    }

    bool Next(Arrival& out, DWORD timeoutMs) {
      const DWORD start = GetTickCount();
      auto left = [&]() -> DWORD {
        const DWORD spent = GetTickCount() - start;
        return spent >= timeoutMs ? 0 : timeoutMs - spent;
      };
      Received r{};
      switch (form_) {
        case Form::kRecv:
          SetTimeout(timeoutMs);
          r = t_.Recv(s_, data_, sizeof data_);
          if (r.result != 0) return TimedOut(r, WSAETIMEDOUT);
          return Take(out, r.bytes, false);
        case Form::kRecvFrom:
          SetTimeout(timeoutMs);
          r = RecvFromWithSource(sizeof data_, 0);
          if (r.result != 0) return TimedOut(r, WSAETIMEDOUT);
          return Take(out, r.bytes, true);
        case Form::kPeek: {
          SetTimeout(timeoutMs);
          r = RecvFromWithSource(sizeof data_, MSG_PEEK);
          if (r.result != 0) return TimedOut(r, WSAETIMEDOUT);
          const std::vector<char> peeked(data_, data_ + r.bytes);
          memset(data_, 0, sizeof data_);
          r = RecvFromWithSource(sizeof data_, 0);
          EXPECT_EQ(r.result, 0) << "the peeked datagram is still there, error " << r.error;
          EXPECT_EQ(std::vector<char>(data_, data_ + r.bytes), peeked) << "and it is the same one";
          return Take(out, r.bytes, true);
        }
        case Form::kShortBuffer:
          SetTimeout(timeoutMs);
          r = RecvFromWithSource(kShort, 0);
          if (r.result != 0 && r.error == WSAETIMEDOUT) return false;
          EXPECT_EQ(r.result, SOCKET_ERROR);
          EXPECT_EQ(r.error, WSAEMSGSIZE);
          return Take(out, kShort, true);
        case Form::kNonBlockingRecvFrom:
          for (;;) {
            r = RecvFromWithSource(sizeof data_, 0);
            if (r.result == 0) return Take(out, r.bytes, true);
            if (r.error != WSAEWOULDBLOCK || left() == 0) return TimedOut(r, WSAEWOULDBLOCK);
            Sleep(1);
          }
        case Form::kSelect: {
          fd_set readable{1, {s_}};
          const DWORD wait = left();
          timeval timeout{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000 * 1000)};
          int error = 0;
          const int ready = t_.table_.lpWSPSelect(0, &readable, nullptr, nullptr, &timeout, &error);
          EXPECT_GE(ready, 0) << error;
          if (ready <= 0) return false;
          EXPECT_EQ(readable.fd_array[0], s_);
          return ReceiveWhenTold(out);
        }
        case Form::kEventSelect:
          for (;;) {
            if (WaitForSingleObject(event_, left()) != WAIT_OBJECT_0) return false;
            WSANETWORKEVENTS events{};
            int error = 0;
            EXPECT_EQ(t_.table_.lpWSPEnumNetworkEvents(s_, event_, &events, &error), 0) << error;
            if ((events.lNetworkEvents & FD_READ) == 0) continue;
            EXPECT_EQ(events.iErrorCode[FD_READ_BIT], 0);
            return ReceiveWhenTold(out);
          }
        case Form::kWindowSelect:
          for (;;) {
            MSG message;
            while (PeekMessageA(&message, window_, kNotice, kNotice, PM_REMOVE)) {
              EXPECT_EQ(message.wParam, static_cast<WPARAM>(s_)) << "the application's handle";
              if (WSAGETSELECTEVENT(message.lParam) == FD_READ) return ReceiveWhenTold(out);
            }
            if (left() == 0) return false;
            Sleep(1);
          }
        case Form::kOverlappedEvent:
        case Form::kOverlappedRoutine:
        case Form::kOverlappedPort:
          return NextOverlapped(out, left);
      }
      return false;
    }

   private:
    void SetTimeout(DWORD ms) {
      int error = 0;
      EXPECT_EQ(t_.table_.lpWSPSetSockOpt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms,
                                          &error),
                0);
    }
    Received RecvFromWithSource(ULONG size, DWORD flags) {
      from_ = {};
      fromLength_ = sizeof from_;
      return t_.RecvFrom(s_, data_, size, flags, reinterpret_cast<sockaddr*>(&from_), &fromLength_);
    }
    bool TimedOut(const Received& r, int expected) {
      EXPECT_EQ(r.error, expected);
      return false;
    }
    // After select or a notice said the socket is readable: the receive is answered at once.
    bool ReceiveWhenTold(Arrival& out) {
      const Received r = RecvFromWithSource(sizeof data_, 0);
      EXPECT_EQ(r.result, 0) << "told readable, yet error " << r.error;
      return r.result == 0 && Take(out, r.bytes, true);
    }
    bool NextOverlapped(Arrival& out, const std::function<DWORD()>& left) {
      DWORD immediate = 0xFFFF;
      if (!pending_) {
        from_ = {};
        fromLength_ = sizeof from_;
        overlapped_.Internal = overlapped_.InternalHigh = 0;
        overlapped_.Offset = overlapped_.OffsetHigh = 0;
        WSABUF buffer{sizeof data_, data_};
        DWORD flags = 0;
        int error = 0;
        const int result = t_.table_.lpWSPRecvFrom(
            s_, &buffer, 1, &immediate, &flags, reinterpret_cast<sockaddr*>(&from_), &fromLength_, &overlapped_,
            form_ == Form::kOverlappedRoutine ? &CountRoutine : nullptr, &thread_, &error);
        if (result != 0) {
          EXPECT_EQ(error, WSA_IO_PENDING);
          if (error != WSA_IO_PENDING) return false;
        }
        pending_ = true;  // completed at once or not, it is told through its way
      }
      DWORD bytes = 0, error = 0;
      if (!WaitForCompletion(left(), &bytes, &error)) return false;
      pending_ = false;
      EXPECT_EQ(error, 0u);
      if (immediate != 0xFFFF) {
        EXPECT_EQ(immediate, bytes) << "the count answered at once";
      }
      return error == 0 && Take(out, bytes, true);
    }
    bool WaitForCompletion(DWORD timeoutMs, DWORD* bytes, DWORD* error) {
      switch (form_) {
        case Form::kOverlappedEvent:
          if (WaitForSingleObject(overlapped_.hEvent, timeoutMs) != WAIT_OBJECT_0) return false;
          *bytes = static_cast<DWORD>(overlapped_.InternalHigh);
          *error = overlapped_.Offset;
          return true;
        case Form::kOverlappedRoutine: {
          const DWORD start = GetTickCount();
          while (RoutineResults().empty() && GetTickCount() - start < timeoutMs) SleepEx(5, TRUE);
          if (RoutineResults().empty()) return false;
          *bytes = RoutineResults()[0];
          *error = *bytes == 0xFFFFFFFF ? 1 : 0;
          RoutineResults().erase(RoutineResults().begin());
          return true;
        }
        case Form::kOverlappedPort: {
          ULONG_PTR key = 0;
          LPOVERLAPPED done = nullptr;
          const BOOL ok = GetQueuedCompletionStatus(port_, bytes, &key, &done, timeoutMs);
          if (done == nullptr) return false;
          EXPECT_EQ(key, kKey);
          EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&overlapped_));
          *error = ok ? 0 : GetLastError();
          return true;
        }
        default:
          return false;
      }
    }
    bool Take(Arrival& out, DWORD bytes, bool withSource) {
      if (withSource) {
        EXPECT_EQ(fromLength_, static_cast<int>(sizeof from_));
        EXPECT_EQ(from_.sin_port, t_.plainAddress_.sin_port) << "the source address";
      }
      EXPECT_GE(bytes, sizeof(Stamp));
      if (bytes < sizeof(Stamp) || bytes > sizeof data_) return false;
      Stamp stamp;
      memcpy(&stamp, data_, sizeof stamp);
      const int64_t now = NowUs();
      out = {stamp.sequence, now - stamp.sentUs, now, std::vector<char>(data_, data_ + bytes)};
      return true;
    }

    InboundRoadTest& t_;
    const Form form_;
    SOCKET s_ = INVALID_SOCKET;
    HANDLE event_ = nullptr;
    HANDLE port_ = nullptr;
    HWND window_ = nullptr;
    WSAOVERLAPPED overlapped_{};
    WSATHREADID thread_{};
    bool pending_ = false;
    sockaddr_in from_{};
    int fromLength_ = 0;
    char data_[4096];
  };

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

// Each receive form under each inbound condition: what arrives, in which order, how late. With
// every inbound field zero the receive goes straight to the next provider, and the same holds.
// Loss at chance 1 drops everything taken in (nothing waits below to come out later), and with
// it switched off a receive still waiting is served by the next datagrams.
TEST_F(InboundRoadTest, EachReceiveFormMeetsEachInboundCondition) {
  enum class Condition { kNone, kLatency, kLoss, kCap };
  constexpr size_t kCount = 4;
  constexpr uint32_t kLatencyMs = 60;
  constexpr uint32_t kCapKbps = 80;  // 500 bytes: 50 ms each
  const char* const conditionNames[] = {"none", "latency 60 ms", "loss 1, then 0", "cap 80 kbps"};
  auto cell = [&](Form form, Condition condition) {
    SettingsExtension extension{};
    int size = 200;
    switch (condition) {
      case Condition::kNone: break;
      case Condition::kLatency: extension.inboundLatencyMs = kLatencyMs; break;
      case Condition::kLoss: extension.inboundLossChance = 1.0f; break;
      case Condition::kCap:
        extension.inboundCapKbps = kCapKbps;
        size = 500;
        break;
    }
    ApplyInbound(extension);
    FormReceiver receiver(*this, form);
    uint32_t first = 0;
    Arrival x;
    if (condition == Condition::kLoss) {
      SendIn(static_cast<int>(kCount), size);
      EXPECT_FALSE(receiver.Next(x, 250)) << "every datagram lost";
      ApplyInbound(SettingsExtension{});
      first = 100;
    }
    SendIn(static_cast<int>(kCount), size, 0, first);
    std::vector<Arrival> a;
    while (a.size() < kCount && receiver.Next(x, 3000)) a.push_back(x);
    ASSERT_EQ(a.size(), kCount);
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(a[i].sequence, first + i) << "in order, none lost, none left over";
      EXPECT_EQ(a[i].bytes.size(), form == Form::kShortBuffer ? FormReceiver::kShort : static_cast<size_t>(size));
    }
    switch (condition) {
      case Condition::kLatency:
        for (const Arrival& y : a) EXPECT_GE(y.delayUs, (kLatencyMs - 5) * 1000) << y.sequence;
        EXPECT_LE(MedianDelayMs(a), kLatencyMs + 200);
        break;
      case Condition::kCap:
        // From the first one's send: a receiver that a busy machine wakes late takes what the cap
        // already let in together.
        EXPECT_GE(a.back().atUs - (a.front().atUs - a.front().delayUs), 130000) << "three more of 50 ms each";
        EXPECT_LE(a.back().atUs - a.front().atUs, 3000000);
        break;
      case Condition::kNone:
      case Condition::kLoss:
        // At once; a receive form's own wake-up takes tens of ms on a busy machine.
        EXPECT_LT(MedianDelayMs(a), 250) << "at once";
        break;
    }
  };
  for (const Form form : {Form::kRecv, Form::kRecvFrom, Form::kNonBlockingRecvFrom, Form::kSelect, Form::kEventSelect,
                          Form::kWindowSelect, Form::kOverlappedEvent, Form::kOverlappedRoutine,
                          Form::kOverlappedPort, Form::kPeek, Form::kShortBuffer}) {
    for (const Condition condition : {Condition::kNone, Condition::kLatency, Condition::kLoss, Condition::kCap}) {
      SCOPED_TRACE(std::string(FormName(form)) + ", " + conditionNames[static_cast<int>(condition)]);
      cell(form, condition);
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

// Datagrams held when the condition is switched off are due at once, still before anything
// that came after them.
TEST_F(InboundRoadTest, SwitchingOffReleasesWhatIsHeldAtOnceInItsOrder) {
  SettingsExtension latency{};
  latency.inboundLatencyMs = 3000;
  ApplyInbound(latency);
  SOCKET s = NewReceiver(800);
  SendIn(3, 100, 0, 0);
  Sleep(60);  // taken in by the provider
  ApplyInbound(SettingsExtension{});
  SendIn(2, 100, 0, 3);
  const std::vector<Arrival> a = ReceiveAll(s, Form::kRecvFrom, 800);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(InOrder(a));
  EXPECT_LT(a[0].delayUs, 1500000) << "not held for the old latency";
}

// A wait never outlives its setting: each inbound condition that holds datagrams, lowered,
// cleared by a set, or zeroed because the controller went, re-times what is waiting to the
// new setting's time (never later than it was), loses nothing, and once cleared the road
// disengages: later datagrams are no longer taken in by the provider.
TEST_F(InboundRoadTest, WhatWaitsIsRetimedWhenAnInboundConditionIsLoweredOrCleared) {
  enum class Change { kLowered, kClearedBySet, kControllerGone };
  struct Condition {
    const char* name;
    SettingsExtension held;
    SettingsExtension lowered;
    int size;
    int64_t loweredWaitUs;  // the longest wait after sending the lowered setting gives
  };
  SettingsExtension latency{}, lowLatency{}, jitter{}, lowJitter{}, cap{}, lowCap{};
  latency.inboundLatencyMs = 6000;
  lowLatency.inboundLatencyMs = 200;
  jitter.inboundJitterMs = 3000;  // uniform: offsets evenly within 0 .. 6 s about 3 s
  jitter.inboundLatencyMs = 3000;
  jitter.inboundJitterDistribution = static_cast<uint32_t>(JitterDistribution::kUniform);
  lowJitter = jitter;
  lowJitter.inboundJitterMs = 100;
  lowJitter.inboundLatencyMs = 100;
  cap.inboundCapKbps = 4;        // 500 B: 1 s each
  lowCap.inboundCapKbps = 4000;  // 1 ms each
  const Condition conditions[] = {
      {"latency", latency, lowLatency, 100, 200000},
      {"jitter", jitter, lowJitter, 100, 200000},
      {"cap", cap, lowCap, 500, 10000},
  };
  const char* const changeNames[] = {"lowered", "cleared by set", "controller gone"};
  constexpr int kHeld = 5;
  // From the change to the last held datagram's arrival: the new time plus a pass, wide for a
  // loaded machine; the controller's going is noticed at its next report.
  constexpr int64_t kPassSlackUs = 700000;
  constexpr int64_t kControllerGoneUs = 2000000;
  for (const Change change : {Change::kLowered, Change::kClearedBySet, Change::kControllerGone}) {
    for (const Condition& condition : conditions) {
      SCOPED_TRACE(std::string(condition.name) + ", " + changeNames[static_cast<int>(change)]);
      // The controller that goes is one of the cell's own (the fixture's went at the first).
      std::unique_ptr<testing::StandInController> own;
      testing::StandInController* controller = &controller_;
      HWND hidden = hidden_;
      if (change == Change::kControllerGone) {
        if (condition.name == conditions[0].name) controller_.Close();
        own = std::make_unique<testing::StandInController>();
        controller = own.get();
        ASSERT_TRUE(controller->WaitForReports(1, 5000));
        hidden = controller->LatestHiddenWindow();
      }
      auto apply = [&](const SettingsExtension& extension) {
        unsigned char message[kFullSettingsMessageSize];
        EncodeFullSettings(EmulationSettings{}, extension, message);
        controller->SendRaw(hidden, message, sizeof message);
      };
      apply(condition.held);
      SOCKET s = NewReceiver(3000);
      // The counts of a report made before anything is sent.
      auto freshCounts = [&] {
        const size_t seen = controller->InboundCounts().size();
        EXPECT_TRUE(WaitUntil([&] { return controller->InboundCounts().size() > seen + 1; }, 3000));
        return controller->InboundCounts().empty() ? InboundReportCounts{} : controller->InboundCounts().back();
      };
      const InboundReportCounts before = freshCounts();
      const uint32_t first = 1000 * (static_cast<uint32_t>(change) + 1);
      SendIn(kHeld, condition.size, 0, first);
      Sleep(150);  // taken in, far from due
      const int64_t changedUs = NowUs();
      int64_t boundUs = kPassSlackUs;
      switch (change) {
        case Change::kLowered:
          apply(condition.lowered);
          boundUs += condition.loweredWaitUs;
          break;
        case Change::kClearedBySet: apply(SettingsExtension{}); break;
        case Change::kControllerGone:
          controller->Close();
          boundUs = kControllerGoneUs;
          break;
      }
      std::vector<Arrival> a;
      char data[2048];
      for (int i = 0; i < kHeld; ++i) {
        Received r = RecvFrom(s, data, sizeof data);
        if (r.result != 0) break;
        Stamp stamp;
        memcpy(&stamp, data, sizeof stamp);
        a.push_back({stamp.sequence, NowUs() - stamp.sentUs, NowUs(), {}});
      }
      ASSERT_EQ(a.size(), static_cast<size_t>(kHeld)) << "nothing lost";
      for (int i = 0; i < kHeld; ++i) EXPECT_EQ(a[i].sequence, first + i) << "in order";
      EXPECT_LE(a.back().atUs - changedUs, boundUs) << "left within a pass of the new setting's time";

      // Then: with the conditions off the road disengages; lowered, it stays on.
      Sleep(300);
      SendIn(3, 100, 0, first + 100);
      for (int i = 0; i < 3; ++i) {
        Received r = RecvFrom(s, data, sizeof data);
        ASSERT_EQ(r.result, 0) << r.error << ": nothing lost after the change";
        Stamp stamp;
        memcpy(&stamp, data, sizeof stamp);
        EXPECT_EQ(stamp.sequence, first + 100 + i);
      }
      if (change != Change::kControllerGone) {
        const InboundReportCounts after = freshCounts();
        const uint64_t takenIn = after.takenIn.datagrams - before.takenIn.datagrams;
        EXPECT_EQ(takenIn, kHeld + (change == Change::kLowered ? 3u : 0u))
            << (change == Change::kLowered ? "still on the road" : "the road disengaged: received directly");
      }
      int error = 0;
      table_.lpWSPCloseSocket(s, &error);
      sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
      if (change != Change::kControllerGone) apply(SettingsExtension{});
    }
  }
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
