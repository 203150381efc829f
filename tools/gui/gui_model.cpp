#include "tools/gui/gui_model.h"

#include <cstring>

namespace tarvelo::gui {
namespace {

using controller::ProviderEntry;

bool SameDesired(const controller::ProviderTable& table, const ProviderEntry& entry, const EmulationSettings& settings,
                 const SettingsExtension& extension) {
  const EmulationSettings nowSettings = table.DesiredFor(entry);
  const SettingsExtension nowExtension = table.DesiredExtensionFor(entry);
  return std::memcmp(&nowSettings, &settings, sizeof settings) == 0 &&
         std::memcmp(&nowExtension, &extension, sizeof extension) == 0;
}

}  // namespace

GuiModel::GuiModel() : table_({}, EmulationSettings{}) { Apply(0); }

bool GuiModel::SetValue(std::string_view key, std::string_view text, std::string& error, uint64_t nowMs) {
  SettingValues next = values_;
  if (text.empty()) {
    if (controller::FindSettingInfo(key) == nullptr) {
      error = std::string(key) + ": unknown setting";
      return false;
    }
    controller::ClearSettingValue(next, key);
  } else {
    std::string why;
    switch (controller::SetSettingValue(next, key, text, why)) {
      case controller::SetResult::kOk:
        break;
      case controller::SetResult::kUnknownKey:
        error = std::string(key) + ": unknown setting";
        return false;
      case controller::SetResult::kBadValue:
        error = std::string(key) + ": " + why;
        return false;
    }
  }
  SetValues(next, nowMs);
  return true;
}

bool GuiModel::LoadProfile(const std::string& nameOrPath, const controller::FileReader& read, std::string& error,
                           uint64_t nowMs) {
  SettingValues loaded;
  if (!controller::LoadProfile(nameOrPath, read, loaded, error)) return false;
  SetValues(loaded, nowMs);
  return true;
}

void GuiModel::SetValues(const SettingValues& values, uint64_t nowMs) {
  values_ = values;
  Apply(nowMs);
}

void GuiModel::SetMaster(bool on, uint64_t nowMs) {
  master_ = on;
  Apply(nowMs);
}

void GuiModel::SetTicked(uint32_t processId, bool ticked, uint64_t nowMs) {
  if (ticked) {
    unticked_.erase(processId);
  } else {
    const auto& entries = table_.Entries();
    const auto it = entries.find(processId);
    if (it == entries.end()) return;  // only processes that are there can be unticked
    unticked_[processId] = it->second.name;
  }
  Apply(nowMs);
}

bool GuiModel::Ticked(uint32_t processId) const {
  const auto it = unticked_.find(processId);
  if (it == unticked_.end()) return true;
  const auto& entries = table_.Entries();
  const auto entry = entries.find(processId);
  return entry != entries.end() && entry->second.name != it->second;
}

const ProviderEntry* GuiModel::OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                         uint64_t nowMs) {
  const ProviderEntry* entry = table_.OnMessage(dwData, data, size, window, nowMs);
  if (entry == nullptr || dwData != kStatisticsReportTag) return entry;
  const auto unticked = unticked_.find(entry->processId);
  if (unticked != unticked_.end() && unticked->second != entry->name) {
    unticked_.erase(unticked);  // another program under a reused id
    history_.Forget(entry->processId);
  }
  history_.Add(entry->processId, nowMs, entry->report.sentBytesLastSecond, entry->report.receivedBytesLastSecond);
  return entry;
}

void GuiModel::DropSilent(uint64_t nowMs) {
  table_.DropSilent(nowMs);
  const auto& entries = table_.Entries();
  for (auto it = unticked_.begin(); it != unticked_.end();) {
    it = entries.count(it->first) == 0 ? unticked_.erase(it) : std::next(it);
  }
  history_.Retain([&entries](uint32_t processId) { return entries.count(processId) != 0; });
}

void GuiModel::Apply(uint64_t nowMs) {
  struct Before {
    EmulationSettings settings;
    SettingsExtension extension;
  };
  std::map<uint32_t, Before> before;
  for (const auto& [processId, entry] : table_.Entries()) {
    before[processId] = {table_.DesiredFor(entry), table_.DesiredExtensionFor(entry)};
  }
  table_.SetConfigured(controller::ToEmulationSettings(values_), controller::ToSettingsExtension(values_));
  table_.SetTargeting([this](uint32_t processId, std::string_view name) {
    if (!master_) return false;
    const auto it = unticked_.find(processId);
    return it == unticked_.end() || it->second != name;
  });
  for (const auto& [processId, entry] : table_.Entries()) {
    const Before& was = before[processId];
    if (!SameDesired(table_, entry, was.settings, was.extension)) history_.Mark(processId, nowMs);
  }
}

std::vector<ProcessRow> GuiModel::Rows() const {
  std::vector<ProcessRow> rows;
  for (const auto& [processId, entry] : table_.Entries()) {
    ProcessRow row;
    row.processId = processId;
    row.name = entry.name;
    row.sentPerSecond = entry.report.sentBytesLastSecond;
    row.receivedPerSecond = entry.report.receivedBytesLastSecond;
    row.queuedDatagrams = entry.report.holdCount;
    row.queuedBytes = uint64_t{entry.report.intakeBytes} + entry.report.holdBytes + entry.report.releaseBytes;
    row.ticked = Ticked(processId);
    row.state = !table_.HoldsDesired(entry) ? "pending" : entry.emulated ? "emulated" : "zero";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string GuiModel::InForceText() const {
  if (!master_) return "emulation off: every process passes through";
  return controller::DescribeSettings(values_);
}

}  // namespace tarvelo::gui
