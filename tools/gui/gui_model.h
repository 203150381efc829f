#pragma once
// Everything tarvelo-gui decides, apart from windows: the settings being edited and whether
// they are in force, which processes take them (a tick per process), the provider table that
// says which settings messages are due, and the rate history the plot draws.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/profiles.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/setting_values.h"
#include "tools/gui/rate_history.h"

namespace tarvelo::gui {

using controller::SettingValues;

struct ProcessRow {
  uint32_t processId = 0;
  std::string name;  // as reported (ANSI)
  double sentPerSecond = 0;
  double receivedPerSecond = 0;
  uint32_t queuedDatagrams = 0;  // in the hold queue
  uint64_t queuedBytes = 0;      // intake, hold and release queues
  bool ticked = true;
  std::string state;  // "emulated", "zero" or "pending"
};

class GuiModel {
 public:
  GuiModel();
  GuiModel(const GuiModel&) = delete;  // the table's targeting refers to this model
  GuiModel& operator=(const GuiModel&) = delete;

  // A settings edit: `text` for `key` as on the command line; empty text unsets it. On bad
  // text nothing changes and `error` reads "<key>: expected ..., got '...'".
  bool SetValue(std::string_view key, std::string_view text, std::string& error, uint64_t nowMs);
  // A built-in profile or a profile file replaces every value; nothing changes on error.
  bool LoadProfile(const std::string& nameOrPath, const controller::FileReader& read, std::string& error,
                   uint64_t nowMs);
  void SetValues(const SettingValues& values, uint64_t nowMs);
  const SettingValues& Values() const { return values_; }

  // The master switch: off, every provider gets zeros; on, the ticked ones get the values.
  void SetMaster(bool on, uint64_t nowMs);
  bool Master() const { return master_; }

  // Ticks are kept by process id and the name it reports, so a new process that reuses the
  // id of one unticked earlier is ticked.
  void SetTicked(uint32_t processId, bool ticked, uint64_t nowMs);
  bool Ticked(uint32_t processId) const;

  // A WM_COPYDATA that reached the window (see ProviderTable::OnMessage).
  const controller::ProviderEntry* OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                             uint64_t nowMs);
  // Drops silent providers, with their ticks and history.
  void DropSilent(uint64_t nowMs);

  controller::ProviderTable& Table() { return table_; }
  const RateHistory& History() const { return history_; }
  std::vector<ProcessRow> Rows() const;
  // "emulation off" or what ticked processes get.
  std::string InForceText() const;

 private:
  // Gives the table the new state and marks the plot of every process whose settings change.
  void Apply(uint64_t nowMs);

  SettingValues values_;
  bool master_ = false;
  std::map<uint32_t, std::string> unticked_;  // process id -> the name it had when unticked
  controller::ProviderTable table_;
  RateHistory history_;
};

}  // namespace tarvelo::gui
