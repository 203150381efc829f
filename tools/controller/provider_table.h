#pragma once
// The controller's view of the providers: one entry per reporting process, keyed by the
// process id of its reports, with the hidden window that its settings go to and what was
// last delivered there. Decides which settings messages are due; the window layer sends them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/statistics_report.h"
#include "tools/controller/controller_options.h"

namespace tarvelo::controller {

struct ProviderEntry {
  uint32_t processId = 0;
  uintptr_t window = 0;  // the provider's hidden window, from the report's wParam
  std::string name;      // as reported, in the provider's ANSI code page
  StatisticsReport report{};
  uint64_t lastReportMs = 0;
  uint64_t reportCount = 0;
  bool emulated = false;         // takes the configured settings (else zeros, under --only)
  bool delivered = false;        // deliveredSettings reached `window`
  EmulationSettings deliveredSettings{};
  bool mayRetry = true;          // after a failed send, wait for the next report
};

struct SettingsSend {
  uint32_t processId;
  uintptr_t window;
  EmulationSettings settings;
};

class ProviderTable {
 public:
  // An entry that has not reported for this long is taken for gone and dropped.
  static constexpr uint64_t kSilenceMs = 5000;

  ProviderTable(std::vector<OnlyFilter> only, const EmulationSettings& configured)
      : only_(std::move(only)), configured_(configured) {}

  // A WM_COPYDATA that reached the controller window. A report is exactly 544 bytes with
  // dwData 1025 and a window to answer to; anything else is ignored and counted. Returns the
  // updated entry, or null when the message was ignored.
  const ProviderEntry* OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                 uint64_t nowMs);

  void DropSilent(uint64_t nowMs);

  // The settings a provider should hold now.
  EmulationSettings DesiredFor(const ProviderEntry& entry) const;
  bool HoldsDesired(const ProviderEntry& entry) const;
  // Providers whose window does not hold what it should, and may be tried now.
  std::vector<SettingsSend> DueSends() const;
  // All-zero settings for every known provider, whatever it holds.
  std::vector<SettingsSend> ZeroSendsToAll() const;
  // Records how a send went; ignored when the provider or its window changed meanwhile.
  void OnSendResult(const SettingsSend& send, bool delivered);

  const std::map<uint32_t, ProviderEntry>& Entries() const { return entries_; }
  uint64_t IgnoredMessages() const { return ignored_; }
  const EmulationSettings& Configured() const { return configured_; }

 private:
  std::vector<OnlyFilter> only_;
  EmulationSettings configured_;
  std::map<uint32_t, ProviderEntry> entries_;
  uint64_t ignored_ = 0;
};

}  // namespace tarvelo::controller
