// A connection's inbound bytes: when they come due under latency, jitter and the shared cap,
// that they never reorder, partial reads and peeks, the end and error marks after the bytes
// before them, the bound, and re-timing that only ever makes waits shorter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/stream_receive_queue.h"

namespace tarvelo {
namespace {

struct Span {
  uint32_t len;
  char* buf;
};

constexpr TimeUs kT0 = 10'000'000;
constexpr TimeUs Ms(int64_t ms) { return kT0 + ms * 1000; }

SettingsExtension With(uint32_t latencyMs, uint32_t jitterMs = 0, uint32_t downKbps = 0, uint32_t slowCloseMs = 0) {
  SettingsExtension e{};
  e.streamInboundLatencyMs = latencyMs;
  e.streamInboundJitterMs = jitterMs;
  e.streamDownKbps = downKbps;
  e.streamSlowCloseMs = slowCloseMs;
  return e;
}

std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

std::string ReadAll(StreamReceiveQueue& q, TimeUs now, uint32_t room = 1 << 20, bool peek = false) {
  std::string out(room, '\0');
  Span span{room, out.data()};
  out.resize(q.Read(now, &span, 1, ~uint64_t{0}, peek));
  return out;
}

struct Fixture {
  StreamReceiveQueue queue;
  RandomSource random;
  StreamDownGate gate;
  bool Take(const std::string& bytes, TimeUs at, const SettingsExtension& e) {
    return queue.TakeIn(bytes.data(), static_cast<uint32_t>(bytes.size()), at, e, random, gate);
  }
};

TEST(StreamReceiveQueue, BytesComeDueAfterTheLatencyInOrder) {
  Fixture f;
  const SettingsExtension e = With(100);
  ASSERT_TRUE(f.Take("hello ", Ms(0), e));
  ASSERT_TRUE(f.Take("world", Ms(30), e));
  struct Step {
    TimeUs at;
    uint64_t due;
    std::string read;
  };
  const std::vector<Step> steps = {
      {Ms(99), 0, ""}, {Ms(100), 6, "hello "}, {Ms(129), 0, ""}, {Ms(130), 5, "world"}, {Ms(500), 0, ""}};
  for (const Step& s : steps) {
    EXPECT_EQ(f.queue.DueBytes(s.at), s.due) << s.at;
    EXPECT_EQ(ReadAll(f.queue, s.at), s.read) << s.at;
  }
  EXPECT_TRUE(f.queue.IsEmpty());
  EXPECT_EQ(f.queue.NextDueUs(), kNeverUs);
}

TEST(StreamReceiveQueue, PartialReadsPeeksAndBufferArrays) {
  Fixture f;
  const SettingsExtension e = With(0);
  ASSERT_TRUE(f.Take("abcdef", Ms(0), e));
  ASSERT_TRUE(f.Take("ghij", Ms(0), e));
  EXPECT_EQ(ReadAll(f.queue, Ms(0), 100, true), "abcdefghij");  // a peek spans chunks, consumes nothing
  EXPECT_EQ(ReadAll(f.queue, Ms(0), 4), "abcd");                 // what does not fit stays
  char a[3], b[4];
  Span spans[3] = {{3, a}, {0, nullptr}, {4, b}};
  EXPECT_EQ(f.queue.Read(Ms(0), spans, 3, ~uint64_t{0}, false), 6u);
  EXPECT_EQ(std::string(a, 3) + std::string(b, 3), "efghij");
  ASSERT_TRUE(f.Take("klmnop", Ms(1), e));
  // A limit (the bytes a fault still lets move) cuts a read, the rest stays for later.
  char c[10];
  Span one{10, c};
  EXPECT_EQ(f.queue.Read(Ms(1), &one, 1, 2, false), 2u);
  EXPECT_EQ(ReadAll(f.queue, Ms(1)), "mnop");
}

TEST(StreamReceiveQueue, JitterNeverReordersNorComesBeforeArrival) {
  Fixture f;
  const SettingsExtension e = With(20, 15);
  std::string sent;
  std::vector<size_t> arrivedBy;  // bytes arrived by Ms(i)
  for (int i = 0; i < 400; ++i) {
    const std::string piece = Pattern(1 + i % 37, sent.size());
    ASSERT_TRUE(f.Take(piece, Ms(i), e));
    sent += piece;
    arrivedBy.push_back(sent.size());
  }
  std::string got;
  TimeUs previous = 0;
  for (TimeUs t = Ms(0); t <= Ms(2000); t += 500) {
    const TimeUs next = f.queue.NextDueUs();
    if (next != kNeverUs) {
      EXPECT_GE(next, previous);
      previous = next;
    }
    got += ReadAll(f.queue, t, 4096);
    const size_t index = static_cast<size_t>((t - kT0) / 1000);
    EXPECT_LE(got.size(), index < arrivedBy.size() ? arrivedBy[index] : sent.size()) << t;
  }
  EXPECT_EQ(got, sent);
}

TEST(StreamReceiveQueue, TheCapPacesInSegmentsSharedByConnections) {
  Fixture f;
  StreamReceiveQueue other;
  const SettingsExtension e = With(0, 0, 800);  // 100 bytes per ms
  const std::string big = Pattern(14600);
  ASSERT_TRUE(f.Take(big, Ms(0), e));
  EXPECT_EQ(f.queue.DueBytes(Ms(14)), 0u);        // less than one segment through
  EXPECT_EQ(f.queue.DueBytes(Ms(15)), 1460u);     // whole segments only
  EXPECT_EQ(f.queue.NextDueUs(), Ms(15) - 400);   // the first segment's last byte
  EXPECT_EQ(f.queue.DueBytes(Ms(100)), 6u * 1460);  // 10000 bytes through, 6 whole segments
  EXPECT_EQ(f.queue.DueBytes(Ms(146)), 14600u);
  // Another connection's bytes wait for the shared gate.
  ASSERT_TRUE(other.TakeIn("xyz", 3, Ms(1), e, f.random, f.gate));
  EXPECT_EQ(other.DueBytes(Ms(146)), 0u);
  EXPECT_EQ(other.DueBytes(Ms(147)), 3u);
  EXPECT_EQ(ReadAll(f.queue, Ms(200)), big);
}

TEST(StreamReceiveQueue, MarksComeAfterTheBytesBeforeThem) {
  struct Case {
    const char* name;
    StreamMark mark;
    int error;
    uint32_t slowCloseMs;
    TimeUs dueAt;
  };
  const std::vector<Case> cases = {
      {"end", StreamMark::kEnd, 0, 0, Ms(60)},
      {"end, slow close", StreamMark::kEnd, 0, 200, Ms(260)},
      {"error from below", StreamMark::kError, 10054, 200, Ms(60)},
  };
  for (const Case& c : cases) {
    Fixture f;
    const SettingsExtension e = With(50, 0, 0, c.slowCloseMs);
    ASSERT_TRUE(f.Take("last", Ms(10), e));
    f.queue.TakeMark(c.mark, c.error, Ms(10), e);
    EXPECT_FALSE(f.Take("more", Ms(11), e)) << c.name;  // nothing after the mark
    EXPECT_EQ(f.queue.DueMark(c.dueAt + 100000), StreamMark::kNone) << c.name;  // bytes still unread
    EXPECT_EQ(ReadAll(f.queue, Ms(60)), "last") << c.name;
    EXPECT_EQ(f.queue.DueMark(c.dueAt - 1), StreamMark::kNone) << c.name;
    EXPECT_EQ(f.queue.NextDueUs(), c.dueAt) << c.name;
    EXPECT_EQ(f.queue.DueMark(c.dueAt), c.mark) << c.name;
    EXPECT_EQ(f.queue.MarkError(), c.error) << c.name;
    EXPECT_FALSE(f.queue.IsEmpty()) << c.name;  // the mark stays for every later receive
  }
}

TEST(StreamReceiveQueue, BoundedRoomFreedByReads) {
  StreamReceiveQueue queue(10);
  RandomSource random;
  StreamDownGate gate;
  const SettingsExtension e = With(0);
  EXPECT_TRUE(queue.TakeIn("12345678", 8, Ms(0), e, random, gate));
  EXPECT_EQ(queue.Room(), 2u);
  EXPECT_FALSE(queue.TakeIn("abc", 3, Ms(0), e, random, gate));  // refused whole: read no more below
  EXPECT_EQ(queue.HeldBytes(), 8u);
  EXPECT_EQ(ReadAll(queue, Ms(0), 5), "12345");
  EXPECT_TRUE(queue.TakeIn("abc", 3, Ms(0), e, random, gate));
  EXPECT_EQ(ReadAll(queue, Ms(0)), "678abc");
  queue.TakeMark(StreamMark::kEnd, 0, Ms(0), e);
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(StreamReceiveQueue, RetimingOnlyMakesWaitsShorter) {
  struct Case {
    const char* name;
    SettingsExtension before, after;
    TimeUs firstDue, markDue;  // after the change
  };
  const std::vector<Case> cases = {
      {"latency lowered", With(500, 0, 0, 300), With(100, 0, 0, 300), Ms(100), Ms(400)},
      {"everything cleared", With(500, 0, 800, 300), With(0), Ms(0), Ms(0)},
      {"latency raised: held bytes keep their times", With(100), With(900), Ms(100), Ms(100)},
      {"slow close lowered", With(0, 0, 0, 900), With(0, 0, 0, 100), Ms(0), Ms(100)},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Take("abc", Ms(0), c.before));
    f.queue.TakeMark(StreamMark::kEnd, 0, Ms(0), c.before);
    EXPECT_EQ(StreamInboundWaitsShorten(c.before, c.after), c.firstDue != Ms(100) || c.markDue != Ms(100))
        << c.name;
    f.queue.Retime(c.after);
    EXPECT_EQ(f.queue.DueBytes(c.firstDue - 1), 0u) << c.name;
    EXPECT_EQ(ReadAll(f.queue, c.firstDue), "abc") << c.name;
    EXPECT_EQ(f.queue.NextDueUs(), c.markDue) << c.name;
  }
  // New bytes after a cleared cap are not held behind the old pacing.
  Fixture f;
  ASSERT_TRUE(f.Take(Pattern(8000), Ms(0), With(0, 0, 8)));
  f.queue.Retime(With(0));
  ASSERT_TRUE(f.Take("z", Ms(1), With(0)));
  EXPECT_EQ(f.queue.DueBytes(Ms(1)), 8001u);
}

}  // namespace
}  // namespace tarvelo
