#pragma once
// The frame of the emulation tests through the built DLL: the test host with the provider
// over RecordingNextProvider.dll (the fake next provider plus a send log), a stand-in
// controller opened on demand, and helpers for sockets, sends, settings, reports and waits.
// Every test runs on the process's private desktop (the ISOLATED main), so the only
// "Tarvelo" window and the only hidden window there are this process's.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/statistics_report.h"
#include "tests/emulation_dll/recording_provider/send_log.h"
#include "tests/support/stand_in_controller/stand_in_controller.h"
#include "winsock_host/module_paths.h"
#include "tests/support/provider_dll_fixture.h"

namespace tarvelo::emulation_dll {

using testhost::FakeSlot;
using testing::LoggedSend;
using testing::ReceivedReport;
using testing::StandInController;

inline constexpr char kHiddenWindowClassName[] = "Tarvelo Hidden Window";
inline constexpr UINT kAsyncSelectMessage = 1124;

// One completion-routine call, as the routine saw it.
struct RoutineCall {
  DWORD error;
  DWORD bytes;
  LPWSAOVERLAPPED overlapped;
  DWORD flags;
  DWORD thread;
};

// Routine calls of this process, in order; they run on the test thread inside alertable
// waits, so no lock is needed. Tests that reuse an overlapped structure's address (a loop's
// local) clear it before each call.
inline std::vector<RoutineCall>& RoutineCalls() {
  static std::vector<RoutineCall> calls;
  return calls;
}

inline void CALLBACK RecordRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD flags) {
  RoutineCalls().push_back(RoutineCall{error, bytes, overlapped, flags, GetCurrentThreadId()});
}

inline int CountRoutineCallsFor(const WSAOVERLAPPED* overlapped) {
  int count = 0;
  for (const RoutineCall& call : RoutineCalls()) count += call.overlapped == overlapped ? 1 : 0;
  return count;
}

// Milliseconds on the send log's clock.
inline double NowMs() { return static_cast<double>(testing::LogClockMicroseconds()) / 1000.0; }
inline double LoggedMs(const LoggedSend& send) { return static_cast<double>(send.atMicroseconds) / 1000.0; }
inline std::string HeadOf(const LoggedSend& send) {
  return std::string(reinterpret_cast<const char*>(send.head), send.headLength);
}

// Polls until `done` holds; false on time-out. Alertable, so completion routines run.
inline bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    SleepEx(2, TRUE);
  }
  return true;
}

// An event-signalled overlapped structure that owns its event.
struct EventOverlapped {
  EventOverlapped() { overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr); }
  ~EventOverlapped() { CloseHandle(overlapped.hEvent); }
  EventOverlapped(const EventOverlapped&) = delete;
  EventOverlapped& operator=(const EventOverlapped&) = delete;
  bool Signalled(DWORD waitMs = 0) const { return WaitForSingleObject(overlapped.hEvent, waitMs) == WAIT_OBJECT_0; }
  WSAOVERLAPPED overlapped = {};
};

struct SendOutcome {
  int result;
  int error;
  DWORD sent;
};

class EmulationDllTest : public testhost::ProviderDllTest {
 protected:
  void SetUp() override {
    ProviderDllTest::SetUp();
    if (HasFatalFailure()) return;
    catalog_ = testhost::InstallStandardCatalog(host_.Catalog(), testhost::Widen(testhost::BuiltFile("Tarvelo.DLL")),
                                                testhost::Widen(testhost::BuiltFile(testing::kRecordingProviderName)));
    int error = 0;
    host_.UpcallTable().lpWPUOpenCurrentThread(&threadId_, &error);
    RoutineCalls().clear();
  }

  void TearDown() override {
    // A test that stopped half-way still leaves no thread behind to pin the DLL into the next.
    while (starts_ > 0) Cleanup();
    controller_.reset();
    int error = 0;
    host_.UpcallTable().lpWPUCloseThread(&threadId_, &error);
    ProviderDllTest::TearDown();
  }

  // WSPStartup through the chain; the first one makes the window thread and hidden window.
  void Start() {
    ASSERT_EQ(StartChain(), 0);
    ++starts_;
    hidden_ = FindWindowA(kHiddenWindowClassName, nullptr);
    ASSERT_NE(hidden_, nullptr) << "no hidden window after the first start";
  }

  void Cleanup() {
    int error = -1;
    EXPECT_EQ(table_.lpWSPCleanup(&error), 0);
    EXPECT_EQ(error, 0);
    --starts_;
  }

  StandInController& Controller() {
    if (controller_ == nullptr) controller_ = std::make_unique<StandInController>();
    return *controller_;
  }

  // Settings from the stand-in controller, in its message form; in force when this returns.
  void Apply(const EmulationSettings& settings) { Controller().SendSettings(hidden_, settings); }

  // A settings message of any size and tag straight to the hidden window, as if from a
  // controller (there need not be one).
  LRESULT SendSettingsMessage(const void* data, DWORD size, ULONG_PTR dwData = 0) {
    COPYDATASTRUCT copy{dwData, size, const_cast<void*>(data)};
    DWORD_PTR answer = 99;
    EXPECT_NE(SendMessageTimeoutA(hidden_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 5000,
                                  &answer),
              0);
    return static_cast<LRESULT>(answer);
  }

  SOCKET Socket(int type = SOCK_DGRAM) {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    SOCKET s = table_.lpWSPSocket(AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP, &info, 0,
                                  WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    return s;
  }

  void CloseSocket(SOCKET s) {
    int error = 0;
    EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
  }

  // The lower socket the provider made for `s`: the one the fake made last when `s` was new.
  SOCKET LatestLowerSocket() {
    std::vector<SOCKET> made = fake_.MadeSockets();
    return made.empty() ? INVALID_SOCKET : made.back();
  }

  static const sockaddr* Destination() {
    static sockaddr_in to = [] {
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(9);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return a;
    }();
    return reinterpret_cast<const sockaddr*>(&to);
  }

  // WSPSendTo of these buffers (the data is copied or sent before a non-overlapped call
  // returns). `sent` starts at 0xFFFFFFFF, so "not written" shows.
  SendOutcome SendTo(SOCKET s, const std::vector<std::string>& buffers, bool withDestination = true,
                     DWORD flags = 0) {
    std::vector<WSABUF> wsa;
    for (const std::string& b : buffers) wsa.push_back(WSABUF{static_cast<ULONG>(b.size()), const_cast<char*>(b.data())});
    SendOutcome outcome{0, -1, 0xFFFFFFFF};
    outcome.result = table_.lpWSPSendTo(s, wsa.empty() ? nullptr : wsa.data(), static_cast<DWORD>(wsa.size()),
                                        &outcome.sent, flags, withDestination ? Destination() : nullptr,
                                        withDestination ? static_cast<int>(sizeof(sockaddr_in)) : 0, nullptr, nullptr,
                                        &threadId_, &outcome.error);
    return outcome;
  }
  SendOutcome SendTo(SOCKET s, const std::string& text) { return SendTo(s, std::vector<std::string>{text}); }

  // Overlapped WSPSendTo of one buffer that the caller keeps alive until completion.
  SendOutcome SendToOverlapped(SOCKET s, WSABUF* buffer, LPWSAOVERLAPPED overlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr) {
    SendOutcome outcome{0, -1, 0xFFFFFFFF};
    outcome.result = table_.lpWSPSendTo(s, buffer, 1, &outcome.sent, 0, Destination(), sizeof(sockaddr_in),
                                        overlapped, routine, &threadId_, &outcome.error);
    return outcome;
  }

  // Sends that reached the next provider, from the log.
  static std::vector<LoggedSend> Sends() { return testing::SendLog(); }
  static bool WaitForSends(size_t count, DWORD timeoutMs) {
    return WaitUntil([count] { return Sends().size() >= count; }, timeoutMs);
  }
  // A send went straight through: it reached the next provider inside the call, on the
  // caller's own thread, rather than later from the window thread.
  bool PassesStraightThrough(SOCKET s, const std::string& text) {
    const size_t before = Sends().size();
    const SendOutcome outcome = SendTo(s, text);
    EXPECT_EQ(outcome.result, 0) << outcome.error;
    const std::vector<LoggedSend> after = Sends();
    return after.size() == before + 1 && after.back().thread == GetCurrentThreadId() && HeadOf(after.back()) == text;
  }
  // Sends probes until one goes straight through: the queues have drained and the settings
  // are zero. A captured probe keeps the queues busy itself until a pass delivers it, so
  // probes come further apart than the pump's passes.
  bool PassesStraightThroughSoon(SOCKET s, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
      if (PassesStraightThrough(s, "probe")) return true;
      if (GetTickCount() - start > timeoutMs) return false;
      SleepEx(80, TRUE);
    }
  }

  // The first report after the `skip`-th that satisfies `match`, within the wait.
  bool WaitForReport(const std::function<bool(const StatisticsReport&)>& match, DWORD timeoutMs,
                     StatisticsReport* found, size_t skip = 0) {
    return WaitUntil(
        [&] {
          const std::vector<ReceivedReport> reports = Controller().Reports();
          for (size_t i = skip; i < reports.size(); ++i) {
            if (match(reports[i].report)) {
              *found = reports[i].report;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }

  WSATHREADID threadId_ = {};
  HWND hidden_ = nullptr;
  int starts_ = 0;
  std::unique_ptr<StandInController> controller_;
};

}  // namespace tarvelo::emulation_dll
