#include "emulation/report_sender_win32.h"

#include <atomic>
#include <cstring>
#include <new>

#include "emulation/clock.h"
#include "emulation/controller_link_win32.h"
#include "emulation/datagram_log.h"
#include "emulation/extended_report.h"
#include "emulation/pump.h"

namespace tarvelo {
namespace {

// How long a stop waits beyond the report bound for the thread to leave.
constexpr DWORD kStopSlackMs = 500;

// One run of the report thread. The thread and its starter each hold a reference: a thread
// still inside a send to a hung controller when the stop gives up waiting frees it itself
// once the send returns, and never touches a later run's state.
struct ReportChannel {
  HANDLE thread = nullptr;
  HANDLE wake = nullptr;  // auto-reset: a report is waiting, or the stop
  std::atomic<uint32_t> stop{0};
  std::atomic<uint32_t> busy{0};  // 1 from a hand-over until that report has gone
  std::atomic<uint32_t> controllerMissing{0};
  uint32_t settingsMessagesAtReport = 0;  // set by the pump before each hand-over
  uint32_t settingsMessagesAtMissing = 0;  // written before controllerMissing is set
  std::atomic<HWND> hiddenWindow{nullptr};
  std::atomic<int> references{2};
};

// The controller window of the last report, kept across starts in the process: an extension
// heard from one controller does not make a later one, which may speak only the 544-byte
// report, get the extended report.
std::atomic<HWND> lastController{nullptr};

void Release(ReportChannel* channel) {
  if (channel->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  CloseHandle(channel->wake);
  delete channel;
}

std::atomic<ReportChannel*> current{nullptr};

// Written by the pump only while the channel is not busy, read by the thread only while it
// is. They stay in place after a send (and after a stop), for a controller in this same
// process that takes a timed-out message late and reads the data where it lies.
StatisticsReport report;
COPYDATASTRUCT reportData;
ExtendedReportWithRules extendedReport;
COPYDATASTRUCT extendedData;

bool SendToController(HWND controller, HWND hiddenWindow, COPYDATASTRUCT& data) {
  DWORD_PTR answer = 0;  // not examined
  return SendMessageTimeoutA(controller, WM_COPYDATA, reinterpret_cast<WPARAM>(hiddenWindow),
                             reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kReportSendTimeoutMs, &answer) != 0;
}

// The log's batches, as the reports: written and read on the one thread that sends them.
unsigned char logBatch[kMaxLogBatchBytes];
COPYDATASTRUCT logData;
// At four ticks a second, 64 batches a tick carry far more than a busy sender writes.
constexpr int kLogBatchesPerTick = 64;

using PreciseTimeCall = void(WINAPI*)(LPFILETIME);

// Microseconds since 1970 UTC, finer where the system can say.
uint64_t UtcMicroseconds() {
  static const PreciseTimeCall precise = reinterpret_cast<PreciseTimeCall>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  FILETIME time;
  if (precise != nullptr) {
    precise(&time);
  } else {
    GetSystemTimeAsFileTime(&time);
  }
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr uint64_t kFrom1601To1970Us = 11644473600000000ull;
  return ticks / 10 - kFrom1601To1970Us;
}

// What the ring holds goes out, then the log follows the request in force (on, a new snap
// length, or off).
void SendLog(EmulationState& state, HWND controller, HWND hidden) {
  DatagramLog& log = ProcessDatagramLog();
  // Only the report thread carries the log: one stopped (or never started) leaves it off,
  // also when a send that outlived the stop returns here late.
  if (current.load(std::memory_order_acquire) == nullptr) {
    log.Configure(0);
    return;
  }
  for (int i = 0; i < kLogBatchesPerTick && log.IsOn(); ++i) {
    const uint64_t clockUs = NowMicroseconds();
    const size_t size = log.TakeBatch(logBatch, GetCurrentProcessId(), clockUs, UtcMicroseconds());
    if (size == 0) break;
    logData.dwData = kLogBatchTag;
    logData.cbData = static_cast<DWORD>(size);
    logData.lpData = logBatch;
    if (!SendToController(controller, hidden, logData)) {
      LogBatchHeader header;
      std::memcpy(&header, logBatch, sizeof header);
      log.Unsent(header.recordCount, header.lostRecords);
      break;
    }
  }
  log.Configure(state.activeExtension.Load().logSnapBytes);
}

// The report in `report` (and the extended report when this controller reads it) to the
// controller window; false when there is none.
bool SendReports(EmulationState& state, HWND hidden, uint32_t settingsMessagesAtReport) {
  HWND controller = FindWindowA(nullptr, kControllerWindowTitle);
  if (controller == nullptr) {
    lastController.store(nullptr, std::memory_order_relaxed);
    ProcessDatagramLog().Configure(0);  // no one to tell
    return false;
  }
  // A new controller: what an earlier one said does not count for it, but settings that came
  // after this report was built are the new controller's own.
  if (controller != lastController.exchange(controller, std::memory_order_relaxed) &&
      state.settingsMessages.load(std::memory_order_acquire) == settingsMessagesAtReport) {
    state.extendedSettingsReceived.store(0, std::memory_order_relaxed);
  }
  reportData.dwData = kStatisticsReportTag;
  reportData.cbData = sizeof report;
  reportData.lpData = &report;
  const bool taken = SendToController(controller, hidden, reportData);
  // Read after the first send: settings taken while it waited count for this report. A
  // controller that did not take the first in time is not sent the second.
  if (taken && state.extendedSettingsReceived.load(std::memory_order_relaxed) != 0) {
    BuildExtendedReportWithRules(state.counters, state.inboundCounters, state.rules,
                                 state.lastRulesOutcome.load(std::memory_order_relaxed), GetCurrentProcessId(),
                                 state.lastExtensionOutcome.load(std::memory_order_relaxed), extendedReport);
    extendedData.dwData = kExtendedReportTag;
    extendedData.cbData = sizeof extendedReport;
    extendedData.lpData = &extendedReport;
    SendToController(controller, hidden, extendedData);
  }
  if (taken) SendLog(state, controller, hidden);
  return true;
}

void SendOne(ReportChannel& channel, EmulationState& state) {
  if (SendReports(state, channel.hiddenWindow.load(std::memory_order_acquire), channel.settingsMessagesAtReport)) {
    return;
  }
  channel.settingsMessagesAtMissing = channel.settingsMessagesAtReport;
  channel.controllerMissing.store(1, std::memory_order_release);
  WakeEmulationPump();
}

DWORD WINAPI ReportThreadMain(LPVOID parameter) {
  auto* channel = static_cast<ReportChannel*>(parameter);
  // Keeps this module loaded while the thread runs, whatever name it was loaded under.
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ReportThreadMain), &self);
  EmulationState& state = Emulation();
  for (;;) {
    WaitForSingleObject(channel->wake, INFINITE);
    if (channel->stop.load(std::memory_order_acquire) != 0) break;
    if (channel->busy.load(std::memory_order_acquire) == 0) continue;
    SendOne(*channel, state);
    channel->busy.store(0, std::memory_order_release);
  }
  Release(channel);
  FreeLibraryAndExitThread(self, 0);
}

}  // namespace

bool StartReportSender(HWND hiddenWindow) {
  if (current.load(std::memory_order_acquire) != nullptr) return true;
  auto* channel = new (std::nothrow) ReportChannel;
  if (channel == nullptr) return false;
  channel->hiddenWindow.store(hiddenWindow, std::memory_order_relaxed);
  channel->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (channel->wake != nullptr) {
    channel->thread = CreateThread(nullptr, 0, &ReportThreadMain, channel, 0, nullptr);
  }
  if (channel->thread == nullptr) {
    if (channel->wake != nullptr) CloseHandle(channel->wake);
    delete channel;
    return false;
  }
  current.store(channel, std::memory_order_release);
  return true;
}

void StopReportSender() {
  ReportChannel* channel = current.exchange(nullptr, std::memory_order_acq_rel);
  if (channel == nullptr) return;
  channel->stop.store(1, std::memory_order_release);
  SetEvent(channel->wake);
  // Past the bound the thread is still inside a send; it leaves by itself once that returns.
  WaitForSingleObject(channel->thread, kReportSendTimeoutMs + kStopSlackMs);
  CloseHandle(channel->thread);
  Release(channel);
  // Nothing carries records from here on: the clean-up's last datagrams are not looked up.
  ProcessDatagramLog().Configure(0);
}

bool ReportSenderRunning() { return current.load(std::memory_order_acquire) != nullptr; }

void SetReportHiddenWindow(HWND hiddenWindow) {
  ReportChannel* channel = current.load(std::memory_order_acquire);
  if (channel != nullptr) channel->hiddenWindow.store(hiddenWindow, std::memory_order_release);
}

bool OfferReport(const StatisticsReport& built, uint32_t settingsMessages) {
  ReportChannel* channel = current.load(std::memory_order_acquire);
  if (channel == nullptr || channel->busy.load(std::memory_order_acquire) != 0) return false;
  report = built;
  channel->settingsMessagesAtReport = settingsMessages;
  channel->busy.store(1, std::memory_order_release);
  SetEvent(channel->wake);
  return true;
}

bool TakeControllerMissing(uint32_t* settingsMessagesAtReport) {
  ReportChannel* channel = current.load(std::memory_order_acquire);
  if (channel == nullptr || channel->controllerMissing.exchange(0, std::memory_order_acq_rel) == 0) return false;
  *settingsMessagesAtReport = channel->settingsMessagesAtMissing;
  return true;
}

bool SendReportNow(EmulationState& state, const StatisticsReport& built, HWND hiddenWindow) {
  report = built;
  return SendReports(state, hiddenWindow, state.settingsMessages.load(std::memory_order_acquire));
}

}  // namespace tarvelo
