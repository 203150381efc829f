// The datagram log read back: files made by the log's own writer give back each datagram's
// time, fate, rule, delay, direction, process, length and ports; comments with fields the
// reader does not know still read; blocks of other types are skipped; a broken file is
// refused at the byte where it breaks, never read past a block.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/controller/log_reader.h"
#include "tools/controller/pcapng_writer.h"

namespace tarvelo::controller {
namespace {

// Builds log files in memory, some with the program's own writer and some by hand, and parses them
// back. Packet and FileOf make whole files from the Cases table, while Put32 and RawBlock make
// blocks the writer is not asked for. The refusal tests start from a good file and damage a chosen
// byte, so the expected error offset follows from the block layout. A parsed log keeps its fate
// texts in one list, and each datagram refers to its text by index.
void Put32(std::string& out, uint32_t v) {
  // Lowest byte first, so 6 becomes 06 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A block of any type around `body` (padded to 4).
std::string RawBlock(uint32_t type, std::string body) {
  while (body.size() % 4 != 0) body.push_back('\0');
  std::string block;
  Put32(block, type);
  // The length covers the type, both copies of itself and the padded body: a 7-byte body grows to
  // 8 and makes a block of 20.
  Put32(block, static_cast<uint32_t>(12 + body.size()));
  block += body;
  Put32(block, static_cast<uint32_t>(12 + body.size()));
  return block;
}

LoggedPacket Packet(uint64_t timeUs, bool ipv6, uint32_t length, const std::string& comment) {
  LoggedPacket p;
  p.timeUs = timeUs;
  p.ipv6 = ipv6;
  p.source[0] = 127;
  p.source[3] = 1;
  p.destination[0] = 10;
  p.destination[3] = 9;
  p.sourcePort = 5000;
  p.destinationPort = 6000;
  p.length = length;
  // At most 16 bytes are kept whatever the length, so a datagram of 1200 shows that the reader
  // takes its length from the header fields and not from the captured bytes.
  p.firstBytes = std::string(std::min<uint32_t>(length, 16), 'x');
  p.comment = comment;
  return p;
}

// A comment to write, followed by what parsing it should yield.
struct Case {
  std::string comment;
  bool ipv6;
  uint32_t length;
  // What the reader gives back.
  const char* fate;
  // Rule 0 stands for "no rule" in the comment.
  uint32_t pid, rule;
  // -1 where the comment gives no delay, to keep that apart from a delay of 0.
  double delayMs;
  bool inbound, duplicate, corrupted;
};

// Built once and returned by reference. The test of cut files rebuilds the last entry's block to
// learn its size, so that entry's length and address family must match what is passed there.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"delivered, no rule, delay added 100.250 ms, outbound, pid 4242", false, 100, "delivered", 4242, 0, 100.25,
       false, false, false},
      {"lost, a duplicate, corrupted, rule 2, delay added 0.000 ms, inbound, pid 7", true, 1200, "lost", 7, 2, 0, true,
       true, true},
      {"dropped at a full queue, rule 12, delay added 3.001 ms, outbound, pid 7", false, 0, "dropped at a full queue",
       7, 12, 3.001, false, false, false},
      // Fields appended later (and fates added later) read as well; the unknown ones are ignored.
      {"lost in a loss burst, no rule, delay added 1.500 ms, admitted +0.120 ms, outbound, pid 9, queue 3", false, 64,
       "lost in a loss burst", 9, 0, 1.5, false, false, false},
      {"vanished oddly, pid 9", false, 8, "vanished oddly", 9, 0, -1, false, false, false},
  };
  return cases;
}

// Puts the packets 1000 microseconds apart, which lets a test tell from the time that datagram i
// came from case i.
std::string FileOf(const std::vector<Case>& cases, uint64_t firstUs) {
  std::string file = PcapngFileHeader("tarvelo-ctl", 48 + 128);
  for (size_t i = 0; i < cases.size(); ++i) {
    file += PcapngPacketBlock(Packet(firstUs + i * 1000, cases[i].ipv6, cases[i].length, cases[i].comment));
  }
  return file;
}

constexpr uint64_t kFirstUs = 1798243200000000ull;  // 2026-12-26 UTC

TEST(LogReader, ReadsWhatTheWriterWrote) {
  DatagramLog log;
  std::string error;
  ASSERT_TRUE(ParseDatagramLog(FileOf(Cases(), kFirstUs), "run.pcapng", log, error)) << error;
  // Must stop on a mismatch, because the loop indexes the datagrams by case.
  ASSERT_EQ(log.datagrams.size(), Cases().size());
  EXPECT_EQ(log.skippedBlocks, 0u);
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    const LoggedDatagram& d = log.datagrams[i];
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(d.timeUs, kFirstUs + i * 1000);
    // The fate is an index into log.fates, so it is checked before it is used on the next line.
    ASSERT_LT(d.fate, log.fates.size());
    EXPECT_EQ(log.fates[d.fate], c.fate);
    EXPECT_EQ(d.processId, c.pid);
    EXPECT_EQ(d.ruleId, c.rule);
    EXPECT_DOUBLE_EQ(d.delayAddedMs, c.delayMs);
    EXPECT_EQ(d.inbound, c.inbound);
    EXPECT_EQ(d.duplicate, c.duplicate);
    EXPECT_EQ(d.corrupted, c.corrupted);
    EXPECT_EQ(d.ipv6, c.ipv6);
    // The payload's length alone: the headers counted in the packet block have been taken off
    // again.
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.sourcePort, 5000);
    EXPECT_EQ(d.destinationPort, 6000);
    EXPECT_EQ(d.source[0], 127);
    EXPECT_EQ(d.destination[0], 10);
  }
  // Each fate text once, in the order first met.
  EXPECT_EQ(log.fates, (std::vector<std::string>{"delivered", "lost", "dropped at a full queue",
                                                 "lost in a loss burst", "vanished oddly"}));
}

TEST(LogReader, SkipsBlocksOfOtherTypesAndPacketsNotOurs) {
  std::string file = PcapngFileHeader("tarvelo-ctl", 176);
  file += RawBlock(5, std::string(20, 's'));          // interface statistics
  file += RawBlock(0x80000001, std::string(7, 'c'));  // a custom block
  file += PcapngPacketBlock(Packet(kFirstUs, false, 10, ""));            // no comment
  file += PcapngPacketBlock(Packet(kFirstUs, false, 10, "a note"));      // a comment with no pid
  file += PcapngPacketBlock(Packet(kFirstUs + 5, false, 10, "lost, pid 3"));
  DatagramLog log;
  std::string error;
  ASSERT_TRUE(ParseDatagramLog(file, "run.pcapng", log, error)) << error;
  // Blocks of another type and packets without a usable comment go into separate counters; neither
  // makes the file fail.
  EXPECT_EQ(log.skippedBlocks, 2u);
  EXPECT_EQ(log.foreignPackets, 2u);
  ASSERT_EQ(log.datagrams.size(), 1u);
  EXPECT_EQ(log.datagrams[0].processId, 3u);
  // The offset of 5 marks the one packet that should remain, as the two foreign ones carry
  // kFirstUs itself.
  EXPECT_EQ(log.datagrams[0].timeUs, kFirstUs + 5);
}

TEST(LogReader, TellsALogByItsMagic) {
  EXPECT_TRUE(IsPcapng(PcapngFileHeader("x", 100)));
  EXPECT_FALSE(IsPcapng("{\"timeMs\":0}"));
  // Three bytes of a four-byte magic: too short must give false.
  EXPECT_FALSE(IsPcapng("\x0A\x0D\x0D"));
}

// Each broken file is refused with the byte where it breaks.
TEST(LogReader, RefusesBrokenFilesAtTheirOffset) {
  const std::string good = FileOf(Cases(), kFirstUs);
  // Its size is also the offset at which the packet block starts in the files built below.
  const std::string header = PcapngFileHeader("tarvelo-ctl", 176);
  const std::string packet = PcapngPacketBlock(Packet(kFirstUs, false, 10, "lost, pid 3"));
  std::string badTrailer = header + packet;
  // Changes the low byte of the trailing length, so it disagrees with the leading one while the
  // rest of the block stays intact.
  badTrailer[badTrailer.size() - 4] ^= 4;
  std::string oddLength = header + packet;
  // The length field follows the 4-byte type. The packet block is shorter than 256 bytes, so
  // setting the low byte alone makes the length exactly 13, which is not a multiple of four.
  oddLength[header.size() + 4] = 13;
  std::string hugeLength = header + packet;
  // The highest byte of the length, giving a block of about 2 GB that the file cannot contain.
  hugeLength[header.size() + 7] = 0x7F;
  std::string badOrder = good;
  // Byte 8 is where the byte-order magic starts, after the block's type and length.
  badOrder[8] = 0x11;
  // The section header alone, then a packet: no interface for it.
  const size_t sectionBytes = static_cast<uint8_t>(header[4]) | (static_cast<uint8_t>(header[5]) << 8);
  // The section's own length field tells where it ends, so this drops just the interface block.
  // The error is expected 8 bytes into the packet block, at its interface number.
  const std::string noInterface = header.substr(0, sectionBytes) + packet;
  // An option whose length runs past its block: the comment's length field made huge.
  std::string longOption = header + packet;
  // An option is a 2-byte code, a 2-byte length and its text, so two bytes before the text lies
  // the low byte of the length.
  const size_t commentAt = longOption.find("lost, pid 3") - 2;
  // Turns the length of 11 into 240, more than the whole block holds.
  longOption[commentAt] = static_cast<char>(0xF0);

  const struct {
    const char* name;
    std::string file;
    std::string expected;  // in the message
  } cases[] = {
      {"empty", "", "at byte 0: the file is empty"},
      {"a recording", "{\"timeMs\":0,\"event\":\"settings\"}\n", "at byte 0: not a pcapng file"},
      {"cut in its section header", header.substr(0, 20), "at byte 0: the file ends inside a block of"},
      {"trailing length", badTrailer, "at byte " + std::to_string(badTrailer.size() - 4) + ": the block's trailing"},
      {"odd length", oddLength, "at byte " + std::to_string(header.size() + 4) + ": a block length of 13"},
      {"huge block", hugeLength, "at byte " + std::to_string(header.size() + 4) + ": a block of "},
      {"byte order", badOrder, "at byte 8: a section header whose byte-order magic"},
      {"no interface", noInterface, "at byte " + std::to_string(sectionBytes + 8) + ": a packet of interface 0"},
      {"long option", longOption, "runs past its block"},
  };
  for (const auto& c : cases) {
    DatagramLog log;
    // A marker value: if it is still 99 after the refusal, the parser did not touch the caller's
    // log.
    log.skippedBlocks = 99;
    std::string error;
    EXPECT_FALSE(ParseDatagramLog(c.file, "run.pcapng", log, error)) << c.name;
    EXPECT_EQ(error.rfind("run.pcapng: at byte ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(log.skippedBlocks, 99u) << c.name << ": a refused file leaves the log as it was";
  }
}

// A controller stopped while it wrote its last block leaves a file cut inside it: the blocks
// before it are read, and where it was cut is told.
TEST(LogReader, ReadsAFileCutInsideItsLastBlockUpToThatBlock) {
  const std::string good = FileOf(Cases(), kFirstUs);
  // Rebuilds the last block to get its size; the time may be 0 because its field has a fixed
  // width. The difference is the offset where that block starts.
  const size_t lastBlock = good.size() - PcapngPacketBlock(Packet(0, false, 8, Cases().back().comment)).size();
  const struct {
    const char* name;
    std::string file;
    size_t datagrams;
    // The start of the incomplete block, or 0 for a whole file.
    uint64_t cutAt;
  } cases[] = {
      {"whole", good, Cases().size(), 0},
      {"cut in a block", good.substr(0, good.size() - 10), Cases().size() - 1, lastBlock},
      {"cut in a block's header", good + "\x06\x00", Cases().size(), good.size()},
      {"cut in a second section", good + PcapngFileHeader("x", 64).substr(0, 10), Cases().size(), good.size()},
  };
  for (const auto& c : cases) {
    DatagramLog log;
    std::string error;
    // A cut at the end is not an error: parsing succeeds and cutAtByte alone tells of it.
    ASSERT_TRUE(ParseDatagramLog(c.file, "run.pcapng", log, error)) << c.name << ": " << error;
    EXPECT_EQ(log.datagrams.size(), c.datagrams) << c.name;
    EXPECT_EQ(log.cutAtByte, c.cutAt) << c.name;
  }
}

// A section in the other byte order, with a time resolution of its own, reads the same.
TEST(LogReader, ReadsBigEndianSectionsAndOtherResolutions) {
  auto be32 = [](std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto be16 = [](std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  // Does not pad, unlike RawBlock, so the body must already be a multiple of four; the packet
  // below is padded before it gets here.
  auto block = [&](uint32_t type, std::string body) {
    std::string b;
    be32(b, type);
    be32(b, static_cast<uint32_t>(12 + body.size()));
    b += body;
    be32(b, static_cast<uint32_t>(12 + body.size()));
    return b;
  };
  std::string section;
  // Written high byte first, this magic is what tells the reader the section's byte order.
  be32(section, 0x1A2B3C4D);
  be16(section, 1);
  be16(section, 0);
  // Eight bytes of 0xFF mean that the section's length is not given.
  section.append(8, '\xFF');
  std::string interface;
  be16(interface, 101);
  be16(interface, 0);
  be32(interface, 0);
  be16(interface, 9);  // if_tsresol: milliseconds
  be16(interface, 1);
  // The value is one byte, 3 for 10^-3 seconds, and three bytes of padding; the option length of 1
  // above leaves the padding out. The explicit 4 keeps the zero bytes in the string.
  interface += std::string("\x03\0\0\0", 4);
  // Code 0 with length 0 closes the option list.
  be16(interface, 0);
  be16(interface, 0);
  const std::string comment = "refused at the hold limit, rule 1, inbound, pid 65";
  std::string packet;
  be32(packet, 0);
  be32(packet, 0);
  be32(packet, 1500);  // 1.5 s after 1970
  be32(packet, 0);     // nothing captured
  be32(packet, 128);
  be16(packet, 1);
  // The length before padding, which the loop below then adds.
  be16(packet, static_cast<uint16_t>(comment.size()));
  packet += comment;
  while (packet.size() % 4 != 0) packet.push_back('\0');
  be16(packet, 0);
  be16(packet, 0);
  const std::string file = block(0x0A0D0D0A, section) + block(1, interface) + block(6, packet);
  DatagramLog log;
  std::string error;
  ASSERT_TRUE(ParseDatagramLog(file, "be.pcapng", log, error)) << error;
  ASSERT_EQ(log.datagrams.size(), 1u);
  // 1500 units of a millisecond become 1500000 microseconds, so both the byte order and the
  // resolution were applied.
  EXPECT_EQ(log.datagrams[0].timeUs, 1500000u);
  EXPECT_EQ(log.datagrams[0].processId, 65u);
  EXPECT_EQ(log.datagrams[0].ruleId, 1u);
  EXPECT_TRUE(log.datagrams[0].inbound);
  EXPECT_EQ(log.datagrams[0].length, 128u) << "no headers captured: the whole original length";
  EXPECT_EQ(log.fates[0], "refused at the hold limit");
}

TEST(LogReader, CommentsWithoutAFateOrAPidAreNotOurs) {
  // In turn: no text, an empty fate, no pid, a pid that is not a number, one too large for 32 bits
  // and a negative one. An unknown fate text is no reason to refuse, as "vanished oddly" shows
  // above.
  for (const char* comment : {"", ", pid 3", "lost", "lost, pid x", "lost, pid 99999999999", "lost, pid -1"}) {
    LoggedDatagram d;
    std::string fate;
    EXPECT_FALSE(ParseLogComment(comment, d, fate)) << comment;
  }
}

TEST(LogReader, ReportsAMissingFile) {
  DatagramLog log;
  std::string error;
  EXPECT_FALSE(ReadDatagramLogFile("no/such/dir/run.pcapng", log, error));
  // The message names the path as it was given, and no byte offset, since nothing was read.
  EXPECT_EQ(error, "report: cannot read 'no/such/dir/run.pcapng'");
}

}  // namespace
}  // namespace tarvelo::controller
