/*
 * Opens a controller window on a thread of its own, takes statistics reports through WM_COPYDATA
 * and sends settings to a provider's hidden window. The window procedure stores counts and latest
 * values in atomics, which the test's threads poll without a lock. A hang is a one-shot flag plus
 * an event: the next accepted report takes the flag and blocks the window thread until the event
 * is set.
 */
#include "tests/reliability/support/quiet_controller.h"

#include <cstring>

namespace tarvelo::reliability {
namespace {

constexpr char kClassName[] = "TarveloQuietController";

}  // namespace

QuietController::QuietController() {
  ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  resume_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  thread_ = CreateThread(nullptr, 0, &ThreadMain, this, 0, &threadId_);
  // window_ is a plain field, written by the new thread before it signals, so this wait is what
  // makes it readable here.
  if (thread_ != nullptr) WaitForSingleObject(ready_, 10000);
}

QuietController::~QuietController() {
  // The window thread uses both events, so it is stopped before they are closed.
  Close();
  CloseHandle(ready_);
  CloseHandle(resume_);
}

DWORD WINAPI QuietController::ThreadMain(LPVOID parameter) {
  auto* self = static_cast<QuietController*>(parameter);
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &Proc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kClassName;
  windowClass.cbWndExtra = sizeof(LONG_PTR);
  RegisterClassA(&windowClass);  // left from an earlier controller: fine
  HWND window = CreateWindowExA(0, kClassName, kControllerWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  // Messages sent during creation arrive before this pointer is stored, so Proc can see a null
  // self.
  SetWindowLongPtrA(window, 0, reinterpret_cast<LONG_PTR>(self));
  self->window_ = window;
  SetEvent(self->ready_);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}

void QuietController::Close() {
  if (thread_ == nullptr) return;
  // A window thread held in a report would never reach WM_CLOSE, so the hang is released first.
  Resume();
  // A window can be destroyed only by its own thread. WM_CLOSE leads there to WM_DESTROY and the
  // quit message, which ends the loop in ThreadMain.
  PostMessageA(window_, WM_CLOSE, 0, 0);
  WaitForSingleObject(thread_, 10000);
  CloseHandle(thread_);
  thread_ = nullptr;
  window_ = nullptr;
}

void QuietController::Hang() {
  // The event is reset before the flag is set; the other way round, a report could take the flag
  // and pass straight through the event.
  ResetEvent(resume_);
  hangNext_ = 1;
}

void QuietController::Resume() {
  hangNext_ = 0;
  SetEvent(resume_);
}

bool QuietController::WaitForReports(uint32_t count, DWORD timeoutMs) const {
  const DWORD start = GetTickCount();
  while (reports_.load() < count) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

LRESULT CALLBACK QuietController::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<QuietController*>(GetWindowLongPtrA(window, 0));
  switch (message) {
    case WM_COPYDATA: {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (self == nullptr || copy == nullptr || copy->dwData != kStatisticsReportTag ||
          copy->cbData != sizeof(StatisticsReport)) {
        return 0;
      }
      StatisticsReport report;
      std::memcpy(&report, copy->lpData, sizeof report);
      // Only this process's provider: under Wine a window search can reach the windows of
      // other test processes, whatever desktop they run on.
      if (report.processId != GetCurrentProcessId()) {
        ++self->foreignReports_;
        return 0;
      }
      // The values are stored before reports_ goes up, so a thread that has seen the count also
      // sees values at least as recent as that report.
      self->intakeBytes_ = report.intakeBytes;
      if (report.intakeBytes > self->maxIntakeBytes_) self->maxIntakeBytes_ = report.intakeBytes;
      self->hidden_ = reinterpret_cast<HWND>(wParam);
      ++self->reports_;
      // The exchange clears the flag, so one Hang() holds one report. That report is already
      // counted, and WaitForReports can return while it is held.
      if (self->hangNext_.exchange(0) != 0) {
        // Stays inside the message: the sender waits on us until its own bound runs out.
        self->inHang_ = 1;
        WaitForSingleObject(self->resume_, INFINITE);
        self->inHang_ = 0;
      }
      return 1;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

LRESULT QuietController::SendSettings(HWND hiddenWindow, const EmulationSettings& settings) {
  return SendRaw(hiddenWindow, &settings, sizeof settings);
}

LRESULT QuietController::SendRaw(HWND hiddenWindow, const void* data, DWORD size) {
  COPYDATASTRUCT copy{0, size, const_cast<void*>(data)};
  DWORD_PTR answer = 0;
  // The answer stays 0 on a time-out, which looks like a receiver answering 0; failedSends_ tells
  // the two apart.
  if (!SendMessageTimeoutA(hiddenWindow, WM_COPYDATA, reinterpret_cast<WPARAM>(window_),
                           reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 5000, &answer)) {
    ++failedSends_;
  }
  return static_cast<LRESULT>(answer);
}

}  // namespace tarvelo::reliability
