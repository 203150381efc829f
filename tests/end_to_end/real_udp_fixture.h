#pragma once
// The end-to-end fixture: Tarvelo.DLL loaded by the test host over the socket next provider,
// one sending socket through the DLL, a plain receiving socket (the sink) beside it, and a
// stand-in controller that sets the conditions. Every datagram starts with a Stamp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/stand_in_controller/stand_in_controller.h"
#include "winsock_host/module_paths.h"
#include "winsock_host/standard_catalog.h"
#include "winsock_host/test_host.h"

namespace tarvelo::endtoend {

struct Stamp {
  uint32_t sequence;
  int64_t sentUs;
};

inline int64_t NowUs() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return c.QuadPart * 1000000 / f.QuadPart;
}

struct Arrival {
  uint32_t sequence;
  int64_t delayUs;
  int64_t atUs;
  std::vector<char> bytes;  // the whole datagram as it arrived
};

// An overlapped send kept alive, with the buffer it was sent from, until the request is done.
struct OverlappedSend {
  WSAOVERLAPPED overlapped;
  std::vector<char> data;      // what the request points at
  std::vector<char> original;  // a copy made before the send
};

class RealUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = testhost::InstallStandardCatalog(host_.Catalog(), testhost::Widen(testhost::BuiltFile("Tarvelo.DLL")),
                                                testhost::Widen(testhost::BuiltFile("TarveloSocketProvider.dll")));
    ASSERT_TRUE(host_.Load(testhost::BuiltFile("Tarvelo.DLL").c_str()));
    ASSERT_EQ(host_.Startup(catalog_.chain, &table_), 0);
    sender_ = NewSocket(0);
    // The plain receiving socket, not through the provider.
    sink_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local = Loopback(0);
    bind(sink_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int length = sizeof sinkAddress_;
    getsockname(sink_, reinterpret_cast<sockaddr*>(&sinkAddress_), &length);
    int size = 1 << 20;
    setsockopt(sink_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    ASSERT_TRUE(controller_.WaitForReports(1, 5000));
    hidden_ = controller_.LatestHiddenWindow();
  }
  void TearDown() override {
    controller_.SendSettings(hidden_, {});
    int error = 0;
    for (SOCKET s : sockets_) table_.lpWSPCloseSocket(s, &error);
    table_.lpWSPCleanup(&error);
    closesocket(sink_);
  }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  SOCKET NewSocket(uint16_t port) {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, 0, &error);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in local = Loopback(port);
    table_.lpWSPBind(s, reinterpret_cast<sockaddr*>(&local), sizeof local, &error);
    sockets_.push_back(s);
    return s;
  }
  void Apply(const EmulationSettings& settings) { controller_.SendSettings(hidden_, settings); }
  // The 84-byte message: the record and the extension, as tarvelo-ctl sends them.
  void Apply(const EmulationSettings& settings, const SettingsExtension& extension) {
    controller_.SendExtendedSettings(hidden_, settings, extension);
  }
  // Sends `count` datagrams of `size` bytes, one every `intervalMs`, numbered from `first`.
  // With `connected`, WSPSend on the sender once connected to the sink; WSPSendTo otherwise.
  void Send(int count, int size, DWORD intervalMs, uint32_t first = 0, bool connected = false) {
    std::vector<char> data(static_cast<size_t>(std::max<int>(size, sizeof(Stamp))));
    for (int i = 0; i < count; ++i) {
      Stamp stamp{first + static_cast<uint32_t>(i), NowUs()};
      memcpy(data.data(), &stamp, sizeof stamp);
      WSABUF buffer{static_cast<ULONG>(data.size()), data.data()};
      DWORD sent = 0;
      int error = 0;
      WSATHREADID thread = {};
      if (connected) {
        ASSERT_EQ(table_.lpWSPSend(sender_, &buffer, 1, &sent, 0, nullptr, nullptr, &thread, &error), 0) << error;
      } else {
        ASSERT_EQ(table_.lpWSPSendTo(sender_, &buffer, 1, &sent, 0, reinterpret_cast<sockaddr*>(&sinkAddress_),
                                     sizeof sinkAddress_, nullptr, nullptr, &thread, &error),
                  0);
      }
      if (intervalMs != 0) Sleep(intervalMs);
    }
  }
  // Overlapped sends of `count` datagrams of `size` bytes: the stamp, then bytes that differ
  // from one datagram to the next. Each request and its buffer stay alive in the result.
  std::vector<std::unique_ptr<OverlappedSend>> SendOverlapped(int count, int size) {
    std::vector<std::unique_ptr<OverlappedSend>> sends;
    for (int i = 0; i < count; ++i) {
      auto send = std::make_unique<OverlappedSend>();
      send->overlapped = {};
      send->data.resize(static_cast<size_t>(std::max<int>(size, sizeof(Stamp))));
      for (size_t k = 0; k < send->data.size(); ++k) send->data[k] = static_cast<char>(i * 31 + k * 7);
      Stamp stamp{static_cast<uint32_t>(i), NowUs()};
      memcpy(send->data.data(), &stamp, sizeof stamp);
      send->original = send->data;
      WSABUF buffer{static_cast<ULONG>(send->data.size()), send->data.data()};
      DWORD sent = 0;
      int error = 0;
      WSATHREADID thread = {};
      const int result =
          table_.lpWSPSendTo(sender_, &buffer, 1, &sent, 0, reinterpret_cast<sockaddr*>(&sinkAddress_),
                             sizeof sinkAddress_, &send->overlapped, nullptr, &thread, &error);
      EXPECT_TRUE(result == 0 || error == WSA_IO_PENDING) << "error " << error;
      sends.push_back(std::move(send));
    }
    return sends;
  }
  // What reaches the sink until nothing more comes for `quietMs`.
  std::vector<Arrival> Collect(DWORD quietMs = 1000) {
    std::vector<Arrival> arrivals;
    DWORD timeout = quietMs;
    setsockopt(sink_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    char data[4096];
    for (;;) {
      const int got = recv(sink_, data, sizeof data, 0);
      if (got < static_cast<int>(sizeof(Stamp))) break;
      Stamp stamp;
      memcpy(&stamp, data, sizeof stamp);
      const int64_t now = NowUs();
      arrivals.push_back({stamp.sequence, now - stamp.sentUs, now, std::vector<char>(data, data + got)});
    }
    return arrivals;
  }
  // Send() while the sink is read at the same time, so that each arrival is timed when it
  // comes, not when a later Collect() gets to it.
  std::vector<Arrival> SendWhileCollecting(int count, int size, DWORD intervalMs, DWORD quietMs = 600) {
    std::vector<Arrival> arrivals;
    std::thread receiver([&] { arrivals = Collect(quietMs); });
    Send(count, size, intervalMs);
    receiver.join();
    return arrivals;
  }
  static int64_t MedianDelayMs(std::vector<Arrival> a) {
    std::sort(a.begin(), a.end(), [](const Arrival& x, const Arrival& y) { return x.delayUs < y.delayUs; });
    return a.empty() ? -1 : a[a.size() / 2].delayUs / 1000;
  }
  // An extended report made after this call (the one in flight may be older).
  bool NextExtendedReport(ExtendedReport& report, DWORD timeoutMs = 3000) {
    const size_t seen = controller_.ExtendedReports().size();
    if (!WaitUntil([&] { return controller_.ExtendedReports().size() > seen + 1; }, timeoutMs)) return false;
    report = controller_.ExtendedReports().back();
    return true;
  }
  // Waits until `done` holds, polling; false after `timeoutMs`.
  template <typename Done>
  static bool WaitUntil(Done done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!done()) {
      if (GetTickCount() - start > timeoutMs) return false;
      Sleep(10);
    }
    return true;
  }

  testhost::TestHost host_;
  testhost::StandardCatalog catalog_{};
  WSPPROC_TABLE table_{};
  testing::StandInController controller_;
  HWND hidden_ = nullptr;
  SOCKET sender_ = INVALID_SOCKET;
  SOCKET sink_ = INVALID_SOCKET;
  sockaddr_in sinkAddress_{};
  std::vector<SOCKET> sockets_;
};

}  // namespace tarvelo::endtoend
