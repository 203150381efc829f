/*
 * Plays the controller's side of the window-message link, so a test can see what a provider
 * reports and send settings back. A worker thread owns a window with the controller's title;
 * WM_COPYDATA messages reach Proc there, which sorts them by tag and stores copies under lock_.
 * The test's thread reads those through accessors that return copies, or polls with
 * WaitForReports. Settings go the other way, through SendRaw to the hidden window named in a
 * report. Close ends the message loop and joins the thread, and the destructor calls it as well.
 */
#include "tests/support/stand_in_controller/stand_in_controller.h"

#include <cstring>

#include "emulation/log_batch.h"

namespace tarvelo::testing {
namespace {

constexpr char kClassName[] = "TarveloStandInController";

}  // namespace

StandInController::StandInController() {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this, ready] { Run(ready); });
  // Run signals once the window exists and points back to this object, so a test normally finds
  // the controller ready when construction ends. The wait is limited to 10 seconds.
  WaitForSingleObject(ready, 10000);
  CloseHandle(ready);
}

StandInController::~StandInController() { Close(); }

void StandInController::Run(HANDLE ready) {
  threadId_ = GetCurrentThreadId();
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &Proc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kClassName;
  // Reserves room in each window for one pointer, which Proc reads to find its object.
  windowClass.cbWndExtra = sizeof(LONG_PTR);
  RegisterClassA(&windowClass);  // may exist from an earlier controller: fine
  window_ = CreateWindowExA(0, kClassName, kControllerWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                            windowClass.hInstance, nullptr);
  // Messages sent during CreateWindowExA arrive before this is set, which is why Proc must cope
  // with a null self.
  SetWindowLongPtrA(window_, 0, reinterpret_cast<LONG_PTR>(this));
  SetEvent(ready);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
}

void StandInController::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (!thread_.joinable()) return;
  PostThreadMessageA(threadId_, WM_APP, 0, 0);  // wakes GetMessage if needed
  // A window can be destroyed only by the thread that created it, so the request goes through
  // Proc. Destroying it posts the quit message that ends the loop, and join then returns.
  SendMessageA(window_, WM_CLOSE, 0, 0);
  thread_.join();
  window_ = nullptr;
}

LRESULT CALLBACK StandInController::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<StandInController*>(GetWindowLongPtrA(window, 0));
  switch (message) {
    case WM_COPYDATA: {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (self == nullptr) return 0;
      std::lock_guard<std::mutex> guard(self->lock_);
      ExtendedReport extended;
      if (copy != nullptr && copy->dwData == kExtendedReportTag &&
          ReadExtendedReport(copy->lpData, copy->cbData, extended)) {
        self->extendedReports_.push_back(extended);
        InboundReportCounts inbound;
        ReadInboundReportCounts(copy->lpData, copy->cbData, inbound);  // zeros from an older provider
        // One entry is added per extended report, so index i here belongs to extendedReports_[i].
        self->inboundCounts_.push_back(inbound);
        RulesReportCounts rules;
        // A report without readable rules counts leaves the last known ones in place.
        if (ReadRulesReportCounts(copy->lpData, copy->cbData, rules)) self->latestRules_ = rules;
        return 1;
      }
      if (copy != nullptr && copy->dwData == kLogBatchTag && copy->lpData != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
        // Copied because the sender's data is valid only while this message is being handled.
        self->logBatches_.emplace_back(bytes, bytes + copy->cbData);
        return 1;
      }
      // The size must match exactly. An extended report that could not be read also ends up here
      // and is counted as ignored.
      if (copy == nullptr || copy->dwData != kStatisticsReportTag || copy->cbData != sizeof(StatisticsReport)) {
        ++self->ignored_;
        return 0;
      }
      ReceivedReport received;
      std::memcpy(&received.report, copy->lpData, sizeof received.report);
      received.hiddenWindow = reinterpret_cast<HWND>(wParam);
      received.tickMs = GetTickCount();
      self->reports_.push_back(received);
      const DWORD delay = self->answerDelayMs_.load();
      if (delay != 0) {
        // The report is already stored, so readers can see it while the sender still waits for its
        // answer. The lock is taken again because guard releases it on return.
        self->lock_.unlock();
        Sleep(delay);
        self->lock_.lock();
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

std::vector<ReceivedReport> StandInController::Reports() {
  std::lock_guard<std::mutex> guard(lock_);
  return reports_;
}

bool StandInController::WaitForReports(size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (reports_.size() >= count) return true;
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
}

HWND StandInController::LatestHiddenWindow() {
  std::lock_guard<std::mutex> guard(lock_);
  return reports_.empty() ? nullptr : reports_.back().hiddenWindow;
}

int StandInController::IgnoredMessages() {
  std::lock_guard<std::mutex> guard(lock_);
  return ignored_;
}

std::vector<std::vector<unsigned char>> StandInController::LogBatches() {
  std::lock_guard<std::mutex> guard(lock_);
  return logBatches_;
}

std::vector<ExtendedReport> StandInController::ExtendedReports() {
  std::lock_guard<std::mutex> guard(lock_);
  return extendedReports_;
}

std::vector<InboundReportCounts> StandInController::InboundCounts() {
  std::lock_guard<std::mutex> guard(lock_);
  return inboundCounts_;
}

RulesReportCounts StandInController::LatestRulesCounts() {
  std::lock_guard<std::mutex> guard(lock_);
  return latestRules_;
}

LRESULT StandInController::SendExtendedSettings(HWND hiddenWindow, const EmulationSettings& settings,
                                                const SettingsExtension& extension) {
  unsigned char message[kExtendedSettingsMessageSize];
  EncodeExtendedSettings(settings, extension, message);
  return SendRaw(hiddenWindow, message, sizeof message);
}

LRESULT StandInController::SendSettings(HWND hiddenWindow, const EmulationSettings& settings, ULONG_PTR dwData) {
  return SendRaw(hiddenWindow, &settings, sizeof settings, dwData);
}

LRESULT StandInController::SendRaw(HWND hiddenWindow, const void* data, DWORD size, ULONG_PTR dwData) {
  COPYDATASTRUCT copy{dwData, size, const_cast<void*>(data)};
  // Remains 0 if the send fails or times out after 5 seconds, so the caller cannot tell that from
  // a receiver that answered 0.
  DWORD_PTR answer = 0;
  SendMessageTimeoutA(hiddenWindow, WM_COPYDATA, reinterpret_cast<WPARAM>(window_), reinterpret_cast<LPARAM>(&copy),
                      SMTO_NORMAL, 5000, &answer);
  return static_cast<LRESULT>(answer);
}

}  // namespace tarvelo::testing
