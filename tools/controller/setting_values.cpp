/*
 * Ties each setting's key to the SettingValues field that holds it, in one table, and reads,
 * checks, prints, merges and clears values by walking that table. Text becomes a value through
 * SetSettingValue, and SettingTexts and SettingValueText turn values back into text. A field stays
 * unset until something sets it, which lets one set of values be laid over another;
 * ToEmulationSettings and ToSettingsExtension then fill in the defaults. Those two and
 * DescribeSettings name the fields one by one, so a new setting needs lines there as well as a row
 * in the table.
 */
#include "tools/controller/setting_values.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "tools/controller/excerpt.h"

namespace tarvelo::controller {
namespace {

// Selects the parser, the range, the error text and whether a ramp may move the key. A new kind
// has to be considered wherever these are switched on; a `default` branch would take it for a
// plain whole number.
enum class Kind { kMilliseconds, kPercent, kKbps, kCount, kDistribution, kSwitch, kSeed, kDuration, kBytes };

// 864,000,000 ms. ParseDuration allows no more, whether for a timeline or a setting; durations
// held in a setting are also tested against kMaxStreamFaultMs.
constexpr uint64_t kMaxDurationMs = 10ull * 24 * 3600 * 1000;

// One row of the table. Exactly one member pointer is set: `percent` for kPercent, `whole` for the
// other kinds. SetSettingValue chooses by kind while other functions test the pointers, so a row
// where the two disagree would write through a null member pointer.
struct Key {
  std::string_view name;
  Kind kind;
  std::optional<uint32_t> SettingValues::*whole;
  std::optional<double> SettingValues::*percent;
};

// Names must be unique, since lookups such as IsSwitchKey stop at the first match. The order of
// the rows is the order of SettingKeys and SettingTexts. tcpStalled has no row, so no key sets it:
// the scenario player does, during an outage or a stall.
const Key kKeys[] = {
    {"latency", Kind::kMilliseconds, &SettingValues::latencyMs, nullptr},
    {"loss", Kind::kPercent, nullptr, &SettingValues::lossPercent},
    {"reorder", Kind::kPercent, nullptr, &SettingValues::reorderPercent},
    {"up", Kind::kKbps, &SettingValues::upKbps, nullptr},
    {"down", Kind::kKbps, &SettingValues::downKbps, nullptr},
    {"queue", Kind::kCount, &SettingValues::queue, nullptr},
    {"burst", Kind::kMilliseconds, &SettingValues::burstMs, nullptr},
    {"jitter", Kind::kMilliseconds, &SettingValues::jitterMs, nullptr},
    {"jitter-distribution", Kind::kDistribution, &SettingValues::jitterDistribution, nullptr},
    {"jitter-correlation", Kind::kPercent, nullptr, &SettingValues::jitterCorrelationPercent},
    {"allow-reorder", Kind::kSwitch, &SettingValues::allowReorder, nullptr},
    {"duplicate", Kind::kPercent, nullptr, &SettingValues::duplicatePercent},
    {"corrupt", Kind::kPercent, nullptr, &SettingValues::corruptPercent},
    {"bad-enter", Kind::kPercent, nullptr, &SettingValues::badEnterPercent},
    {"bad-leave", Kind::kPercent, nullptr, &SettingValues::badLeavePercent},
    {"bad-loss", Kind::kPercent, nullptr, &SettingValues::badLossPercent},
    {"good-loss", Kind::kPercent, nullptr, &SettingValues::goodLossPercent},
    {"seed", Kind::kSeed, &SettingValues::seed, nullptr},
    {"in-latency", Kind::kMilliseconds, &SettingValues::inLatencyMs, nullptr},
    {"in-jitter", Kind::kMilliseconds, &SettingValues::inJitterMs, nullptr},
    {"in-jitter-distribution", Kind::kDistribution, &SettingValues::inJitterDistribution, nullptr},
    {"in-loss", Kind::kPercent, nullptr, &SettingValues::inLossPercent},
    {"in-bad-enter", Kind::kPercent, nullptr, &SettingValues::inBadEnterPercent},
    {"in-bad-leave", Kind::kPercent, nullptr, &SettingValues::inBadLeavePercent},
    {"in-bad-loss", Kind::kPercent, nullptr, &SettingValues::inBadLossPercent},
    {"in-good-loss", Kind::kPercent, nullptr, &SettingValues::inGoodLossPercent},
    {"tcp-latency", Kind::kMilliseconds, &SettingValues::tcpLatencyMs, nullptr},
    {"tcp-in-latency", Kind::kMilliseconds, &SettingValues::tcpInLatencyMs, nullptr},
    {"tcp-jitter", Kind::kMilliseconds, &SettingValues::tcpJitterMs, nullptr},
    {"tcp-in-jitter", Kind::kMilliseconds, &SettingValues::tcpInJitterMs, nullptr},
    {"tcp-up", Kind::kKbps, &SettingValues::tcpUpKbps, nullptr},
    {"tcp-down", Kind::kKbps, &SettingValues::tcpDownKbps, nullptr},
    {"tcp-reset-after", Kind::kDuration, &SettingValues::tcpResetAfterMs, nullptr},
    {"tcp-reset-after-bytes", Kind::kBytes, &SettingValues::tcpResetAfterBytes, nullptr},
    {"tcp-close-after-bytes", Kind::kBytes, &SettingValues::tcpCloseAfterBytes, nullptr},
    {"tcp-slow-close", Kind::kDuration, &SettingValues::tcpSlowCloseMs, nullptr},
    {"tcp-stall-after", Kind::kDuration, &SettingValues::tcpStallAfterMs, nullptr},
    {"tcp-stall-for", Kind::kDuration, &SettingValues::tcpStallForMs, nullptr},
};
// The parser tests latency and jitter keys against kMaxMilliseconds and rates against kMaxWhole.
// If the stream or jitter limits move away from these, the build stops here.
static_assert(kMaxMilliseconds == kMaxStreamLatencyMs && kMaxMilliseconds == kMaxJitterMs);
static_assert(kMaxWhole == kMaxStreamCapKbps);

// In JitterDistribution's order.
constexpr std::string_view kDistributionNames[] = {"normal", "uniform", "pareto"};
// The position of a name is the stored value, so a distribution without a name must not compile.
static_assert(std::size(kDistributionNames) == kJitterDistributionCount);

bool ParseSwitch(std::string_view text, uint64_t& value) {
  for (std::string_view yes : {"1", "yes", "on", "true"}) {
    if (text == yes) {
      value = 1;
      return true;
    }
  }
  for (std::string_view no : {"0", "no", "off", "false"}) {
    if (text == no) {
      value = 0;
      return true;
    }
  }
  return false;
}

bool ParseDistribution(std::string_view text, uint64_t& value) {
  for (size_t i = 0; i < std::size(kDistributionNames); ++i) {
    if (text == kDistributionNames[i]) {
      value = i;
      return true;
    }
  }
  return false;
}

// Shared by the error of SetSettingValue and by FindSettingInfo, so both state the same range. It
// has to follow the limits that SetSettingValue tests.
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
    case Kind::kDistribution:
      return "expected normal, uniform or pareto";
    case Kind::kSwitch:
      return "expected yes or no (1 or 0)";
    case Kind::kSeed:
      return "expected a whole number from 0 to 4294967295";
    case Kind::kDuration:
      return "expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to " +
             std::to_string(kMaxStreamFaultMs / 1000) + "s";
    case Kind::kBytes:
      return "expected a whole number of bytes from 0 to 4294967295";
  }
  return {};
}

// A duration as ParseDuration reads it back: whole seconds as "30s", else "1500ms".
std::string DurationText(uint32_t ms) {
  // Without a unit, which ParseDuration would refuse; SetSettingValue accepts a bare "0" for a
  // duration.
  if (ms == 0) return "0";
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// The text of a key held in a whole-number field, as SetSettingValue takes it back.
std::string WholeText(Kind kind, uint32_t value) {
  switch (kind) {
    case Kind::kDistribution:
      // The remainder keeps the index inside the array whatever number the field holds: 4 would
      // read as "uniform". SettingValueText tests for such a number before it calls.
      return std::string(kDistributionNames[value % kJitterDistributionCount]);
    case Kind::kSwitch:
      return value != 0 ? "yes" : "no";
    case Kind::kDuration:
      return DurationText(value);
    default:
      return std::to_string(value);
  }
}

// For display: %g keeps six significant digits and may use an exponent, as in 1e-07, which
// ParseDecimal refuses. DecimalText is for text that will be read again.
std::string FormatPercent(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", percent);
  return text;
}

// A number as ParseDecimal reads it back: no exponent, no trailing zeros, and the 15
// significant digits a double holds, so that a value sent on (a `set` request, a recording)
// is not rounded to another one (0.0000001 stays itself).
std::string DecimalText(double value) {
  // Counts the digits before the point, which decides how many are left for the fraction. For
  // 250.5 it goes past 10 and 100 and stops at 1000, so 3; 12 decimals then print
  // 250.500000000000, and the zeros are dropped.
  int wholeDigits = 1;
  for (double scale = 10; scale <= value && wholeDigits < 15; scale *= 10) ++wholeDigits;
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", 15 - wholeDigits, value);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  // The point stopped the loop above, so the zeros of 100 stay. A whole value now ends in that
  // point: 5 prints as 5.00000000000000, is cut to "5." and here to "5".
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

// Only fields that `over` has set replace those here, and a set 0 counts: loss 0 laid over loss 5
// gives 0. tcpStalled has no row in the table and is not carried over.
void SettingValues::OverrideWith(const SettingValues& over) {
  for (const Key& key : kKeys) {
    if (key.whole != nullptr && (over.*key.whole).has_value()) this->*key.whole = over.*key.whole;
    if (key.percent != nullptr && (over.*key.percent).has_value()) this->*key.percent = over.*key.percent;
  }
}

bool IsSwitchKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name == name) return key.kind == Kind::kSwitch;
  }
  return false;
}

const std::vector<std::string_view>& SettingKeys() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const Key& key : kKeys) list.push_back(key.name);
    return list;
  }();
  return names;
}

// An unset field is left out, while one set to 0 is listed as "0" (or "no", or "normal"), so the
// difference survives when the texts are read back.
std::vector<std::pair<std::string_view, std::string>> SettingTexts(const SettingValues& values) {
  std::vector<std::pair<std::string_view, std::string>> texts;
  for (const Key& key : kKeys) {
    if (key.percent != nullptr && (values.*key.percent).has_value()) {
      texts.emplace_back(key.name, DecimalText(*(values.*key.percent)));
    } else if (key.whole != nullptr && (values.*key.whole).has_value()) {
      texts.emplace_back(key.name, WholeText(key.kind, *(values.*key.whole)));
    }
  }
  return texts;
}

// The kinds written as a plain number that can sensibly take values in between, which a seed
// cannot; durations carry a unit. ParseScenario asks here before it builds a ramp, so the player's
// SetSettingNumber finds the key.
bool IsRampableKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name == name) {
      return key.kind == Kind::kMilliseconds || key.kind == Kind::kPercent || key.kind == Kind::kKbps ||
             key.kind == Kind::kCount || key.kind == Kind::kBytes;
    }
  }
  return false;
}

// Checks no range: the caller must pass a value from 0 up to the key's limit. ParseScenario sees
// to it by checking both ends of a ramp, between which the steps lie.
bool SetSettingNumber(SettingValues& values, std::string_view name, double value) {
  if (!IsRampableKey(name)) return false;
  for (const Key& key : kKeys) {
    if (key.name != name) continue;
    if (key.percent != nullptr) {
      values.*key.percent = value;
    } else {
      // Adding a half and cutting off the fraction rounds to the nearest whole: 149.4 becomes 149
      // and 149.5 becomes 150. That holds only from 0 upwards, and a value outside 32 bits would
      // make the cast undefined.
      values.*key.whole = static_cast<uint32_t>(value + 0.5);
    }
  }
  return true;
}

// Digits only: no sign, blank or exponent. `value` is written only on success.
bool ParseWhole(std::string_view text, uint64_t max, uint64_t& value) {
  // The largest 19-digit number, just under 10^19, fits in 64 bits, where the limit is about 1.8 *
  // 10^19; so the sum below cannot wrap and `max` can be tested at the end. Leading zeros count
  // towards the 19.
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

// Reads the parts on either side of the first point as whole numbers. "5", "5." and ".5" pass, "."
// does not, and in "1.2.3" the second point fails as a non-digit. The result is never negative, so
// callers test only the upper end.
bool ParseDecimal(std::string_view text, double& value) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  // Whole numbers of up to 15 digits are exact in a double, so neither conversion below loses
  // anything.
  if (whole.size() > 15 || fraction.size() > 15) return false;
  uint64_t wholeValue = 0, fractionValue = 0;
  double fractionScale = 1;
  if (!whole.empty() && !ParseWhole(whole, UINT64_MAX, wholeValue)) return false;
  if (!fraction.empty() && !ParseWhole(fraction, UINT64_MAX, fractionValue)) return false;
  // The scale comes from the length and not the value, or leading zeros would be lost: "12.05" is
  // 12 + 5 / 100, not 12 + 5 / 10.
  for (size_t i = 0; i < fraction.size(); ++i) fractionScale *= 10;
  const double result = static_cast<double>(wholeValue) + static_cast<double>(fractionValue) / fractionScale;
  value = result;
  return true;
}

bool ParseDuration(std::string_view text, uint64_t& ms) {
  double scale = 0;
  std::string_view number;
  // `ms` has to be tried before `s`: "500ms" ends in an s too and would leave "500m" as the
  // number.
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    scale = 1;
    number = text.substr(0, text.size() - 2);
  } else if (text.size() > 1 && text.back() == 's') {
    scale = 1000;
    number = text.substr(0, text.size() - 1);
  } else if (text.size() > 1 && text.back() == 'm') {
    scale = 60000;
    number = text.substr(0, text.size() - 1);
  } else {
    return false;
  }
  double value = 0;
  if (!ParseDecimal(number, value)) return false;
  // To the nearest millisecond: 1.5s is 1500, and 0.0004s becomes 0, so a caller that needs a
  // length tests the result for 0.
  const double result = std::round(value * scale);
  // Compared as a double, before the cast: 15 digits of minutes come to about 6 * 10^19 ms, more
  // than 64 bits hold.
  if (result > static_cast<double>(kMaxDurationMs)) return false;
  ms = static_cast<uint64_t>(result);
  return true;
}

// For display, with a blank before the unit, so ParseDuration does not read it back; DurationText
// is for that. 1500 gives "1.5 s", 60000 "60 s" and 250 "250 ms".
std::string FormatDuration(uint64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms >= 1000) return FormatPercent(static_cast<double>(ms) / 1000.0) + " s";
  return std::to_string(ms) + " ms";
}

// On a bad value `values` keeps what it had and `error` says what was expected. For an unknown key
// `error` is not touched, so the caller has to word that case itself.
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
      switch (key.kind) {
        case Kind::kDistribution:
          ok = ParseDistribution(text, whole);
          break;
        case Kind::kSwitch:
          ok = ParseSwitch(text, whole);
          break;
        case Kind::kSeed:
        case Kind::kBytes:
          ok = ParseWhole(text, UINT32_MAX, whole);
          break;
        case Kind::kDuration:
          // A bare 0 needs no unit. Anything else must have one and stay within kMaxStreamFaultMs,
          // tested after ParseDuration's own limit of ten days.
          ok = text == "0" || (ParseDuration(text, whole) && whole <= kMaxStreamFaultMs);
          if (text == "0") whole = 0;
          break;
        default:
          ok = ParseWhole(text, key.kind == Kind::kMilliseconds ? kMaxMilliseconds : kMaxWhole, whole);
      }
      if (ok) values.*key.whole = static_cast<uint32_t>(whole);
    }
    if (ok) return SetResult::kOk;
    error = Expected(key.kind) + ", got '" + Excerpt(text) + "'";
    return SetResult::kBadValue;
  }
  return SetResult::kUnknownKey;
}

// Unset and 0 come out the same here, so merging has to be done first. Percentages become
// fractions (2.5 gives 0.025). The down rate goes out twice, here and as inboundCapKbps in
// ToSettingsExtension.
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

SettingsExtension ToSettingsExtension(const SettingValues& v) {
  auto chance = [](const std::optional<double>& percent) { return static_cast<float>(percent.value_or(0) / 100.0); };
  SettingsExtension e{};
  e.jitterMs = v.jitterMs.value_or(0);
  e.jitterDistribution = v.jitterDistribution.value_or(0);
  e.jitterCorrelation = chance(v.jitterCorrelationPercent);
  e.jitterReorders = v.allowReorder.value_or(0);
  e.duplicateChance = chance(v.duplicatePercent);
  e.corruptChance = chance(v.corruptPercent);
  e.badStateEnterChance = chance(v.badEnterPercent);
  e.badStateLeaveChance = chance(v.badLeavePercent);
  e.goodStateLossChance = chance(v.goodLossPercent);
  // With a bad-enter chance but no bad-loss given, the bad state loses everything; a bad-loss of 0
  // that was given stays 0. This reads badStateEnterChance, which therefore has to be set above.
  // The inbound side below works the same way.
  e.badStateLossChance = v.badLossPercent.has_value() ? chance(v.badLossPercent)
                         : e.badStateEnterChance != 0.0f ? 1.0f
                                                         : 0.0f;
  e.seed = v.seed.value_or(0);
  e.inboundLatencyMs = v.inLatencyMs.value_or(0);
  e.inboundJitterMs = v.inJitterMs.value_or(0);
  e.inboundJitterDistribution = v.inJitterDistribution.value_or(0);
  e.inboundLossChance = chance(v.inLossPercent);
  e.inboundBadStateEnterChance = chance(v.inBadEnterPercent);
  e.inboundBadStateLeaveChance = chance(v.inBadLeavePercent);
  e.inboundGoodStateLossChance = chance(v.inGoodLossPercent);
  e.inboundBadStateLossChance = v.inBadLossPercent.has_value()         ? chance(v.inBadLossPercent)
                                : e.inboundBadStateEnterChance != 0.0f ? 1.0f
                                                                       : 0.0f;
  e.inboundCapKbps = v.downKbps.value_or(0);
  e.streamLatencyMs = v.tcpLatencyMs.value_or(0);
  e.streamInboundLatencyMs = v.tcpInLatencyMs.value_or(0);
  e.streamJitterMs = v.tcpJitterMs.value_or(0);
  e.streamInboundJitterMs = v.tcpInJitterMs.value_or(0);
  e.streamUpKbps = v.tcpUpKbps.value_or(0);
  e.streamDownKbps = v.tcpDownKbps.value_or(0);
  e.streamResetAfterMs = v.tcpResetAfterMs.value_or(0);
  e.streamResetAfterBytes = v.tcpResetAfterBytes.value_or(0);
  e.streamCloseAfterBytes = v.tcpCloseAfterBytes.value_or(0);
  e.streamSlowCloseMs = v.tcpSlowCloseMs.value_or(0);
  e.streamStallAfterMs = v.tcpStallAfterMs.value_or(0);
  e.streamStallForMs = v.tcpStallForMs.value_or(0);
  e.streamStalled = v.tcpStalled ? 1 : 0;
  return e;
}

// A summary for people: a setting of 0 is left out like an unset one, so this text cannot show
// which fields were set.
std::string DescribeSettings(const SettingValues& v) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  // A value other than 0 can only come from a set field, so the optional may be read directly; the
  // tests below that do the same rest on this.
  if (v.latencyMs.value_or(0) != 0) add("latency " + std::to_string(*v.latencyMs) + " ms");
  if (v.lossPercent.value_or(0) != 0) add("loss " + FormatPercent(*v.lossPercent) + " %");
  if (v.reorderPercent.value_or(0) != 0) add("reorder " + FormatPercent(*v.reorderPercent) + " %");
  if (v.upKbps.value_or(0) != 0) add("up " + std::to_string(*v.upKbps) + " kbps");
  if (v.downKbps.value_or(0) != 0) add("down " + std::to_string(*v.downKbps) + " kbps");
  if (v.queue.value_or(0) != 0) add("queue " + std::to_string(*v.queue));
  if (v.burstMs.value_or(0) != 0) add("burst " + std::to_string(*v.burstMs) + " ms");
  const SettingsExtension e = ToSettingsExtension(v);
  if (e.jitterMs != 0) {
    std::string jitter = "jitter " + std::to_string(e.jitterMs) + " ms " + std::string(kDistributionNames[e.jitterDistribution]);
    if (e.jitterCorrelation != 0.0f) jitter += " correlated " + FormatPercent(*v.jitterCorrelationPercent) + " %";
    add(jitter + (e.jitterReorders != 0 ? " (may reorder)" : ""));
  }
  if (e.duplicateChance != 0.0f) add("duplicate " + FormatPercent(*v.duplicatePercent) + " %");
  if (e.corruptChance != 0.0f) add("corrupt " + FormatPercent(*v.corruptPercent) + " %");
  if (TwoStateLossIsOn(e)) {
    // With enter 1, leave 20 and nothing else given this reads "enter 1 %, leave 20 %, loss 0 %
    // good / 100 % bad". The bad loss is taken from the converted value, which has that default
    // filled in.
    add("two-state loss (enter " + FormatPercent(v.badEnterPercent.value_or(0)) + " %, leave " +
        FormatPercent(v.badLeavePercent.value_or(0)) + " %, loss " + FormatPercent(v.goodLossPercent.value_or(0)) +
        " % good / " + FormatPercent(static_cast<double>(e.badStateLossChance) * 100.0) + " % bad)");
  }
  if (e.seed != 0) add("seed " + std::to_string(e.seed));
  if (e.inboundLatencyMs != 0) add("in-latency " + std::to_string(e.inboundLatencyMs) + " ms");
  if (e.inboundJitterMs != 0) {
    add("in-jitter " + std::to_string(e.inboundJitterMs) + " ms " +
        std::string(kDistributionNames[e.inboundJitterDistribution]));
  }
  if (e.inboundLossChance != 0.0f) add("in-loss " + FormatPercent(*v.inLossPercent) + " %");
  if (e.inboundBadStateEnterChance != 0.0f || e.inboundGoodStateLossChance != 0.0f) {
    add("inbound two-state loss (enter " + FormatPercent(v.inBadEnterPercent.value_or(0)) + " %, leave " +
        FormatPercent(v.inBadLeavePercent.value_or(0)) + " %, loss " + FormatPercent(v.inGoodLossPercent.value_or(0)) +
        " % good / " + FormatPercent(static_cast<double>(e.inboundBadStateLossChance) * 100.0) + " % bad)");
  }
  auto ms = [](const char* name, uint32_t value) { return std::string(name) + " " + std::to_string(value) + " ms"; };
  auto kbps = [](const char* name, uint32_t value) { return std::string(name) + " " + std::to_string(value) + " kbps"; };
  auto time = [](const char* name, uint32_t value) { return std::string(name) + " " + FormatDuration(value); };
  if (e.streamLatencyMs != 0) add(ms("tcp-latency", e.streamLatencyMs));
  if (e.streamInboundLatencyMs != 0) add(ms("tcp-in-latency", e.streamInboundLatencyMs));
  if (e.streamJitterMs != 0) add(ms("tcp-jitter", e.streamJitterMs));
  if (e.streamInboundJitterMs != 0) add(ms("tcp-in-jitter", e.streamInboundJitterMs));
  if (e.streamUpKbps != 0) add(kbps("tcp-up", e.streamUpKbps));
  if (e.streamDownKbps != 0) add(kbps("tcp-down", e.streamDownKbps));
  if (e.streamResetAfterMs != 0) add(time("tcp-reset-after", e.streamResetAfterMs));
  if (e.streamResetAfterBytes != 0) add("tcp-reset-after-bytes " + std::to_string(e.streamResetAfterBytes));
  if (e.streamCloseAfterBytes != 0) add("tcp-close-after-bytes " + std::to_string(e.streamCloseAfterBytes));
  if (e.streamSlowCloseMs != 0) add(time("tcp-slow-close", e.streamSlowCloseMs));
  // A stall-after without its length stalls nothing, and is not shown as if it did.
  if (e.streamStallForMs != 0) {
    add(time("tcp-stall-for", e.streamStallForMs) +
        (e.streamStallAfterMs != 0 ? " after " + FormatDuration(e.streamStallAfterMs) : " from the connect"));
  }
  if (e.streamStalled != 0) add("tcp stalled");
  return text.empty() ? "none (pass-through)" : text;
}

// The list is built on the first call and never changed after, so the returned pointer stays valid
// for the rest of the run. Null for an unknown key.
const SettingInfo* FindSettingInfo(std::string_view name) {
  static const std::vector<SettingInfo> infos = [] {
    std::vector<SettingInfo> list;
    for (const Key& key : kKeys) {
      SettingInfo info;
      info.key = key.name;
      info.expected = Expected(key.kind);
      switch (key.kind) {
        case Kind::kMilliseconds:
          info.unit = "ms";
          break;
        case Kind::kPercent:
          info.input = SettingInput::kPercent;
          info.unit = "%";
          break;
        case Kind::kKbps:
          info.unit = "kbps";
          break;
        case Kind::kCount:
          info.unit = "datagrams";
          break;
        case Kind::kDistribution:
          info.input = SettingInput::kChoice;
          info.choices.assign(std::begin(kDistributionNames), std::end(kDistributionNames));
          break;
        case Kind::kSwitch:
          info.input = SettingInput::kSwitch;
          break;
        case Kind::kSeed:
          break;
        case Kind::kDuration:
          info.input = SettingInput::kDuration;
          break;
        case Kind::kBytes:
          info.unit = "bytes";
          break;
      }
      list.push_back(std::move(info));
    }
    return list;
  }();
  for (const SettingInfo& info : infos) {
    if (info.key == name) return &info;
  }
  return nullptr;
}

// Empty both for an unset field and for an unknown name.
std::string SettingValueText(const SettingValues& values, std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name != name) continue;
    if (key.percent != nullptr) {
      if (!(values.*key.percent).has_value()) return {};
      // Fixed notation, which ParseDecimal reads back; trailing zeros dropped.
      char text[64];
      std::snprintf(text, sizeof text, "%.15f", *(values.*key.percent));
      std::string result = text;
      while (!result.empty() && result.back() == '0') result.pop_back();
      if (!result.empty() && result.back() == '.') result.pop_back();
      return result;
    }
    if (!(values.*key.whole).has_value()) return {};
    const uint32_t value = *(values.*key.whole);
    // WholeText would fold such a number into a valid name; here it is shown as it is.
    if (key.kind == Kind::kDistribution && value >= std::size(kDistributionNames)) return std::to_string(value);
    return WholeText(key.kind, value);
  }
  return {};
}

// Unset is not 0: when these values are laid over others, a cleared field lets the one below show
// through. An unknown name changes nothing.
void ClearSettingValue(SettingValues& values, std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name != name) continue;
    if (key.percent != nullptr) values.*key.percent = std::nullopt;
    if (key.whole != nullptr) values.*key.whole = std::nullopt;
  }
}

}  // namespace tarvelo::controller
