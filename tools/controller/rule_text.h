#pragma once
// A rule as a user writes it, one per `--rule` or per line of a rules file:
//
//   [PROCESS[,PROCESS...]] [udp|tcp] [in|out] [to ADDRESS] [port N[-M]] [KEY VALUE ...]
//
// PROCESS is an image name or a process id, as for --only. ADDRESS is the remote end: an IPv4
// or IPv6 address, optionally with /PREFIX and :PORT or :N-M ("203.0.113.5:27015",
// "10.0.0.0/8", "[2001:db8::1]:27015", "2001:db8::/32"). Each KEY VALUE is a condition, with
// the keys and values of the command line (without the dashes) and of profile files; a
// switch key takes no value. Words are separated by spaces.

#include <string>
#include <string_view>
#include <vector>

#include "emulation/rule_match.h"
#include "tools/controller/controller_options.h"
#include "tools/controller/setting_values.h"

namespace tarvelo::controller {

struct RuleText {
  std::vector<OnlyFilter> processes;  // empty: every process
  RuleFilter filter;
  SettingValues conditions;
  std::string text;  // as written, for the table and the recordings
};

// Parses one rule. On failure `error` names the word and what was wrong with it:
// "word 3 'to': expected an address after it".
bool ParseRuleText(std::string_view text, RuleText& rule, std::string& error);

// An IPv4 or IPv6 address in its usual text forms (dotted quad; hex groups with one "::" and
// an optional dotted quad at the end), without a prefix or port. `address` in network order.
bool ParseIpAddress(std::string_view text, RuleFamily& family, uint8_t (&address)[16]);

}  // namespace tarvelo::controller
