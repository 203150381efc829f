// Datagrams still waiting out their conditions when the program closes its socket, or makes
// its last clean-up, arrive at once on real UDP: none is lost with the socket or the provider.

#include <string>

#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

enum class Closing { kCloseSocket, kLastCleanup };

struct Case {
  const char* name;
  EmulationSettings settings;
  int size;  // bytes per datagram
  Closing closing;
  bool overlapped;
};

class QueuedAtCloseTest : public RealUdpTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Sends from another socket of the provider, numbered from `first`.
  void SendFrom(SOCKET s, int count, int size, uint32_t first) {
    std::swap(sender_, s);
    Send(count, size, 0, first);
    std::swap(sender_, s);
  }
};

// Every condition here keeps each datagram a minute or more: a 60 s latency, a 60 s burst, and
// a cap at which the datagrams sent would take over a minute to leave.
const Case kCases[] = {
    {"latency, closesocket", {0, 0, 0, 0, 0, 60000, 0}, 200, Closing::kCloseSocket, false},
    {"latency, overlapped, closesocket", {0, 0, 0, 0, 0, 60000, 0}, 200, Closing::kCloseSocket, true},
    {"burst, closesocket", {0, 0, 0, 0, 0, 0, 60000}, 200, Closing::kCloseSocket, false},
    {"cap, closesocket", {0, 8, 0, 0, 0, 0, 0}, 300, Closing::kCloseSocket, false},
    {"latency, last clean-up", {0, 0, 0, 0, 0, 60000, 0}, 200, Closing::kLastCleanup, false},
    {"latency, overlapped, last clean-up", {0, 0, 0, 0, 0, 60000, 0}, 200, Closing::kLastCleanup, true},
    {"burst, last clean-up", {0, 0, 0, 0, 0, 0, 60000}, 200, Closing::kLastCleanup, false},
    {"cap, last clean-up", {0, 8, 0, 0, 0, 0, 0}, 300, Closing::kLastCleanup, false},
};

TEST_P(QueuedAtCloseTest, EveryQueuedDatagramArrivesPromptlyAndInOrder) {
  const Case& c = GetParam();
  constexpr int kCount = 200;
  Apply(c.settings);
  // A second socket beside the first: the clean-up hands on every socket's datagrams, and a
  // close only its own.
  const SOCKET other = NewSocket(0);
  std::vector<std::unique_ptr<OverlappedSend>> sends;
  if (c.overlapped) {
    sends = SendOverlapped(kCount, c.size);
  } else {
    Send(kCount, c.size, 0);
  }
  SendFrom(other, 20, c.size, 1000);
  Sleep(200);
  // The cap lets the first one or two out on their own; every other one waits for the close.
  std::vector<Arrival> arrivals = Collect(100);
  ASSERT_LT(arrivals.size(), 3u) << "the condition holds the datagrams back";

  const int64_t closedAt = NowUs();
  int error = 0;
  if (c.closing == Closing::kCloseSocket) {
    ASSERT_EQ(table_.lpWSPCloseSocket(sender_, &error), 0) << error;
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), sender_));
  } else {
    ASSERT_EQ(table_.lpWSPCleanup(&error), 0) << error;
    sockets_.clear();
  }
  const int64_t returnedAt = NowUs();
  EXPECT_LT(returnedAt - closedAt, 3000000) << "the close waited far too long";

  for (Arrival& a : Collect(1000)) arrivals.push_back(std::move(a));
  std::vector<uint32_t> first, second;
  for (const Arrival& a : arrivals) {
    const bool closed = a.sequence < 1000 || c.closing == Closing::kLastCleanup;
    (a.sequence < 1000 ? first : second).push_back(a.sequence);
    if (closed) {
      EXPECT_LT(a.atUs - closedAt, 5000000) << a.sequence << " came late";
    }
  }
  std::vector<uint32_t> expected(kCount);
  for (int i = 0; i < kCount; ++i) expected[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  EXPECT_EQ(first, expected) << "all of them, in the order sent";
  if (c.closing == Closing::kLastCleanup) {
    EXPECT_EQ(second.size(), 20u) << "the other socket's too";
    for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], 1000u + i);
  } else if (c.settings.outboundKbps == 0) {
    EXPECT_TRUE(second.empty()) << "the other socket's stay under their condition";
  } else {
    // Under the cap the other socket's go on leaving at its rate, in order.
    for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], 1000u + i);
  }
  // An overlapped sender learns each send was done, with its bytes.
  for (const auto& send : sends) {
    EXPECT_EQ(send->overlapped.Internal, 0u);
    EXPECT_EQ(send->overlapped.InternalHigh, static_cast<ULONG_PTR>(c.size));
  }
}

INSTANTIATE_TEST_SUITE_P(Conditions, QueuedAtCloseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarvelo
