#pragma once
// A controller window ("Tarvelo") that takes the reports of its own process's provider only and
// keeps nothing per report, so that it can stay open
// through thousands of start and stop cycles without growing the heap it is measured by, and
// that can stop answering: with Hang() its window procedure stays inside the next report it
// takes until Resume(), as a controller whose thread no longer handles messages would.
//
//   QuietController controller;                // window exists from here
//   controller.WaitForReports(1, 3000);
//   controller.SendSettings(controller.LatestHiddenWindow(), {0, 0, 0.5f, 0, 0, 0, 0});
//   controller.Hang();  ... controller.Resume();
//   controller.Close();                        // window gone; providers zero their settings

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "emulation/emulation_settings.h"
#include "emulation/statistics_report.h"

namespace tarvelo::reliability {

class QuietController {
 public:
  QuietController();
  ~QuietController();
  QuietController(const QuietController&) = delete;
  QuietController& operator=(const QuietController&) = delete;

  void Close();
  bool IsOpen() const { return window_ != nullptr; }

  void Hang();    // the next report is taken and not answered until Resume()
  void Resume();
  bool IsHanging() const { return inHang_.load() != 0; }  // a report is held right now

  uint32_t Reports() const { return reports_.load(); }
  bool WaitForReports(uint32_t count, DWORD timeoutMs) const;
  HWND LatestHiddenWindow() const { return hidden_.load(); }
  uint32_t LatestIntakeBytes() const { return intakeBytes_.load(); }
  uint32_t MaxIntakeBytes() const { return maxIntakeBytes_.load(); }
  uint32_t ForeignReports() const { return foreignReports_.load(); }  // from other processes, ignored

  LRESULT SendSettings(HWND hiddenWindow, const EmulationSettings& settings);
  LRESULT SendRaw(HWND hiddenWindow, const void* data, DWORD size);
  // Settings messages that were not taken within the send's bound (or went nowhere).
  uint32_t FailedSends() const { return failedSends_.load(); }

 private:
  static DWORD WINAPI ThreadMain(LPVOID self);
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HANDLE ready_ = nullptr;
  HANDLE resume_ = nullptr;  // manual reset; set while not hanging
  HWND window_ = nullptr;
  std::atomic<uint32_t> reports_{0};
  std::atomic<HWND> hidden_{nullptr};
  std::atomic<uint32_t> intakeBytes_{0};
  std::atomic<uint32_t> maxIntakeBytes_{0};
  std::atomic<int> hangNext_{0};
  std::atomic<int> inHang_{0};
  std::atomic<uint32_t> failedSends_{0};
  std::atomic<uint32_t> foreignReports_{0};
};

}  // namespace tarvelo::reliability
