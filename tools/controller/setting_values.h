#pragma once
// The conditions as a user writes them (milliseconds, percentages, kilobits per second, a
// datagram count, a distribution, a switch, a seed), the keys shared by the command line and
// profile files, and the conversion into the settings record and its extension.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulation/emulation_settings.h"
#include "emulation/settings_extension.h"

namespace tarvelo::controller {

struct SettingValues {
  std::optional<uint32_t> latencyMs;
  std::optional<double> lossPercent;
  std::optional<double> reorderPercent;
  std::optional<uint32_t> upKbps;
  std::optional<uint32_t> downKbps;
  std::optional<uint32_t> queue;  // hold limit in datagrams
  std::optional<uint32_t> burstMs;
  // The extension's conditions.
  std::optional<uint32_t> jitterMs;
  std::optional<uint32_t> jitterDistribution;  // a JitterDistribution
  std::optional<double> jitterCorrelationPercent;
  std::optional<uint32_t> allowReorder;  // 0 or 1
  std::optional<double> duplicatePercent;
  std::optional<double> corruptPercent;
  std::optional<double> badEnterPercent;
  std::optional<double> badLeavePercent;
  std::optional<double> badLossPercent;  // unset: 100 while bad-enter is set
  std::optional<double> goodLossPercent;
  std::optional<uint32_t> seed;
  // The inbound conditions, as their outbound kin; down is also the extension's inbound cap.
  std::optional<uint32_t> inLatencyMs;
  std::optional<uint32_t> inJitterMs;
  std::optional<uint32_t> inJitterDistribution;  // a JitterDistribution
  std::optional<double> inLossPercent;
  std::optional<double> inBadEnterPercent;
  std::optional<double> inBadLeavePercent;
  std::optional<double> inBadLossPercent;  // unset: 100 while in-bad-enter is set
  std::optional<double> inGoodLossPercent;
  // TCP streams: latency and jitter each way, caps each way, and the faults (times in
  // milliseconds, thresholds in bytes).
  std::optional<uint32_t> tcpLatencyMs;
  std::optional<uint32_t> tcpInLatencyMs;
  std::optional<uint32_t> tcpJitterMs;
  std::optional<uint32_t> tcpInJitterMs;
  std::optional<uint32_t> tcpUpKbps;
  std::optional<uint32_t> tcpDownKbps;
  std::optional<uint32_t> tcpResetAfterMs;
  std::optional<uint32_t> tcpResetAfterBytes;
  std::optional<uint32_t> tcpCloseAfterBytes;
  std::optional<uint32_t> tcpSlowCloseMs;
  std::optional<uint32_t> tcpStallAfterMs;
  std::optional<uint32_t> tcpStallForMs;
  // Not a key: every connection stalls now (a scenario's stall or outage puts it in force).
  bool tcpStalled = false;

  // Every value given in `over` replaces this one's.
  void OverrideWith(const SettingValues& over);
};

constexpr uint32_t kMaxMilliseconds = 3600000;  // an hour
constexpr uint32_t kMaxWhole = 2147483647;      // what the signed 32-bit fields hold

// The keys in the order they are listed: latency loss reorder up down queue burst, then
// jitter jitter-distribution jitter-correlation allow-reorder duplicate corrupt bad-enter
// bad-leave bad-loss good-loss seed, then in-latency in-jitter in-jitter-distribution in-loss
// in-bad-enter in-bad-leave in-bad-loss in-good-loss, then tcp-latency tcp-in-latency tcp-jitter
// tcp-in-jitter tcp-up tcp-down tcp-reset-after tcp-reset-after-bytes tcp-close-after-bytes
// tcp-slow-close tcp-stall-after tcp-stall-for.
const std::vector<std::string_view>& SettingKeys();

enum class SetResult { kOk, kUnknownKey, kBadValue };

// Whether a key is a switch (`allow-reorder`): on the command line it takes no value.
bool IsSwitchKey(std::string_view key);

// Parses `text` as the value of `key` into `values`. On kBadValue, `error` reads
// "expected <what> from <low> to <high>, got '<text>'".
SetResult SetSettingValue(SettingValues& values, std::string_view key, std::string_view text,
                          std::string& error);

// Whether a key holds a number that can move gradually (milliseconds, percentages, rates,
// counts): the keys a scenario may ramp.
bool IsRampableKey(std::string_view key);

// Sets a rampable key to `value`, rounded to a whole number where the key takes one. False
// for a key that is not rampable.
bool SetSettingNumber(SettingValues& values, std::string_view key, double value);

// The keys that are set, each with its value as a user writes it ("100", "2.5", "uniform",
// "yes"), in SettingKeys() order: what a `set` request or a recording carries.
std::vector<std::pair<std::string_view, std::string>> SettingTexts(const SettingValues& values);

// Whole decimal number: digits only, no sign, at most `max`.
bool ParseWhole(std::string_view text, uint64_t max, uint64_t& value);
// Decimal number of digits with an optional fraction ("2", "1.5", ".5"), no sign or exponent.
bool ParseDecimal(std::string_view text, double& value);

// "500ms", "1.5s", "2m" in milliseconds; false for anything else (or beyond ten days).
bool ParseDuration(std::string_view text, uint64_t& ms);
// "5 s", "1.5 s", "250 ms".
std::string FormatDuration(uint64_t ms);

// How a key's value is entered, for a program that builds its controls from the keys.
// A duration is typed with its unit ("30s", "500ms"); 0 alone is off.
enum class SettingInput { kWhole, kPercent, kChoice, kSwitch, kDuration };

struct SettingInfo {
  std::string_view key;
  SettingInput input = SettingInput::kWhole;
  std::string_view unit;                  // "ms", "%", "kbps", "datagrams", "bytes" or empty
  std::vector<std::string_view> choices;  // kChoice: the names, in value order
  std::string expected;                   // the accepted range, as bad input is told it
};

// Null for a key that is not one of SettingKeys().
const SettingInfo* FindSettingInfo(std::string_view key);

// The value of `key` as SetSettingValue takes it back ("1.5", "pareto", "yes"); empty when unset.
std::string SettingValueText(const SettingValues& values, std::string_view key);

// Makes `key` unset again.
void ClearSettingValue(SettingValues& values, std::string_view key);

// Unset values count as 0. Percentages become chances 0..1; up is the outbound cap, down the
// inbound one; queue is the hold limit.
EmulationSettings ToEmulationSettings(const SettingValues& values);

// The extension's fields. Unset values count as 0 (normal distribution, order kept, seed 0),
// except that the loss chance in the bad state is 1 when bad-enter is set and bad-loss is not
// (and the same inbound). down is the inbound cap here as well as in the record: a provider
// that knows only the record caps by it there. The reset generation is left 0: it belongs to
// each provider's entry, not to the conditions.
SettingsExtension ToSettingsExtension(const SettingValues& values);

// "latency 100 ms, loss 10 %, up 64 kbps", or "none (pass-through)" when all are 0.
std::string DescribeSettings(const SettingValues& values);

}  // namespace tarvelo::controller
