// The statistics report, the settings receipt and the executable-name split.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulation/controller_link.h"
#include "emulation/executable_name.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// Fills queues and meters with known sizes, builds a statistics report at a chosen tick and checks
// its figures; Build covers the report with 0xAB first, so an unwritten byte shows. The
// ReceiveSettings tests store one set of settings, offer a message and compare the bytes in force
// afterwards. The ExecutableName tests feed whole command lines to the split that yields the
// report's name. The fixture runs Init before a test touches the queues, and TearDown frees what
// is still queued, since building a report takes nothing out.
class ControllerLinkReport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(state.Init()); }
  void TearDown() override { state.FreeQueuedDatagrams(); }

  StatisticsReport Build(TimeMs now, const char* commandLine = "app.exe") {
    StatisticsReport report;
    std::memset(&report, 0xAB, sizeof report);  // every byte must be written
    BuildStatisticsReport(state, now, 4321, commandLine, report);
    return report;
  }

  EmulationState state;
};

// The last backslash ends the directory and the last dot starts the extension, so the quotes and
// the -x fall outside the name and "app" is left.
TEST_F(ControllerLinkReport, EmptyQueuesGiveZeroFiguresAndAZeroPaddedName) {
  const StatisticsReport report = Build(10000, "\"C:\\Games\\app.exe\" -x");
  EXPECT_EQ(report.processId, 4321u);
  EXPECT_STREQ(report.executableName, "app");
  // EXPECT_STREQ stops at the first zero, so the bytes from index 3 on are checked singly;
  // leftover 0xAB there would otherwise go unnoticed.
  for (size_t i = 3; i < sizeof report.executableName; ++i) {
    ASSERT_EQ(report.executableName[i], 0) << "name byte " << i;
  }
  EXPECT_EQ(report.receivedBytesLastSecond, 0.0f);
  EXPECT_EQ(report.sentBytesLastSecond, 0.0f);
  EXPECT_EQ(report.intakeBytes, 0u);
  EXPECT_EQ(report.holdCount, 0u);
  EXPECT_EQ(report.holdBytes, 0u);
  EXPECT_EQ(report.releaseBytes, 0u);
  EXPECT_EQ(report.reserved, 0u);
}

// Hold: one datagram of 100 + 50 counts once and gives 150 bytes. Intake: 30 + 5 = 35. Release: 7,
// plus a datagram without buffers that adds 0.
TEST_F(ControllerLinkReport, SumsEveryBufferOfEachQueue) {
  state.holdQueue.Push(testing::MakeDatagram({100, 50}));
  {
    state.intakeQueue.Push(testing::MakeDatagram({10, 20}));
    state.intakeQueue.Push(testing::MakeDatagram({5}));
  }
  state.releaseQueue.Push(testing::MakeDatagram({7}));
  state.releaseQueue.Push(testing::MakeDatagram({}));  // no buffers at all

  const StatisticsReport report = Build(10000);
  EXPECT_EQ(report.holdCount, 1u);
  EXPECT_EQ(report.holdBytes, 150u);
  EXPECT_EQ(report.intakeBytes, 35u);
  EXPECT_EQ(report.releaseBytes, 7u);
  EXPECT_EQ(state.intakeQueue.Count(), 2u) << "the report only looks";
}

TEST_F(ControllerLinkReport, MetersCountASampleExactly1000MsOld) {
  {
    // The meter is written under its lock, and the block ends before Build, so the lock is free
    // when the report is made.
    LockGuard guard(state.sentMeterLock);
    state.sentMeter.Record(300, 8999);  // 1001 ms old at the tick
    state.sentMeter.Record(200, 9000);  // exactly 1000 ms old
    state.sentMeter.Record(100, 9500);
  }
  {
    LockGuard guard(state.receivedMeterLock);
    state.receivedMeter.Record(40, 8999);
    state.receivedMeter.Record(60, 10000);
  }
  // At tick 10000 the window reaches back to 9000 inclusive: sent is 200 + 100 = 300, and received
  // is the 60 stamped at the tick itself.
  const StatisticsReport report = Build(10000);
  EXPECT_EQ(report.sentBytesLastSecond, 300.0f);
  EXPECT_EQ(report.receivedBytesLastSecond, 60.0f);
}

TEST_F(ControllerLinkReport, OverLongCommandLineStillGivesAReportWithAnEmptyName) {
  state.holdQueue.Push(testing::MakeDatagram({9}));
  // The directory is 600 letters and two backslashes, 602 characters against a limit of 511, so
  // the split fails as a whole and the name is empty although "app" would fit.
  const std::string commandLine = "C:\\" + std::string(600, 'd') + "\\app.exe";
  const StatisticsReport report = Build(10000, commandLine.c_str());
  EXPECT_EQ(report.executableName[0], 0);
  EXPECT_EQ(report.processId, 4321u);
  EXPECT_EQ(report.holdBytes, 9u);
  EXPECT_EQ(Build(10000, nullptr).executableName[0], 0) << "no command line at all";
}

TEST(ReceiveSettings, TakesTheFirst28BytesOfAnyMessageOf28OrMore) {
  EmulationSettings sent{};
  sent.lossChance = 0.5f;
  EmulationSettings other{64, 128, 0.25f, 0.125f, 3, 100, 200};

  struct Case {
    size_t size;
    bool taken;
  };
  for (const Case c : {Case{20, false}, Case{27, false}, Case{28, true}, Case{40, true}}) {
    EmulationState state;
    // Differs from what is sent, so a refused message must leave these values and a taken one must
    // replace them.
    state.activeSettings.Store(other);
    unsigned char message[40];
    std::memset(message, 0x7F, sizeof message);  // the bytes past 28 must not matter
    std::memcpy(message, &sent, sizeof sent);
    EXPECT_EQ(ReceiveSettings(state, message, c.size), c.taken) << c.size << " bytes";
    const EmulationSettings now = state.activeSettings.Load();
    EXPECT_EQ(std::memcmp(&now, c.taken ? &sent : &other, sizeof now), 0) << c.size << " bytes";
  }
}

// Both sizes would pass the length check, so the refusal can come from the pointer alone.
TEST(ReceiveSettings, IgnoresANullDataPointerWhateverItsSize) {
  EmulationState state;
  const EmulationSettings other{1, 2, 0.5f, 0.5f, 3, 4, 5};
  state.activeSettings.Store(other);
  EXPECT_FALSE(ReceiveSettings(state, nullptr, 28));
  EXPECT_FALSE(ReceiveSettings(state, nullptr, 1000));
  const EmulationSettings now = state.activeSettings.Load();
  EXPECT_EQ(std::memcmp(&now, &other, sizeof now), 0);
}

// Every field but the chances as it came; the chances are read into 0..1 (the emulation
// tests have the table).
TEST(ReceiveSettings, CopiesFieldsUnvalidatedButForTheChances) {
  EmulationState state;
  // The comparison is on bytes, so -0.0f has to become +0.0f, while 7.5f is cut to 1.0f. The
  // negative integers and 0xFFFFFFFF come through unchanged, so code that reads the settings has
  // to cope with them.
  const EmulationSettings odd{-5, -1, -0.0f, 7.5f, -3, 0xFFFFFFFFu, 1};
  ASSERT_TRUE(ReceiveSettings(state, &odd, sizeof odd));
  const EmulationSettings now = state.activeSettings.Load();
  const EmulationSettings expected{-5, -1, 0.0f, 1.0f, -3, 0xFFFFFFFFu, 1};
  EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0);
}

TEST(ExecutableName, SplitsTheWholeCommandLineAsOnePath) {
  struct Case {
    const char* commandLine;
    const char* name;
  };
  // The name lies between the last separator and the last dot, arguments included. The first case
  // loses just its final ".1", and "level" wins over "app" because its backslash comes later. A
  // leading dot leaves an empty name, which still counts as success.
  const Case cases[] = {
      {"app.exe -ip 10.0.0.1", "app.exe -ip 10.0.0"},
      {"\"C:\\Program Files\\Game\\app.exe\" -port", "app"},
      {"C:\\Games\\app.exe", "app"},
      {"C:app.exe", "app"},
      {"/opt/game/app.exe", "app"},
      {"app", "app"},
      {"\"C:\\a\\app.exe\" C:\\data\\level.map", "level"},
      {"app -o out/file", "file"},
      {".hidden", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    char name[kExecutableNameSize];
    EXPECT_TRUE(ExecutableNameFromCommandLine(c.commandLine, name)) << c.commandLine;
    EXPECT_STREQ(name, c.name) << c.commandLine;
  }
}

TEST(ExecutableName, NamesTheFourParts) {
  // The four parts joined give the input again: the opening quote stays with the directory, and
  // the extension runs from the last dot to the end of the line.
  const CommandLineSplit split = SplitCommandLine("\"C:\\Program Files\\app.exe\" -x");
  EXPECT_EQ(split.drive, "");  // the quote comes first, so no drive
  EXPECT_EQ(split.directory, "\"C:\\Program Files\\");
  EXPECT_EQ(split.fileName, "app");
  EXPECT_EQ(split.extension, ".exe\" -x");

  const CommandLineSplit withDrive = SplitCommandLine("D:/x/y.z.exe");
  EXPECT_EQ(withDrive.drive, "D:");
  EXPECT_EQ(withDrive.directory, "/x/");
  EXPECT_EQ(withDrive.fileName, "y.z");
  EXPECT_EQ(withDrive.extension, ".exe");
}

// The limit is per part, not per line: 511 letters plus ".exe" fit. A directory or extension that
// is too long fails the call even though the name itself is short.
TEST(ExecutableName, EachPartMayHoldAtMost511Characters) {
  struct Case {
    std::string commandLine;
    bool fits;
    std::string name;
  };
  const std::string d509(509, 'd');
  const Case cases[] = {
      {"C:\\" + d509 + "\\app.exe", true, "app"},        // directory of exactly 511
      {"C:\\" + d509 + "d\\app.exe", false, ""},         // directory of 512
      {std::string(511, 'n') + ".exe", true, std::string(511, 'n')},
      {std::string(512, 'n') + ".exe", false, ""},
      {"app." + std::string(510, 'e'), true, "app"},        // extension of 511 (the dot counts)
      {"app." + std::string(511, 'e'), false, ""},
  };
  for (const Case& c : cases) {
    char name[kExecutableNameSize];
    // Filled with x so that neither a stale tail nor a buffer left untouched on failure can pass
    // for zeros.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(ExecutableNameFromCommandLine(c.commandLine.c_str(), name), c.fits)
        << c.commandLine.size();
    EXPECT_EQ(std::string(name), c.name) << c.commandLine.size();
    // On failure this covers the whole buffer; after a 511-character name it still checks the
    // terminator.
    for (size_t i = c.name.size(); i < sizeof name; ++i) ASSERT_EQ(name[i], 0) << i;
  }
}

}  // namespace
}  // namespace tarvelo
