// The datagram log's pcapng blocks, read back by a reader written here from the format's
// published description (block framing, the section's byte order, the interface's link type,
// the packet block's times and lengths, options), and the synthetic IP and UDP headers checked
// field by field.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/controller/pcapng_writer.h"

namespace tarvelo {
namespace controller {
namespace {

// One block with its framing taken off. The body starts 8 bytes into the block, after type and
// length, and leaves out the trailing length, so the offsets the tests use count from there.
struct Block {
  uint32_t type;
  std::string body;
};

// Builds the value from the highest byte down. The cast to uint8_t keeps a byte of 0x80 or more
// from being sign-extended where char is signed. Nothing checks bounds here, so callers must know
// that four bytes exist at `at`.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
// The synthetic IP, UDP and TCP headers are in network order, while the block fields around them
// are read with the Le helpers.
uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// Splits a file into blocks, checking each block's framing: a length of at least 12, a
// multiple of 4, within the file, and the same at both ends.
std::vector<Block> ReadBlocks(const std::string& file) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at < file.size()) {
    EXPECT_LE(at + 12, file.size());
    // EXPECT records a failure and carries on, so the loop must also stop by itself before it
    // reads past the end.
    if (at + 12 > file.size()) break;
    const uint32_t type = Le32(file, at);
    const uint32_t length = Le32(file, at + 4);
    EXPECT_GE(length, 12u);
    EXPECT_EQ(length % 4, 0u);
    EXPECT_LE(at + length, file.size());
    // A length under 12 would wrap the subtraction in substr below, and a length of 0 would never
    // move `at` forward.
    if (length < 12 || at + length > file.size()) break;
    EXPECT_EQ(Le32(file, at + length - 4), length) << "the trailing length";
    blocks.push_back({type, file.substr(at + 8, length - 12)});
    at += length;
  }
  return blocks;
}

// The options from `at` to the end of a body: code, length, value padded to 4, up to the end
// option.
std::vector<std::pair<uint16_t, std::string>> ReadOptions(const std::string& body, size_t at) {
  std::vector<std::pair<uint16_t, std::string>> options;
  // A body with fewer than four bytes left ends the list too, so a block without options gives an
  // empty vector and a missing end option goes unreported.
  while (at + 4 <= body.size()) {
    const uint16_t code = Le16(body, at);
    const uint16_t length = Le16(body, at + 2);
    if (code == 0) break;
    EXPECT_LE(at + 4 + length, body.size());
    options.emplace_back(code, body.substr(at + 4, length));
    // Steps over the 4-byte option header and the padded value: a 15-character value takes 16
    // bytes, so the next option starts 20 further on.
    at += 4 + ((length + 3u) & ~3u);
  }
  return options;
}

TEST(PcapngWriter, TheFileOpensAsOneSectionOfRawIpPackets) {
  const std::string file = PcapngFileHeader("tarvelo-ctl 1.0", 168);
  const std::vector<Block> blocks = ReadBlocks(file);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, 0x0A0D0D0Au);
  EXPECT_EQ(Le32(blocks[0].body, 0), 0x1A2B3C4Du) << "little-endian section";
  EXPECT_EQ(Le16(blocks[0].body, 4), 1) << "major version";
  EXPECT_EQ(Le16(blocks[0].body, 6), 0) << "minor version";
  // Options follow the byte-order magic (4 bytes), the two version numbers (2 each) and the
  // section length (8), hence 16.
  const auto sectionOptions = ReadOptions(blocks[0].body, 16);
  ASSERT_EQ(sectionOptions.size(), 1u);
  EXPECT_EQ(sectionOptions[0].first, 4) << "the application";
  EXPECT_EQ(sectionOptions[0].second, "tarvelo-ctl 1.0");
  EXPECT_EQ(blocks[1].type, 1u);
  EXPECT_EQ(Le16(blocks[1].body, 0), 101) << "raw IP";
  EXPECT_EQ(Le32(blocks[1].body, 4), 168u) << "snap length";
}

TEST(PcapngWriter, EachDatagramIsOnePacketWithItsTimeHeadersBytesAndComment) {
  struct Case {
    const char* name;
    bool ipv6;
    // The datagram's full length, which the headers must state even when `kept` holds fewer bytes.
    uint32_t length;
    std::string kept;
    std::string comment;
    bool stream = false;
    bool reset = false;
    uint32_t sequence = 0;
  };
  const std::vector<Case> cases = {
      {"IPv4 whole", false, 5, "hello", "delivered; rule 1; delay 120.000 ms"},
      {"IPv4 cut to its first bytes", false, 1400, std::string(128, 'x'), "lost by the loss stage"},
      {"IPv6 with no comment", true, 3, "abc", ""},
      {"IPv4 empty datagram", false, 0, "", "duplicated"},
      {"IPv4 stream chunk", false, 1000, std::string(64, 's'), "delivered", true, false, 0x89ABCDEF},
      {"IPv6 stream chunk", true, 7, "abcdefg", "delivered", true, false, 12},
      {"IPv4 stream reset", false, 300, "r", "reset", true, true, 5000},
  };
  for (const Case& c : cases) {
    LoggedPacket p;
    p.timeUs = 1'766'700'000'123'456ull;  // late 2025: the high word is not zero
    p.ipv6 = c.ipv6;
    if (c.ipv6) {
      p.source[15] = 1;  // ::1
      p.destination[0] = 0x20;
      p.destination[1] = 0x01;
      p.destination[15] = 9;
    } else {
      const unsigned char from[4] = {127, 0, 0, 1}, to[4] = {203, 0, 113, 5};
      std::memcpy(p.source, from, 4);
      std::memcpy(p.destination, to, 4);
    }
    p.sourcePort = 50000;
    p.destinationPort = 27015;
    p.length = c.length;
    p.stream = c.stream;
    p.reset = c.reset;
    p.sequence = c.sequence;
    p.firstBytes = c.kept;
    p.comment = c.comment;
    const std::vector<Block> blocks = ReadBlocks(PcapngPacketBlock(p));
    ASSERT_EQ(blocks.size(), 1u) << c.name;
    const std::string& b = blocks[0].body;
    EXPECT_EQ(blocks[0].type, 6u) << c.name;
    EXPECT_EQ(Le32(b, 0), 0u) << c.name << ": interface";
    // The time is stored as two words, high one first. It is widened to 64 bits before the shift,
    // since shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ((uint64_t{Le32(b, 4)} << 32) | Le32(b, 8), p.timeUs) << c.name;
    const uint32_t captured = Le32(b, 12), original = Le32(b, 16);
    const size_t ipBytes = c.ipv6 ? 40 : 20;
    const size_t transportBytes = c.stream ? 20 : 8;
    const int protocol = c.stream ? 6 : 17;
    // Captured counts the bytes present, original those of the whole datagram: the cut IPv4 case
    // gives 20 + 8 + 128 = 156 against 20 + 8 + 1400 = 1428.
    EXPECT_EQ(captured, ipBytes + transportBytes + c.kept.size()) << c.name;
    EXPECT_EQ(original, ipBytes + transportBytes + c.length) << c.name;
    const std::string packet = b.substr(20, captured);

    if (c.ipv6) {
      EXPECT_EQ(static_cast<uint8_t>(packet[0]) >> 4, 6) << c.name;
      // IPv6 leaves its own 40-byte header out of this length, whereas the IPv4 total length below
      // includes its 20.
      EXPECT_EQ(Be16(packet, 4), transportBytes + c.length) << c.name << ": payload length";
      EXPECT_EQ(packet[6], protocol) << c.name << ": transport";
      EXPECT_EQ(std::memcmp(packet.data() + 8, p.source, 16), 0) << c.name;
      EXPECT_EQ(std::memcmp(packet.data() + 24, p.destination, 16), 0) << c.name;
    } else {
      EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x45) << c.name;
      EXPECT_EQ(Be16(packet, 2), 20 + transportBytes + c.length) << c.name << ": total length";
      EXPECT_EQ(packet[9], protocol) << c.name << ": transport";
      uint32_t sum = 0;  // a right header checksum makes the header sum to all ones
      for (size_t i = 0; i < 20; i += 2) sum += Be16(packet, i);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      EXPECT_EQ(sum, 0xFFFFu) << c.name << ": header checksum";
      EXPECT_EQ(std::memcmp(packet.data() + 12, p.source, 4), 0) << c.name;
      EXPECT_EQ(std::memcmp(packet.data() + 16, p.destination, 4), 0) << c.name;
    }
    EXPECT_EQ(Be16(packet, ipBytes), 50000) << c.name;
    EXPECT_EQ(Be16(packet, ipBytes + 2), 27015) << c.name;
    if (c.stream) {
      // Widened to unsigned first: 0x89AB shifted by 16 would not fit in a signed int. That case
      // also shows that the top bit of the sequence survives.
      EXPECT_EQ((uint32_t{Be16(packet, ipBytes + 4)} << 16) | Be16(packet, ipBytes + 6), c.sequence) << c.name;
      EXPECT_EQ(static_cast<uint8_t>(packet[ipBytes + 12]), 0x50) << c.name << ": five words of header";
      EXPECT_EQ(static_cast<uint8_t>(packet[ipBytes + 13]), c.reset ? 0x04 : 0x18) << c.name << ": RST or PSH|ACK";
    } else {
      // The UDP length covers its own 8 bytes and the whole datagram, not just the kept part: 1408
      // for the cut case.
      EXPECT_EQ(Be16(packet, ipBytes + 4), 8 + c.length) << c.name;
    }
    EXPECT_EQ(packet.substr(ipBytes + transportBytes), c.kept) << c.name;

    // Options start after the packet padded to 4: "hello" makes 33 captured bytes, padded to 36,
    // so they begin at 56.
    const auto options = ReadOptions(b, 20 + ((captured + 3u) & ~3u));
    // An empty comment must leave out the option altogether, not write one of zero length.
    if (c.comment.empty()) {
      EXPECT_TRUE(options.empty()) << c.name;
    } else {
      ASSERT_EQ(options.size(), 1u) << c.name;
      EXPECT_EQ(options[0].first, 1) << c.name << ": a comment";
      EXPECT_EQ(options[0].second, c.comment) << c.name;
    }
  }
}

TEST(PcapngWriter, KeptBytesBeyondTheLengthAreNotRecorded) {
  LoggedPacket p;
  p.length = 2;
  p.firstBytes = "abcdef";  // more than the datagram held: a caller's slip, not its bytes
  const std::vector<Block> blocks = ReadBlocks(PcapngPacketBlock(p));
  ASSERT_EQ(blocks.size(), 1u);
  // The default packet is an IPv4 datagram, so 30 bytes are captured; keeping all six would give
  // 34.
  EXPECT_EQ(Le32(blocks[0].body, 12), 20u + 8 + 2);
}

}  // namespace
}  // namespace controller
}  // namespace tarvelo
