// A connection's outbound lane: bytes leave intact, in order, at their due times (jitter
// never reorders them), within the buffer's bound, paced by the one gate all connections
// share, and what the next provider did not take goes first again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/bandwidth.h"
#include "emulation/stream_send_lane.h"

namespace tarvelo {
namespace {

constexpr TimeUs kStart = 10'000'000;

std::string Pattern(size_t bytes, int seed) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(seed * 131 + i * 7 + i / 251);
  return s;
}

// Hands on everything the lane lets leave at `now`, taken whole below; what left, appended.
uint32_t HandOn(StreamSendLane& lane, StreamSendGate& gate, TimeUs now, uint32_t kbps, std::string* out,
                TimeUs* next, uint64_t allowed = ~uint64_t{0}) {
  const uint32_t n = lane.Leaving(now, gate, kbps, allowed, next);
  StreamSpan spans[2];
  const size_t count = lane.WaitingSpans(n, spans);
  uint32_t spanned = 0;
  for (size_t i = 0; i < count; ++i) {
    out->append(spans[i].data, spans[i].bytes);
    spanned += spans[i].bytes;
  }
  EXPECT_EQ(spanned, n);
  lane.MarkHanded(n);
  lane.FinishHanded(n, n);
  return n;
}

TEST(StreamSendLane, BytesLeaveAtTheirDueTimesInOrderAndIntact) {
  struct Send {
    TimeUs atUs;
    uint32_t bytes;
    TimeUs dueUs;  // as the caller drew it; the lane never lets it fall before the one before
  };
  struct Case {
    std::string name;
    std::vector<Send> sends;
    std::vector<std::pair<TimeUs, uint32_t>> looks;  // at, bytes that leave in all by then
  };
  const std::vector<Case> cases = {
      {"latency alone", {{kStart, 1000, kStart + 50'000}, {kStart + 10'000, 500, kStart + 60'000}},
       {{kStart + 49'999, 0}, {kStart + 50'000, 1000}, {kStart + 59'999, 1000}, {kStart + 60'000, 1500}}},
      {"jitter drawn earlier than the chunk before: held back to it",
       {{kStart, 700, kStart + 80'000}, {kStart + 1'000, 300, kStart + 20'000}, {kStart + 2'000, 50, kStart + 90'000}},
       {{kStart + 20'000, 0}, {kStart + 80'000, 1000}, {kStart + 90'000, 1050}}},
      {"the buffer's wrap", {{kStart, 60'000, kStart}, {kStart, 30'000, kStart + 1}}, {{kStart, 60'000}, {kStart + 1, 90'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSendLane lane;
    ASSERT_TRUE(lane.Open(0));
    EXPECT_EQ(lane.Capacity(), kMinStreamSendBufferBytes);
    StreamSendGate gate;
    std::string sent, left;
    size_t look = 0;
    TimeUs next = 0;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      // The looks due before this send, then the send.
      while (look < c.looks.size() && c.looks[look].first < c.sends[i].atUs) {
        HandOn(lane, gate, c.looks[look].first, 0, &left, &next);
        EXPECT_EQ(left.size(), c.looks[look].second);
        ++look;
      }
      const std::string bytes = Pattern(c.sends[i].bytes, static_cast<int>(i));
      ASSERT_EQ(lane.Accept(bytes.data(), c.sends[i].bytes, c.sends[i].atUs, c.sends[i].dueUs), c.sends[i].bytes);
      sent += bytes;
      // The first wrap case: what left makes room for the next send.
      if (c.name == "the buffer's wrap" && i == 0) {
        HandOn(lane, gate, c.looks[0].first, 0, &left, &next);
        ++look;
      }
    }
    for (; look < c.looks.size(); ++look) {
      HandOn(lane, gate, c.looks[look].first, 0, &left, &next);
      EXPECT_EQ(left.size(), c.looks[look].second) << "at +" << (c.looks[look].first - kStart) << " us";
    }
    EXPECT_EQ(left, sent);
    EXPECT_TRUE(lane.IsEmpty());
  }
}

TEST(StreamSendLane, TheBufferBoundsWhatIsAcceptedAndRoomComesBackWhenTaken) {
  StreamSendLane lane;
  ASSERT_TRUE(lane.Open(100'000));  // above the least: the socket's own size counts
  const std::string bytes = Pattern(150'000, 1);
  EXPECT_EQ(lane.Accept(bytes.data(), 150'000, kStart, kStart), 100'000u);
  EXPECT_EQ(lane.Room(), 0u);
  EXPECT_EQ(lane.Accept(bytes.data() + 100'000, 1, kStart, kStart), 0u);
  StreamSendGate gate;
  TimeUs next;
  EXPECT_EQ(lane.Leaving(kStart, gate, 0, ~uint64_t{0}, &next), 100'000u);
  lane.MarkHanded(40'000);
  EXPECT_EQ(lane.Room(), 0u) << "handed bytes hold their room until taken";
  lane.FinishHanded(40'000, 40'000);
  EXPECT_EQ(lane.Room(), 40'000u);
  EXPECT_EQ(lane.Waiting(), 60'000u);
}

TEST(StreamSendLane, WhatTheNextProviderDidNotTakeGoesFirstAgain) {
  StreamSendLane lane;
  ASSERT_TRUE(lane.Open(0));
  const std::string bytes = Pattern(3000, 2);
  lane.Accept(bytes.data(), 2000, kStart, kStart);
  lane.Accept(bytes.data() + 2000, 1000, kStart, kStart + 5'000);
  StreamSendGate gate;
  TimeUs next;
  std::string left;
  ASSERT_EQ(lane.Leaving(kStart, gate, 0, ~uint64_t{0}, &next), 2000u);
  EXPECT_EQ(next, kStart + 5'000);
  lane.MarkHanded(2000);
  lane.FinishHanded(2000, 1200);  // a partial send below
  EXPECT_EQ(lane.Waiting(), 1800u);
  EXPECT_EQ(lane.FirstDueUs(), 0u) << "the untaken rest is due at once";
  HandOn(lane, gate, kStart + 1, 0, &left, &next);
  EXPECT_EQ(left, bytes.substr(1200, 800));
  HandOn(lane, gate, kStart + 5'000, 0, &left, &next);
  EXPECT_EQ(left, bytes.substr(1200));
}

TEST(StreamSendLane, OneGatePacesEveryConnectionAtTheCap) {
  // Slow caps too, where one slice takes longer than a gate may be carried: a look between
  // slices must still wait for the gate.
  struct Case {
    uint32_t kbps;
    TimeUs forUs;
  };
  for (const Case c : {Case{1000, 1'000'000}, Case{160, 4'000'000}, Case{64, 4'000'000}}) {
    SCOPED_TRACE(c.kbps);
    StreamSendLane a, b;
    ASSERT_TRUE(a.Open(100'000));
    ASSERT_TRUE(b.Open(100'000));
    const std::string bytes = Pattern(100'000, 3);
    a.Accept(bytes.data(), 100'000, kStart, kStart);
    b.Accept(bytes.data(), 100'000, kStart, kStart);
    StreamSendGate gate;
    std::string out;
    TimeUs now = kStart, next = 0;
    uint64_t moved = 0;
    // A pass every millisecond, as a provider thread woken by each new send would look.
    for (; now < kStart + c.forUs; now += 1000) {
      moved += HandOn(a, gate, now, c.kbps, &out, &next);
      moved += HandOn(b, gate, now, c.kbps, &out, &next);
    }
    const double expected = c.kbps * 1000.0 / 8 * (static_cast<double>(c.forUs) / 1e6);
    EXPECT_NEAR(static_cast<double>(moved), expected, expected * 0.03);
    // The gate tells when to look again: not before it.
    const uint32_t n = a.Leaving(now, gate, c.kbps, ~uint64_t{0}, &next);
    if (n == 0) {
      EXPECT_GT(next, now);
    }
  }
}

TEST(StreamSendLane, ARaisedCapWaitsNoLongerThanOneSliceAtTheNewRate) {
  StreamSendLane lane;
  ASSERT_TRUE(lane.Open(100'000));
  const std::string bytes = Pattern(100'000, 4);
  lane.Accept(bytes.data(), 100'000, kStart, kStart);
  StreamSendGate gate;
  std::string out;
  TimeUs next = 0;
  ASSERT_GT(HandOn(lane, gate, kStart, 8, &out, &next), 0u);  // 8 kbps: the gate runs far ahead
  EXPECT_GT(gate.nextUs, kStart + 1'000'000);
  const TimeUs raised = kStart + 10'000;
  EXPECT_EQ(HandOn(lane, gate, raised, 10'000, &out, &next), 0u);
  EXPECT_LE(next, raised + BandwidthDelayUs(65536, 10'000)) << "at most one slice of the raised cap";
  EXPECT_GT(HandOn(lane, gate, next, 10'000, &out, &next), 0u);
}

TEST(StreamSendLane, AllowanceCloseAndShorterLatency) {
  StreamSendGate gate;
  TimeUs next;
  std::string left;
  {
    SCOPED_TRACE("bytes allowed before a threshold falls");
    StreamSendLane lane;
    ASSERT_TRUE(lane.Open(0));
    const std::string bytes = Pattern(1000, 4);
    lane.Accept(bytes.data(), 1000, kStart, kStart);
    EXPECT_EQ(HandOn(lane, gate, kStart, 0, &left, &next, 300), 300u);
    EXPECT_EQ(HandOn(lane, gate, kStart + 1, 0, &left, &next, 0), 0u);
    EXPECT_EQ(next, kNeverUs) << "only a fate moves it on";
    lane.DropWaiting();
    EXPECT_TRUE(lane.IsEmpty());
    EXPECT_EQ(lane.Room(), lane.Capacity());
  }
  {
    SCOPED_TRACE("a close hands on at once; a shorter latency keeps the order");
    StreamSendLane lane;
    ASSERT_TRUE(lane.Open(0));
    const std::string bytes = Pattern(300, 5);
    lane.Accept(bytes.data(), 100, kStart, kStart + 500'000);
    lane.Accept(bytes.data() + 100, 100, kStart + 100'000, kStart + 900'000);
    lane.Accept(bytes.data() + 200, 100, kStart + 200'000, kStart + 700'000);  // held back to 900 ms
    lane.ShortenTo(50'000);
    left.clear();
    EXPECT_EQ(HandOn(lane, gate, kStart + 50'000, 0, &left, &next), 100u);
    EXPECT_EQ(next, kStart + 150'000);
    lane.DueBy(kStart + 60'000);
    EXPECT_EQ(HandOn(lane, gate, kStart + 60'000, 0, &left, &next), 200u);
    EXPECT_EQ(left, bytes);
  }
}

}  // namespace
}  // namespace tarvelo
