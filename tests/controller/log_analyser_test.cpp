// The datagram log as a packet analyser opens it: a file the controller's collector wrote,
// read by tshark (a reader we did not write), gives back every datagram with its time, its
// addresses and ports as it went, its lengths, first bytes and the comment with its fate.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulation/datagram_log.h"
#include "tools/controller/log_collector.h"

namespace tarvelo {
namespace controller {
namespace {

// Sends one batch of made-up records through the log, the collector and a temporary file, then has
// tshark print the fields and compares them line by line. The Row table holds both the input and
// the expected output. RecordOf turns a row into a record, and the main test walks the same table
// again over tshark's lines. Rows and lines are matched by index, so the order of writing must
// survive to the output. Split and Hex bring tshark's text and the payloads into comparable form.
constexpr const char* kTshark = "/usr/bin/tshark";

// The first five fields make the record and the rest is what tshark should print. Source and
// destination follow the datagram's direction, so an inbound row has the remote side as its
// source.
struct Row {
  LogFate fate;
  uint8_t flags;
  uint32_t ruleId;
  // Only the distance between handing over and ending: 120250 must appear in the comment as
  // 120.250 ms.
  uint64_t delayUs;
  std::string payload;
  // What the analyser shows.
  std::string source, destination;
  int sourcePort, destinationPort;
  std::string comment;  // the start of it
};

// The end time is given and the hand-over time is counted back from it: row 0 ends at 90000000 and
// so was handed over at 89879750.
LogRecordHeader RecordOf(const Row& row, uint64_t endedUs) {
  // Zeroed first: the admitted and released times stay 0, and so do the address bytes that an IPv4
  // row does not fill.
  LogRecordHeader r{};
  r.handedOverUs = endedUs - row.delayUs;
  r.endedUs = endedUs;
  r.ruleId = row.ruleId;
  // The full length, even where the log keeps fewer bytes: the row of 300 bytes says 300 here and
  // has 64 kept.
  r.length = static_cast<uint32_t>(row.payload.size());
  r.fate = static_cast<uint8_t>(row.fate);
  r.flags = row.flags;
  // Ports and addresses are stored as local and remote whatever the direction; the inbound flag
  // alone decides which becomes the source.
  r.localPort = 5000;
  r.remotePort = 27015;
  if (row.flags & kLogIpv6) {
    const uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::memcpy(r.local, local, 16);
    std::memcpy(r.remote, remote, 16);
  } else {
    const uint8_t local[4] = {10, 0, 0, 1};
    const uint8_t remote[4] = {203, 0, 113, 5};
    std::memcpy(r.local, local, 4);
    std::memcpy(r.remote, remote, 4);
  }
  return r;
}

// Keeps empty fields, so an index into the result is the position of the -e option in the command:
// "a||b" gives "a", "" and "b".
std::vector<std::string> Split(const std::string& line, char by) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, by)) parts.push_back(part);
  // getline yields nothing after a final separator; without this an empty last column would be
  // missing and the count one short.
  if (!line.empty() && line.back() == by) parts.emplace_back();
  return parts;
}

// Lower-case digits without separators, as tshark prints byte fields: "v6" becomes "7636".
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  // Unsigned, because a negative char would widen to ffffff80 and the like, and the three-byte
  // buffer would keep only its leading "ff".
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

TEST(LogInAnAnalyser, TsharkReadsEveryDatagramWithItsTimeAddressesBytesAndComment) {
  ASSERT_EQ(access(kTshark, X_OK), 0) << kTshark << " is missing: scripts/dev.sh setup installs it";
  constexpr uint64_t kUtc = 1798675200000000ull;  // 2027-01-01 00:00:00 UTC, the batch's anchor
  // The batch pairs this clock value with kUtc, so a record that ended at kClock + 1000 * i must
  // be shown at kUtc + 1000 * i.
  constexpr uint64_t kClock = 90000000;
  // Positions matter: rows 5 and 6 are the two chunks of one connection and direction whose
  // sequence numbers are compared at the end.
  const std::vector<Row> rows = {
      {LogFate::kDelivered, 0, 2, 120250, "game state", "10.0.0.1", "203.0.113.5", 5000, 27015,
       "delivered, rule 2, delay added 120.250 ms, outbound"},
      {LogFate::kLost, kLogInbound, 0, 0, "from the server", "203.0.113.5", "10.0.0.1", 27015, 5000,
       "lost, no rule, delay added 0.000 ms, inbound"},
      {LogFate::kDelivered, kLogIpv6 | kLogDuplicate | kLogCorrupted, 16, 40000, "v6", "2001:db8::1", "2001:db8::2",
       5000, 27015, "delivered, a duplicate, corrupted, rule 16, delay added 40.000 ms"},
      {LogFate::kQueueFull, kLogIpv6 | kLogInbound, 1, 0, std::string(300, 'z'), "2001:db8::2", "2001:db8::1", 27015,
       5000, "dropped at a full queue, rule 1"},
      {LogFate::kLostInBurst, 0, 3, 0, "burst", "10.0.0.1", "203.0.113.5", 5000, 27015, "lost in a loss burst, rule 3"},
      // A stream's chunks: TCP, its sequence running on per connection and direction.
      {LogFate::kDelivered, kLogStream, 0, 20000, "GET / HTTP/1.1", "10.0.0.1", "203.0.113.5", 5000, 27015,
       "delivered, no rule, delay added 20.000 ms, outbound"},
      {LogFate::kDelivered, kLogStream, 0, 20000, "Host: x", "10.0.0.1", "203.0.113.5", 5000, 27015, "delivered"},
      {LogFate::kReset, kLogStream | kLogInbound, 4, 0, "held", "203.0.113.5", "10.0.0.1", 27015, 5000, "reset, rule 4"},
  };
  constexpr uint32_t kKept = 64;
  DatagramLog log;
  ASSERT_TRUE(log.Configure(kKept));
  for (size_t i = 0; i < rows.size(); ++i) {
    log.Write(RecordOf(rows[i], kClock + 1000 * i), rows[i].payload.data(), rows[i].payload.size());
  }
  std::string file;
  LogCollector collector([&](const std::string& bytes) { file += bytes; return true; }, kKept);
  std::vector<unsigned char> batch(kMaxLogBatchBytes);
  // The buffer starts at the largest batch size and shrinks to the bytes TakeBatch filled. The
  // process id 4242 is looked for again in each comment.
  batch.resize(log.TakeBatch(batch.data(), 4242, kClock, kUtc));
  ASSERT_TRUE(collector.OnBatch(batch.data(), batch.size()));

  // A writable array, since mkstemp replaces the X's in place; the same array then names the file
  // for tshark and for unlink.
  char path[] = "/tmp/tarvelo-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  // The fields separated by '|'; ip and ipv6 columns are empty for the other family.
  const std::string command = std::string(kTshark) +
                              " -n -r " + path +
                              " -T fields -E separator='|' -e frame.time_epoch -e ip.src -e ip.dst -e ipv6.src"
                              " -e ipv6.dst -e udp.srcport -e udp.dstport -e udp.length -e frame.len -e frame.cap_len"
                              " -e data.data -e frame.comment -e _ws.malformed -e tcp.srcport -e tcp.dstport -e tcp.flags"
                              " -e tcp.seq_raw -e tcp.payload 2>/dev/null";
  // The command discards tshark's error output, so only field lines arrive here and a refusal
  // shows in the exit status.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  // A line must fit in this buffer, or fgets would return it in pieces and each would count as a
  // line. Keeping 64 bytes, thus 128 hex digits, leaves ample room.
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  // EXPECT rather than ASSERT, so the temporary file is still removed after a refusal.
  EXPECT_EQ(pclose(pipe), 0) << "tshark refused the file";
  unlink(path);

  // Must stop the test on a mismatch, as the loop indexes lines by row.
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::vector<std::string> f = Split(lines[i], '|');
    ASSERT_GE(f.size(), 12u) << lines[i];
    const bool v6 = (row.flags & kLogIpv6) != 0;
    const uint64_t timeUs = kUtc + 1000 * i;
    char time[40];
    // The microseconds are padded to six digits: row 1 gives 1798675200.001000, where a plain
    // number would read .1000.
    std::snprintf(time, sizeof time, "%llu.%06llu", static_cast<unsigned long long>(timeUs / 1000000),
                  static_cast<unsigned long long>(timeUs % 1000000));
    // Compared as a prefix, so further digits of a finer resolution do not matter.
    EXPECT_EQ(f[0].substr(0, std::strlen(time)), time) << lines[i];
    EXPECT_EQ(f[v6 ? 3 : 1], row.source) << lines[i];
    EXPECT_EQ(f[v6 ? 4 : 2], row.destination) << lines[i];
    const bool stream = (row.flags & kLogStream) != 0;
    // IPv6 has 40 header bytes and IPv4 20, then TCP adds 20 and UDP 8. The 300-byte IPv6 datagram
    // is thus 348 bytes long, of which 112 are captured.
    const size_t header = (v6 ? 40 : 20) + (stream ? 20 : 8);
    const size_t kept = std::min<size_t>(row.payload.size(), kKept);
    EXPECT_EQ(f[stream ? 13 : 5], std::to_string(row.sourcePort)) << lines[i];
    EXPECT_EQ(f[stream ? 14 : 6], std::to_string(row.destinationPort)) << lines[i];
    EXPECT_EQ(f[8], std::to_string(header + row.payload.size())) << lines[i];
    EXPECT_EQ(f[9], std::to_string(header + kept)) << lines[i];
    EXPECT_EQ(f[11].rfind(row.comment, 0), 0u) << lines[i];
    EXPECT_NE(f[11].find("pid 4242"), std::string::npos) << lines[i];
    if (!stream) {
      // UDP's length counts its own 8 header bytes and the whole payload, not the kept part: 308
      // for the row of 300.
      EXPECT_EQ(f[7], std::to_string(8 + row.payload.size())) << lines[i];
      EXPECT_EQ(f[10], Hex(row.payload.substr(0, kept))) << lines[i];
    } else {
      ASSERT_GE(f.size(), 18u) << lines[i];
      // 0x0004 is RST; 0x0018 is PSH (0x08) with ACK (0x10).
      EXPECT_EQ(f[15], row.fate == LogFate::kReset ? "0x0004" : "0x0018") << "RST, else PSH and ACK: " << lines[i];
      // A reset's first bytes (those it dropped) ride on the RST, which is not read as payload.
      if (row.fate != LogFate::kReset) EXPECT_EQ(f[17], Hex(row.payload.substr(0, kept))) << lines[i];
    }
    EXPECT_TRUE(f.size() < 13 || f[12].empty()) << "malformed: " << lines[i];
  }
  // The second chunk of the connection follows the first in its sequence.
  const uint64_t first = std::stoull(Split(lines[5], '|')[16]);
  const uint64_t second = std::stoull(Split(lines[6], '|')[16]);
  // Row 5 carries 14 bytes, so row 6 must start 14 further on. Only the difference is checked,
  // which leaves the starting number free.
  EXPECT_EQ(second, first + rows[5].payload.size());
}

}  // namespace
}  // namespace controller
}  // namespace tarvelo
