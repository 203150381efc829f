// What a receive answers from the inbound queue's head: copies across buffers, short buffers,
// peeking, the source address and the argument errors, as Winsock's datagram receive answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/inbound_receive.h"

namespace tarvelo {
namespace {

// Asks AnswerReceive what a receive returns for the datagram at the head of an inbound queue,
// after CheckReceiveArguments has passed the request. The answer carries an error, a byte count
// and whether the datagram is used up; nothing here pops the queue, so a test reads that flag
// instead. Buffers and address room are filled with marker bytes beforehand, which shows writes
// that go too far. The argument test needs no queue, since the request alone decides there.
struct Buffer {
  uint32_t len;
  char* buf;
};

// Two plus fourteen bytes make 16 with no padding, so the whole struct can be compared with
// memcmp.
struct Source {
  unsigned short family;
  unsigned char rest[14];
};

// One queued datagram "hello world" from a 16-byte source, due at once.
struct Fixture {
  // Declared before the queue, which holds a pointer to it: members are built in this order and
  // destroyed in reverse, so the counters outlive the queue.
  InboundCounters counters;
  InboundQueue queue{&counters};
  InboundCap cap;
  RandomSource random;
  Source source{2, {7, 7}};
  Fixture() {
    const std::string text = "hello world";
    // Default settings add no delay, so a datagram that arrives at time 0 is due at 0, the time
    // Head asks for.
    queue.TakeIn(text.data(), static_cast<uint32_t>(text.size()), &source, sizeof source, 0, random,
                 SettingsExtension{}, cap);
  }
  // DueHead gives null when nothing is due; the dereference holds because the constructor queues a
  // datagram and no test pops it.
  const InboundDatagram& Head() const { return *queue.DueHead(0); }
};

TEST(InboundReceive, CopiesAcrossBuffersAndCutsATooLongDatagramWithMessageSize) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lengths;
    uint32_t flags;
    int error;
    std::string got;
    bool consumes;
  };
  // Spread over 3, 0, 4 and 10 bytes, the text lands as "hel", nothing, "lo w" and "orld", with
  // six bytes of the last buffer left alone. A datagram that is cut is still used up, unless the
  // call only peeks.
  const Case cases[] = {
      {"exact fit", {11}, 0, 0, "hello world", true},
      {"room to spare", {64}, 0, 0, "hello world", true},
      {"spread over buffers", {3, 0, 4, 10}, 0, 0, "hello world", true},
      {"too short: the start, and gone", {5}, 0, kReceiveErrorMessageSize, "hello", true},
      {"too short over buffers", {2, 3}, 0, kReceiveErrorMessageSize, "hello", true},
      {"no buffers at all", {}, 0, kReceiveErrorMessageSize, "", true},
      {"peek keeps it", {64}, kReceiveFlagPeek, 0, "hello world", false},
      {"peek too short keeps it", {4}, kReceiveFlagPeek, kReceiveErrorMessageSize, "hell", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<std::string> storage;
    for (uint32_t length : c.lengths) storage.emplace_back(length, '#');
    std::vector<Buffer> buffers;
    // Pointers are taken only once storage is complete. Growing it would move the strings, and a
    // short string keeps its characters inside the object, so its address would change.
    for (std::string& s : storage) buffers.push_back(Buffer{static_cast<uint32_t>(s.size()), s.data()});
    const InboundReceiveRequest<Buffer> request{buffers.data(), static_cast<uint32_t>(buffers.size()), c.flags,
                                                nullptr, nullptr};
    ASSERT_EQ(CheckReceiveArguments(request), 0);
    const InboundReceiveAnswer answer = AnswerReceive(f.Head(), request);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.consumes, c.consumes);
    EXPECT_EQ(answer.bytes, c.got.size());
    std::string joined;
    for (const std::string& s : storage) joined += s;
    EXPECT_EQ(joined.substr(0, answer.bytes), c.got);
    // No '#' occurs in the text, so anything else after the answered bytes is a stray write.
    EXPECT_EQ(joined.find_first_not_of('#', answer.bytes), std::string::npos) << "nothing written past the data";
  }
}

TEST(InboundReceive, SourceAddressIsWrittenWhereItFitsAndAShortRoomFailsWithoutLosingTheDatagram) {
  struct Case {
    int32_t room;
    int error;
    bool consumes;
    int32_t lengthAfter;
  };
  // On success the length becomes the 16 bytes of the address, even with room for 128. With room
  // for 15 it keeps the caller's value and the datagram stays queued.
  for (const Case c : {Case{128, 0, true, 16}, Case{16, 0, true, 16}, Case{15, kReceiveErrorFault, false, 15},
                       Case{0, kReceiveErrorFault, false, 0}}) {
    SCOPED_TRACE(c.room);
    Fixture f;
    char data[32];
    Buffer buffer{sizeof data, data};
    // Always 128 bytes, whatever room the case claims, so a write past the claimed room lands in
    // memory the test can look at.
    unsigned char from[128];
    std::memset(from, 0xEE, sizeof from);
    int32_t fromLength = c.room;
    const InboundReceiveRequest<Buffer> request{&buffer, 1, 0, from, &fromLength};
    ASSERT_EQ(CheckReceiveArguments(request), 0);
    const InboundReceiveAnswer answer = AnswerReceive(f.Head(), request);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.consumes, c.consumes);
    EXPECT_EQ(fromLength, c.lengthAfter);
    if (c.error == 0) {
      EXPECT_EQ(std::memcmp(from, &f.source, sizeof f.source), 0);
      EXPECT_EQ(from[16], 0xEE) << "nothing past the address";
    } else {
      EXPECT_EQ(answer.bytes, 0u);
      EXPECT_EQ(from[0], 0xEE) << "nothing written on failure";
    }
  }
}

TEST(InboundReceive, ArgumentErrorsComeBeforeAnyDatagram) {
  char data[8];
  Buffer buffer{sizeof data, data};
  unsigned char from[16];
  int32_t fromLength = sizeof from;
  int32_t negative = -1;
  struct Case {
    const char* name;
    InboundReceiveRequest<Buffer> request;
    int error;
  };
  // Each failing row has one thing wrong, so its error can come from nothing else. A null buffer
  // array is refused here because the count is 1; with a count of 0 it passes, as in the case
  // without buffers above.
  const Case cases[] = {
      {"usable", {&buffer, 1, 0, from, &fromLength}, 0},
      {"no source wanted", {&buffer, 1, kReceiveFlagPeek, nullptr, nullptr}, 0},
      {"buffers missing", {nullptr, 1, 0, nullptr, nullptr}, kReceiveErrorFault},
      {"out-of-band on a datagram", {&buffer, 1, kReceiveFlagOutOfBand, nullptr, nullptr}, kReceiveErrorNotSupported},
      {"address without its length", {&buffer, 1, 0, from, nullptr}, kReceiveErrorFault},
      {"negative address room", {&buffer, 1, 0, from, &negative}, kReceiveErrorFault},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckReceiveArguments(c.request), c.error) << c.name;
}

}  // namespace
}  // namespace tarvelo
