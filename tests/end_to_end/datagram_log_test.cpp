// The datagram log on real UDP through the DLL: under a loss and a latency, every datagram the
// sender handed over is in the log once, as the receiver saw it: those that arrived delivered
// with at least the latency added, the rest lost. The stand-in controller's batches go through
// the controller's collector into a pcapng file, read back here.

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "emulation/log_batch.h"
#include "tests/end_to_end/real_udp_fixture.h"
#include "tools/controller/log_collector.h"

namespace tarvelo {
namespace {

using namespace endtoend;

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

struct LoggedDatagram {
  std::string comment;
  std::string payload;  // after the 28 bytes of IPv4 and UDP header
};

// The enhanced packet blocks' comments and payloads, in file order.
std::vector<LoggedDatagram> ReadLogged(const std::string& file) {
  std::vector<LoggedDatagram> logged;
  for (size_t at = 0; at + 12 <= file.size();) {
    const uint32_t type = Le32(file, at);
    const uint32_t total = Le32(file, at + 4);
    if (total < 12 || total > file.size() - at) {
      ADD_FAILURE() << "a block's length runs past the file";
      break;
    }
    if (type == 6) {
      const std::string body = file.substr(at + 8, total - 12);
      const uint32_t captured = Le32(body, 12);
      LoggedDatagram d;
      d.payload = body.substr(20 + 28, captured - 28);
      const size_t option = 20 + ((captured + 3) & ~3u);
      if (option + 4 <= body.size() && (static_cast<uint8_t>(body[option]) | body[option + 1] << 8) == 1) {
        d.comment = body.substr(option + 4, static_cast<uint8_t>(body[option + 2]) | body[option + 3] << 8);
      }
      logged.push_back(d);
    }
    at += total;
  }
  return logged;
}

TEST_F(RealUdpTest, TheLogHoldsEveryDatagramWithTheFateTheReceiverSaw) {
  constexpr int kCount = 200;
  constexpr uint32_t kLatencyMs = 60;
  SettingsExtension extension{};
  extension.logSnapBytes = 16;
  unsigned char message[kFullSettingsMessageSize];
  EncodeFullSettings(EmulationSettings{0, 0, 0.25f, 0, 0, kLatencyMs, 0}, extension, message);
  // The log is on from the settings that ask for it: the first datagram sent after is in it.
  controller_.SendRaw(hidden_, message, sizeof message);

  const std::vector<Arrival> arrivals = SendWhileCollecting(kCount, 100, 2);
  std::string file;
  controller::LogCollector collector(
      [&](const std::string& bytes) {
        file += bytes;
        return true;
      },
      16);
  size_t taken = 0;
  for (DWORD start = GetTickCount(); GetTickCount() - start < 10000;) {
    const std::vector<std::vector<unsigned char>> batches = controller_.LogBatches();
    for (; taken < batches.size(); ++taken) EXPECT_TRUE(collector.OnBatch(batches[taken].data(), batches[taken].size()));
    if (collector.Written() + collector.Lost() >= kCount) break;
    Sleep(100);
  }
  EXPECT_EQ(collector.Lost(), 0u) << "the ring had room";
  ASSERT_EQ(collector.Written(), size_t{kCount});

  std::map<uint32_t, std::string> fates;  // by the sequence in the first bytes
  for (const LoggedDatagram& d : ReadLogged(file)) {
    ASSERT_GE(d.payload.size(), sizeof(uint32_t));
    uint32_t sequence = 0;
    std::memcpy(&sequence, d.payload.data(), sizeof sequence);
    EXPECT_TRUE(fates.emplace(sequence, d.comment).second) << "sequence " << sequence << " logged twice";
    double addedMs = -1;
    const size_t delay = d.comment.find("delay added ");
    ASSERT_NE(delay, std::string::npos) << d.comment;
    addedMs = std::atof(d.comment.c_str() + delay + 12);
    if (d.comment.rfind("delivered", 0) == 0) {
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
  EXPECT_EQ(delivered, arrivals.size()) << "what the log says was delivered is what arrived";
  for (const Arrival& a : arrivals) {
    EXPECT_EQ(fates[a.sequence].rfind("delivered", 0), 0u) << "sequence " << a.sequence << " arrived";
  }
  EXPECT_GT(delivered, size_t{kCount / 2});
  EXPECT_LT(delivered, size_t{kCount});
}

}  // namespace
}  // namespace tarvelo
