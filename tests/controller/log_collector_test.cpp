// The controller's datagram log: batches from the providers' rings become a pcapng file, read
// back here by a reader of the format's published description (block framing, the packet
// block's times, lengths and comment option, the synthetic IPv4/UDP header): one block per
// datagram, at its time on the UTC clock, with its fate, rule and delay, and the providers'
// losses counted, never dropped unsaid.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulation/datagram_log.h"
#include "tools/controller/log_collector.h"

namespace tarvelo {
namespace controller {
namespace {

// Checks the collector's output byte by byte, without an outside tool. Record makes a log record,
// DatagramLog stores it, Batch takes the stored records out as one buffer, and LogCollector turns
// that into file bytes which its callback appends to a string. ReadPackets then parses the string
// into Packet values, compared with the input by index. Two byte orders meet here: Le32 and Le16
// read the file's block fields, Be16 the network headers inside a packet.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts down to the lowest. The cast keeps bytes from 0x80 up
  // from being sign-extended over the others.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}
// High byte first, the order of ports and lengths in IP, UDP and TCP headers: 0x13 0x88 reads as
// 5000.
uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// One datagram as read back. Data starts at the IP header, so both lengths count the synthetic
// headers as well as the payload.
struct Packet {
  uint64_t timeUs;
  uint32_t captured;
  // The length before any cut; it exceeds captured when only the first bytes were kept.
  uint32_t original;
  std::string data;
  std::string comment;
};

// The enhanced packet blocks of a file (after checking it opens with a section header and
// a raw-IP interface of the default microsecond resolution).
std::vector<Packet> ReadPackets(const std::string& file) {
  std::vector<Packet> packets;
  size_t at = 0;
  int blockIndex = 0;
  while (at < file.size()) {
    // Twelve bytes is the smallest block: a type and two copies of the length. EXPECT only notes
    // the failure, so the break after it is what stops the reading.
    EXPECT_GE(file.size() - at, 12u);
    if (file.size() - at < 12) break;
    const uint32_t type = Le32(file, at);
    const uint32_t total = Le32(file, at + 4);
    EXPECT_TRUE(total >= 12 && total % 4 == 0 && total <= file.size() - at) << "block " << blockIndex;
    // The same condition as the check above, now to stop. A total of 0 would keep the loop in
    // place, and one below 12 would wrap the body's size in the subtraction.
    if (!(total >= 12 && total % 4 == 0 && total <= file.size() - at)) break;
    // The length is repeated at the block's end, and both copies must agree.
    EXPECT_EQ(Le32(file, at + total - 4), total);
    const std::string body = file.substr(at + 8, total - 12);
    if (blockIndex == 0) {
      // This type reads the same in either byte order, so it can be checked before the order is
      // known.
      EXPECT_EQ(type, 0x0A0D0D0Au);
    }
    if (blockIndex == 1) {
      EXPECT_EQ(type, 1u);
      EXPECT_EQ(Le16(body, 0), 101) << "raw IP";
      // Link type, reserved field and snap length fill these 8 bytes; a resolution option would
      // make the body longer.
      EXPECT_EQ(body.size(), 8u) << "no options: microseconds";
    }
    if (blockIndex >= 2) {
      EXPECT_EQ(type, 6u);
      Packet p;
      // The time is split into two words with the high one first, after the interface number at
      // offset 0.
      p.timeUs = (uint64_t{Le32(body, 4)} << 32) | Le32(body, 8);
      p.captured = Le32(body, 12);
      p.original = Le32(body, 16);
      p.data = body.substr(20, p.captured);
      // Packet data is padded to a multiple of four: 38 captured bytes take up 40, and the options
      // begin at 60.
      size_t option = 20 + ((p.captured + 3) & ~3u);
      while (option + 4 <= body.size()) {
        const uint16_t code = Le16(body, option);
        const uint16_t length = Le16(body, option + 2);
        // Code 0 ends the option list and code 1 is a comment.
        if (code == 0) break;
        if (code == 1) p.comment = body.substr(option + 4, length);
        // An option's length leaves out its padding, so it is rounded up here: a value of 5 bytes
        // moves on by 4 + 8 = 12.
        option += 4 + ((length + 3u) & ~3u);
      }
      packets.push_back(p);
    }
    at += total;
    ++blockIndex;
  }
  EXPECT_GE(blockIndex, 2) << "a file begins with its section and interface";
  return packets;
}

// The defaults give an outbound UDP datagram over IPv4 with no admitted or released time. Length
// is stored as given and need not match the bytes handed to Write.
LogRecordHeader Record(LogFate fate, uint32_t ruleId, uint64_t handedOverUs, uint64_t endedUs, uint32_t length,
                       uint8_t flags = 0, uint64_t admittedUs = 0, uint64_t releasedUs = 0) {
  LogRecordHeader r{};
  r.handedOverUs = handedOverUs;
  r.admittedUs = admittedUs;
  r.releasedUs = releasedUs;
  r.endedUs = endedUs;
  r.ruleId = ruleId;
  r.length = length;
  r.fate = static_cast<uint8_t>(fate);
  r.flags = flags;
  const uint8_t local[4] = {10, 0, 0, 1};
  const uint8_t remote[4] = {192, 168, 1, 2};
  std::memcpy(r.local, local, 4);
  std::memcpy(r.remote, remote, 4);
  r.localPort = 5000;
  r.remotePort = 53;
  return r;
}

// Takes the next batch out of the log and cuts the buffer to the size used. An empty result means
// that nothing is left, which ends the draining loop further down.
std::vector<unsigned char> Batch(DatagramLog& log, uint32_t processId, uint64_t clockUs, uint64_t utcUs) {
  std::vector<unsigned char> batch(kMaxLogBatchBytes);
  batch.resize(log.TakeBatch(batch.data(), processId, clockUs, utcUs));
  return batch;
}

TEST(LogCollector, EachDatagramIsOneBlockAtItsTimeWithItsFateRuleAndDelay) {
  constexpr uint64_t kUtc = 1767000000000000ull;  // the anchor, on each side of which records lie
  // Records both before and after this clock value are used, so the conversion to UTC must work in
  // both directions.
  constexpr uint64_t kClock = 50000000;
  DatagramLog log;
  // The log keeps 64 bytes here and the collector below 16; the smaller limit decides what reaches
  // the file.
  ASSERT_TRUE(log.Configure(64));
  const std::string payload(300, 'x');
  struct Case {
    LogRecordHeader record;
    // Searched for inside the packet's comment, so a case may give just the part it is about.
    std::string comment;
    bool inbound;
  };
  // Comment times count from the hand-over. The case handed over at 1000, admitted at 1120,
  // released at 4000 and ended at 9000 must read +0.120 ms, +3.000 ms and a delay of 8.000 ms.
  const std::vector<Case> cases = {
      {Record(LogFate::kDelivered, 0, kClock - 100250, kClock, 10), "delivered, no rule, delay added 100.250 ms", false},
      {Record(LogFate::kLost, 2, kClock + 1000, kClock + 1000, 300), "lost, rule 2, delay added 0.000 ms", false},
      {Record(LogFate::kDelivered, 16, 10, 20, 0, kLogDuplicate | kLogCorrupted),
       "delivered, a duplicate, corrupted, rule 16, delay added 0.010 ms", false},
      {Record(LogFate::kQueueFull, 1, 5, 5, 1), "dropped at a full queue, rule 1", false},
      {Record(LogFate::kRefused, 1, 5, 5, 1), "refused at the hold limit", false},
      {Record(LogFate::kIntakeDropped, 0, 5, 5, 1), "dropped at the intake", false},
      {Record(LogFate::kFailed, 0, 5, 5, 1), "failed", false},
      {Record(LogFate::kLostInBurst, 4, 5, 5, 1), "lost in a loss burst, rule 4", false},
      {Record(LogFate::kDelivered, 0, 1000, 9000, 1, 0, 1120, 4000),
       "delivered, no rule, delay added 8.000 ms, outbound, pid 4242, admitted +0.120 ms, released +3.000 ms", false},
      {Record(LogFate::kReset, 0, 5, 5, 1, kLogStream), "reset, no rule", false},
      {Record(LogFate::kDelivered, 3, kClock, kClock + 40000, 20, kLogInbound), "delivered, rule 3, delay added 40.000 ms, inbound",
       true},
  };
  // Each case offers all 300 bytes whatever its length, so the record's length must limit what is
  // kept: a length of 1 keeps 1 byte and a length of 0 none.
  for (const Case& c : cases) log.Write(c.record, payload.data(), payload.size());

  std::string file;
  LogCollector collector([&](const std::string& bytes) { file += bytes; return true; }, 16);
  std::vector<unsigned char> batch = Batch(log, 4242, kClock, kUtc);
  ASSERT_TRUE(collector.OnBatch(batch.data(), batch.size()));
  const std::vector<Packet> packets = ReadPackets(file);
  ASSERT_EQ(packets.size(), cases.size());
  EXPECT_EQ(collector.Written(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Packet& p = packets[i];
    // A datagram is placed at its end time. One that ended at 20 lies 49999980 microseconds before
    // kUtc; adding kUtc first keeps the unsigned sum from going below zero.
    EXPECT_EQ(p.timeUs, kUtc + c.record.endedUs - kClock) << c.comment;
    EXPECT_NE(p.comment.find(c.comment), std::string::npos) << p.comment;
    EXPECT_NE(p.comment.find("pid 4242"), std::string::npos) << p.comment;
    // An admitted time of 0 means that there was none, and the comment must then leave the field
    // out.
    if (c.record.admittedUs == 0) {
      EXPECT_EQ(p.comment.find("admitted"), std::string::npos) << p.comment;
    }
    const uint32_t kept = std::min<uint32_t>(c.record.length, 16);  // the collector's own cut
    const bool stream = (c.record.flags & kLogStream) != 0;
    const uint32_t headers = stream ? 40 : 28;  // IPv4 and TCP, or IPv4 and UDP
    EXPECT_EQ(p.captured, headers + kept) << c.comment;
    EXPECT_EQ(p.original, headers + c.record.length) << c.comment;
    // Takes the rest of the data, not just the kept length, so stray bytes after the payload would
    // fail as well.
    EXPECT_EQ(p.data.substr(headers), payload.substr(0, kept)) << c.comment;
    // Byte 9 of the IPv4 header is the protocol: 6 for TCP, 17 for UDP.
    EXPECT_EQ(p.data[9], stream ? 6 : 17) << c.comment;
    // The IPv4 header as it went: outbound from the local side, inbound to it.
    const std::string from = c.inbound ? std::string("\xC0\xA8\x01\x02", 4) : std::string("\x0A\x00\x00\x01", 4);
    EXPECT_EQ(p.data.substr(12, 4), from) << c.comment;
    // The IPv4 header has 20 bytes, and both UDP and TCP begin with the source port and then the
    // destination port.
    EXPECT_EQ(Be16(p.data, 20), c.inbound ? 53 : 5000) << c.comment;
    EXPECT_EQ(Be16(p.data, 22), c.inbound ? 5000 : 53) << c.comment;
    if (!stream) {
      // The UDP length describes the datagram as sent, so it ignores the cut to 16 bytes.
      EXPECT_EQ(Be16(p.data, 24), 8 + c.record.length) << c.comment;
    }
  }
}

TEST(LogCollector, StreamChunksAreNumberedByTheirRunningOffsetPerConnectionAndDirection) {
  DatagramLog log;
  ASSERT_TRUE(log.Configure(8));
  struct Chunk {
    LogFate fate;
    uint8_t flags;
    uint16_t localPort;
    // The full chunk length, which moves the sequence on even though only 8 bytes of it are kept.
    uint32_t length;
    uint32_t sequence;  // expected
    // 0x18 is PSH with ACK for delivered data, 0x04 is RST for a reset.
    uint8_t tcpFlags;
  };
  // The outbound chunks of port 5000 start at 0, 100 and 160 (100 + 60). Its inbound side counts
  // separately, 0 and then 40, and port 5001 begins again at 0.
  const std::vector<Chunk> chunks = {
      {LogFate::kDelivered, kLogStream, 5000, 100, 0, 0x18},
      {LogFate::kDelivered, kLogStream | kLogInbound, 5000, 40, 0, 0x18},  // the other direction
      {LogFate::kDelivered, kLogStream, 5000, 60, 100, 0x18},
      {LogFate::kDelivered, kLogStream, 5001, 10, 0, 0x18},                // another connection
      {LogFate::kReset, kLogStream, 5000, 900, 160, 0x04},
      {LogFate::kDelivered, kLogStream | kLogInbound, 5000, 1, 40, 0x18},
  };
  for (const Chunk& c : chunks) {
    LogRecordHeader r = Record(c.fate, 0, 1, 2, c.length, c.flags);
    // Record always sets port 5000; changing the local port alone is enough to make another
    // connection.
    r.localPort = c.localPort;
    log.Write(r, "abcdefgh", 8);
  }
  std::string file;
  LogCollector collector([&](const std::string& bytes) { file += bytes; return true; }, 8);
  std::vector<unsigned char> batch = Batch(log, 9, 0, 0);
  ASSERT_TRUE(collector.OnBatch(batch.data(), batch.size()));
  const std::vector<Packet> packets = ReadPackets(file);
  ASSERT_EQ(packets.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string& d = packets[i].data;
    // The sequence number is at offset 4 of the TCP header, thus 20 + 4 = 24 in the packet, read
    // as two 16-bit halves.
    EXPECT_EQ((uint32_t{Be16(d, 24)} << 16) | Be16(d, 26), chunks[i].sequence) << "chunk " << i;
    // The flags are byte 13 of the TCP header, 20 + 13 = 33 in the packet.
    EXPECT_EQ(static_cast<uint8_t>(d[33]), chunks[i].tcpFlags) << "chunk " << i;
  }
}

TEST(LogCollector, ProvidersLossesAndMalformedBatchesAreCountedAndTheFileStaysReadable) {
  DatagramLog log;
  ASSERT_TRUE(log.Configure(8));
  const std::string payload(8, 'y');
  size_t written = 0;
  // Nothing is taken out while this loop runs, so the log fills up and then loses records until
  // five are gone.
  while (log.TotalLost() < 5) {
    log.Write(Record(LogFate::kDelivered, 0, 1, 2, 8), payload.data(), payload.size());
    // Counts attempts, lost ones included; the file should therefore end up with written - 5
    // datagrams.
    ++written;
  }
  std::string file;
  LogCollector collector([&](const std::string& bytes) { file += bytes; return true; }, 8);
  size_t batches = 0;
  for (;;) {
    std::vector<unsigned char> batch = Batch(log, 7, 0, 1000);
    if (batch.empty()) break;
    ++batches;
    ASSERT_TRUE(collector.OnBatch(batch.data(), batch.size()));
    // After every batch the file so far is whole: a stopped controller leaves it readable.
    EXPECT_EQ(ReadPackets(file).size(), collector.Written());
  }
  // Makes sure the records really spanned several batches, which gives the total of 5 below its
  // worth: a loss told again in a later batch would raise it.
  EXPECT_GT(batches, 1u);
  EXPECT_EQ(collector.Lost(), 5u);
  // Each attempt ends up either in the file or among the losses.
  EXPECT_EQ(collector.Written() + collector.Lost(), written);

  const std::string before = file;
  const unsigned char junk[64] = {1, 2, 3};
  EXPECT_FALSE(collector.OnBatch(junk, sizeof junk));
  // A null batch of size 0 is refused and counted like the junk before it, which makes two.
  EXPECT_FALSE(collector.OnBatch(nullptr, 0));
  EXPECT_EQ(collector.Refused(), 2u);
  EXPECT_EQ(file, before) << "nothing written for a malformed batch";
  EXPECT_EQ(collector.Summary("a.pcapng"),
            "log a.pcapng: " + std::to_string(written - 5) + " datagrams written, 5 lost in the providers, 2 malformed "
            "batches ignored");
}

TEST(LogCollector, AFailedWriteIsToldInTheSummary) {
  DatagramLog log;
  ASSERT_TRUE(log.Configure(8));
  log.Write(Record(LogFate::kDelivered, 0, 1, 2, 8), "12345678", 8);
  int writes = 0;
  LogCollector collector([&](const std::string&) { return ++writes == 1; }, 8);  // the header only
  std::vector<unsigned char> batch = Batch(log, 7, 0, 0);
  // The batch itself was well formed, so OnBatch still returns true; the failed write shows in
  // Healthy and in the summary.
  EXPECT_TRUE(collector.OnBatch(batch.data(), batch.size()));
  EXPECT_FALSE(collector.Healthy());
  // A datagram counts as written only when its write succeeded.
  EXPECT_EQ(collector.Written(), 0u);
  EXPECT_NE(collector.Summary("f").find("a write failed"), std::string::npos);
}

}  // namespace
}  // namespace controller
}  // namespace tarvelo
