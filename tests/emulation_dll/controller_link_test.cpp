// The controller link through the DLL: the reports a stand-in controller receives and the
// settings messages the hidden window takes.

#include <algorithm>
#include <numeric>
#include <thread>

#include "tests/emulation_dll/emulation_dll_fixture.h"

namespace tarvelo::emulation_dll {
namespace {

using ControllerLinkTest = EmulationDllTest;

// The run's command line is the bare quoted path of the test executable.
constexpr char kExecutableName[] = "emulation_dll_test";

bool NameIsPadded(const StatisticsReport& report) {
  const size_t length = strnlen(report.executableName, sizeof report.executableName);
  if (length == sizeof report.executableName) return false;
  for (size_t i = length; i < sizeof report.executableName; ++i) {
    if (report.executableName[i] != 0) return false;
  }
  return true;
}

std::vector<double> Gaps(const std::vector<ReceivedReport>& reports, size_t from) {
  std::vector<double> gaps;
  for (size_t i = from + 1; i < reports.size(); ++i) gaps.push_back(reports[i].tickMs - reports[i - 1].tickMs);
  return gaps;
}

double Mean(const std::vector<double>& values) {
  return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

TEST_F(ControllerLinkTest, ReportsComeEveryQuarterSecondWithTheirLayout) {
  StandInController& controller = Controller();
  const DWORD startedAt = GetTickCount();
  Start();
  // A fresh provider reports at its first pass.
  ASSERT_TRUE(controller.WaitForReports(1, 1500));
  EXPECT_LE(controller.Reports()[0].tickMs - startedAt, 600u);

  // Active (a setting is nonzero, nothing queued): passes every 30 ms, a report every ~270 ms.
  Apply(EmulationSettings{0, 0, 0, 0, 0, 1, 0});
  size_t from = controller.Reports().size();
  Sleep(2200);
  std::vector<ReceivedReport> reports = controller.Reports();
  std::vector<double> gaps = Gaps(reports, from);
  ASSERT_GE(gaps.size(), 4u);
  EXPECT_GE(Mean(gaps), 240.0);
  EXPECT_LE(Mean(gaps), 450.0);
  for (double gap : gaps) {
    EXPECT_GE(gap, 150.0);
    EXPECT_LE(gap, 1200.0);
  }
  for (size_t i = from; i < reports.size(); ++i) {
    const ReceivedReport& r = reports[i];
    EXPECT_EQ(r.hiddenWindow, hidden_) << "wParam is the window that takes the settings";
    EXPECT_EQ(r.report.processId, GetCurrentProcessId());
    EXPECT_STREQ(r.report.executableName, kExecutableName);
    EXPECT_TRUE(NameIsPadded(r.report));
    EXPECT_EQ(r.report.receivedBytesLastSecond, 0.0f);
    EXPECT_EQ(r.report.sentBytesLastSecond, 0.0f);
    EXPECT_EQ(r.report.intakeBytes, 0u);
    EXPECT_EQ(r.report.holdCount, 0u);
    EXPECT_EQ(r.report.holdBytes, 0u);
    EXPECT_EQ(r.report.releaseBytes, 0u);
    EXPECT_EQ(r.report.reserved, 0u);
  }
  EXPECT_EQ(controller.IgnoredMessages(), 0) << "every message was a 544-byte report tagged 1025";

  // Idle: the pump sleeps 500 ms a pass and reports at every pass.
  Apply(EmulationSettings{});
  Sleep(200);
  from = controller.Reports().size();
  Sleep(2200);
  gaps = Gaps(controller.Reports(), from);
  ASSERT_GE(gaps.size(), 2u);
  EXPECT_GE(Mean(gaps), 400.0);
  EXPECT_LE(Mean(gaps), 900.0);
}

// A two-buffer datagram of 100 + 50 bytes waiting in each queue in turn.
TEST_F(ControllerLinkTest, ReportShowsWhatWaitsInEachQueue) {
  StandInController& controller = Controller();
  struct Case {
    const char* queue;
    EmulationSettings settings;
    bool opener;  // a 1000-byte datagram first, to close a 1 kbps gate for 8 s
    uint32_t intakeBytes, holdCount, holdBytes, releaseBytes;
  };
  const Case cases[] = {
      {"hold", EmulationSettings{0, 0, 0, 0, 0, 0, 60000}, false, 0, 1, 150, 0},
      {"release", EmulationSettings{0, 0, 0, 0, 0, 60000, 0}, false, 0, 0, 0, 150},
      // Last: the gate stays closed for the rest of this load of the DLL.
      {"intake", EmulationSettings{0, 1, 0, 0, 0, 0, 0}, true, 150, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    Start();
    SOCKET s = Socket();
    Apply(c.settings);
    if (c.opener) {
      ASSERT_EQ(SendTo(s, std::string(1000, 'o')).result, 0);
    }
    Sleep(100);
    ASSERT_EQ(SendTo(s, std::vector<std::string>{std::string(100, 'a'), std::string(50, 'b')}).result, 0);
    StatisticsReport report;
    const size_t seen = controller.Reports().size();
    ASSERT_TRUE(WaitForReport(
        [&](const StatisticsReport& r) {
          return r.intakeBytes + r.holdBytes + r.releaseBytes >= 150;
        },
        3000, &report, seen));
    EXPECT_EQ(report.intakeBytes, c.intakeBytes);
    EXPECT_EQ(report.holdCount, c.holdCount);
    EXPECT_EQ(report.holdBytes, c.holdBytes);
    EXPECT_EQ(report.releaseBytes, c.releaseBytes);
    // The last clean-up frees what still waits.
    Cleanup();
  }
}

TEST_F(ControllerLinkTest, MetersCountWhatTheNextProviderReports) {
  StandInController& controller = Controller();
  Start();
  SOCKET s = Socket();
  // Delivery counts the next provider's byte count: 77 for each 10-byte datagram.
  fake_.Slot(FakeSlot::SendTo).bytes = 77;
  Apply(EmulationSettings{0, 0, 0, 0, 0, 1, 0});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendTo(s, std::string(10, 'm')).result, 0);
  const std::string data(1000, 'r');
  fake_.SetReceiveData(data.data(), data.size());
  char buffer[2000];
  WSABUF wsa{sizeof buffer, buffer};
  DWORD received = 0, flags = 0;
  int error = 0;
  ASSERT_EQ(table_.lpWSPRecvFrom(s, &wsa, 1, &received, &flags, nullptr, nullptr, nullptr, nullptr, &threadId_, &error),
            0);
  ASSERT_EQ(received, 1000u);
  // A failed receive adds nothing.
  fake_.Slot(FakeSlot::RecvFrom) = {SOCKET_ERROR, WSAECONNRESET};
  EXPECT_EQ(table_.lpWSPRecvFrom(s, &wsa, 1, &received, &flags, nullptr, nullptr, nullptr, nullptr, &threadId_, &error),
            SOCKET_ERROR);
  EXPECT_EQ(error, WSAECONNRESET);

  StatisticsReport report;
  size_t seen = controller.Reports().size();
  ASSERT_TRUE(WaitForReport([](const StatisticsReport& r) { return r.sentBytesLastSecond >= 231.0f; }, 2000, &report,
                            seen));
  EXPECT_EQ(report.sentBytesLastSecond, 231.0f);
  EXPECT_EQ(report.receivedBytesLastSecond, 1000.0f);
  // A second later both have left the window.
  seen = controller.Reports().size();
  ASSERT_TRUE(WaitForReport(
      [](const StatisticsReport& r) { return r.sentBytesLastSecond == 0.0f && r.receivedBytesLastSecond == 0.0f; },
      3000, &report, seen));
}

// Settings messages by size: fewer than 28 bytes change nothing; 28 or more apply their first
// 28 at once, whatever the tag.
TEST_F(ControllerLinkTest, SettingsMessagesApplyTheirFirst28Bytes) {
  StandInController& controller = Controller();
  Start();
  SOCKET s = Socket();
  const EmulationSettings lossOnly{0, 0, 0.5f, 0, 0, 0, 0};
  const EmulationSettings latency{0, 0, 0, 0, 0, 300, 0};
  struct Case {
    const char* name;
    EmulationSettings settings;
    DWORD size;
    ULONG_PTR tag;
    bool applies;
  };
  const Case cases[] = {
      {"28 bytes, loss 0.5, any tag", lossOnly, 28, 0x12345, true},
      {"20 bytes", latency, 20, 0, false},
      {"40 bytes", latency, 40, 1025, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char message[40];
    std::memset(message, 0xEE, sizeof message);
    std::memcpy(message, &c.settings, sizeof c.settings);
    EXPECT_EQ(controller.SendRaw(hidden_, message, c.size, c.tag), 0);
    const size_t before = Sends().size();
    const double sentAt = NowMs();
    ASSERT_EQ(SendTo(s, "after").result, 0);
    const std::vector<LoggedSend> log = Sends();
    const bool direct = log.size() > before && log[before].thread == GetCurrentThreadId();
    EXPECT_EQ(direct, !c.applies) << "the settings were in force when the message returned";
    if (c.settings.latencyMs != 0 && c.applies) {
      ASSERT_TRUE(WaitForSends(before + 1, 2000));
      EXPECT_GE(LoggedMs(Sends()[before]) - sentAt, 270.0) << "its latency applied";
    }
    Apply(EmulationSettings{});
    ASSERT_TRUE(PassesStraightThroughSoon(s, 3000));
  }
}

// A controller that speaks only 28-byte settings never gets a message it does not expect; one
// that sends the extension gets the extended report at each tick after, with the counts since
// start of what became of the datagrams.
TEST_F(ControllerLinkTest, OnlyAnExtendedSettingsMessageBringsTheExtendedReport) {
  StandInController& controller = Controller();
  Start();
  SOCKET s = Socket();
  const EmulationSettings lossAll{0, 0, 1.0f, 0, 0, 0, 0};
  Apply(lossAll);
  for (const char* text : {"one", "two", "three"}) ASSERT_EQ(SendTo(s, text).result, 0);
  const size_t seen = controller.Reports().size();
  ASSERT_TRUE(WaitUntil([&] { return controller.Reports().size() >= seen + 3; }, 3000));
  EXPECT_TRUE(controller.ExtendedReports().empty());
  EXPECT_EQ(controller.IgnoredMessages(), 0);
  EXPECT_TRUE(Sends().empty()) << "the 28-byte loss applied as always";

  auto waitForExtended = [&](const std::function<bool(const ExtendedReport&)>& match, ExtendedReport* found) {
    return WaitUntil(
        [&] {
          for (const ExtendedReport& r : controller.ExtendedReports()) {
            if (match(r)) {
              *found = r;
              return true;
            }
          }
          return false;
        },
        3000);
  };
  const EmulationSettings latencyOne{0, 0, 0, 0, 0, 1, 0};
  controller.SendExtendedSettings(hidden_, latencyOne, SettingsExtension{});
  for (const char* text : {"four", "fifth"}) ASSERT_EQ(SendTo(s, text).result, 0);
  ASSERT_TRUE(WaitForSends(2, 3000));
  ExtendedReport report{};
  ASSERT_TRUE(waitForExtended([](const ExtendedReport& r) { return r.delivered.datagrams == 2; }, &report));
  EXPECT_EQ(report.processId, GetCurrentProcessId());
  EXPECT_EQ(report.extensionOutcome, static_cast<uint32_t>(ExtensionOutcome::kInForce));
  EXPECT_EQ(report.captured.datagrams, 5u);
  EXPECT_EQ(report.captured.bytes, 3u + 3u + 5u + 4u + 5u);
  EXPECT_EQ(report.lost.datagrams, 3u);
  EXPECT_EQ(report.lost.bytes, 11u);
  EXPECT_EQ(report.delivered.bytes, 9u);
  EXPECT_EQ(report.refused.datagrams + report.droppedAtIntake.datagrams + report.failed.datagrams +
                report.duplicated.datagrams + report.corrupted.datagrams,
            0u);
  EXPECT_EQ(controller.IgnoredMessages(), 0);

  // An extension out of range is refused and says so; its 28 bytes still apply.
  SettingsExtension bad{};
  bad.duplicateChance = 2.0f;
  controller.SendExtendedSettings(hidden_, lossAll, bad);
  ASSERT_TRUE(waitForExtended(
      [](const ExtendedReport& r) { return r.extensionOutcome == static_cast<uint32_t>(ExtensionOutcome::kOutOfRange); },
      &report));
  const size_t before = Sends().size();
  ASSERT_EQ(SendTo(s, "gone").result, 0);
  Sleep(300);
  EXPECT_EQ(Sends().size(), before);
  Apply(EmulationSettings{});
  ASSERT_TRUE(PassesStraightThroughSoon(s, 3000));
}

// Without a window titled "Tarvelo" the next tick forgets any settings, even ones that have
// just arrived.
TEST_F(ControllerLinkTest, WithoutAControllerWindowTheNextTickZeroesSettings) {
  // The first pass ticks at the start; the message and the first send come well inside the
  // 250 ms before the next tick.
  Start();
  SOCKET s = Socket();
  const EmulationSettings latency{0, 0, 0, 0, 0, 5000, 0};
  EXPECT_EQ(SendSettingsMessage(&latency, sizeof latency), 0);
  const double appliedAt = NowMs();
  EXPECT_FALSE(PassesStraightThrough(s, "held")) << "in force at first";
  // Zeroed latency releases the waiting datagram, and the road is direct again.
  ASSERT_TRUE(WaitForSends(1, 2000));
  EXPECT_EQ(HeadOf(Sends()[0]), "held");
  EXPECT_LT(LoggedMs(Sends()[0]) - appliedAt, 1500.0) << "released long before its 5 s latency";
  EXPECT_TRUE(PassesStraightThroughSoon(s, 2000));
}

// A window titled "Tarvelo" whose thread stops taking messages for a while.
class HungController {
 public:
  explicit HungController(DWORD hangMs) {
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, made, hangMs] {
      window_ = CreateWindowExA(0, "STATIC", kControllerWindowTitle, WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
      SetEvent(made);
      Sleep(hangMs);
      DestroyWindow(window_);
    });
    WaitForSingleObject(made, 5000);
    CloseHandle(made);
  }
  ~HungController() { thread_.join(); }
  HWND Window() const { return window_; }

 private:
  std::thread thread_;
  HWND window_ = nullptr;
};

// The report waits for its controller on a thread of its own: a controller that has stopped
// answering costs the datagrams nothing, and the pump keeps delivering on time.
TEST_F(ControllerLinkTest, AHungControllerDoesNotStallThePump) {
  HungController hung(5000);
  ASSERT_NE(hung.Window(), nullptr);
  Start();
  SOCKET s = Socket();
  // Settings straight to the hidden window; the hung window keeps them from being zeroed.
  const EmulationSettings capturing{0, 0, 0, 0, 0x7FFFFFFF, 0, 0};  // a hold limit never reached
  EXPECT_EQ(SendSettingsMessage(&capturing, sizeof capturing), 0);
  double worst = 0;
  const double firstAt = NowMs();
  while (NowMs() - firstAt < 3000) {  // well inside the hang
    const size_t before = Sends().size();
    const double sentAt = NowMs();
    ASSERT_EQ(SendTo(s, "through").result, 0);
    ASSERT_TRUE(WaitForSends(before + 1, 3000)) << "the pump stalled";
    EXPECT_NE(Sends()[before].thread, GetCurrentThreadId()) << "captured";
    worst = std::max(worst, LoggedMs(Sends()[before]) - sentAt);
    Sleep(150);
  }
  EXPECT_LE(worst, 150.0) << "no send waits for a report to the hung controller";
}

// The pump wakes for a message: settings reach an idle provider at once, not after its
// half-second sleep.
TEST_F(ControllerLinkTest, SettingsReachAnIdlePumpAtOnce) {
  StandInController& controller = Controller();
  Start();
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) {
    Sleep(120);  // somewhere inside an idle sleep
    const double before = NowMs();
    controller.SendSettings(hidden_, EmulationSettings{});
    took.push_back(NowMs() - before);
  }
  std::sort(took.begin(), took.end());
  EXPECT_LE(took[2], 100.0) << "median time for a settings message to be taken";
}

TEST_F(ControllerLinkTest, ClosingTheControllerTurnsEmulationOff) {
  StandInController& controller = Controller();
  Start();
  SOCKET s = Socket();
  Apply(EmulationSettings{0, 0, 0, 0, 0, 300, 0});
  const double sentAt = NowMs();
  ASSERT_EQ(SendTo(s, "delayed").result, 0);
  ASSERT_TRUE(WaitForSends(1, 3000));
  EXPECT_GE(LoggedMs(Sends()[0]) - sentAt, 270.0);
  controller.Close();
  EXPECT_TRUE(PassesStraightThroughSoon(s, 3000));
}

}  // namespace
}  // namespace tarvelo::emulation_dll
