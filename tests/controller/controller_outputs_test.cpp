// What the controller prints about a process, fed known reports: every output (table, --json
// lines, closing summary, status, recordings) gives the same counts and the same name, and
// --json writes one line per process per tick.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/controller/controller_session.h"
#include "tools/controller/process_names.h"

namespace tarvelo::controller {
namespace {

StatisticsReport Report(uint32_t pid, const char* name) {
  StatisticsReport r{};
  r.processId = pid;
  std::strncpy(r.executableName, name, sizeof r.executableName - 1);
  r.sentBytesLastSecond = 4000;
  return r;
}

struct Counts {
  uint64_t captured, delivered, lost, duplicated;
  uint64_t takenIn, inDelivered, inLost;
};

FullExtendedReport Extended(uint32_t pid, const Counts& c) {
  FullExtendedReport r;
  BuildFullExtendedReport(DatagramCounters{}, InboundCounters{}, pid, static_cast<uint32_t>(ExtensionOutcome::kInForce),
                          r);
  r.base.captured = {c.captured, c.captured * 100};
  r.base.delivered = {c.delivered, c.delivered * 100};
  r.base.lost = {c.lost, c.lost * 100};
  r.base.duplicated = {c.duplicated, c.duplicated * 100};
  r.inbound.takenIn = {c.takenIn, c.takenIn * 10};
  r.inbound.delivered = {c.inDelivered, c.inDelivered * 10};
  r.inbound.lost = {c.inLost, c.inLost * 10};
  return r;
}

// The number after `key` in `line`, looked for from `from` on; -1 when it is not there.
long long NumberAfter(const std::string& line, const std::string& key, const std::string& from = "") {
  const size_t start = from.empty() ? 0 : line.find(from);
  if (start == std::string::npos) return -1;
  const size_t at = line.find(key, start);
  if (at == std::string::npos) return -1;
  return std::strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

std::vector<std::string> ReportLines(const std::vector<std::string>& lines) {
  std::vector<std::string> reports;
  for (const std::string& line : lines) {
    if (line.find("\"event\"") == std::string::npos) reports.push_back(line);
  }
  return reports;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, text));
  std::vector<std::string> lines;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end - begin));
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

struct OutputsFixture : testing::Test {
  static SessionConfig Config() {
    SessionConfig config;
    config.json = true;
    config.readFile = [](const std::string&, std::string&) { return false; };
    return config;
  }
  // One provider tick as the report thread sends it: the 544-byte report, then (once the
  // provider has extended settings) its extended report; then a pass of the controller's loop.
  static void Tick(ControllerSession& s, uint32_t pid, const char* name, uintptr_t window, uint64_t now,
                   const Counts* counts) {
    const StatisticsReport r = Report(pid, name);
    s.OnMessage(kStatisticsReportTag, &r, sizeof r, window, now);
    if (counts != nullptr) {
      const FullExtendedReport x = Extended(pid, *counts);
      s.OnMessage(kExtendedReportTag, &x, sizeof x, window, now + 1);
    }
  }
  static void Pass(ControllerSession& s, uint64_t now) {
    s.Tick(now);
    for (const SettingsSend& send : s.DueSends()) s.OnSendResult(send, true);
  }
};

// A provider that ran before the controller: the first counts heard are not zero, and some of
// those datagrams were still on their way. Taking those first counts off the last ones (the
// summary once did) gave "sent 337, delivered 326, lost 16" beside the table's "captured 350
// delivered 333 lost 17", and more delivered than sent.
TEST_F(OutputsFixture, EveryOutputGivesTheLastReportsCounts) {
  const Counts ticks[] = {
      {13, 2, 1, 0, 10, 8, 1},  // 10 captured but not yet delivered
      {120, 100, 6, 2, 60, 50, 5},
      {350, 333, 17, 3, 200, 170, 25},
  };
  const Counts& last = ticks[2];
  for (const char* file : {"outputs.jsonl", "outputs.csv"}) {
    const std::string path = testing::TempDir() + file;
    Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, error)) << error;
    SessionConfig config = Config();
    config.imageNameOf = [](uint32_t) { return std::string("peer.exe"); };
    ControllerSession s(config, 1000, &recorder);
    Tick(s, 20, "t1-arr", 0x200, 1000, nullptr);
    Pass(s, 1005);
    uint64_t now = 1250;
    for (const Counts& c : ticks) {
      Tick(s, 20, "t1-arr", 0x200, now, &c);
      Pass(s, now + 5);
      now += 250;
    }
    s.FlushLines();

    const std::string table = FormatTable(s.Header(now), s.Table());
    EXPECT_NE(table.find("outbound: captured 350 delivered 333 lost 17 duplicated 3 refused 0"), std::string::npos)
        << table;
    EXPECT_NE(table.find("inbound: taken-in 200 delivered 170 lost 25"), std::string::npos) << table;
    const std::vector<std::string> summary = s.Summary();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].rfind("pid 20 peer.exe: since the process started, outbound: captured 350 (35000 B), "
                               "delivered 333 (33300 B), lost 17 (1700 B), duplicated 3 (300 B), refused 0 (0 B)",
                               0),
              0u)
        << summary[0];
    EXPECT_NE(summary[0].find("inbound: taken-in 200 (2000 B), delivered 170 (1700 B), lost 25 (250 B)"),
              std::string::npos)
        << summary[0];
    const std::string status = s.HandleRequest("{\"request\":\"status\"}", now);
    EXPECT_EQ(NumberAfter(status, "\"captured\":"), 350) << status;
    EXPECT_EQ(NumberAfter(status, "\"lost\":", "\"counts\""), 17) << status;
    EXPECT_EQ(NumberAfter(status, "\"lost\":", "\"inbound\""), 25) << status;

    const std::vector<std::string> json = ReportLines(s.TakeOutput());
    ASSERT_EQ(json.size(), 4u) << "one line per tick";
    for (const std::string& line : json) {
      const long long captured = NumberAfter(line, "\"captured\":"), delivered = NumberAfter(line, "\"delivered\":");
      if (captured < 0) continue;  // the first tick, before the provider had extended settings
      EXPECT_LE(delivered, captured + NumberAfter(line, "\"duplicated\":")) << line;
    }
    const std::string& lastLine = json.back();
    EXPECT_EQ(NumberAfter(lastLine, "\"captured\":"), 350) << lastLine;
    EXPECT_EQ(NumberAfter(lastLine, "\"delivered\":"), 333) << lastLine;
    EXPECT_EQ(NumberAfter(lastLine, "\"lost\":"), 17) << lastLine;
    EXPECT_EQ(NumberAfter(lastLine, "\"duplicated\":"), 3) << lastLine;
    EXPECT_EQ(NumberAfter(lastLine, "\"takenIn\":"), 200) << lastLine;
    EXPECT_EQ(NumberAfter(lastLine, "\"lost\":", "\"inbound\""), 25) << lastLine;

    // The recording has the same lines: the JSON lines with what the process gets, or in CSV
    // the same counts in their columns.
    const bool csv = RecordingFormatFor(path) == RecordingFormat::kCsv;
    std::vector<std::string> recorded;
    for (const std::string& line : FileLines(path)) {
      if (csv ? line.find(",report,") != std::string::npos : line.find("\"event\"") == std::string::npos) {
        recorded.push_back(line);
      }
    }
    if (!csv) {
      ASSERT_EQ(recorded.size(), json.size());
      for (size_t i = 0; i < json.size(); ++i) {
        EXPECT_EQ(recorded[i].rfind(json[i].substr(0, json[i].size() - 1) + ",\"settings\":", 0), 0u) << recorded[i];
      }
    } else {
      ASSERT_EQ(recorded.size(), json.size());
      // The older columns; what the process has in force follows them.
      EXPECT_EQ(recorded.back().rfind("750,report,20,peer.exe,4000,0,0,0,0,0,emulated," +
                                          std::to_string(last.captured) + "," + std::to_string(last.delivered) +
                                          ",17,0,3,none (pass-through),,,200,170,25,0,",
                                      0),
                0u)
          << recorded.back();
    }
    std::remove(path.c_str());
  }
}

// Each tick's line holds the rates of its report and the counts of the extended report that
// followed it (writing a line at each of the two messages gave two lines with one time, the
// first with the counts of the tick before), and the state the table shows.
TEST_F(OutputsFixture, JsonIsOneLinePerProcessPerTickWithItsState) {
  SessionConfig config = Config();
  config.initial.only = {OnlyFilter{false, 0, "peer"}};
  config.imageNameOf = [](uint32_t pid) { return pid == 20 ? std::string("peer.exe") : std::string(); };
  ControllerSession s(config, 1000);
  const Counts second{10, 9, 1, 0, 0, 0, 0}, third{20, 18, 2, 0, 0, 0, 0};
  // 20 gets its extended settings after the first tick; its fourth extended report is late.
  // 30 is a provider built before extended reports.
  const Counts* extended[] = {nullptr, &second, &third, nullptr};
  uint64_t now = 1000;
  for (const Counts* counts : extended) {
    Tick(s, 20, "t1-arr", 0x200, now, counts);
    Tick(s, 30, "older", 0x300, now, nullptr);
    Pass(s, now + 5);
    now += 250;
  }
  s.Tick(1750 + 200);  // a line waits no longer for its extended report
  const std::vector<std::string> lines = ReportLines(s.TakeOutput());
  std::map<long long, std::vector<std::string>> byPid;
  for (const std::string& line : lines) byPid[NumberAfter(line, "\"pid\":")].push_back(line);
  ASSERT_EQ(byPid.size(), 2u);
  for (const auto& [pid, own] : byPid) {
    ASSERT_EQ(own.size(), 4u) << pid;
    for (size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(NumberAfter(own[i], "{\"timeMs\":"), static_cast<long long>(250 * i)) << own[i];
    }
  }
  const std::vector<std::string>& peer = byPid[20];
  EXPECT_NE(peer[0].find("\"emulated\":true,\"state\":\"pending\""), std::string::npos) << peer[0];
  EXPECT_NE(peer[1].find("\"emulated\":true,\"state\":\"emulated\""), std::string::npos) << peer[1];
  EXPECT_EQ(NumberAfter(peer[1], "\"captured\":"), -1) << "its first extended report came after the line: " << peer[1];
  EXPECT_EQ(NumberAfter(peer[2], "\"captured\":"), 20) << "the counts that followed its own report: " << peer[2];
  EXPECT_EQ(NumberAfter(peer[3], "\"captured\":"), 20) << "the last counts heard: " << peer[3];
  const std::vector<std::string>& older = byPid[30];
  EXPECT_NE(older[0].find("\"emulated\":false,\"state\":\"pending\""), std::string::npos) << older[0];
  EXPECT_NE(older[3].find("\"emulated\":false,\"state\":\"zero\""), std::string::npos) << older[3];

  // A line still waiting when the run ends is written, once.
  Tick(s, 20, "t1-arr", 0x200, 2000, nullptr);
  EXPECT_TRUE(ReportLines(s.TakeOutput()).empty()) << "20 has sent extended reports: its line waits";
  s.FlushLines();
  s.FlushLines();
  EXPECT_EQ(ReportLines(s.TakeOutput()).size(), 1u);
}

TEST(ProcessNames, CutInTheMiddleOnlyWhenTheyMust) {
  struct Case {
    const char* name;
    size_t width;
    const char* shown;
  };
  const Case cases[] = {
      {"peer.exe", 16, "peer.exe"},
      {"tarvelo-demo-pe.exe", 19, "tarvelo-demo-pe.exe"},  // exactly the width
      {"tarvelo-demo-peer.exe", 16, "tarvel...eer.exe"},
      {"tarvelo-demo-peer.exe", 12, "tarv...r.exe"},
      {"a\tb\x7f", 16, "a?b?"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9xxxxxx\xE6\x97\xA5\xE6\x9C\xAC", 9, "\xC3\xA9\xC3\xA9\xC3\xA9...x\xE6\x97\xA5\xE6\x9C\xAC"},  // characters
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC", 5,
       "\xE6\x97\xA5...\xE6\x9C\xAC"},
      {"\xC3", 4, "\xC3"},          // a broken sequence stays one byte
      {"abcdefgh", 4, "abcd"},      // too narrow for an ellipsis
      {"", 8, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutMiddle(c.name, c.width), c.shown) << c.name << " in " << c.width;
  EXPECT_EQ(BaseName("C:\\Program Files\\Game\\game.exe"), "game.exe");
  EXPECT_EQ(BaseName("\\\\?\\C:/tools/peer.exe"), "peer.exe");
  EXPECT_EQ(BaseName("plain.exe"), "plain.exe");
  EXPECT_EQ(ShownName("peer.exe", "t1-arr"), "peer.exe");
  EXPECT_EQ(ShownName("", "t1-arr"), "t1-arr");
}

// The name the system gives is shown everywhere and is what --only matches; the name from the
// command line only where the system gives none. Two processes of one image are told apart
// by their ids.
TEST_F(OutputsFixture, EveryOutputShowsTheImageNameAndOnlyMatchesIt) {
  SessionConfig config = Config();
  config.imageNameOf = [](uint32_t pid) {
    return pid == 20 || pid == 24 ? std::string("tarvelo-demo-peer.exe") : std::string();
  };
  // The provider's ANSI code page: 0xE9 is e acute.
  config.outputName = [](const std::string& name) {
    std::string utf8;
    for (char c : name) utf8 += c == '\xE9' ? std::string("\xC3\xA9") : std::string(1, c);
    return utf8;
  };
  config.initial.only = {OnlyFilter{false, 0, "tarvelo-demo-peer"}, OnlyFilter{false, 0, "t1-arr"}};
  ControllerSession s(config, 1000);
  Tick(s, 20, "t1-arr", 0x200, 1000, nullptr);  // its command line's output file
  Tick(s, 24, "t2-arr", 0x240, 1000, nullptr);
  Tick(s, 30, "t1-arr", 0x300, 1000, nullptr);  // the system gave no name
  Tick(s, 40, "caf\xE9", 0x400, 1000, nullptr);
  Pass(s, 1005);

  const auto& entries = s.Table().Entries();
  EXPECT_TRUE(entries.at(20).emulated);
  EXPECT_TRUE(entries.at(24).emulated);
  EXPECT_TRUE(entries.at(30).emulated) << "by its reported name, the one shown";
  EXPECT_FALSE(entries.at(40).emulated);
  ASSERT_EQ(s.HandleRequest("{\"request\":\"set\",\"only\":[\"t2-arr\"]}", 1100).rfind("{\"ok\":true", 0), 0u);
  EXPECT_FALSE(entries.at(24).emulated) << "a reported name that is not shown is not matched";

  const std::string table = FormatTable(s.Header(1100), s.Table());
  EXPECT_NE(table.find("\n    20 tarvel...eer.exe     4000"), std::string::npos) << table;
  EXPECT_NE(table.find("\n    24 tarvel...eer.exe     4000"), std::string::npos) << table;
  EXPECT_NE(table.find("\n    30 t1-arr               4000"), std::string::npos) << table;
  EXPECT_NE(table.find("\n    40 caf\xC3\xA9                 4000"), std::string::npos) << "padded by characters: " << table;

  const std::vector<std::string> json = ReportLines(s.TakeOutput());
  ASSERT_EQ(json.size(), 4u);
  EXPECT_NE(json[0].find("\"pid\":20,\"name\":\"tarvelo-demo-peer.exe\","), std::string::npos) << "never cut: " << json[0];
  EXPECT_NE(json[1].find("\"pid\":24,\"name\":\"tarvelo-demo-peer.exe\","), std::string::npos) << json[1];
  EXPECT_NE(json[2].find("\"pid\":30,\"name\":\"t1-arr\","), std::string::npos) << json[2];
  EXPECT_NE(json[3].find("\"pid\":40,\"name\":\"caf\xC3\xA9\","), std::string::npos) << json[3];
  const std::string status = s.HandleRequest("{\"request\":\"status\"}", 1100);
  EXPECT_NE(status.find("\"name\":\"tarvelo-demo-peer.exe\",\"pid\":20,\"receivedBytesPerSecond\""), std::string::npos)
      << status;
  EXPECT_NE(status.find("\"reportedName\":\"t1-arr\""), std::string::npos) << status;
  const std::vector<std::string> summary = s.Summary();
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_EQ(summary[0].rfind("pid 20 tarvelo-demo-peer.exe: ", 0), 0u) << summary[0];
  EXPECT_EQ(summary[1].rfind("pid 24 tarvelo-demo-peer.exe: ", 0), 0u) << summary[1];
}

}  // namespace
}  // namespace tarvelo::controller
