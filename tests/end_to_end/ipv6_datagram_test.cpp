// IPv6 on the datagram roads through the DLL. A socket is made through the provider with the
// UDP/IPv6 chain record Winsock would hand it, either on ::1 talking to a plain IPv6 peer, or
// dual-stack (IPV6_V6ONLY off, bound to ::) talking to a plain IPv4 peer through
// ::ffff:127.0.0.1. Each way the conditions apply, the bytes arrive as sent, and every address
// the program gets back (a receive's source, getpeername, AcceptEx's) is the one the system
// gives: family, port, address, flow info, scope id and length. Bounds are wide, for a loaded
// machine.

#include <ws2tcpip.h>
#include <mswsock.h>

#include <functional>
#include <string>
#include <thread>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/completion_forms.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

static_assert(sizeof(sockaddr_in6) == 28, "the IPv6 address is 28 bytes in both widths");

enum class Family { kLoopback6, kDualStack };
const char* FamilyName(Family f) { return f == Family::kLoopback6 ? "::1" : "dual-stack to 127.0.0.1"; }

enum class SendCall { kSendTo, kSendToOverlapped, kConnectedSend, kConnectedSendOverlapped, kSendMsg, kSendMsgOverlapped };
const char* SendCallName(SendCall c) {
  switch (c) {
    case SendCall::kSendTo: return "sendto";
    case SendCall::kSendToOverlapped: return "WSASendTo overlapped";
    case SendCall::kConnectedSend: return "connected send";
    case SendCall::kConnectedSendOverlapped: return "connected WSASend overlapped";
    case SendCall::kSendMsg: return "WSASendMsg";
    case SendCall::kSendMsgOverlapped: return "WSASendMsg overlapped";
  }
  return "?";
}

enum class ReceiveCall {
  kRecvFrom,
  kRecvFromOverlapped,
  kConnectedRecv,
  kConnectedRecvOverlapped,
  kRecvMsg,
  kRecvMsgRoutine
};
const char* ReceiveCallName(ReceiveCall c) {
  switch (c) {
    case ReceiveCall::kRecvFrom: return "recvfrom";
    case ReceiveCall::kRecvFromOverlapped: return "WSARecvFrom overlapped";
    case ReceiveCall::kConnectedRecv: return "connected recv";
    case ReceiveCall::kConnectedRecvOverlapped: return "connected WSARecv overlapped";
    case ReceiveCall::kRecvMsg: return "WSARecvMsg";
    case ReceiveCall::kRecvMsgRoutine: return "WSARecvMsg with a routine";
  }
  return "?";
}

sockaddr_in6 V6(const in6_addr& address, uint16_t portInNetworkOrder) {
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = portInNetworkOrder;
  a.sin6_addr = address;
  return a;
}
in6_addr V4Mapped(uint32_t v4InNetworkOrder) {
  in6_addr a = {};
  a.s6_addr[10] = 0xFF;
  a.s6_addr[11] = 0xFF;
  memcpy(&a.s6_addr[12], &v4InNetworkOrder, 4);
  return a;
}

// The address as text with every field, for a failure message.
std::string Describe(const void* address, int length) {
  const auto* a = static_cast<const sockaddr_in6*>(address);
  char text[160];
  if (length >= static_cast<int>(sizeof(sockaddr_in6)) && a->sin6_family == AF_INET6) {
    char host[64] = "?";
    inet_ntop(AF_INET6, const_cast<in6_addr*>(&a->sin6_addr), host, sizeof host);
    snprintf(text, sizeof text, "[%s]:%u flow %lu scope %lu, length %d", host, ntohs(a->sin6_port),
             static_cast<unsigned long>(a->sin6_flowinfo), static_cast<unsigned long>(a->sin6_scope_id), length);
  } else {
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    snprintf(text, sizeof text, "family %d %s:%u, length %d", v4->sin_family, inet_ntoa(v4->sin_addr),
             ntohs(v4->sin_port), length);
  }
  return text;
}

// Whether the address the program got is exactly the expected one, every byte of it.
::testing::AssertionResult SameAddress(const void* got, int gotLength, const void* expected, int expectedLength) {
  if (gotLength == expectedLength && memcmp(got, expected, static_cast<size_t>(expectedLength)) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << Describe(got, gotLength) << ", expected "
                                       << Describe(expected, expectedLength);
}

// A datagram's bytes: the stamp, then a pattern that differs from one datagram to the next.
std::vector<char> Datagram(uint32_t sequence, size_t size) {
  std::vector<char> data(size);
  for (size_t k = 0; k < size; ++k) data[k] = static_cast<char>(sequence * 13 + k * 7 + 1);
  Stamp stamp{sequence, NowUs()};
  memcpy(data.data(), &stamp, sizeof stamp);
  return data;
}
bool SamePattern(const std::vector<char>& got, uint32_t sequence, size_t size) {
  if (got.size() != size) return false;
  const std::vector<char> expected = Datagram(sequence, size);
  return memcmp(got.data() + sizeof(Stamp), expected.data() + sizeof(Stamp), size - sizeof(Stamp)) == 0;
}

constexpr size_t kSize = 120;
constexpr Completion kForms[] = {Completion::kEvent, Completion::kRoutine, Completion::kPort};
constexpr uint32_t kLatencyMs = 80;
constexpr int kTimed = 16;    // datagrams sent under latency
constexpr int kLossy = 200;   // datagrams sent under loss 0.5

class Ipv6Test : public RealUdpTest {
 protected:
  void TearDown() override {
    for (SOCKET s : plain_) closesocket(s);
    RealUdpTest::TearDown();
  }

  // The 120-byte message: every field, the inbound ones included, and extended reports.
  void ApplyAll(const EmulationSettings& settings, const SettingsExtension& extension) {
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings(settings, extension, message);
    controller_.SendRaw(hidden_, message, sizeof message);
  }

  // A socket through the provider, made with the chain record of its family and type: on ::1,
  // or dual-stack on ::.
  SOCKET ProviderSocket(Family family, int type) {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.ChainFor(AF_INET6, type);
    const SOCKET s = table_.lpWSPSocket(AF_INET6, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP, &info, 0,
                                        WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    if (s == INVALID_SOCKET) return s;
    sockets_.push_back(s);
    sockaddr_in6 local = V6(in6addr_loopback, 0);
    if (family == Family::kDualStack) {
      DWORD v6Only = 0;
      EXPECT_EQ(table_.lpWSPSetSockOpt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
                                       sizeof v6Only, &error),
                0)
          << error;
      local = V6(in6addr_any, 0);
    }
    EXPECT_EQ(table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&local), sizeof local, &error), 0) << error;
    return s;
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
  uint16_t ProviderPort(SOCKET s) {
    sockaddr_in6 name = {};
    int length = sizeof name;
    int error = 0;
    EXPECT_EQ(table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
    return name.sin6_port;
  }

  // A plain socket of the peer's family, on its loopback address.
  SOCKET PlainSocket(Family family, int type) {
    const SOCKET s = socket(family == Family::kLoopback6 ? AF_INET6 : AF_INET, type, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    plain_.push_back(s);
    if (family == Family::kLoopback6) {
      sockaddr_in6 local = V6(in6addr_loopback, 0);
      EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << WSAGetLastError();
    } else {
      sockaddr_in local = Loopback(0);
      EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << WSAGetLastError();
    }
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    return s;
  }
  static uint16_t PlainPort(SOCKET s) {
    sockaddr_storage name = {};
    int length = sizeof name;
    getsockname(s, reinterpret_cast<sockaddr*>(&name), &length);
    return reinterpret_cast<sockaddr_in*>(&name)->sin_port;  // at the same place in both families
  }

  // How the provider's IPv6 socket names a plain socket on port `port`: ::1, or the IPv4
  // loopback address mapped.
  static sockaddr_in6 SeenFromProvider(Family family, uint16_t port) {
    return V6(family == Family::kLoopback6 ? in6addr_loopback : V4Mapped(htonl(INADDR_LOOPBACK)), port);
  }
  // How a plain socket names the provider's socket on port `port`, and that address's length.
  static sockaddr_storage SeenFromPlain(Family family, uint16_t port, int* length) {
    sockaddr_storage a = {};
    if (family == Family::kLoopback6) {
      *reinterpret_cast<sockaddr_in6*>(&a) = V6(in6addr_loopback, port);
      *length = sizeof(sockaddr_in6);
    } else {
      sockaddr_in v4 = Loopback(0);
      v4.sin_port = port;
      memcpy(&a, &v4, sizeof v4);
      *length = sizeof(sockaddr_in);
    }
    return a;
  }

  // What the system's getsockname gives a plain socket of the provider socket's kind (on ::1,
  // or dual-stack on ::) once connected to `to`, with `port` in place of its own.
  sockaddr_storage SystemNameWhenConnected(Family family, const sockaddr_in6& to, uint16_t port, int* length) {
    const SOCKET plain = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    plain_.push_back(plain);
    sockaddr_in6 local = V6(in6addr_loopback, 0);
    if (family == Family::kDualStack) {
      DWORD v6Only = 0;
      setsockopt(plain, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only), sizeof v6Only);
      local = V6(in6addr_any, 0);
    }
    EXPECT_EQ(bind(plain, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << WSAGetLastError();
    EXPECT_EQ(connect(plain, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << WSAGetLastError();
    sockaddr_storage name = {};
    *length = sizeof name;
    EXPECT_EQ(getsockname(plain, reinterpret_cast<sockaddr*>(&name), length), 0) << WSAGetLastError();
    reinterpret_cast<sockaddr_in6*>(&name)->sin6_port = port;
    return name;
  }

  // The counts of an extended report made after this call.
  ExtendedReport LatestReport() {
    const size_t seen = controller_.ExtendedReports().size();
    EXPECT_TRUE(WaitUntil([&] { return controller_.ExtendedReports().size() > seen + 1; }, 3000));
    const std::vector<ExtendedReport> reports = controller_.ExtendedReports();
    return reports.empty() ? ExtendedReport{} : reports.back();
  }
  InboundReportCounts LatestInboundCounts() {
    const size_t seen = controller_.InboundCounts().size();
    EXPECT_TRUE(WaitUntil([&] { return controller_.InboundCounts().size() > seen + 1; }, 3000));
    const std::vector<InboundReportCounts> counts = controller_.InboundCounts();
    return counts.empty() ? InboundReportCounts{} : counts.back();
  }

  // Sends `count` datagrams from the provider's socket in the given form, numbered from
  // `first`; an overlapped send is waited for and must report every byte.
  void SendFromProvider(SOCKET s, SendCall call, const sockaddr_in6& to, int count, uint32_t first, DWORD intervalMs) {
    for (int i = 0; i < count; ++i) {
      std::vector<char> data = Datagram(first + static_cast<uint32_t>(i), kSize);
      WSABUF buffer{static_cast<ULONG>(data.size()), data.data()};
      DWORD sent = 0;
      int error = 0;
      WSATHREADID thread = {};
      const bool overlapped = call == SendCall::kSendToOverlapped || call == SendCall::kConnectedSendOverlapped ||
                              call == SendCall::kSendMsgOverlapped;
      const bool connected = call == SendCall::kConnectedSend || call == SendCall::kConnectedSendOverlapped;
      WSAOVERLAPPED request = {};
      request.hEvent = overlapped ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
      // The destination in a block of its own, gone once the call returns: nothing may keep
      // a pointer to it.
      auto* destination = new sockaddr_in6(to);
      int result;
      if (call == SendCall::kSendMsg || call == SendCall::kSendMsgOverlapped) {
        WSAMSG msg{};
        msg.name = reinterpret_cast<LPSOCKADDR>(destination);
        msg.namelen = sizeof *destination;
        msg.lpBuffers = &buffer;
        msg.dwBufferCount = 1;
        result = Extension<LPFN_WSASENDMSG>(s, WSAID_WSASENDMSG)(s, &msg, 0, &sent, overlapped ? &request : nullptr,
                                                                  nullptr);
        error = result == 0 ? 0 : WSAGetLastError();
      } else if (connected) {
        result = table_.lpWSPSend(s, &buffer, 1, &sent, 0, overlapped ? &request : nullptr, nullptr, &thread, &error);
      } else {
        result = table_.lpWSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<sockaddr*>(destination),
                                    sizeof *destination, overlapped ? &request : nullptr, nullptr, &thread, &error);
      }
      memset(destination, 0xEE, sizeof *destination);
      delete destination;
      if (!overlapped) {
        ASSERT_EQ(result, 0) << error;
        EXPECT_EQ(sent, kSize);
      } else {
        ASSERT_TRUE(result == 0 || error == WSA_IO_PENDING) << error;
        EXPECT_EQ(WaitForSingleObject(request.hEvent, 5000), WAIT_OBJECT_0);
        DWORD flags = 0;
        EXPECT_TRUE(table_.lpWSPGetOverlappedResult(s, &request, &sent, FALSE, &flags, &error)) << error;
        EXPECT_EQ(sent, kSize);
        CloseHandle(request.hEvent);
      }
      if (intervalMs != 0) Sleep(intervalMs);
    }
  }

  // What the plain socket receives until nothing comes for `quietMs`; each source must be
  // `from` exactly.
  std::vector<Arrival> ReceivePlain(SOCKET s, const sockaddr_storage& from, int fromLength, DWORD quietMs) {
    std::vector<Arrival> arrivals;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quietMs), sizeof quietMs);
    char data[2048];
    for (;;) {
      sockaddr_storage source;
      int length = sizeof source;
      const int got = recvfrom(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (got < static_cast<int>(sizeof(Stamp))) break;
      const int64_t now = NowUs();
      Stamp stamp;
      memcpy(&stamp, data, sizeof stamp);
      EXPECT_TRUE(SameAddress(&source, length, &from, fromLength)) << "datagram " << stamp.sequence;
      arrivals.push_back({stamp.sequence, now - stamp.sentUs, now, std::vector<char>(data, data + got)});
    }
    return arrivals;
  }

  // One receive on the provider's socket in the given form, into `data` and `source` (left as
  // it was by the connected forms); false when nothing came for `quietMs` (an overlapped
  // receive still waiting then is ended by closing the socket; its buffers live until then).
  bool ReceiveOne(SOCKET s, ReceiveCall call, char* data, DWORD room, sockaddr_storage* source, int* length,
                  DWORD* got, DWORD quietMs) {
    WSABUF buffer{room, data};
    DWORD flags = 0;
    int error = 0;
    WSATHREADID thread = {};
    *got = 0;
    switch (call) {
      case ReceiveCall::kRecvFrom:
        if (table_.lpWSPRecvFrom(s, &buffer, 1, got, &flags, reinterpret_cast<sockaddr*>(source), length, nullptr,
                                 nullptr, &thread, &error) == 0) {
          return true;
        }
        EXPECT_EQ(error, WSAETIMEDOUT);
        return false;
      case ReceiveCall::kConnectedRecv:
        if (table_.lpWSPRecv(s, &buffer, 1, got, &flags, nullptr, nullptr, &thread, &error) == 0) return true;
        EXPECT_EQ(error, WSAETIMEDOUT);
        return false;
      case ReceiveCall::kRecvMsg: {
        WSAMSG msg = Message(&buffer, source, *length);
        if (Extension<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG)(s, &msg, got, nullptr, nullptr) == 0) {
          *length = msg.namelen;
          EXPECT_EQ(msg.dwFlags & (MSG_TRUNC | MSG_CTRUNC), 0u);
          return true;
        }
        EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
        return false;
      }
      case ReceiveCall::kRecvFromOverlapped:
      case ReceiveCall::kConnectedRecvOverlapped:
      case ReceiveCall::kRecvMsgRoutine:
        break;
    }
    Call request;
    forms_.Prepare(request, s, call == ReceiveCall::kRecvMsgRoutine ? Completion::kRoutine : Completion::kEvent);
    WSAMSG msg = Message(&buffer, source, *length);
    int result;
    if (call == ReceiveCall::kRecvFromOverlapped) {
      result = table_.lpWSPRecvFrom(s, &buffer, 1, got, &flags, reinterpret_cast<sockaddr*>(source), length,
                                    &request.overlapped, nullptr, &thread, &error);
    } else if (call == ReceiveCall::kConnectedRecvOverlapped) {
      result = table_.lpWSPRecv(s, &buffer, 1, got, &flags, &request.overlapped, nullptr, &thread, &error);
    } else {
      result = Extension<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG)(s, &msg, got, &request.overlapped, request.Routine());
      error = result == 0 ? 0 : WSAGetLastError();
    }
    EXPECT_TRUE(result == 0 || error == WSA_IO_PENDING) << error;
    DWORD bytes = 0;
    if (!forms_.Wait(s, request, &bytes, &error, quietMs)) {
      EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
      sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
      EXPECT_TRUE(forms_.Wait(s, request, &bytes, &error)) << "the aborted receive completes";
      return false;
    }
    EXPECT_EQ(error, 0);
    *got = bytes;
    if (call == ReceiveCall::kRecvMsgRoutine) {
      *length = msg.namelen;
      EXPECT_EQ(msg.dwFlags & (MSG_TRUNC | MSG_CTRUNC), 0u);
    }
    return error == 0;
  }
  static WSAMSG Message(WSABUF* buffer, sockaddr_storage* source, int length) {
    WSAMSG msg{};
    msg.name = reinterpret_cast<LPSOCKADDR>(source);
    msg.namelen = length;
    msg.lpBuffers = buffer;
    msg.dwBufferCount = 1;
    return msg;
  }
  static bool Connected(ReceiveCall call) {
    return call == ReceiveCall::kConnectedRecv || call == ReceiveCall::kConnectedRecvOverlapped;
  }

  // Receives on the provider's socket in the given form until nothing comes for `quietMs`.
  // Each source (in the forms that give one) must be `from` exactly, in an address buffer of
  // SOCKADDR_STORAGE's size whose bytes past the address stay as they were.
  std::vector<Arrival> ReceiveThroughProvider(SOCKET s, ReceiveCall call, const sockaddr_in6& from, DWORD quietMs) {
    std::vector<Arrival> arrivals;
    int error = 0;
    table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&quietMs), sizeof quietMs,
                           &error);
    char data[2048];
    for (;;) {
      sockaddr_storage source;
      memset(&source, 0xCC, sizeof source);
      int length = sizeof source;
      DWORD got = 0;
      if (!ReceiveOne(s, call, data, sizeof data, &source, &length, &got, quietMs)) break;
      const int64_t now = NowUs();
      Stamp stamp;
      memcpy(&stamp, data, sizeof stamp);
      if (!Connected(call)) {
        EXPECT_TRUE(SameAddress(&source, length, &from, sizeof from)) << "datagram " << stamp.sequence;
        const auto* past = reinterpret_cast<const unsigned char*>(&source) + sizeof(sockaddr_in6);
        EXPECT_EQ(std::count(past, past + (sizeof source - sizeof(sockaddr_in6)), 0xCC),
                  static_cast<long>(sizeof source - sizeof(sockaddr_in6)))
            << "written past the address, datagram " << stamp.sequence;
      }
      arrivals.push_back({stamp.sequence, now - stamp.sentUs, now, std::vector<char>(data, data + got)});
    }
    return arrivals;
  }

  // Every datagram in order, byte-exact, and each at least the latency late.
  static void ExpectTimedAndExact(const std::vector<Arrival>& a, uint32_t latencyMs) {
    ASSERT_EQ(a.size(), static_cast<size_t>(kTimed));
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].sequence, i);
      EXPECT_TRUE(SamePattern(a[i].bytes, a[i].sequence, kSize)) << "datagram " << a[i].sequence;
      EXPECT_GE(a[i].delayUs, (latencyMs - 5) * 1000ll) << "datagram " << a[i].sequence;
    }
    EXPECT_LT(MedianDelayMs(a), latencyMs + 400);
  }
  // About half arrived under loss 0.5, byte-exact, and each one missing counted as lost.
  static void ExpectLossCounted(const std::vector<Arrival>& a, uint64_t lost) {
    EXPECT_GT(a.size(), kLossy * 0.25);
    EXPECT_LT(a.size(), kLossy * 0.75);
    EXPECT_EQ(lost, kLossy - a.size());
    for (const Arrival& x : a) EXPECT_TRUE(SamePattern(x.bytes, x.sequence, kSize)) << "datagram " << x.sequence;
  }

  std::vector<SOCKET> plain_;
  CompletionForms forms_{host_, table_};
};

// Sends through the provider on an IPv6 socket take the capture road: the peer gets each
// datagram late and whole, from the provider socket's own address, and loss is counted. A
// connected socket's getpeername names the peer as connect was given it, and its getsockname
// is what the system gives a socket of its kind connected so.
TEST_F(Ipv6Test, OutboundConditionsApplyToEverySendForm) {
  for (const Family family : {Family::kLoopback6, Family::kDualStack}) {
    for (const SendCall call : {SendCall::kSendTo, SendCall::kSendToOverlapped, SendCall::kConnectedSend,
                                SendCall::kConnectedSendOverlapped, SendCall::kSendMsg, SendCall::kSendMsgOverlapped}) {
      SCOPED_TRACE(std::string(FamilyName(family)) + ", " + SendCallName(call));
      const SOCKET s = ProviderSocket(family, SOCK_DGRAM);
      const SOCKET peer = PlainSocket(family, SOCK_DGRAM);
      ASSERT_FALSE(HasFailure());
      const sockaddr_in6 to = SeenFromProvider(family, PlainPort(peer));
      int sourceLength = 0;
      const sockaddr_storage source = SeenFromPlain(family, ProviderPort(s), &sourceLength);
      if (call == SendCall::kConnectedSend || call == SendCall::kConnectedSendOverlapped) {
        int error = 0;
        ASSERT_EQ(table_.lpWSPConnect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr,
                                      nullptr, &error),
                  0)
            << error;
        sockaddr_storage name;
        memset(&name, 0xCC, sizeof name);
        int length = sizeof name;
        ASSERT_EQ(table_.lpWSPGetPeerName(s, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
        EXPECT_TRUE(SameAddress(&name, length, &to, sizeof to)) << "getpeername";
        memset(&name, 0xCC, sizeof name);
        length = sizeof name;
        ASSERT_EQ(table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
        int systemLength = 0;
        const sockaddr_storage system = SystemNameWhenConnected(family, to, ProviderPort(s), &systemLength);
        EXPECT_TRUE(SameAddress(&name, length, &system, systemLength)) << "getsockname";
      }

      ApplyAll({0, 0, 0, 0, 0, kLatencyMs, 0}, {});
      std::vector<Arrival> a;
      std::thread receiver([&] { a = ReceivePlain(peer, source, sourceLength, 600); });
      SendFromProvider(s, call, to, kTimed, 0, 5);
      receiver.join();
      ExpectTimedAndExact(a, kLatencyMs);

      ApplyAll({0, 0, 0.5f, 0, 0, 0, 0}, {});
      const ExtendedReport before = LatestReport();
      SendFromProvider(s, call, to, kLossy, 0, 0);
      a = ReceivePlain(peer, source, sourceLength, 600);
      const ExtendedReport after = LatestReport();
      ExpectLossCounted(a, after.lost.datagrams - before.lost.datagrams);
      EXPECT_EQ(after.captured.datagrams - before.captured.datagrams, static_cast<uint64_t>(kLossy));
      ApplyAll({}, {});
    }
  }
}

// Receives through the provider on an IPv6 socket take the inbound road: each datagram comes
// late and whole, its source exactly the peer's address as the system gives it (the IPv4
// peer's mapped), and loss is counted.
TEST_F(Ipv6Test, InboundConditionsApplyToEveryReceiveForm) {
  for (const Family family : {Family::kLoopback6, Family::kDualStack}) {
    for (const ReceiveCall call :
         {ReceiveCall::kRecvFrom, ReceiveCall::kRecvFromOverlapped, ReceiveCall::kConnectedRecv,
          ReceiveCall::kConnectedRecvOverlapped, ReceiveCall::kRecvMsg, ReceiveCall::kRecvMsgRoutine}) {
      SCOPED_TRACE(std::string(FamilyName(family)) + ", " + ReceiveCallName(call));
      const SOCKET peer = PlainSocket(family, SOCK_DGRAM);
      ASSERT_FALSE(HasFailure());
      const sockaddr_in6 from = SeenFromProvider(family, PlainPort(peer));
      int toLength = 0;
      sockaddr_storage to{};
      // A provider socket for the call, connected to the peer for the connected forms.
      auto fresh = [&] {
        const SOCKET made = ProviderSocket(family, SOCK_DGRAM);
        if (Connected(call)) {
          int error = 0;
          EXPECT_EQ(table_.lpWSPConnect(made, reinterpret_cast<const sockaddr*>(&from), sizeof from, nullptr, nullptr,
                                        nullptr, nullptr, &error),
                    0)
              << error;
        }
        to = SeenFromPlain(family, ProviderPort(made), &toLength);
        return made;
      };
      SOCKET s = fresh();
      ASSERT_FALSE(HasFailure());
      auto sendIn = [&](int count, DWORD intervalMs) {
        for (int i = 0; i < count; ++i) {
          const std::vector<char> data = Datagram(static_cast<uint32_t>(i), kSize);
          sendto(peer, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to), toLength);
          if (intervalMs != 0) Sleep(intervalMs);
        }
      };

      SettingsExtension latency{};
      latency.inboundLatencyMs = kLatencyMs;
      ApplyAll({}, latency);
      std::thread sender([&] { sendIn(kTimed, 5); });
      std::vector<Arrival> a = ReceiveThroughProvider(s, call, from, 600);
      sender.join();
      ExpectTimedAndExact(a, kLatencyMs);
      if (std::find(sockets_.begin(), sockets_.end(), s) == sockets_.end()) {
        // The quiet overlapped receive closed the socket: a new one for the next phase.
        s = fresh();
      }

      SettingsExtension lossy{};
      lossy.inboundLossChance = 0.5f;
      ApplyAll({}, lossy);
      const InboundReportCounts before = LatestInboundCounts();
      sendIn(kLossy, 0);
      a = ReceiveThroughProvider(s, call, from, 600);
      const InboundReportCounts after = LatestInboundCounts();
      EXPECT_EQ(after.takenIn.datagrams - before.takenIn.datagrams, static_cast<uint64_t>(kLossy));
      ExpectLossCounted(a, after.lost.datagrams - before.lost.datagrams);
      ApplyAll({}, {});
    }
  }
}

// AcceptEx on an IPv6 TCP listener made through the provider (streams pass through): the
// addresses GetAcceptExSockaddrs reads from its buffer are the listener's and the client's,
// the IPv4 client's mapped on a dual-stack listener, and the accepted socket's getpeername
// names the same client.
TEST_F(Ipv6Test, AcceptExAddressesOnAnIpv6ListenerAreIntact) {
  for (const Family family : {Family::kLoopback6, Family::kDualStack}) {
    SCOPED_TRACE(FamilyName(family));
    const SOCKET listener = ProviderSocket(family, SOCK_STREAM);
    const SOCKET accepted = ProviderSocket(family, SOCK_STREAM);
    ASSERT_FALSE(HasFailure());
    int error = 0;
    ASSERT_EQ(table_.lpWSPListen(listener, 4, &error), 0) << error;
    LPFN_ACCEPTEX acceptEx = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS sockaddrs = nullptr;
    GUID acceptExId = WSAID_ACCEPTEX;
    GUID sockaddrsId = WSAID_GETACCEPTEXSOCKADDRS;
    DWORD bytes = 0;
    ASSERT_EQ(table_.lpWSPIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId, sizeof acceptExId,
                                &acceptEx, sizeof acceptEx, &bytes, nullptr, nullptr, nullptr, &error),
              0)
        << error;
    ASSERT_EQ(table_.lpWSPIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &sockaddrsId, sizeof sockaddrsId,
                                &sockaddrs, sizeof sockaddrs, &bytes, nullptr, nullptr, nullptr, &error),
              0)
        << error;

    constexpr DWORD kRoom = sizeof(sockaddr_in6) + 16;  // as AcceptEx asks, per address
    char output[2 * kRoom];
    WSAOVERLAPPED request = {};
    request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD received = 0;
    if (!acceptEx(listener, accepted, output, 0, kRoom, kRoom, &received, &request)) {
      ASSERT_EQ(WSAGetLastError(), ERROR_IO_PENDING);
    }
    const SOCKET client = PlainSocket(family, SOCK_STREAM);
    const uint16_t listenerPort = ProviderPort(listener);
    int toLength = 0;
    const sockaddr_storage to = SeenFromPlain(family, listenerPort, &toLength);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&to), toLength), 0) << WSAGetLastError();
    ASSERT_EQ(WaitForSingleObject(request.hEvent, 5000), WAIT_OBJECT_0);
    DWORD flags = 0;
    EXPECT_TRUE(table_.lpWSPGetOverlappedResult(listener, &request, &received, FALSE, &flags, &error)) << error;
    CloseHandle(request.hEvent);

    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int localLength = 0;
    int remoteLength = 0;
    sockaddrs(output, 0, kRoom, kRoom, &local, &localLength, &remote, &remoteLength);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    const sockaddr_in6 expectedLocal = SeenFromProvider(family, listenerPort);
    const sockaddr_in6 expectedRemote = SeenFromProvider(family, PlainPort(client));
    EXPECT_TRUE(SameAddress(local, localLength, &expectedLocal, sizeof expectedLocal)) << "local";
    EXPECT_TRUE(SameAddress(remote, remoteLength, &expectedRemote, sizeof expectedRemote)) << "remote";

    ASSERT_EQ(table_.lpWSPSetSockOpt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                                     reinterpret_cast<const char*>(&listener), sizeof listener, &error),
              0)
        << error;
    sockaddr_storage peer;
    int peerLength = sizeof peer;
    ASSERT_EQ(table_.lpWSPGetPeerName(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLength, &error), 0) << error;
    EXPECT_TRUE(SameAddress(&peer, peerLength, &expectedRemote, sizeof expectedRemote)) << "getpeername";
  }
}

// A destination too short for its family is refused at once with the system's own answer on
// the capture road too, rather than told sent and failing unseen later; nothing is captured.
TEST_F(Ipv6Test, AShortDestinationGetsTheSystemsAnswerOnTheCaptureRoad) {
  const SOCKET s = ProviderSocket(Family::kLoopback6, SOCK_DGRAM);
  const SOCKET peer = PlainSocket(Family::kLoopback6, SOCK_DGRAM);
  ASSERT_FALSE(HasFailure());
  const sockaddr_in6 to = SeenFromProvider(Family::kLoopback6, PlainPort(peer));
  auto sendWithLength = [&](int length, int* error) {
    std::vector<char> data = Datagram(0, kSize);
    WSABUF buffer{static_cast<ULONG>(data.size()), data.data()};
    DWORD sent = 0;
    WSATHREADID thread = {};
    *error = 0;
    return table_.lpWSPSendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), length, nullptr,
                              nullptr, &thread, error);
  };
  // 1: not even the family; 16: an IPv4 address's length; 24: the first form of the IPv6
  // address, without the scope id; 27: one byte short.
  for (const int length : {1, 16, 24, 27}) {
    SCOPED_TRACE(length);
    ApplyAll({}, {});
    int systemError = 0;
    ASSERT_EQ(sendWithLength(length, &systemError), SOCKET_ERROR);
    ASSERT_EQ(systemError, WSAEFAULT);
    ApplyAll({0, 0, 0, 0, 0, 20, 0}, {});
    const ExtendedReport before = LatestReport();
    int error = 0;
    EXPECT_EQ(sendWithLength(length, &error), SOCKET_ERROR);
    EXPECT_EQ(error, WSAEFAULT);
    const ExtendedReport after = LatestReport();
    EXPECT_EQ(after.captured.datagrams, before.captured.datagrams);
    EXPECT_EQ(after.failed.datagrams, before.failed.datagrams);
  }
  // The address whole, in a buffer of its own length, is captured and sent.
  ApplyAll({0, 0, 0, 0, 0, 20, 0}, {});
  int error = 0;
  EXPECT_EQ(sendWithLength(sizeof to, &error), 0) << error;
  int sourceLength = 0;
  const sockaddr_storage source = SeenFromPlain(Family::kLoopback6, ProviderPort(s), &sourceLength);
  EXPECT_EQ(ReceivePlain(peer, source, sourceLength, 600).size(), 1u);
}

// On the inbound road an address buffer with the room of an IPv4 address (a program written
// for IPv4, on a dual-stack socket) fails the receive with WSAEFAULT, as the system does, and
// loses nothing: the next receive with room gets the same datagram and its mapped source.
TEST_F(Ipv6Test, AnIpv4SizedSourceBufferFailsTheReceiveAndLosesNothing) {
  const SOCKET s = ProviderSocket(Family::kDualStack, SOCK_DGRAM);
  const SOCKET peer = PlainSocket(Family::kDualStack, SOCK_DGRAM);
  ASSERT_FALSE(HasFailure());
  SettingsExtension latency{};
  latency.inboundLatencyMs = 20;
  ApplyAll({}, latency);
  int toLength = 0;
  const sockaddr_storage to = SeenFromPlain(Family::kDualStack, ProviderPort(s), &toLength);
  const std::vector<char> sent = Datagram(7, kSize);
  ASSERT_EQ(sendto(peer, sent.data(), static_cast<int>(sent.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                   toLength),
            static_cast<int>(kSize));
  DWORD timeout = 2000;
  int error = 0;
  table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout, &error);

  char data[2048];
  WSABUF buffer{sizeof data, data};
  DWORD got = 0;
  DWORD flags = 0;
  WSATHREADID thread = {};
  sockaddr_storage source;
  int length = sizeof(sockaddr_in);
  EXPECT_EQ(table_.lpWSPRecvFrom(s, &buffer, 1, &got, &flags, reinterpret_cast<sockaddr*>(&source), &length, nullptr,
                                 nullptr, &thread, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAEFAULT);

  length = sizeof source;
  flags = 0;
  ASSERT_EQ(table_.lpWSPRecvFrom(s, &buffer, 1, &got, &flags, reinterpret_cast<sockaddr*>(&source), &length, nullptr,
                                 nullptr, &thread, &error),
            0)
      << error;
  ASSERT_EQ(got, kSize);
  EXPECT_EQ(memcmp(data, sent.data(), kSize), 0);
  const sockaddr_in6 expected = SeenFromProvider(Family::kDualStack, PlainPort(peer));
  EXPECT_TRUE(SameAddress(&source, length, &expected, sizeof expected));
}

// With nothing set, WSARecvMsg on an IPv6 socket through the provider gives the packet
// information exactly as the system gives it to a plain socket of the same kind asking the
// same (IPV6_PKTINFO; on a dual-stack socket IP_PKTINFO too, for the IPv4 peer), in the
// blocking form and each overlapped one, with the name intact.
TEST_F(Ipv6Test, PacketInformationOnIpv6IsTheSystems) {
  for (const Family family : {Family::kLoopback6, Family::kDualStack}) {
    for (const Completion* form : {static_cast<const Completion*>(nullptr), &kForms[0], &kForms[1], &kForms[2]}) {
      SCOPED_TRACE(std::string(FamilyName(family)) + ", " + (form != nullptr ? CompletionName(*form) : "blocking"));
      const SOCKET s = ProviderSocket(family, SOCK_DGRAM);
      const SOCKET peer = PlainSocket(family, SOCK_DGRAM);
      // The system's socket of the same kind.
      const SOCKET plain = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
      plain_.push_back(plain);
      sockaddr_in6 local = V6(family == Family::kLoopback6 ? in6addr_loopback : in6addr_any, 0);
      DWORD off = 0;
      if (family == Family::kDualStack) {
        setsockopt(plain, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
      }
      ASSERT_EQ(bind(plain, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << WSAGetLastError();
      ASSERT_FALSE(HasFailure());
      DWORD on = 1;
      int error = 0;
      struct Option {
        int level, name;
      };
      std::vector<Option> options = {{IPPROTO_IPV6, IPV6_PKTINFO}};
      if (family == Family::kDualStack) options.push_back({IPPROTO_IP, IP_PKTINFO});
      for (const Option& o : options) {
        const int system = setsockopt(plain, o.level, o.name, reinterpret_cast<const char*>(&on), sizeof on);
        EXPECT_EQ(table_.lpWSPSetSockOpt(s, o.level, o.name, reinterpret_cast<const char*>(&on), sizeof on, &error),
                  system)
            << "option " << o.level << "/" << o.name << ": " << error;
      }

      struct Received {
        std::vector<char> data, control;
        sockaddr_storage name;
        int namelen;
        DWORD flags;
      };
      // One datagram from the peer to `target`, read there with WSARecvMsg.
      auto receive = [&](SOCKET target, bool throughProvider, const Completion* how) {
        Received r{};
        int toLength = 0;
        const sockaddr_storage to = SeenFromPlain(
            family, throughProvider ? ProviderPort(target) : PlainPort(target), &toLength);
        const std::vector<char> sent = Datagram(3, kSize);
        EXPECT_EQ(sendto(peer, sent.data(), static_cast<int>(sent.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                         toLength),
                  static_cast<int>(kSize));
        char data[2048];
        char control[256];
        memset(&r.name, 0xCC, sizeof r.name);
        WSABUF buffer{sizeof data, data};
        WSAMSG msg = Message(&buffer, &r.name, sizeof r.name);
        msg.Control = {sizeof control, control};
        DWORD got = 0;
        if (!throughProvider) {
          GUID guid = WSAID_WSARECVMSG;
          LPFN_WSARECVMSG recvMsg = nullptr;
          DWORD returned = 0;
          EXPECT_EQ(WSAIoctl(target, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &recvMsg, sizeof recvMsg,
                             &returned, nullptr, nullptr),
                    0);
          EXPECT_EQ(recvMsg(target, &msg, &got, nullptr, nullptr), 0) << WSAGetLastError();
        } else {
          auto recvMsg = Extension<LPFN_WSARECVMSG>(target, WSAID_WSARECVMSG);
          if (how == nullptr) {
            EXPECT_EQ(recvMsg(target, &msg, &got, nullptr, nullptr), 0) << WSAGetLastError();
          } else {
            Call call;
            forms_.Prepare(call, target, *how);
            const int result = recvMsg(target, &msg, &got, &call.overlapped, call.Routine());
            EXPECT_TRUE(result == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
            int callError = 0;
            EXPECT_TRUE(forms_.Wait(target, call, &got, &callError)) << "the receive completes";
            EXPECT_EQ(callError, 0);
          }
        }
        r.data.assign(data, data + got);
        EXPECT_TRUE(SamePattern(r.data, 3, kSize));
        r.control.assign(control, control + msg.Control.len);
        r.namelen = msg.namelen;
        r.flags = msg.dwFlags;
        return r;
      };
      const Received system = receive(plain, false, nullptr);
      const Received got = receive(s, true, form);
      const sockaddr_in6 from = SeenFromProvider(family, PlainPort(peer));
      EXPECT_TRUE(SameAddress(&got.name, got.namelen, &from, sizeof from)) << "the name";
      EXPECT_EQ(got.flags, system.flags);
      EXPECT_EQ(got.control, system.control) << "control data of " << system.control.size() << " bytes from the system";
    }
  }
}

// A datagram longer than the buffers of WSARecvFrom or WSARecvMsg, on a dual-stack socket: the
// provider answers as the system does a plain socket of the same kind (the error, the flags,
// the bytes that fit, the name), with nothing set and on the inbound road alike, overlapped
// or not; the cut datagram is gone and the next one comes whole, its request untouched by the
// cut one's completion.
TEST_F(Ipv6Test, ATruncatedMessageIsAnsweredAsTheSystemDoes) {
  struct Answer {
    int error = -1;
    DWORD flags = 0xFFFFFFFF;
    std::vector<char> data;
    sockaddr_storage name{};
    int namelen = 0;
  };
  const Family family = Family::kDualStack;
  const SOCKET peer = PlainSocket(family, SOCK_DGRAM);
  // One message read into `room` bytes by `recvMsg`, overlapped (with an event) or not.
  // One message read into `room` bytes by WSARecvFrom or by `recvMsg`, overlapped (with an
  // event) or not, through the provider or straight from the system.
  auto read = [&](bool viaRecvFrom, LPFN_WSARECVMSG recvMsg, SOCKET target, bool throughProvider, DWORD room,
                  bool overlapped) {
    Answer a;
    char data[2048] = {};
    memset(&a.name, 0xCC, sizeof a.name);
    a.namelen = sizeof a.name;
    WSABUF buffer{room, data};
    WSAMSG msg = Message(&buffer, &a.name, sizeof a.name);
    DWORD got = 0;
    DWORD fromFlags = 0;
    WSAOVERLAPPED request{};
    auto issue = [&](LPWSAOVERLAPPED o) {
      if (!viaRecvFrom) return recvMsg(target, &msg, &got, o, nullptr) == 0 ? 0 : WSAGetLastError();
      auto* name = reinterpret_cast<sockaddr*>(&a.name);
      if (!throughProvider) {
        return WSARecvFrom(target, &buffer, 1, &got, &fromFlags, name, &a.namelen, o, nullptr) == 0 ? 0
                                                                                                  : WSAGetLastError();
      }
      int error = 0;
      WSATHREADID thread = {};
      return table_.lpWSPRecvFrom(target, &buffer, 1, &got, &fromFlags, name, &a.namelen, o, nullptr, &thread,
                                  &error) == 0
                 ? 0
                 : error;
    };
    if (!overlapped) {
      a.error = issue(nullptr);
    } else {
      request.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      a.error = issue(&request);
      if (a.error == WSA_IO_PENDING) {
        EXPECT_EQ(WaitForSingleObject(request.hEvent, 5000), WAIT_OBJECT_0);
        DWORD flags = 0;
        int error = 0;
        const BOOL ok = throughProvider
                            ? table_.lpWSPGetOverlappedResult(target, &request, &got, FALSE, &flags, &error)
                            : WSAGetOverlappedResult(target, &request, &got, FALSE, &flags);
        a.error = ok ? 0 : (throughProvider ? error : WSAGetLastError());
      }
      CloseHandle(request.hEvent);
    }
    a.flags = viaRecvFrom ? fromFlags : msg.dwFlags;
    // A cut read is judged by its buffer: the count a failed call reports is not the caller's
    // to read (the system leaves it unwritten when it fails at once).
    a.data.assign(data, data + (room < sizeof data ? room : got));
    if (!viaRecvFrom) a.namelen = msg.namelen;
    return a;
  };
  // The first 50 bytes of datagram `sequence`, its stamp's time aside.
  auto SameStart = [](const std::vector<char>& got, uint32_t sequence) {
    const std::vector<char> expected = Datagram(sequence, kSize);
    Stamp stamp;
    memcpy(&stamp, got.data(), std::min(got.size(), sizeof stamp));
    return got.size() == 50 && stamp.sequence == sequence &&
           memcmp(got.data() + sizeof(Stamp), expected.data() + sizeof(Stamp), 50 - sizeof(Stamp)) == 0;
  };
  auto sendTo = [&](uint16_t port, uint32_t sequence) {
    int toLength = 0;
    const sockaddr_storage to = SeenFromPlain(family, port, &toLength);
    const std::vector<char> data = Datagram(sequence, kSize);
    sendto(peer, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(&to), toLength);
  };

  for (const bool viaRecvFrom : {false, true})
  for (const bool overlapped : {false, true}) {
    // The system's answers, from a plain dual-stack socket.
    const SOCKET plain = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    plain_.push_back(plain);
    DWORD off = 0;
    setsockopt(plain, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 any = V6(in6addr_any, 0);
    ASSERT_EQ(bind(plain, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    GUID guid = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG systemRecvMsg = nullptr;
    DWORD returned = 0;
    ASSERT_EQ(WSAIoctl(plain, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &systemRecvMsg,
                       sizeof systemRecvMsg, &returned, nullptr, nullptr),
              0);
    sendTo(PlainPort(plain), 1);
    sendTo(PlainPort(plain), 2);
    Sleep(50);
    const Answer systemCut = read(viaRecvFrom, systemRecvMsg, plain, false, 50, overlapped);
    const Answer systemNext = read(viaRecvFrom, systemRecvMsg, plain, false, 2048, overlapped);
    ASSERT_EQ(systemNext.error, 0);
    ASSERT_TRUE(SamePattern(systemNext.data, 2, kSize)) << "the system's next message";
    ASSERT_TRUE(SameStart(systemCut.data, 1)) << "the system's cut message";

    for (const bool road : {false, true}) {
      SCOPED_TRACE(std::string(viaRecvFrom ? "WSARecvFrom " : "WSARecvMsg ") +
                   (overlapped ? "overlapped" : "blocking") + (road ? ", inbound latency" : ", nothing set"));
      SettingsExtension latency{};
      latency.inboundLatencyMs = road ? 20 : 0;
      ApplyAll({}, latency);
      const SOCKET s = ProviderSocket(family, SOCK_DGRAM);
      ASSERT_FALSE(HasFailure());
      auto recvMsg = Extension<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG);
      if (road) Sleep(300);  // the road engages at the pump's next pass
      sendTo(ProviderPort(s), 1);
      sendTo(ProviderPort(s), 2);
      Sleep(road ? 200 : 50);
      const Answer cut = read(viaRecvFrom, recvMsg, s, true, 50, overlapped);
      EXPECT_EQ(cut.error, systemCut.error);
      EXPECT_EQ(cut.flags, systemCut.flags);
      EXPECT_TRUE(SameStart(cut.data, 1)) << "the bytes that fit";
      const sockaddr_in6 from = SeenFromProvider(family, PlainPort(peer));
      EXPECT_TRUE(SameAddress(&cut.name, cut.namelen, &from, sizeof from)) << "the cut message's name";
      const Answer next = read(viaRecvFrom, recvMsg, s, true, 2048, overlapped);
      EXPECT_EQ(next.error, 0);
      EXPECT_EQ(next.flags, systemNext.flags);
      EXPECT_TRUE(SamePattern(next.data, 2, kSize)) << "the next message whole";
    }
    ApplyAll({}, {});
  }
}

// Streams on IPv6 with nothing set, through the provider both ways: a client that connects
// (WSPConnect, and ConnectEx with first data) to a plain listener, and a listener that
// accepts a plain client. Every address the program gets back (accept's, getpeername's,
// getsockname's) is the system's, and the bytes go both ways whole and in order.
TEST_F(Ipv6Test, StreamsOnIpv6PassThroughWithAddressesAndBytesIntact) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // Everything `s` (a stream socket through the provider) receives until `bytes` came.
  auto readProvider = [&](SOCKET s, size_t bytes) {
    std::string got;
    char data[8192];
    while (got.size() < bytes) {
      WSABUF buffer{sizeof data, data};
      DWORD n = 0, flags = 0;
      int error = 0;
      if (table_.lpWSPRecv(s, &buffer, 1, &n, &flags, nullptr, nullptr, nullptr, &error) != 0 || n == 0) break;
      got.append(data, n);
    }
    return got;
  };
  auto readPlain = [](SOCKET s, size_t bytes) {
    std::string got;
    char data[8192];
    while (got.size() < bytes) {
      const int n = recv(s, data, sizeof data, 0);
      if (n <= 0) break;
      got.append(data, static_cast<size_t>(n));
    }
    return got;
  };
  // The big block from the provider's `s` to the plain `p` and back.
  auto bothWays = [&](SOCKET s, SOCKET p) {
    DWORD timeout = 5000;
    setsockopt(p, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    int error = 0;
    table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout,
                           &error);
    std::thread sender([&] {
      WSABUF buffer{static_cast<ULONG>(big.size()), big.data()};
      DWORD sent = 0;
      int sendError = 0;
      EXPECT_EQ(table_.lpWSPSend(s, &buffer, 1, &sent, 0, nullptr, nullptr, nullptr, &sendError), 0) << sendError;
      EXPECT_EQ(sent, big.size());
    });
    EXPECT_TRUE(readPlain(p, big.size()) == big) << "the provider's bytes reach the peer";
    sender.join();
    std::thread back([&] { EXPECT_EQ(send(p, big.data(), static_cast<int>(big.size()), 0), static_cast<int>(big.size())); });
    EXPECT_TRUE(readProvider(s, big.size()) == big) << "the peer's bytes reach the program";
    back.join();
  };
  auto expectNames = [&](SOCKET s, const sockaddr_in6& peer, const char* what) {
    SCOPED_TRACE(what);
    sockaddr_storage name;
    memset(&name, 0xCC, sizeof name);
    int length = sizeof name;
    int error = 0;
    ASSERT_EQ(table_.lpWSPGetPeerName(s, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
    EXPECT_TRUE(SameAddress(&name, length, &peer, sizeof peer)) << "getpeername";
    memset(&name, 0xCC, sizeof name);
    length = sizeof name;
    ASSERT_EQ(table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
    EXPECT_EQ(length, static_cast<int>(sizeof(sockaddr_in6)));
    EXPECT_EQ(name.ss_family, AF_INET6) << "getsockname";
  };

  for (const Family family : {Family::kLoopback6, Family::kDualStack}) {
    SCOPED_TRACE(FamilyName(family));
    int error = 0;
    {
      SCOPED_TRACE("WSPConnect");
      const SOCKET listener = PlainSocket(family, SOCK_STREAM);
      ASSERT_EQ(listen(listener, 4), 0);
      const SOCKET client = ProviderSocket(family, SOCK_STREAM);
      ASSERT_FALSE(HasFailure());
      const sockaddr_in6 to = SeenFromProvider(family, PlainPort(listener));
      ASSERT_EQ(table_.lpWSPConnect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr,
                                    nullptr, nullptr, &error),
                0)
          << error;
      const SOCKET peer = accept(listener, nullptr, nullptr);
      ASSERT_NE(peer, INVALID_SOCKET);
      plain_.push_back(peer);
      expectNames(client, to, "client");
      bothWays(client, peer);
    }
    {
      SCOPED_TRACE("ConnectEx");
      const SOCKET listener = PlainSocket(family, SOCK_STREAM);
      ASSERT_EQ(listen(listener, 4), 0);
      const SOCKET client = ProviderSocket(family, SOCK_STREAM);
      ASSERT_FALSE(HasFailure());
      const sockaddr_in6 to = SeenFromProvider(family, PlainPort(listener));
      auto connectEx = Extension<LPFN_CONNECTEX>(client, WSAID_CONNECTEX);
      ASSERT_NE(connectEx, nullptr);
      Call call;
      forms_.Prepare(call, client, Completion::kEvent);
      char first[] = "first";
      DWORD sent = 0;
      const BOOL ok = connectEx(client, reinterpret_cast<const sockaddr*>(&to), sizeof to, first, 5, &sent,
                                reinterpret_cast<LPOVERLAPPED>(&call.overlapped));
      ASSERT_TRUE(ok || GetLastError() == WSA_IO_PENDING) << GetLastError();
      DWORD bytes = 0;
      ASSERT_TRUE(forms_.Wait(client, call, &bytes, &error)) << "ConnectEx completes";
      ASSERT_EQ(error, 0);
      EXPECT_EQ(bytes, 5u);
      ASSERT_EQ(table_.lpWSPSetSockOpt(client, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0, &error), 0) << error;
      const SOCKET peer = accept(listener, nullptr, nullptr);
      ASSERT_NE(peer, INVALID_SOCKET);
      plain_.push_back(peer);
      DWORD timeout = 5000;
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      EXPECT_EQ(readPlain(peer, 5), "first");
      expectNames(client, to, "client");
      bothWays(client, peer);
    }
    {
      SCOPED_TRACE("WSPAccept");
      const SOCKET listener = ProviderSocket(family, SOCK_STREAM);
      ASSERT_FALSE(HasFailure());
      ASSERT_EQ(table_.lpWSPListen(listener, 4, &error), 0) << error;
      const SOCKET client = PlainSocket(family, SOCK_STREAM);
      int toLength = 0;
      const sockaddr_storage to = SeenFromPlain(family, ProviderPort(listener), &toLength);
      ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&to), toLength), 0) << WSAGetLastError();
      sockaddr_storage address;
      memset(&address, 0xCC, sizeof address);
      int length = sizeof address;
      const SOCKET accepted =
          table_.lpWSPAccept(listener, reinterpret_cast<sockaddr*>(&address), &length, nullptr, 0, &error);
      ASSERT_NE(accepted, INVALID_SOCKET) << error;
      sockets_.push_back(accepted);
      const sockaddr_in6 remote = SeenFromProvider(family, PlainPort(client));
      EXPECT_TRUE(SameAddress(&address, length, &remote, sizeof remote)) << "accept's address";
      expectNames(accepted, remote, "accepted");
      bothWays(accepted, client);
    }
  }
}

// The stream conditions on ::1 and on a dual-stack socket talking to an IPv4 peer: the
// connect takes a round trip, each way's bytes arrive no sooner than its latency, intact, and
// the peer's address is the system's.
TEST_F(Ipv6Test, StreamConditionsApplyOnIpv6AndDualStack) {
  constexpr uint32_t kOutMs = 60, kInMs = 90;
  SettingsExtension e{};
  e.streamLatencyMs = kOutMs;
  e.streamInboundLatencyMs = kInMs;
  ApplyAll(EmulationSettings{}, e);
  Sleep(300);
  const std::string out = "from the program over IPv6", back = "and back from its peer";
  for (const Family family : {Family::kLoopback6, Family::kDualStack}) {
    SCOPED_TRACE(FamilyName(family));
    const SOCKET listener = PlainSocket(family, SOCK_STREAM);
    ASSERT_EQ(listen(listener, 4), 0);
    const SOCKET client = ProviderSocket(family, SOCK_STREAM);
    ASSERT_FALSE(HasFailure());
    const sockaddr_in6 to = SeenFromProvider(family, PlainPort(listener));
    int error = 0;
    const int64_t connectUs = NowUs();
    ASSERT_EQ(table_.lpWSPConnect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr,
                                  nullptr, nullptr, &error),
              0)
        << error;
    EXPECT_GE(NowUs() - connectUs, (kOutMs + kInMs - 10) * 1000) << "a connect takes a round trip";
    const SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    plain_.push_back(peer);
    DWORD timeout = 5000;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    table_.lpWSPSetSockOpt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout,
                           &error);

    WSABUF buffer{static_cast<ULONG>(out.size()), const_cast<char*>(out.data())};
    DWORD n = 0;
    const int64_t sentUs = NowUs();
    ASSERT_EQ(table_.lpWSPSend(client, &buffer, 1, &n, 0, nullptr, nullptr, nullptr, &error), 0) << error;
    std::string got(out.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      const int r = recv(peer, &got[have], static_cast<int>(got.size() - have), 0);
      ASSERT_GT(r, 0) << WSAGetLastError();
      have += static_cast<size_t>(r);
    }
    EXPECT_GE(NowUs() - sentUs, (kOutMs - 5) * 1000) << "outbound latency";
    EXPECT_EQ(got, out);

    const int64_t backUs = NowUs();
    ASSERT_EQ(send(peer, back.data(), static_cast<int>(back.size()), 0), static_cast<int>(back.size()));
    std::string in;
    char data[256];
    while (in.size() < back.size()) {
      WSABUF into{sizeof data, data};
      DWORD flags = 0;
      ASSERT_EQ(table_.lpWSPRecv(client, &into, 1, &n, &flags, nullptr, nullptr, nullptr, &error), 0) << error;
      ASSERT_GT(n, 0u);
      in.append(data, n);
    }
    EXPECT_GE(NowUs() - backUs, (kInMs - 5) * 1000) << "inbound latency";
    EXPECT_EQ(in, back);

    sockaddr_storage name;
    memset(&name, 0xCC, sizeof name);
    int length = sizeof name;
    ASSERT_EQ(table_.lpWSPGetPeerName(client, reinterpret_cast<sockaddr*>(&name), &length, &error), 0) << error;
    EXPECT_TRUE(SameAddress(&name, length, &to, sizeof to)) << "getpeername";
  }
  ApplyAll(EmulationSettings{}, SettingsExtension{});
}

}  // namespace
}  // namespace tarvelo
