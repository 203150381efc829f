// The controller-link tick and settings receipt against a stand-in controller: a window titled
// "Tarvelo" on a thread of its own that records each report and may answer with settings or
// stall. All windows live on the test's private desktop.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "emulation/controller_link.h"
#include "emulation/controller_link_win32.h"
#include "emulation/executable_name.h"
#include "tests/controller_link/private_desktop.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// Runs the tick over real WM_COPYDATA traffic between two threads. The test thread owns the hidden
// window and calls ControllerLinkTick, which sends the report to the window found by title;
// StandInController records it on its own thread and may send settings back before it answers.
// Those arrive while the test thread is still waiting in its send, and HiddenProc passes them to
// the state that hiddenWindowState points at. Both threads enter the private desktop before they
// create windows, because FindWindowA searches the caller's desktop.
struct ReceivedReport {
  ULONG_PTR dwData;
  DWORD cbData;
  WPARAM wParam;
  StatisticsReport report;
};

// The constructor returns once the window exists or has failed to appear. The destructor closes
// the window and joins the thread, so it also waits out a stall in progress.
class StandInController {
 public:
  struct Behaviour {
    // Just the pointer is kept, so the settings must outlive the controller.
    const EmulationSettings* reply = nullptr;  // sent to the report's wParam while handling it
    DWORD stallMs = 0;                         // time spent before answering
  };

  explicit StandInController(Behaviour behaviour) : behaviour_(behaviour) {
    // Started in the body, not in the initialiser list: mutex_ and reports_ are declared after
    // thread_ and must exist before Run can touch them.
    thread_ = std::thread([this] { Run(); });
    while (window_.load() == nullptr) Sleep(1);
  }
  ~StandInController() {
    // Posted, because a window can be destroyed only by its own thread. There it leads to
    // WM_DESTROY, PostQuitMessage and the end of the loop in Run, and then join returns.
    PostMessageA(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  HWND window() const { return window_; }
  std::vector<ReceivedReport> Reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages sent during CreateWindowExA come before the pointer is stored; self is null then
    // and they get the default handling.
    auto* self = reinterpret_cast<StandInController*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_COPYDATA) return self->OnCopyData(wParam, lParam);
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, wParam, lParam);
  }

  // Records first, then replies, then stalls, so a report is on the list even when the sender
  // gives up waiting. The data is valid only during this call, hence the copy.
  LRESULT OnCopyData(WPARAM wParam, LPARAM lParam) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    ReceivedReport received{data->dwData, data->cbData, wParam, {}};
    // The smaller size bounds the copy: a longer message cannot overrun the report, and a shorter
    // one leaves the rest zero while cbData still tells what was sent.
    std::memcpy(&received.report, data->lpData,
                data->cbData < sizeof(StatisticsReport) ? data->cbData : sizeof(StatisticsReport));
    {
      // Released before the reply and the sleep; held through a 4000 ms stall, it would block
      // Reports() on the test thread.
      std::lock_guard<std::mutex> guard(mutex_);
      reports_.push_back(received);
    }
    if (behaviour_.reply != nullptr) {
      COPYDATASTRUCT settings{0, sizeof(EmulationSettings), const_cast<EmulationSettings*>(behaviour_.reply)};
      // Bounded, so that a tick that does not take messages while it waits fails the test
      // rather than hanging it.
      DWORD_PTR answer = 0;
      SendMessageTimeoutA(reinterpret_cast<HWND>(wParam), WM_COPYDATA, reinterpret_cast<WPARAM>(window_.load()),
                          reinterpret_cast<LPARAM>(&settings), SMTO_NORMAL, 3000, &answer);
    }
    if (behaviour_.stallMs != 0) Sleep(behaviour_.stallMs);
    return 0;
  }

  // Sets window_ on each way through, to the invalid handle on failure, since the constructor
  // spins until it is no longer null.
  void Run() {
    if (!testing::EnterPrivateDesktop()) {
      window_ = HWND(INVALID_HANDLE_VALUE);
      return;
    }
    WNDCLASSA wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "StandInControllerWindow";
    RegisterClassA(&wc);  // fails harmlessly when an earlier stand-in registered it
    HWND window = CreateWindowExA(0, wc.lpszClassName, kControllerWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) {
      window_ = HWND(INVALID_HANDLE_VALUE);
      return;
    }
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Lets the constructor return. A report sent from then on waits until the loop below runs, by
    // which time the object pointer is in place.
    window_ = window;
    // GetMessageA hands messages sent by other threads straight to Proc, which is how reports come
    // in; DispatchMessageA serves posted ones such as WM_CLOSE. The loop ends on 0 for WM_QUIT and
    // on -1 for an error.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  }

  Behaviour behaviour_;
  std::atomic<HWND> window_{nullptr};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ReceivedReport> reports_;
};

// Set in SetUp and cleared first in TearDown, so the window shared by the suite does not reach the
// state of a finished test. While it is null, settings messages are answered and dropped.
EmulationState* hiddenWindowState = nullptr;

// What the provider's hidden window does with WM_COPYDATA.
LRESULT CALLBACK HiddenProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    if (hiddenWindowState != nullptr) ReceiveSettingsMessage(*hiddenWindowState, lParam);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Compares bytes, so 0.0f and -0.0f count as different.
bool SameSettings(const EmulationSettings& a, const EmulationSettings& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class ControllerLinkTickTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test thread owns the hidden window and ticks, as the window thread does.
    ASSERT_TRUE(testing::EnterPrivateDesktop());
    WNDCLASSA wc = {};
    wc.lpfnWndProc = HiddenProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ControllerLinkTestHiddenWindow";
    RegisterClassA(&wc);
    hidden = CreateWindowExA(0, wc.lpszClassName, "", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
  }
  static void TearDownTestSuite() { DestroyWindow(hidden); }

  void SetUp() override {
    ASSERT_NE(hidden, nullptr);
    // A leftover window with this title could take the report meant for a test's own controller,
    // and would keep the settings from being zeroed.
    ASSERT_EQ(FindWindowA(nullptr, kControllerWindowTitle), nullptr) << "a controller left over";
    ASSERT_TRUE(state.Init());
    hiddenWindowState = &state;
  }
  void TearDown() override {
    hiddenWindowState = nullptr;
    state.FreeQueuedDatagrams();
  }

  static HWND hidden;
  EmulationState state;
};
HWND ControllerLinkTickTest::hidden = nullptr;

TEST_F(ControllerLinkTickTest, ReportsToTheControllerAndTakesSettingsSentDuringTheWait) {
  const EmulationSettings reply{0, 0, 0.5f, 0, 0, 0, 0};
  StandInController controller({&reply, 0});
  ASSERT_NE(controller.window(), HWND(INVALID_HANDLE_VALUE));
  state.holdQueue.Push(testing::MakeDatagram({100, 50}));
  {
    LockGuard guard(state.sentMeterLock);
    // Exactly 1000 ms before the tick at 5000, so still inside the window; it gives the 250 below.
    state.sentMeter.Record(250, 4000);
  }

  ControllerLinkTick(state, hidden, 5000);

  const std::vector<ReceivedReport> reports = controller.Reports();
  ASSERT_EQ(reports.size(), 1u) << "the tick returns once the controller has handled it";
  const ReceivedReport& r = reports[0];
  // Literals rather than sizeof, which would follow a changed struct and hide that the message no
  // longer matches what a controller expects.
  EXPECT_EQ(r.dwData, 1025u);
  EXPECT_EQ(r.cbData, 544u);
  EXPECT_EQ(r.wParam, reinterpret_cast<WPARAM>(hidden));
  EXPECT_EQ(r.report.processId, GetCurrentProcessId());
  char name[kExecutableNameSize];
  ExecutableNameFromCommandLine(GetCommandLineA(), name);
  EXPECT_STREQ(r.report.executableName, name);
  // Two empty names would also compare equal above; this makes sure the split found the
  // executable.
  EXPECT_NE(std::strstr(name, "controller_link_win32_test"), nullptr) << name;
  EXPECT_EQ(r.report.holdCount, 1u);
  EXPECT_EQ(r.report.holdBytes, 150u);
  EXPECT_EQ(r.report.sentBytesLastSecond, 250.0f);
  EXPECT_TRUE(SameSettings(state.activeSettings.Load(), reply))
      << "settings sent while the tick waited were handled on this thread";
}

TEST_F(ControllerLinkTickTest, WithoutAControllerEveryTickZeroesTheSettings) {
  const EmulationSettings sent{10, 20, 0.5f, 0.25f, 4, 100, 50};
  COPYDATASTRUCT message{77, sizeof sent, const_cast<EmulationSettings*>(&sent)};
  // Sent from the thread that owns the window, so HiddenProc runs directly and the settings are in
  // force when the call returns.
  SendMessageA(hidden, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message));
  ASSERT_TRUE(SameSettings(state.activeSettings.Load(), sent)) << "taken whatever dwData is";

  // With no window under the title, the tick itself stores zeros, so settings do not outlast their
  // controller.
  ControllerLinkTick(state, hidden, 1000);
  EXPECT_TRUE(SameSettings(state.activeSettings.Load(), EmulationSettings{}));
}

TEST_F(ControllerLinkTickTest, AStalledControllerHoldsTheTickOnlyForTheBound) {
  const EmulationSettings inForce{0, 64, 0, 0, 0, 100, 0};
  state.activeSettings.Store(inForce);
  StandInController controller({nullptr, 4000});
  ASSERT_NE(controller.window(), HWND(INVALID_HANDLE_VALUE));

  const DWORD start = GetTickCount();
  ControllerLinkTick(state, hidden, 1000);
  // Unsigned subtraction stays right when GetTickCount wraps past zero.
  const DWORD elapsed = GetTickCount() - start;
  // The 100 ms of slack allow for the coarse steps of GetTickCount, which can make the wait look
  // shorter than it was.
  EXPECT_GE(elapsed + 100, kReportSendTimeoutMs);
  EXPECT_LT(elapsed, kReportSendTimeoutMs + 2000) << "the wait is bounded";
  // The report was stored before the sleep began, so it counts although the send timed out.
  EXPECT_EQ(controller.Reports().size(), 1u);
  EXPECT_TRUE(SameSettings(state.activeSettings.Load(), inForce)) << "a controller exists: nothing zeroed";
}

TEST_F(ControllerLinkTickTest, OfTwoControllersOnlyTheOneFindWindowAnswersGetsTheReport) {
  StandInController first({});
  StandInController second({});
  ASSERT_NE(first.window(), HWND(INVALID_HANDLE_VALUE));
  ASSERT_NE(second.window(), HWND(INVALID_HANDLE_VALUE));
  // Both windows carry the same title and the test does not assume which is found; the tick is
  // held to the answer of the same lookup made just before it.
  HWND chosen = FindWindowA(nullptr, kControllerWindowTitle);

  ControllerLinkTick(state, hidden, 1000);
  const size_t toFirst = first.Reports().size();
  const size_t toSecond = second.Reports().size();
  EXPECT_EQ(toFirst + toSecond, 1u);
  EXPECT_EQ(toFirst == 1 ? first.window() : second.window(), chosen);
}

TEST_F(ControllerLinkTickTest, SettingsMessagesWithoutUsableDataChangeNothing) {
  const EmulationSettings inForce{1, 2, 0.5f, 0.5f, 3, 4, 5};
  state.activeSettings.Store(inForce);
  // A null structure, then null data with a full size of 28, both passed directly; the 20-byte
  // message goes through HiddenProc. None of them may touch inForce.
  ReceiveSettingsMessage(state, 0);
  COPYDATASTRUCT noData{0, 28, nullptr};
  ReceiveSettingsMessage(state, reinterpret_cast<LPARAM>(&noData));
  const char shortMessage[20] = {};
  COPYDATASTRUCT tooShort{0, sizeof shortMessage, const_cast<char*>(shortMessage)};
  SendMessageA(hidden, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooShort));
  EXPECT_TRUE(SameSettings(state.activeSettings.Load(), inForce));

  unsigned char longMessage[40];
  std::memset(longMessage, 0x55, sizeof longMessage);
  const EmulationSettings sent{7, 8, 0.0f, 0.0f, 9, 10, 11};
  std::memcpy(longMessage, &sent, sizeof sent);
  // dwData now equals the number the reports carry, and the settings are taken all the same.
  COPYDATASTRUCT longer{1025, sizeof longMessage, longMessage};
  SendMessageA(hidden, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&longer));
  EXPECT_TRUE(SameSettings(state.activeSettings.Load(), sent)) << "first 28 of 40 bytes";
}

}  // namespace
}  // namespace tarvelo
