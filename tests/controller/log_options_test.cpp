// tarvelo-ctl's --log and --log-bytes, and the log's request reaching every provider:
// emulated or left out by --only, and off again in the closing zeros.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/controller/controller_options.h"
#include "tools/controller/provider_table.h"

namespace tarvelo::controller {
namespace {

// Follows the log options from the command line to the settings sent to providers. The first test
// parses argument lists and compares the result or the exact error text, then shows that the
// separate parser for conditions refuses --log. The second test registers two providers in a table
// and checks the log's byte count in the sends that are due and in the closing ones.
TEST(LogOptions, TakenInBothFormsOrRefusedWithTheRange) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: taken
    std::optional<std::string> log;
    std::optional<uint32_t> bytes;
  };
  const std::string range = "--log-bytes: expected a whole number of bytes from 0 to 65535, got ";
  // Both ends of the range are covered: 65535 is taken and 65536 refused. Without --log-bytes the
  // value stays unset, which differs from an explicit 0.
  const std::vector<Case> cases = {
      {{"--log", "a.pcapng"}, "", "a.pcapng", std::nullopt},
      {{"--log=a.pcapng", "--log-bytes=0"}, "", "a.pcapng", 0},
      {{"--log", "a.pcapng", "--log-bytes", "65535"}, "", "a.pcapng", 65535},
      {{"--log", "a.pcapng", "--log-bytes", "65536"}, range + "'65536'", {}, {}},
      {{"--log", "a.pcapng", "--log-bytes", "-1"}, range + "'-1'", {}, {}},
      {{"--log", "a.pcapng", "--log-bytes", "lots"}, range + "'lots'", {}, {}},
      {{"--log="}, "--log: expected a file", {}, {}},
      {{"--log"}, "--log: missing value", {}, {}},
      {{"--log-bytes", "64"}, "--log-bytes: only with --log FILE", {}, {}},
      {{"--log", "a", "--log", "b"}, "--log given twice: give it once", {}, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that an earlier case's --log cannot carry over into the next.
    ControllerOptions options;
    std::string error;
    EXPECT_EQ(ParseControllerOptions(c.args, options, error), c.error.empty()) << c.args[0];
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(options.log, c.log);
      EXPECT_EQ(options.logBytes, c.bytes);
    }
  }
  ControllerOptions options;
  std::string error;
  EXPECT_FALSE(ParseConditionOptions({"--log", "a.pcapng"}, options, error));
  EXPECT_EQ(error,
            "--log is not a condition (conditions: the condition options, --profile, --only, --rule, --rules, "
            "--no-rules)");
}

TEST(LogOptions, TheRequestReachesEveryProviderAndTheZerosEndIt) {
  std::vector<OnlyFilter> only(1);
  only[0].name = "app";
  ProviderTable table(only, EmulationSettings{0, 64, 0, 0, 0, 0, 0});
  table.SetLogSnapBytes(128);
  // Process 10 matches the filter "app" and process 20 does not; both must still get the log
  // request.
  for (uint32_t pid : {10u, 20u}) {
    StatisticsReport r{};
    r.processId = pid;
    // Copies at most one byte less than the field holds; the zeroed report then supplies the
    // terminator.
    std::strncpy(r.executableName, pid == 10 ? "app" : "other", sizeof r.executableName - 1);
    ASSERT_NE(table.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100 * pid, 1000), nullptr);
  }
  const std::vector<SettingsSend> due = table.DueSends();
  ASSERT_EQ(due.size(), 2u);
  for (const SettingsSend& send : due) {
    EXPECT_EQ(send.extension.logSnapBytes, 128u) << "pid " << send.processId;
    const SettingsMessage message = EncodeSettingsMessage(send.settings, send.extension);
    // The message's size shows which form the encoder chose: a nonzero log field must select the
    // full one.
    EXPECT_EQ(message.size, kFullSettingsMessageSize) << "the log's field is in the full form only";
  }
  for (const SettingsSend& send : table.ZeroSendsToAll()) EXPECT_EQ(send.extension.logSnapBytes, 0u);
}

}  // namespace
}  // namespace tarvelo::controller
