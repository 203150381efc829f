// Each setting on real UDP through the DLL, with the socket next provider beneath and a
// stand-in controller: datagrams sent through the provider arrive at a plain socket, and what
// arrives shows the condition. Bounds are wide: the pump works in passes of about 30 ms.

#include <thread>

#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

// Reading starts after the last send, so a delay also counts the time a datagram sat in the sink's
// buffer. MedianDelayMs gives -1 for no arrivals, which would satisfy the bound; the count check
// above it rules that out.
TEST_F(RealUdpTest, WithoutSettingsDatagramsPassStraightThrough) {
  Send(50, 100, 0);
  const std::vector<Arrival> a = Collect(500);
  EXPECT_EQ(a.size(), 50u);
  EXPECT_LT(MedianDelayMs(a), 100);  // straight through, not held: a loaded machine adds tens of ms
}

TEST_F(RealUdpTest, LatencyDelaysEveryDatagram) {
  Apply({0, 0, 0, 0, 0, 100, 0});
  Send(40, 100, 5);
  const std::vector<Arrival> a = Collect();
  EXPECT_EQ(a.size(), 40u);
  // The 5 ms below the latency allow for timer rounding. Reading late can only lengthen a delay,
  // so this lower bound holds for the early datagrams too, though they lie in the sink until all
  // 40 are sent.
  for (const Arrival& x : a) EXPECT_GE(x.delayUs, 95000) << x.sequence;
  EXPECT_LT(MedianDelayMs(a), 250);
}

// A connected UDP socket's sends (WSPSend) see the conditions as WSPSendTo's do.
TEST_F(RealUdpTest, ConnectedSendsSeeLatencyAndLoss) {
  // WSPSend takes no address, so the peer must be set before Send runs with `connected`.
  int error = 0;
  ASSERT_EQ(table_.lpWSPConnect(sender_, reinterpret_cast<sockaddr*>(&sinkAddress_), sizeof sinkAddress_, nullptr,
                                nullptr, nullptr, nullptr, &error),
            0)
      << error;
  Apply({0, 0, 0, 0, 0, 100, 0});
  Send(40, 100, 5, 0, true);
  std::vector<Arrival> a = Collect();
  EXPECT_EQ(a.size(), 40u);
  for (const Arrival& x : a) EXPECT_GE(x.delayUs, 95000) << x.sequence;
  EXPECT_LT(MedianDelayMs(a), 250);

  // These settings replace the earlier ones whole, so the latency is gone here. Of 400 datagrams
  // at a chance of 0.5, about 200 arrive with a standard deviation of 10; the bounds of 120 and
  // 280 lie eight deviations out, so chance alone hardly ever fails them.
  Apply({0, 0, 0.5f, 0, 0, 0, 0});
  Send(400, 50, 0, 0, true);
  a = Collect(600);
  EXPECT_GT(a.size(), 120u);
  EXPECT_LT(a.size(), 280u);
}

// The last three forms pass an overlapped structure and differ in how the completion is told; the
// first three finish within the call.
enum class SendForm { kBlocking, kNonBlocking, kTwoBuffers, kOverlappedEvent, kOverlappedRoutine, kOverlappedPort };
const char* SendFormName(SendForm f) {
  switch (f) {
    case SendForm::kBlocking: return "blocking";
    case SendForm::kNonBlocking: return "non-blocking";
    case SendForm::kTwoBuffers: return "two buffers";
    case SendForm::kOverlappedEvent: return "overlapped, event";
    case SendForm::kOverlappedRoutine: return "overlapped, routine";
    case SendForm::kOverlappedPort: return "overlapped, port";
  }
  return "?";
}

// A completion routine gets no pointer of the caller's own, so its results go through this shared
// list. Each cell clears it before sending.
std::vector<DWORD>& SendRoutineResults() {
  static std::vector<DWORD> results;  // bytes, or 0xFFFFFFFF on an error; run on the test thread
  return results;
}
// Runs only while the test thread waits alertably, as in SleepEx with TRUE. The error value can
// never equal the datagram size, so a failed send fails the byte check.
void CALLBACK SendRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
  SendRoutineResults().push_back(error == 0 ? bytes : 0xFFFFFFFF);
}

// WSPSend on a connected UDP socket in each form WSPSendTo is used in, with nothing set (the
// next provider's own road, overlapped sends through the provider's workers) and under a
// latency (the capture road): every datagram arrives whole and in order, an overlapped send
// completes with its count, and under the latency only once it has been handed on.
TEST_F(RealUdpTest, ConnectedSendsArriveInEveryFormOnBothRoads) {
  constexpr int kCount = 3;
  constexpr int kSize = 120;
  constexpr uint32_t kLatencyMs = 60;
  WSATHREADID thread{};
  int error = 0;
  // The provider needs this thread's id to queue completion routines to it. It stays open across
  // all cells and is closed after the last.
  host_.UpcallTable().lpWPUOpenCurrentThread(&thread, &error);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  ASSERT_NE(port, nullptr);
  // Runs one form on one road: a fresh socket, a reader thread, the sends, their completions, then
  // the comparison. A failed ASSERT leaves only this lambda, so the remaining cells still run.
  auto cell = [&](SendForm form, bool latency) {
    Apply({0, 0, 0, 0, 0, latency ? kLatencyMs : 0, 0});
    // A new socket for each cell keeps the non-blocking mode and the port association from
    // carrying over to the next form. TearDown closes them.
    SOCKET s = NewSocket(0);
    ASSERT_EQ(table_.lpWSPConnect(s, reinterpret_cast<sockaddr*>(&sinkAddress_), sizeof sinkAddress_, nullptr, nullptr,
                                  nullptr, nullptr, &error),
              0)
        << error;
    if (form == SendForm::kNonBlocking) {
      u_long on = 1;
      DWORD returned = 0;
      ASSERT_EQ(table_.lpWSPIoctl(s, FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr, nullptr, &error),
                0);
    }
    if (form == SendForm::kOverlappedPort) host_.AssociateCompletionPort(s, port, 0x5E);
    const bool overlapped =
        form == SendForm::kOverlappedEvent || form == SendForm::kOverlappedRoutine || form == SendForm::kOverlappedPort;
    SendRoutineResults().clear();
    std::vector<Arrival> a;
    // The quiet time of 300 ms must exceed the latency of 60 ms, or the reader would give up
    // before the first datagram arrived.
    std::thread receiver([&] { a = Collect(300); });
    // An ASSERT may leave the lambda early, and destroying a std::thread that is still joinable
    // ends the process. On the normal path the join has been done and this does nothing.
    struct Joiner {
      std::thread& t;
      ~Joiner() {
        if (t.joinable()) t.join();
      }
    } joiner{receiver};
    std::vector<std::unique_ptr<OverlappedSend>> sends;
    const int64_t firstSentUs = NowUs();
    for (int i = 0; i < kCount; ++i) {
      auto send = std::make_unique<OverlappedSend>();
      send->overlapped = {};
      // A manual-reset event for each request, so one completion cannot satisfy the wait for
      // another. In the other forms the handle stays null, which the closing loop relies on.
      if (form == SendForm::kOverlappedEvent) send->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      send->data.resize(kSize);
      // Neighbouring datagrams differ by 31 at each position: byte 20 is 140 in the first and 171
      // in the second. Mixed or cut contents therefore show up in the comparison.
      for (int k = 0; k < kSize; ++k) send->data[k] = static_cast<char>(i * 31 + k * 7);
      Stamp stamp{static_cast<uint32_t>(i), NowUs()};
      memcpy(send->data.data(), &stamp, sizeof stamp);
      send->original = send->data;
      // Two buffers split the datagram unevenly; the receiver must see it as one.
      WSABUF buffers[2] = {{static_cast<ULONG>(kSize), send->data.data()}, {0, nullptr}};
      DWORD count = 1;
      if (form == SendForm::kTwoBuffers) {
        buffers[0].len = 20;
        buffers[1] = WSABUF{static_cast<ULONG>(kSize - 20), send->data.data() + 20};
        count = 2;
      }
      // A value no send here can report, so a count left unwritten is noticed.
      DWORD sent = 0xFFFF;
      const int result = table_.lpWSPSend(s, buffers, count, &sent, 0, overlapped ? &send->overlapped : nullptr,
                                          form == SendForm::kOverlappedRoutine ? &SendRoutine : nullptr, &thread, &error);
      if (overlapped) {
        EXPECT_TRUE(result == 0 || error == WSA_IO_PENDING) << "error " << error;
      } else {
        EXPECT_EQ(result, 0) << error;
        EXPECT_EQ(sent, static_cast<DWORD>(kSize));
      }
      // Moving the pointer leaves the structure where it is on the heap, so the address held by a
      // pending request stays valid as the vector grows.
      sends.push_back(std::move(send));
    }
    const int64_t sentUs = NowUs();
    // Each overlapped send is told through its way, once, with its count.
    if (overlapped) {
      for (int i = 0; i < kCount; ++i) {
        DWORD bytes = 0;
        switch (form) {
          case SendForm::kOverlappedEvent:
            ASSERT_EQ(WaitForSingleObject(sends[i]->overlapped.hEvent, 3000), WAIT_OBJECT_0) << i;
            EXPECT_EQ(sends[i]->overlapped.Offset, 0u);
            bytes = static_cast<DWORD>(sends[i]->overlapped.InternalHigh);
            break;
          // The routine needs alertable sleeps to run at all. The loop ends once result `i` is
          // there or three seconds have passed since the last send.
          case SendForm::kOverlappedRoutine:
            while (SendRoutineResults().size() <= static_cast<size_t>(i) && NowUs() - sentUs < 3000000) SleepEx(5, TRUE);
            ASSERT_GT(SendRoutineResults().size(), static_cast<size_t>(i));
            bytes = SendRoutineResults()[i];
            break;
          default: {
            ULONG_PTR key = 0;
            LPOVERLAPPED done = nullptr;
            ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 3000)) << i;
            EXPECT_EQ(key, 0x5Eu);
            // Completions are expected in the order sent, so the i-th one taken from the port must
            // carry the i-th request.
            EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&sends[i]->overlapped));
            break;
          }
        }
        EXPECT_EQ(bytes, static_cast<DWORD>(kSize));
        // Only the first completion is timed, from just before its send: at least (60 - 5) * 1000
        // = 55,000 us. One given at capture would come almost at once.
        if (latency && i == 0) {
          EXPECT_GE(NowUs() - firstSentUs, (kLatencyMs - 5) * 1000) << "completed when handed on, not at capture";
        }
      }
    }
    // The reader fills `a` only when Collect returns, so nothing may look at it before this join.
    receiver.join();
    ASSERT_EQ(a.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(a[i].sequence, static_cast<uint32_t>(i)) << "in order";
      EXPECT_EQ(a[i].bytes, sends[i]->original) << "whole, and as sent";
      if (latency) {
        EXPECT_GE(a[i].delayUs, (kLatencyMs - 5) * 1000) << i;
      }
    }
    // One more alertable wait gives a surplus routine call the chance to run and be counted.
    SleepEx(50, TRUE);
    if (form == SendForm::kOverlappedRoutine) {
      EXPECT_EQ(SendRoutineResults().size(), static_cast<size_t>(kCount)) << "once each";
    }
    for (auto& send : sends) {
      if (send->overlapped.hEvent != nullptr) CloseHandle(send->overlapped.hEvent);
    }
  };
  for (const SendForm form : {SendForm::kBlocking, SendForm::kNonBlocking, SendForm::kTwoBuffers,
                              SendForm::kOverlappedEvent, SendForm::kOverlappedRoutine, SendForm::kOverlappedPort}) {
    for (const bool latency : {false, true}) {
      SCOPED_TRACE(std::string(SendFormName(form)) + (latency ? ", latency" : ", nothing set"));
      cell(form, latency);
    }
  }
  CloseHandle(port);
  host_.UpcallTable().lpWPUCloseThread(&thread, &error);
}

TEST_F(RealUdpTest, OutboundCapPacesTheFlow) {
  Apply({0, 256, 0, 0, 0, 0, 0});
  Send(200, 200, 0);  // 40,000 bytes: 1.25 s at 256 kbps
  const std::vector<Arrival> a = Collect();
  ASSERT_EQ(a.size(), 200u) << "the cap delays, it does not drop";
  const double seconds = static_cast<double>(a.back().atUs - a.front().atUs) / 1e6;
  // The span from first to last arrival covers 199 datagrams, not 200: 318.4 kbit, or about 1.24 s
  // at the full rate. The accepted range is roughly 179 to 333 kbps.
  const double kbps = 199 * 200 * 8 / 1000.0 / seconds;
  EXPECT_GT(kbps, 256 * 0.7);
  EXPECT_LT(kbps, 256 * 1.3);
}

TEST_F(RealUdpTest, LossDropsAboutTheChanceAsked) {
  Apply({0, 0, 0.5f, 0, 0, 0, 0});
  // Send asserts that each call succeeds, so a dropped datagram must still look sent to the
  // caller.
  Send(400, 50, 0);
  const std::vector<Arrival> a = Collect(600);
  EXPECT_GT(a.size(), 120u);
  EXPECT_LT(a.size(), 280u);
}

TEST_F(RealUdpTest, ReorderingWithABurstChangesTheOrder) {
  // The burst keeps several datagrams waiting together, which gives the reordering something to
  // swap.
  Apply({0, 0, 0, 1.0f, 0, 0, 150});
  Send(30, 50, 2);
  const std::vector<Arrival> a = Collect(600);
  ASSERT_EQ(a.size(), 30u);
  int outOfOrder = 0;
  // Counts each step down between neighbours: 0, 2, 1, 3 gives one.
  for (size_t i = 1; i < a.size(); ++i) outOfOrder += a[i].sequence < a[i - 1].sequence ? 1 : 0;
  EXPECT_GT(outOfOrder, 0);
}

TEST_F(RealUdpTest, HoldLimitWithABurstKeepsOnlyTheFirstFew) {
  Apply({0, 0, 0, 0, 3, 0, 300});
  Send(20, 50, 0);  // all within one burst
  const std::vector<Arrival> a = Collect(800);
  // The limit turns away later datagrams and does not push out earlier ones, so 0 to 2 remain of
  // the 20.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].sequence, 0u);
  EXPECT_EQ(a[2].sequence, 2u);
}

TEST_F(RealUdpTest, InboundCapHoldsBackRecvAfterRecvFrom) {
  SOCKET receiver = NewSocket(0);
  sockaddr_in address;
  int length = sizeof address;
  int error = 0;
  // The socket was bound to port 0, so the port the system chose has to be asked for.
  table_.lpWSPGetSockName(receiver, reinterpret_cast<sockaddr*>(&address), &length, &error);
  Apply({64, 0, 0, 0, 0, 0, 0});
  Sleep(100);
  SOCKET plain = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  char data[1000] = {};
  for (int i = 0; i < 2; ++i) {
    sendto(plain, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  closesocket(plain);
  char in[2000];
  WSABUF buffer{sizeof in, in};
  DWORD got = 0, flags = 0;
  WSATHREADID thread = {};
  ASSERT_EQ(table_.lpWSPRecvFrom(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, nullptr, nullptr, &thread,
                                 &error),
            0);
  EXPECT_EQ(got, 1000u);
  const DWORD charged = GetTickCount();
  // 1000 bytes at 64 kbps: recv answers zero bytes for about 125 ms, then the next datagram.
  got = 99;
  flags = 0;
  EXPECT_EQ(table_.lpWSPRecv(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, &thread, &error), 0);
  // The count was preset to 99, so a zero here was written by the call.
  EXPECT_EQ(got, 0u);
  do {
    Sleep(5);
    got = 0;
    flags = 0;
    ASSERT_EQ(table_.lpWSPRecv(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, &thread, &error), 0);
  } while (got == 0 && GetTickCount() - charged < 2000);
  EXPECT_EQ(got, 1000u);
  // The wait is 125 ms in theory; the lower bound leaves room for the coarse tick count and for
  // the time between the charge and the first reading.
  EXPECT_GE(GetTickCount() - charged, 100u);
}

TEST_F(RealUdpTest, TheControllerGoingAwayEndsTheEmulation) {
  Apply({0, 0, 0, 0, 0, 300, 0});
  Send(5, 50, 0);
  controller_.Close();
  Sleep(800);  // the next tick finds no controller
  // This batch is numbered from 0 again, so sequence numbers cannot tell the two apart. Position
  // does: the last arrival belongs to this batch, while the first five have lain in the sink
  // during the sleep and show long delays.
  Send(5, 50, 0);
  const std::vector<Arrival> a = Collect(600);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_LT(a.back().delayUs, 100000) << "sent after the settings went to zero";
}

}  // namespace
}  // namespace tarvelo
