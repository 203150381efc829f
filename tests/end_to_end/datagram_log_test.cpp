// The datagram log on real traffic through the DLL, read back from the pcapng file the
// controller's collector makes of the stand-in controller's batches:
// - outbound UDP under a loss and a latency: every datagram the sender handed over is in the
//   log once, as the receiver saw it, those that arrived delivered with at least the latency
//   added, the rest lost;
// - inbound UDP under an inbound loss: every datagram sent to the program's socket is in the
//   log once, inbound, those the program got delivered and the rest lost;
// - one TCP connection under a stream latency: its chunks both ways, as TCP, each chunk's
//   sequence its offset in its direction and its first bytes those at that offset.

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "emulation/log_batch.h"
#include "tests/end_to_end/real_udp_fixture.h"
#include "tests/end_to_end/stream_pair_fixture.h"
#include "tools/controller/log_collector.h"

namespace tarvelo {
namespace {

using namespace endtoend;

// Starts at the highest of the four bytes, so the one at `at` ends up lowest: 06 00 00 00 gives 6.
// The cast keeps bytes from 0x80 up from being sign-extended. There is no bounds check, so the
// caller must know that at + 4 is within the string.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
// Network byte order, as the IP and transport headers use it: 1F 90 gives 8080. The result is 32
// bits wide so that a caller can shift it up by 16 and join two of them.
uint32_t Be16(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 8) | static_cast<uint8_t>(s[at + 1]);
}

struct LoggedDatagram {
  // The text of the block's comment option, empty when there is none. The tests read the fate, the
  // direction and the added delay out of it.
  std::string comment;
  int protocol = 0;  // 17 UDP, 6 TCP
  uint32_t sourcePort = 0;
  uint32_t destinationPort = 0;
  uint32_t sequence = 0;  // TCP only
  uint32_t length = 0;    // the payload's whole length
  std::string payload;    // what was kept of it, after the IPv4 and transport headers
};

// The enhanced packet blocks (IPv4 only), in file order.
std::vector<LoggedDatagram> ReadLogged(const std::string& file) {
  std::vector<LoggedDatagram> logged;
  // A pcapng block is its type, its total length, a body and the total length again, so 12 bytes
  // is the smallest one.
  for (size_t at = 0; at + 12 <= file.size();) {
    const uint32_t type = Le32(file, at);
    const uint32_t total = Le32(file, at + 4);
    // A total of 0 would keep the loop on the same block for ever, and one below 12 would wrap the
    // body's length below. Subtracting `at` from the size cannot wrap, as the loop condition holds
    // it within the file.
    if (total < 12 || total > file.size() - at) {
      ADD_FAILURE() << "a block's length runs past the file";
      break;
    }
    // Type 6 is the enhanced packet block; blocks of other types are stepped over by their length.
    if (type == 6) {
      // The body without the leading type and length and the trailing length. In it the captured
      // length is at 12, the original length at 16 and the packet's bytes from 20.
      const std::string body = file.substr(at + 8, total - 12);
      const uint32_t captured = Le32(body, 12);
      const std::string packet = body.substr(20, captured);
      LoggedDatagram d;
      d.protocol = static_cast<uint8_t>(packet[9]);
      // 20 bytes of IPv4 header plus 20 of TCP or 8 of UDP, so neither header may carry options.
      // The ports are at the same place for both protocols.
      const size_t headers = d.protocol == 6 ? 40 : 28;
      d.sourcePort = Be16(packet, 20);
      d.destinationPort = Be16(packet, 22);
      if (d.protocol == 6) d.sequence = (Be16(packet, 24) << 16) | Be16(packet, 26);
      // Taken from the original length, not the captured one, so it holds when the payload was
      // cut: an original length of 128 and a captured one of 44 over UDP give a length of 100 and
      // a payload of 16 bytes.
      d.length = Le32(body, 16) - static_cast<uint32_t>(headers);
      d.payload = packet.substr(headers);
      // Packet bytes are padded to a multiple of four before the options: 45 captured bytes take
      // up 48, which puts the first option at 68.
      const size_t option = 20 + ((captured + 3) & ~3u);
      // Option code 1 is a comment. Just the first option is looked at, so a comment behind
      // another option would be missed. A block without options fails the size check and leaves
      // the comment empty.
      if (option + 4 <= body.size() && (static_cast<uint8_t>(body[option]) | body[option + 1] << 8) == 1) {
        d.comment = body.substr(option + 4, static_cast<uint8_t>(body[option + 2]) | body[option + 3] << 8);
      }
      logged.push_back(d);
    }
    at += total;
  }
  return logged;
}

// Feeds the stand-in controller's batches to a collector until `done` says so or 10 s pass.
template <class Done>
std::string CollectLog(testing::StandInController& controller, Done done) {
  std::string file;
  controller::LogCollector collector(
      [&](const std::string& bytes) {
        file += bytes;
        return true;
      },
      16);
  // The number of batches already fed. Each pass asks for the whole list again, and without this
  // count the earlier batches would go in twice; it relies on the list growing at its end.
  size_t taken = 0;
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  for (DWORD start = GetTickCount(); GetTickCount() - start < 10000;) {
    const std::vector<std::vector<unsigned char>> batches = controller.LogBatches();
    for (; taken < batches.size(); ++taken) EXPECT_TRUE(collector.OnBatch(batches[taken].data(), batches[taken].size()));
    // Asked after each pass, even when no batch came. Running out of time is no failure here: the
    // caller gets what there is and must check its own counts.
    if (done(collector, file)) break;
    Sleep(100);
  }
  EXPECT_EQ(collector.Lost(), 0u) << "the ring had room";
  return file;
}

// A reverse search from position 0 can match just at the start, so the rest of the text is not
// searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Sets two accounts of the same traffic against each other, the arrivals at the receiving socket
// and the log's records, joined by the sequence number that opens each payload.
TEST_F(RealUdpTest, TheLogHoldsEveryDatagramWithTheFateTheReceiverSaw) {
  constexpr int kCount = 200;
  constexpr uint32_t kLatencyMs = 60;
  SettingsExtension extension{};
  // Sixteen bytes kept of each payload cover the four-byte sequence number read back below.
  extension.logSnapBytes = 16;
  unsigned char message[kFullSettingsMessageSize];
  EncodeFullSettings(EmulationSettings{0, 0, 0.25f, 0, 0, kLatencyMs, 0}, extension, message);
  // The log is on from the settings that ask for it: the first datagram sent after is in it.
  controller_.SendRaw(hidden_, message, sizeof message);

  const std::vector<Arrival> arrivals = SendWhileCollecting(kCount, 100, 2);
  // Copied out by the callback, since the collector is gone once CollectLog returns.
  size_t written = 0;
  const std::string file = CollectLog(controller_, [&](const controller::LogCollector& c, const std::string&) {
    written = c.Written();
    // Lost records count too, so that a loss ends the wait at once and fails the checks instead of
    // using up the 10 seconds.
    return c.Written() + c.Lost() >= kCount;
  });
  ASSERT_EQ(written, size_t{kCount});

  std::map<uint32_t, std::string> fates;  // by the sequence in the first bytes
  for (const LoggedDatagram& d : ReadLogged(file)) {
    EXPECT_EQ(d.protocol, 17);
    EXPECT_NE(d.comment.find("outbound"), std::string::npos) << d.comment;
    ASSERT_GE(d.payload.size(), sizeof(uint32_t));
    uint32_t sequence = 0;
    std::memcpy(&sequence, d.payload.data(), sizeof sequence);
    // emplace refuses a key it already has, which is how a second record for one datagram shows.
    EXPECT_TRUE(fates.emplace(sequence, d.comment).second) << "sequence " << sequence << " logged twice";
    double addedMs = -1;
    const size_t delay = d.comment.find("delay added ");
    // Has to stop the test: the offset below is computed from this position. The 12 added there is
    // the length of the searched text, and atof stops at the first character after the number.
    ASSERT_NE(delay, std::string::npos) << d.comment;
    addedMs = std::atof(d.comment.c_str() + delay + 12);
    if (d.comment.rfind("delivered", 0) == 0) {
      // One millisecond of slack below the latency, so 59 ms passes; the upper bound is wide for a
      // slow machine.
      EXPECT_GE(addedMs, kLatencyMs - 1.0) << d.comment;
      EXPECT_LT(addedMs, kLatencyMs + 5000.0) << d.comment;
    }
    EXPECT_NE(d.comment.find("no rule"), std::string::npos) << d.comment;
  }
  ASSERT_EQ(fates.size(), size_t{kCount});
  size_t delivered = 0;
  for (const auto& [sequence, comment] : fates) {
    EXPECT_TRUE(comment.rfind("delivered", 0) == 0 || comment.rfind("lost", 0) == 0) << comment;
    delivered += comment.rfind("delivered", 0) == 0 ? 1 : 0;
  }
  // Equal counts, with every arrival found as delivered below, make the two sets the same as long
  // as no datagram arrived twice.
  EXPECT_EQ(delivered, arrivals.size()) << "what the log says was delivered is what arrived";
  for (const Arrival& a : arrivals) {
    // An unknown sequence makes operator[] add an empty text, which does not start with the word
    // and so fails here as well.
    EXPECT_EQ(fates[a.sequence].rfind("delivered", 0), 0u) << "sequence " << a.sequence << " arrived";
  }
  // A loss of 0.25 leaves about 150 of 200. The bounds allow for chance, yet require that some
  // were lost.
  EXPECT_GT(delivered, size_t{kCount / 2});
  EXPECT_LT(delivered, size_t{kCount});
}

TEST_F(RealUdpTest, TheLogHoldsEveryReceivedDatagramInboundWithTheFateTheProgramSaw) {
  constexpr int kCount = 120;
  SettingsExtension extension{};
  extension.logSnapBytes = 16;
  extension.inboundLossChance = 0.3f;
  extension.inboundLatencyMs = 20;
  unsigned char message[kFullSettingsMessageSize];
  EncodeFullSettings(EmulationSettings{}, extension, message);
  controller_.SendRaw(hidden_, message, sizeof message);
  ASSERT_TRUE(controller_.WaitForReports(controller_.Reports().size() + 2, 3000));

  SOCKET receiver = NewSocket(0);
  sockaddr_in address{};
  int length = sizeof address;
  int error = 0;
  ASSERT_EQ(table_.lpWSPGetSockName(receiver, reinterpret_cast<sockaddr*>(&address), &length, &error), 0) << error;
  // This timeout is what ends the reader thread: its loop leaves at the first failed receive, one
  // second after traffic stops. It must be longer than the 200 ms pause before the first datagram.
  const DWORD timeoutMs = 1000;
  ASSERT_EQ(table_.lpWSPSetSockOpt(receiver, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                                   sizeof timeoutMs, &error),
            0)
      << error;
  std::set<uint32_t> received;
  std::thread reader([&] {
    char data[2048];
    for (;;) {
      WSABUF buffer{sizeof data, data};
      DWORD got = 0, flags = 0;
      int readError = 0;
      WSATHREADID thread = {};
      if (table_.lpWSPRecvFrom(receiver, &buffer, 1, &got, &flags, nullptr, nullptr, nullptr, nullptr, &thread,
                               &readError) != 0) {
        break;
      }
      Stamp stamp;
      if (got >= sizeof stamp) {
        std::memcpy(&stamp, data, sizeof stamp);
        received.insert(stamp.sequence);
      }
    }
  });
  Sleep(200);  // the receive waiting engages the road before anything arrives
  SOCKET plain = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in plainAddress = Loopback(0);
  bind(plain, reinterpret_cast<sockaddr*>(&plainAddress), sizeof plainAddress);
  length = sizeof plainAddress;
  // Bound to port 0, the socket learns its real port here; the log's source ports are compared
  // with it.
  getsockname(plain, reinterpret_cast<sockaddr*>(&plainAddress), &length);
  std::vector<char> data(100, 'i');
  for (int i = 0; i < kCount; ++i) {
    const Stamp stamp{static_cast<uint32_t>(i), NowUs()};
    std::memcpy(data.data(), &stamp, sizeof stamp);
    sendto(plain, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    Sleep(2);
  }
  // The set of received sequences has no lock, so it may be read just after the thread has ended.
  reader.join();
  closesocket(plain);

  size_t written = 0;
  const std::string file = CollectLog(controller_, [&](const controller::LogCollector& c, const std::string&) {
    written = c.Written();
    return c.Written() >= kCount;
  });
  ASSERT_EQ(written, size_t{kCount}) << "every datagram the road took in, once";
  std::map<uint32_t, std::string> fates;
  for (const LoggedDatagram& d : ReadLogged(file)) {
    EXPECT_EQ(d.protocol, 17);
    EXPECT_EQ(d.sourcePort, ntohs(plainAddress.sin_port)) << "from the sender";
    EXPECT_EQ(d.destinationPort, ntohs(address.sin_port)) << "to the program's socket";
    EXPECT_EQ(d.length, data.size());
    EXPECT_NE(d.comment.find("inbound"), std::string::npos) << d.comment;
    ASSERT_GE(d.payload.size(), sizeof(uint32_t));
    uint32_t sequence = 0;
    std::memcpy(&sequence, d.payload.data(), sizeof sequence);
    EXPECT_TRUE(fates.emplace(sequence, d.comment).second) << "sequence " << sequence << " logged twice";
    if (StartsWith(d.comment, "delivered")) {
      const size_t delay = d.comment.find("delay added ");
      ASSERT_NE(delay, std::string::npos) << d.comment;
      EXPECT_GE(std::atof(d.comment.c_str() + delay + 12), 19.0) << d.comment;
      EXPECT_NE(d.comment.find("released +"), std::string::npos) << d.comment;
    }
  }
  ASSERT_EQ(fates.size(), size_t{kCount});
  for (const auto& [sequence, comment] : fates) {
    const bool got = received.count(sequence) != 0;
    // Checks both ways: a sequence the program got must be logged as delivered, and one it did not
    // get as lost.
    EXPECT_TRUE(StartsWith(comment, got ? "delivered" : "lost")) << "sequence " << sequence << ": " << comment;
  }
  // A loss of 0.3 leaves about 84 of 120, well inside the bounds of 40 and 120.
  EXPECT_GT(received.size(), size_t{kCount / 3});
  EXPECT_LT(received.size(), size_t{kCount});
}

class StreamLogTest : public StreamPairTest {};

TEST_F(StreamLogTest, AConditionedConnectionsChunksAreLoggedAsTcpBothWays) {
  SettingsExtension extension{};
  extension.logSnapBytes = 16;
  extension.streamLatencyMs = 20;
  ApplyStream(extension);
  ASSERT_TRUE(controller_.WaitForReports(controller_.Reports().size() + 2, 3000));
  const StreamPair pair = ProgramToPlain();
  // The two directions differ in length, so totals credited to the wrong direction would not
  // match.
  const std::string sent = Pattern(30000);
  const std::string back = Pattern(20000, 7);
  ASSERT_EQ(ProgramSend(pair.program, sent.data(), sent.size()), 0);
  ASSERT_EQ(ReadPlain(pair.peer, sent.size()), sent);
  ASSERT_EQ(send(pair.peer, back.data(), static_cast<int>(back.size()), 0), static_cast<int>(back.size()));
  SetProgramTimeout(pair.program, 5000);
  std::string got;
  char data[4096];
  // A receive may return any part of the stream, so it is repeated until all 20,000 bytes are in;
  // a timeout or a closed connection stops the test instead of looping.
  while (got.size() < back.size()) {
    const int n = ProgramRecv(pair.program, data, sizeof data);
    ASSERT_GT(n, 0);
    got.append(data, static_cast<size_t>(n));
  }
  ASSERT_EQ(got, back);

  const uint16_t programPort = ntohs(ProgramName(pair.program).sin_port);
  uint64_t outBytes = 0, inBytes = 0;
  const std::string file = CollectLog(controller_, [&](const controller::LogCollector&, const std::string& f) {
    // The callback parses the whole file anew at each call, so the sums must start from zero or
    // earlier records would be added again.
    outBytes = inBytes = 0;
    for (const LoggedDatagram& d : ReadLogged(f)) (d.sourcePort == programPort ? outBytes : inBytes) += d.length;
    return outBytes >= sent.size() && inBytes >= back.size();
  });
  // The wait accepts more than was sent, this does not: a chunk logged twice would push the sum
  // over 30,000.
  EXPECT_EQ(outBytes, sent.size()) << "each byte sent in one chunk's record";
  EXPECT_EQ(inBytes, back.size()) << "each byte received in one chunk's record";
  size_t chunks = 0;
  for (const LoggedDatagram& d : ReadLogged(file)) {
    ++chunks;
    EXPECT_EQ(d.protocol, 6) << d.comment;
    EXPECT_TRUE(StartsWith(d.comment, "delivered")) << d.comment;
    const bool outbound = d.sourcePort == programPort;
    EXPECT_NE(d.comment.find(outbound ? "outbound" : "inbound"), std::string::npos) << d.comment;
    const std::string& stream = outbound ? sent : back;
    // Keeps the comparison below inside the stream's text, where an offset past the end would make
    // substr throw.
    ASSERT_LE(d.sequence + d.length, stream.size()) << d.comment;
    // Compares just the bytes that were kept: with 16 kept of a chunk at sequence 1,000, bytes
    // 1,000 to 1,015 of the stream.
    EXPECT_EQ(d.payload, stream.substr(d.sequence, d.payload.size())) << "the bytes at the chunk's offset";
    if (outbound) {
      const size_t delay = d.comment.find("delay added ");
      ASSERT_NE(delay, std::string::npos) << d.comment;
      EXPECT_GE(std::atof(d.comment.c_str() + delay + 12), 19.0) << "the stream latency: " << d.comment;
    }
  }
  EXPECT_GE(chunks, 2u);
}

// Bytes a stream's cap still held when a fault reset the connection: one record says so, as
// long as what was dropped, and with what did leave it adds up to what the program sent.
TEST_F(StreamLogTest, BytesHeldAtAResetAreLoggedAsReset) {
  SettingsExtension extension{};
  extension.logSnapBytes = 16;
  extension.streamUpKbps = 16;  // 2,000 bytes a second
  // At the capped rate about 1,600 bytes go out in 800 ms, so most of the 8,000 sent below should
  // still be held when the reset comes.
  extension.streamResetAfterMs = 800;
  ApplyStream(extension);
  const StreamPair pair = ProgramToPlain();
  const std::string sent = Pattern(8000);
  ASSERT_EQ(ProgramSend(pair.program, sent.data(), sent.size()), 0);
  const uint16_t programPort = ntohs(ProgramName(pair.program).sin_port);
  const std::string file = CollectLog(controller_, [&](const controller::LogCollector&, const std::string& f) {
    for (const LoggedDatagram& d : ReadLogged(f)) {
      // The wait ends at the first reset record, so the delivered chunks must be in the log by
      // then for the sum at the end to come out.
      if (StartsWith(d.comment, "reset")) return true;
    }
    return false;
  });
  size_t resets = 0;
  uint64_t delivered = 0, dropped = 0;
  for (const LoggedDatagram& d : ReadLogged(file)) {
    EXPECT_EQ(d.protocol, 6) << d.comment;
    ASSERT_EQ(d.sourcePort, programPort) << "only the program's bytes moved: " << d.comment;
    if (StartsWith(d.comment, "delivered")) {
      delivered += d.length;
      continue;
    }
    ASSERT_TRUE(StartsWith(d.comment, "reset")) << d.comment;
    ++resets;
    dropped += d.length;
    EXPECT_EQ(d.payload, sent.substr(d.sequence, d.payload.size())) << "its first bytes, at its offset";
  }
  EXPECT_EQ(resets, 1u) << "one record for what the reset dropped";
  EXPECT_GT(dropped, 0u);
  // For example, 1,600 bytes delivered and 6,400 dropped make up the 8,000; a byte in both kinds
  // of record, or in neither, breaks the sum.
  EXPECT_EQ(delivered + dropped, sent.size()) << "every byte once: left before the reset, or dropped by it";
  CloseProgram(pair.program);
}

}  // namespace
}  // namespace tarvelo
