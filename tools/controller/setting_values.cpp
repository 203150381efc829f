#include "tools/controller/setting_values.h"

#include <cstdio>

namespace tarvelo::controller {
namespace {

enum class Kind { kMilliseconds, kPercent, kKbps, kCount };

struct Key {
  std::string_view name;
  Kind kind;
  std::optional<uint32_t> SettingValues::*whole;
  std::optional<double> SettingValues::*percent;
};

const Key kKeys[] = {
    {"latency", Kind::kMilliseconds, &SettingValues::latencyMs, nullptr},
    {"loss", Kind::kPercent, nullptr, &SettingValues::lossPercent},
    {"reorder", Kind::kPercent, nullptr, &SettingValues::reorderPercent},
    {"up", Kind::kKbps, &SettingValues::upKbps, nullptr},
    {"down", Kind::kKbps, &SettingValues::downKbps, nullptr},
    {"queue", Kind::kCount, &SettingValues::queue, nullptr},
    {"burst", Kind::kMilliseconds, &SettingValues::burstMs, nullptr},
};

std::string Expected(Kind kind) {
  switch (kind) {
    case Kind::kMilliseconds:
      return "expected a whole number of milliseconds from 0 to " + std::to_string(kMaxMilliseconds);
    case Kind::kPercent:
      return "expected a percentage from 0 to 100";
    case Kind::kKbps:
      return "expected a rate in kilobits per second, a whole number from 0 to " + std::to_string(kMaxWhole);
    case Kind::kCount:
      return "expected a whole number of datagrams from 0 to " + std::to_string(kMaxWhole);
  }
  return {};
}

std::string FormatPercent(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", percent);
  return text;
}

}  // namespace

void SettingValues::OverrideWith(const SettingValues& over) {
  for (const Key& key : kKeys) {
    if (key.whole != nullptr && (over.*key.whole).has_value()) this->*key.whole = over.*key.whole;
    if (key.percent != nullptr && (over.*key.percent).has_value()) this->*key.percent = over.*key.percent;
  }
}

const std::vector<std::string_view>& SettingKeys() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const Key& key : kKeys) list.push_back(key.name);
    return list;
  }();
  return names;
}

bool ParseWhole(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > max) return false;
  value = result;
  return true;
}

bool ParseDecimal(std::string_view text, double& value) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  if (whole.size() > 15 || fraction.size() > 15) return false;
  uint64_t wholeValue = 0, fractionValue = 0;
  double fractionScale = 1;
  if (!whole.empty() && !ParseWhole(whole, UINT64_MAX, wholeValue)) return false;
  if (!fraction.empty() && !ParseWhole(fraction, UINT64_MAX, fractionValue)) return false;
  for (size_t i = 0; i < fraction.size(); ++i) fractionScale *= 10;
  const double result = static_cast<double>(wholeValue) + static_cast<double>(fractionValue) / fractionScale;
  value = result;
  return true;
}

SetResult SetSettingValue(SettingValues& values, std::string_view keyName, std::string_view text,
                          std::string& error) {
  for (const Key& key : kKeys) {
    if (key.name != keyName) continue;
    bool ok = false;
    if (key.kind == Kind::kPercent) {
      double percent = 0;
      ok = ParseDecimal(text, percent) && percent <= 100.0;
      if (ok) values.*key.percent = percent;
    } else {
      uint64_t whole = 0;
      ok = ParseWhole(text, key.kind == Kind::kMilliseconds ? kMaxMilliseconds : kMaxWhole, whole);
      if (ok) values.*key.whole = static_cast<uint32_t>(whole);
    }
    if (ok) return SetResult::kOk;
    error = Expected(key.kind) + ", got '" + std::string(text) + "'";
    return SetResult::kBadValue;
  }
  return SetResult::kUnknownKey;
}

EmulationSettings ToEmulationSettings(const SettingValues& v) {
  EmulationSettings s{};
  s.inboundKbps = static_cast<int32_t>(v.downKbps.value_or(0));
  s.outboundKbps = static_cast<int32_t>(v.upKbps.value_or(0));
  s.lossChance = static_cast<float>(v.lossPercent.value_or(0) / 100.0);
  s.reorderChance = static_cast<float>(v.reorderPercent.value_or(0) / 100.0);
  s.holdLimit = static_cast<int32_t>(v.queue.value_or(0));
  s.latencyMs = v.latencyMs.value_or(0);
  s.burstIntervalMs = v.burstMs.value_or(0);
  return s;
}

std::string DescribeSettings(const SettingValues& v) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (v.latencyMs.value_or(0) != 0) add("latency " + std::to_string(*v.latencyMs) + " ms");
  if (v.lossPercent.value_or(0) != 0) add("loss " + FormatPercent(*v.lossPercent) + " %");
  if (v.reorderPercent.value_or(0) != 0) add("reorder " + FormatPercent(*v.reorderPercent) + " %");
  if (v.upKbps.value_or(0) != 0) add("up " + std::to_string(*v.upKbps) + " kbps");
  if (v.downKbps.value_or(0) != 0) add("down " + std::to_string(*v.downKbps) + " kbps");
  if (v.queue.value_or(0) != 0) add("queue " + std::to_string(*v.queue));
  if (v.burstMs.value_or(0) != 0) add("burst " + std::to_string(*v.burstMs) + " ms");
  return text.empty() ? "none (pass-through)" : text;
}

}  // namespace tarvelo::controller
