// Outside input the controller must refuse clearly rather than take wrongly or choke on:
// pipe JSON values the command line would refuse, scenarios that fall due faster than
// settings are applied, recordings beyond what a report takes, and errors that quote huge or
// binary input.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/controller/controller_options.h"
#include "tools/controller/controller_session.h"
#include "tools/controller/recording_reader.h"
#include "tools/controller/report_page.h"
#include "tools/controller/scenario.h"

namespace tarvelo::controller {
namespace {

// A file reader that fails for every path and sets neither the text nor the error, so a case that
// passes with it took nothing from a file.
bool NoFiles(const std::string&, std::string&) { return false; }

// Builds a session whose file reader refuses everything. The return value is constructed in place,
// so callers need no copy or move of the session.
ControllerSession Session() {
  SessionConfig config;
  config.readFile = NoFiles;
  return ControllerSession(std::move(config), 0);
}

// Each request goes through HandleRequest and its whole answer is compared, so the wording of the
// errors and the form of accepted settings are both pinned: 100.0 is taken as latency 100 while
// 2.5 is refused, and 5e-2 comes back as 0.05 %.
TEST(PipeJsonValues, AreCheckedAsTheCommandLineChecksThem) {
  struct Case {
    const char* request;
    const char* answer;  // an error, or the settings taken
  };
  // Most requests are raw strings, so a backslash in them is a JSON one: the profile case sends
  // four and two backslashes, which JSON reads as \\.\pipe\x. The process id 4294967296 is 2^32,
  // one past the largest 32-bit value.
  const Case cases[] = {
      // Numbers reach the command line's checks as they were sent, not rounded.
      {R"({"request":"set","settings":{"loss":100.0000001}})",
       "--loss: expected a percentage from 0 to 100, got '100.0000001'"},
      {R"({"request":"set","settings":{"latency":1e-7}})",
       "--latency: expected a whole number of milliseconds from 0 to 3600000, got '0.0000001'"},
      {R"({"request":"set","settings":{"latency":2.5}})",
       "--latency: expected a whole number of milliseconds from 0 to 3600000, got '2.5'"},
      {R"({"request":"set","settings":{"up":1e300}})",
       "--up: expected a rate in kilobits per second, a whole number from 0 to 2147483647, got '1e+300'"},
      {R"({"request":"set","settings":{"queue":-1}})",
       "--queue: expected a whole number of datagrams from 0 to 2147483647, got '-1'"},
      {R"({"request":"set","settings":{"latency":100.0,"loss":5e-2,"jitter":"5"}})",
       "latency 100 ms, loss 0.05 %, jitter 5 ms normal"},
      // `only` beside the settings, as names or whole process ids.
      {R"({"request":"set","only":[-1]})", "--only: a process id is a whole number from 0 to 4294967295, got -1"},
      {R"({"request":"set","only":[1.5]})", "--only: a process id is a whole number from 0 to 4294967295, got 1.5"},
      {R"({"request":"set","only":[4294967296]})",
       "--only: a process id is a whole number from 0 to 4294967295, got 4294967296"},
      {R"({"request":"set","only":[""]})", "--only: expected a process name or id"},
      {R"({"request":"set","only":[{}]})", "--only: expected a process name or id"},
      {R"({"request":"set","settings":{"only":"x"}})",
       "\"only\" is a field of the request, beside \"settings\", not a setting"},
      {R"({"request":"set","settings":{"profile":"3g"}})",
       "\"profile\" is a field of the request, beside \"settings\", not a setting"},
      {R"({"request":"set","settings":{"latency":10},"only":[4242,"game"]})", "latency 10 ms"},
      // Unknown keys by their name, quoted safely.
      {"{\"request\":\"set\",\"settings\":{\"wob\\u0000ble\":1}}", "unknown option '--wob\\x00ble' (see --help)"},
      {R"({"request":"set","speed":1})", "unknown field 'speed' in a set request (fields: settings, profile, only, rules)"},
      // A profile by its built-in name only: the controller opens no file for a request.
      {R"({"request":"set","profile":"\\\\.\\pipe\\x"})",
       "\"profile\": expected the name of a built-in profile (see --list-profiles), got '\\\\.\\pipe\\x'; the "
       "controller opens no file for a request: send a profile file's settings in \"settings\""},
      {R"({"request":"set","profile":7})",
       "\"profile\": expected the name of a built-in profile (see --list-profiles), got a number; the controller "
       "opens no file for a request: send a profile file's settings in \"settings\""},
  };
  for (const Case& c : cases) {
    // A new session for each case, so that settings taken by one request cannot appear in the
    // answer to the next.
    ControllerSession s = Session();
    const std::string answer = s.HandleRequest(c.request, 0);
    // The table does not mark which texts are errors; the answer's own start picks the envelope.
    // This hides no mistake: a value wrongly accepted would put its settings where the error text
    // is expected, and the comparison would fail.
    const bool ok = answer.rfind("{\"ok\":true", 0) == 0;
    const std::string expected = ok ? "{\"ok\":true,\"settings\":" + JsonString(c.answer) + "}"
                                    : "{\"error\":" + JsonString(c.answer) + ",\"ok\":false}";
    EXPECT_EQ(answer, expected) << c.request;
  }
}

// The same options object is parsed into three times. The expected requests hold only if each
// parse drops what the last one left: the second has no loss, the third no profile.
TEST(PipeJsonValues, AProfileFileTravelsAsItsSettingsWithTheFlagsOverThem) {
  ControllerOptions options;
  std::string error;
  ASSERT_TRUE(ParseConditionOptions({"--profile", "lab.profile", "--loss", "4"}, options, error)) << error;
  // Returns true for lab.profile alone, so a built-in name such as 3g would fail if it were looked
  // up as a file.
  const auto read = [](const std::string& path, std::string& text) {
    text = "latency = 75\nloss = 3\n";
    return path == "lab.profile";
  };
  // The latency 75 comes from the file; the file's loss of 3 gives way to the flag's 4. Values
  // travel as JSON strings, not numbers.
  EXPECT_EQ(SetRequest(options, read), R"({"request":"set","settings":{"latency":"75","loss":"4"}})");
  ASSERT_TRUE(ParseConditionOptions({"--profile", "3g"}, options, error)) << error;
  // A built-in profile is sent by name and none of its values are spelled out, so settings stays
  // an empty object.
  EXPECT_EQ(SetRequest(options, read), R"({"profile":"3g","request":"set","settings":{}})");
  // A value the command line takes travels unrounded.
  ASSERT_TRUE(ParseConditionOptions({"--loss", "0.0000001", "--duplicate", "33.333333333333"}, options, error)) << error;
  EXPECT_EQ(SetRequest(options, read),
            R"({"request":"set","settings":{"duplicate":"33.333333333333","loss":"0.0000001"}})");
}

// The limit counts the text of a line without its ending: kMaxRequestBytes characters followed by
// \r\n still fit, though two more bytes arrive.
TEST(RequestLines, HoldTheLimitToTheByte) {
  struct Case {
    size_t length;
    const char* end;
    bool oversized;
  };
  for (const Case& c : {Case{kMaxRequestBytes, "\n", false}, Case{kMaxRequestBytes, "\r\n", false},
                        Case{kMaxRequestBytes + 1, "\n", true}, Case{kMaxRequestBytes + 1, "\r\n", true}}) {
    RequestLineReader reader;
    const std::string bytes = std::string(c.length, 'x') + c.end;
    // All but the final \n is fed first. In the \r\n cases the reader then holds a \r that it
    // cannot yet tell from text, and must not judge the line too long because of it.
    EXPECT_TRUE(reader.Feed(bytes.data(), bytes.size() - 1).empty());
    EXPECT_TRUE(reader.InLine());
    const std::vector<RequestLineReader::Line> lines = reader.Feed("\n", 1);
    // A line over the limit still comes out as one entry, flagged, so that the caller can answer
    // it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].oversized, c.oversized) << c.length << " bytes";
    // In the \r\n case this size also shows that the \r was taken off.
    if (!c.oversized) {
      EXPECT_EQ(lines[0].text.size(), c.length);
    }
    EXPECT_FALSE(reader.InLine());
  }
}

TEST(ScenarioPace, StepsFallingDueFasterThanSettingsApplyAreRefusedWithTheirLine) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "0ms conditions --latency 5\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // Worked cases: one step at 0 s with a 5 ms period puts the next cycle's first step only 5 ms
  // after the last one; an outage of 10 s from 0 s outlasts a 5 s period.
  const Case cases[] = {
      {thousand + "repeat 1ms\n", "s.txt:11: expected at most 10 steps at one time (they apply as one change), got more at 0 s"},
      {"0s conditions --latency 5\nrepeat 5ms\n",
       "s.txt:2: expected the next cycle's first step at least 10 ms after the last step (line 1), got 5 ms (make the "
       "period longer)"},
      {"0s conditions\n5ms conditions --latency 5\n",
       "s.txt:2: expected steps at least 10 ms apart (settings are not applied faster), got one at 5 ms after one at 0 "
       "s (line 1)"},
      {"0s ramp latency 0 100 over 1s every 1ms\n",
       "s.txt:1: expected steps at least 10 ms apart (settings are not applied faster), got one at 1 ms after one at 0 "
       "s (line 1)"},
      {"0s conditions\nrepeat 0ms\n", "s.txt:2: expected 'repeat PERIOD' with a period such as 30s, got 'repeat 0ms'"},
      {"0s outage 10s\nrepeat 5s\n", "s.txt:2: expected a period of at least 10 s (line 1 lasts until then), got '5s'"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    std::string error;
    // The message shows 80 characters at most, because the first case's text is about 27,000 bytes
    // long.
    EXPECT_FALSE(ParseScenario(c.text, "s.txt", NoFiles, scenario, error)) << c.text.substr(0, 80);
    EXPECT_EQ(error, c.error);
  }
  // What stays allowed: a few steps at one time, steps 10 ms apart, a ramp whose last
  // interval is short (its step just before the end is left out).
  for (const char* text : {"0s conditions --latency 5\n0s outage 1s\n10ms conditions\n1010ms conditions\nrepeat 2s\n",
                           "0s conditions --latency 5\nrepeat 10ms\n", "0s ramp latency 0 100 over 1005ms every 500ms\n"}) {
    Scenario scenario;
    std::string error;
    EXPECT_TRUE(ParseScenario(text, "s.txt", NoFiles, scenario, error)) << text << error;
  }
  // Steps every 500 ms would fall at 0, 500, 1000 and 1005. The one at 1000 is only 5 ms before
  // the end, under the 10 ms spacing, so it is dropped and the end is kept.
  Scenario ramp;
  std::string error;
  ASSERT_TRUE(ParseScenario("0s ramp latency 0 100 over 1005ms every 500ms\n", "s.txt", NoFiles, ramp, error));
  std::vector<uint64_t> times;
  for (const ScenarioAction& action : ramp.actions) times.push_back(action.atMs);
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 500, 1005}));
  // The ramp must still arrive at its exact target, whichever step was left out.
  EXPECT_DOUBLE_EQ(ramp.actions.back().value, 100);
}

// Makes one CSV report line for a process. The time is printed without decimals, so callers pass
// whole milliseconds.
std::string CsvReport(double timeMs, uint32_t pid) {
  char line[160];
  std::snprintf(line, sizeof line, "%.0f,report,%u,app,1000,0,0,0,0,0,emulated,,,,,,,,,,,,\n", timeMs, pid);
  return line;
}

TEST(RecordingLimits, ABadTimeOrARecordingBeyondTheLimitsIsRefusedWithItsLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::string processes, changes;
  // Process ids 1 to 101, one line each, so the line number in the error equals the count of
  // processes. The id serves as the time too, which keeps the times rising.
  for (uint32_t pid = 1; pid <= kMaxRecordedProcesses + 1; ++pid) processes += CsvReport(pid, pid);
  for (size_t i = 0; i <= kMaxRecordedChanges; ++i) changes += "10,settings,,,,,,,,,,,,,,,none,set,,,,,\n";
  const std::string limits = "a report takes recordings of at most 100 processes, 10000 condition changes, 100000 "
                             "processes x changes and 500000 lines; this one has more";
  // Eleven processes are the fewest that can pass the product limit alone: ten times the 10000
  // allowed changes only reaches 100000. With eleven, 100000 / 11 + 1 = 9091 changes make 100001,
  // while both single counts stay within bounds.
  std::string marks = CsvReport(0, 1);
  for (uint32_t pid = 2; pid <= 11; ++pid) marks += CsvReport(0, pid);
  for (size_t i = 0; i < kMaxRecordedMarks / 11 + 1; ++i) marks += "10,settings,,,,,,,,,,,,,,,none,set,,,,,\n";
  const Case cases[] = {
      {"nan,report,1,app,1000,0,0,0,0,0,emulated,,,,,,,,,,,,\n",
       "r.csv:1: expected 31 (or 23 or 19) fields starting with the time in ms, got "
       "'nan,report,1,app,1000,0,0,0,0,0,emulated,,,,,,,,,,,,'"},
      {"1e13,report,1,app,1000,0,0,0,0,0,emulated,,,,,,,,,,,,\n",
       "r.csv:1: expected a time in ms from 0 to 1e12, got '1e13,report,1,app,1000,0,0,0,0,0,emulated,,,,,,,,,,,,'"},
      {"-5,gone,1,app,,,,,,,,,,,,,,,,,,,\n", "r.csv:1: expected a time in ms from 0 to 1e12, got '-5,gone,1,app,,,,,,,,,,,,,,,,,,,'"},
      {CsvReport(0, 1) + "inf,settings,,,,,,,,,,,,,,,none,set,,,,,\n",
       "r.csv:2: expected 31 (or 23 or 19) fields starting with the time in ms, got 'inf,settings,,,,,,,,,,,,,,,none,set,,,,,'"},
      {processes, "r.csv:101: " + limits},
      {changes, "r.csv:10001: " + limits},
      {marks, "r.csv:" + std::to_string(11 + kMaxRecordedMarks / 11 + 1) + ": " + limits},
  };
  for (const Case& c : cases) {
    Recording recording;
    std::string error;
    // The fourth argument selects the format: true for CSV, false for JSON lines.
    EXPECT_FALSE(ParseRecording(c.text, "r.csv", true, recording, error)) << c.text.substr(0, 60);
    EXPECT_EQ(error, c.error);
  }
  // JSON lines: a time that overflows a double is refused too.
  Recording recording;
  std::string error;
  EXPECT_FALSE(ParseRecording("{\"timeMs\":1e999,\"pid\":1}\n", "r.jsonl", false, recording, error));
  EXPECT_EQ(error.rfind("r.jsonl:1: expected", 0), 0u) << error;

  // A rate that does not parse as a finite number counts as 0: no "nan" reaches the page.
  ASSERT_TRUE(ParseRecording("0,report,1,app,nan,inf,0,0,0,0,emulated,,,,,,,,,,,,\n" + CsvReport(1000, 1), "r.csv", true,
                             recording, error))
      << error;
  const std::string page = RecordingReportHtml(recording, "r.csv");
  // The search covers the entire page and not just its figures, so a word such as "info" added to
  // the page's text would fail the next check.
  EXPECT_EQ(page.find("nan"), std::string::npos);
  EXPECT_EQ(page.find("inf"), std::string::npos);

  // The most report lines a recording may hold are taken; one more is refused.
  std::string rows;
  rows.reserve((kMaxRecordedRows + 1) * 48);
  // One process and no condition changes, so the number of lines is the only limit in play.
  for (size_t i = 0; i < kMaxRecordedRows; ++i) rows += CsvReport(static_cast<double>(i), 7);
  ASSERT_TRUE(ParseRecording(rows, "r.csv", true, recording, error)) << error;
  rows += CsvReport(kMaxRecordedRows, 7);
  EXPECT_FALSE(ParseRecording(rows, "r.csv", true, recording, error));
  // The number is written out here and in the limits text, so a change to the constants needs both
  // updated.
  EXPECT_EQ(error, "r.csv:500001: " + limits);
}

TEST(RecordingLimits, AFileLargerThanAReportTakesIsRefusedUnread) {
  const std::string path = testing::TempDir() + "tarvelo-big-recording.csv";
  // The temporary stream closes at the end of this statement, before the file is resized.
  std::ofstream(path, std::ios::binary).put('x');
  std::filesystem::resize_file(path, kMaxRecordingBytes + 1);  // sparse: nothing is written
  std::string text, error;
  EXPECT_FALSE(ReadRecordingFile(path, text, error));
  EXPECT_EQ(error, "report: '" + path + "' is larger than 64 MiB, the most a report takes");
  EXPECT_TRUE(text.empty());
  // The same path shrunk to five bytes is now read, which shows that size alone caused the
  // refusal. The bytes are the x and four zeros, so the read must not stop at a zero byte.
  std::filesystem::resize_file(path, 5);
  EXPECT_TRUE(ReadRecordingFile(path, text, error)) << error;
  EXPECT_EQ(text.size(), 5u);
  std::filesystem::remove(path);
}

TEST(ErrorExcerpts, QuoteAShortEscapedPartOfHugeOrBinaryInput) {
  // The length 4 is needed: without it the string would end at the zero byte and lose the escape
  // character.
  const std::string huge = std::string("ab\0\x1b", 4) + std::string(10 * 1024 * 1024, 'z');
  std::vector<std::string> errors;
  // Takes the error by reference, so it is read only after the parser has filled it, in whichever
  // order the call's two arguments are evaluated.
  auto refused = [&](bool ok, const std::string& error) {
    EXPECT_FALSE(ok);
    errors.push_back(error);
  };
  Scenario scenario;
  std::string error;
  refused(ParseScenario("0s conditions --latency " + huge + "\n", "s.txt", NoFiles, scenario, error), error);
  refused(ParseScenario("0s " + huge + "\n", "s.txt", NoFiles, scenario, error), error);
  refused(ParseScenario("0s conditions --profile " + huge + "\n", "s.txt", NoFiles, scenario, error), error);
  SettingValues values;
  refused(ParseProfileText("latency = " + huge + "\n", "p.txt", values, error), error);
  ControllerOptions options;
  refused(ParseControllerOptions({huge}, options, error), error);
  refused(ParseControllerOptions({"--" + huge}, options, error), error);
  refused(ParseControllerOptions({"--duration", huge}, options, error), error);
  Recording recording;
  refused(ParseRecording(huge + "\n", "r.jsonl", false, recording, error), error);
  ControllerSession s = Session();
  std::string escaped;
  for (char c : huge) escaped += c == '\0' ? std::string("\\u0000") : c == '\x1b' ? std::string("\\u001b") : std::string(1, c);
  const std::string answer = s.HandleRequest("{\"request\":\"set\",\"settings\":{\"latency\":\"" + escaped + "\"}}", 0);
  errors.push_back(answer);
  errors.push_back(s.HandleRequest("{\"request\":\"" + escaped + "\"}", 0));
  for (const std::string& e : errors) {
    // The inputs are over 10 MiB, so 400 bytes leave room for the message and a short excerpt
    // only.
    EXPECT_LT(e.size(), 400u) << e.substr(0, 200);
    EXPECT_EQ(e.find('\0'), std::string::npos) << e;
    EXPECT_EQ(e.find('\x1b'), std::string::npos) << e;
    const bool json = e.rfind("{", 0) == 0;  // the pipe's answer: JSON escapes the backslashes once more
    EXPECT_NE(e.find(json ? "ab\\\\x00\\\\x1Bzzz" : "ab\\x00\\x1Bzzz"), std::string::npos) << e;
    EXPECT_NE(e.find("..."), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace tarvelo::controller
