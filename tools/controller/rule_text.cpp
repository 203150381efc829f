/*
 * Parses one rule's text into a RuleText: the processes, the traffic filter and the conditions it
 * names. ParseRuleText splits the text into words and walks them once from left to right; a
 * keyword that needs a value takes the next word too. The address and port helpers return only
 * false or a reason, and the walk adds the number and text of the word at fault. The first error
 * ends the parse.
 */
#include "tools/controller/rule_text.h"

#include <algorithm>
#include <cstring>

#include "tools/controller/excerpt.h"

namespace tarvelo::controller {
namespace {

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    // Trailing blanks leave an empty span at the end, which is not a word.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Takes exactly four decimal parts of at most three characters, each up to 255, and stores them in
// the order written. `out` may be partly filled on failure, so callers pass a scratch buffer.
bool ParseIpv4(std::string_view text, uint8_t* out) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    if ((part < 3) != (end < text.size())) return false;  // exactly three dots
    uint64_t value;
    if (end - at > 3 || !ParseWhole(text.substr(at, end - at), 255, value)) return false;
    out[part] = static_cast<uint8_t>(value);
    at = end + 1;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of "::": hex groups, the last of which may be a dotted quad.
bool ParseGroups(std::string_view text, std::vector<uint16_t>& groups, bool mayEndInIpv4) {
  // An empty side is valid: "::1" has nothing before the gap and "fe80::" nothing after it.
  if (text.empty()) return true;
  size_t at = 0;
  while (true) {
    size_t end = text.find(':', at);
    const std::string_view group = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end == std::string_view::npos && mayEndInIpv4 && group.find('.') != std::string_view::npos) {
      uint8_t quad[4];
      if (!ParseIpv4(group, quad)) return false;
      groups.push_back(static_cast<uint16_t>(quad[0] << 8 | quad[1]));
      groups.push_back(static_cast<uint16_t>(quad[2] << 8 | quad[3]));
      return true;
    }
    // An empty group here comes from a stray single colon, as in "1:2:"; four hex digits are the
    // most that fit in 16 bits.
    if (group.empty() || group.size() > 4) return false;
    uint16_t value = 0;
    for (char c : group) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      value = static_cast<uint16_t>(value << 4 | d);
    }
    groups.push_back(value);
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

bool ParseIpv6(std::string_view text, uint8_t* out) {
  std::vector<uint16_t> head, tail;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, head, true) || head.size() != 8) return false;
  } else {
    // Searching from gap + 1 also catches ":::", where the second pair overlaps the first.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    // The side before the gap may not end in a dotted quad, which can only be the last 32 bits of
    // the address.
    if (!ParseGroups(text.substr(0, gap), head, false) || !ParseGroups(text.substr(gap + 2), tail, true)) return false;
    // The gap has to stand for at least one zero group, so at most 7 may be written out.
    if (head.size() + tail.size() > 7) return false;
  }
  std::memset(out, 0, 16);
  for (size_t i = 0; i < head.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  for (size_t i = 0; i < tail.size(); ++i) {
    const size_t g = 8 - tail.size() + i;
    out[2 * g] = static_cast<uint8_t>(tail[i] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(tail[i]);
  }
  return true;
}

// A single port gives a range of one: "443" sets both ends to 443, "5000-5010" sets them apart.
// Port 0 and a reversed range are refused, so a parsed portHigh is never 0, which ParseRuleText
// relies on to tell that a port was given.
bool ParsePorts(std::string_view text, RuleFilter& filter) {
  const size_t dash = text.find('-');
  uint64_t low, high;
  if (!ParseWhole(text.substr(0, dash), 65535, low) || low == 0) return false;
  high = low;
  if (dash != std::string_view::npos && (!ParseWhole(text.substr(dash + 1), 65535, high) || high < low)) return false;
  filter.portLow = static_cast<uint16_t>(low);
  filter.portHigh = static_cast<uint16_t>(high);
  return true;
}

// ADDRESS[/PREFIX][:PORTS], IPv6 in brackets when a port follows.
bool ParseRemote(std::string_view text, RuleFilter& filter, std::string& why) {
  std::string_view address = text, ports;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return why = "expected ']' after an IPv6 address", false;
    // A prefix length goes inside the brackets, as in [fe80::/10]:443, since only ':' may follow
    // the ']'.
    address = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return why = "expected ':PORT' after ']'", false;
      ports = rest.substr(1);
      if (ports.empty()) return why = "expected a port after ':'", false;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    address = text.substr(0, colon);
    ports = text.substr(colon + 1);
    if (ports.empty()) return why = "expected a port after ':'", false;
  }
  std::string_view prefix;
  const size_t slash = address.find('/');
  if (slash != std::string_view::npos) {
    prefix = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  if (!ParseIpAddress(address, filter.family, filter.address)) {
    return why = "expected an IPv4 or IPv6 address", false;
  }
  const unsigned bits = filter.family == RuleFamily::kIpv4 ? 32 : 128;
  // Without a slash the prefix covers the whole address. Bits beyond a shorter prefix are stored
  // as written, not cleared.
  uint64_t length = bits;
  if (slash != std::string_view::npos && !ParseWhole(prefix, bits, length)) {
    return why = "expected a prefix length from 0 to " + std::to_string(bits), false;
  }
  filter.prefixLength = static_cast<uint8_t>(length);
  if (!ports.empty() && !ParsePorts(ports, filter)) return why = "expected a port from 1 to 65535 or a range N-M", false;
  return true;
}

bool IsProcessWord(std::string_view word) {
  return !word.empty() && FindSettingInfo(word) == nullptr;
}

}  // namespace

bool ParseIpAddress(std::string_view text, RuleFamily& family, uint8_t (&address)[16]) {
  uint8_t bytes[16] = {};
  if (text.find(':') != std::string_view::npos) {
    if (!ParseIpv6(text, bytes)) return false;
    family = RuleFamily::kIpv6;
  } else {
    if (!ParseIpv4(text, bytes)) return false;
    family = RuleFamily::kIpv4;
  }
  std::memcpy(address, bytes, sizeof bytes);
  return true;
}

// `rule` is reset at the start and filled as the words are read, so after a failure it holds
// whatever came before the bad word.
bool ParseRuleText(std::string_view text, RuleText& rule, std::string& error) {
  rule = RuleText{};
  rule.text = std::string(text);
  const std::vector<std::string_view> words = Words(text);
  if (words.empty()) return error = "an empty rule", false;
  auto fail = [&](size_t index, const std::string& why) {
    error = "word " + std::to_string(index + 1) + " '" + Excerpt(words[index]) + "': " + why;
    return false;
  };
  bool protocolGiven = false, directionGiven = false, remoteGiven = false, portGiven = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "udp" || w == "tcp") {
      if (protocolGiven) return fail(i, "a protocol is given once");
      protocolGiven = true;
      rule.filter.protocols = w == "udp" ? kRuleUdp : kRuleTcp;
    } else if (w == "in" || w == "out") {
      if (directionGiven) return fail(i, "a direction is given once");
      directionGiven = true;
      rule.filter.directions = w == "in" ? kRuleInbound : kRuleOutbound;
    } else if (w == "to") {
      if (remoteGiven) return fail(i, "an address is given once");
      if (i + 1 == words.size()) return fail(i, "expected an address after it");
      remoteGiven = true;
      // Parsed into a fresh filter, so that a port set by an earlier "port" word is not
      // overwritten before the check below, and a nonzero portHigh can only come from this
      // address.
      RuleFilter remote;
      std::string why;
      // The index moves on before the parse, so an error names the address and not the word "to".
      if (!ParseRemote(words[++i], remote, why)) return fail(i, why);
      rule.filter.family = remote.family;
      rule.filter.prefixLength = remote.prefixLength;
      std::memcpy(rule.filter.address, remote.address, sizeof remote.address);
      if (remote.portHigh != 0) {
        if (portGiven) return fail(i, "the port is given once");
        portGiven = true;
        rule.filter.portLow = remote.portLow;
        rule.filter.portHigh = remote.portHigh;
      }
    } else if (w == "port") {
      if (portGiven) return fail(i, "the port is given once");
      if (i + 1 == words.size()) return fail(i, "expected a port or a range N-M after it");
      portGiven = true;
      if (!ParsePorts(words[++i], rule.filter)) return fail(i, "expected a port from 1 to 65535 or a range N-M");
    } else if (const SettingInfo* info = FindSettingInfo(w)) {
      std::string why;
      std::string_view value = "yes";
      const size_t keyIndex = i;
      // Must come before the value is set: a condition that already has a value text was given
      // earlier in this rule.
      if (!SettingValueText(rule.conditions, w).empty()) return fail(keyIndex, "a condition is given once");
      // A switch key stands alone and is set to "yes"; the word after it is read as the next part
      // of the rule.
      if (!IsSwitchKey(w)) {
        if (i + 1 == words.size()) return fail(i, info->expected + " after it");
        value = words[++i];
      }
      if (SetSettingValue(rule.conditions, w, value, why) != SetResult::kOk) return fail(i, why);
    } else if (i == 0 && IsProcessWord(w)) {
      size_t at = 0;
      // Runs while `at` equals the size too, so that the empty name after a trailing comma, as in
      // "voice.exe,", is seen and refused. After the last name `at` is one past the size, which
      // ends the loop.
      while (at <= w.size()) {
        size_t end = w.find(',', at);
        if (end == std::string_view::npos) end = w.size();
        const std::string_view name = w.substr(at, end - at);
        if (name.empty()) return fail(i, "expected a process name or id between the commas");
        OnlyFilter filter;
        uint64_t id;
        if (name.find_first_not_of("0123456789") == std::string_view::npos) {
          // A name made only of digits is taken as a process id; the bound keeps the cast to 32
          // bits below from cutting it.
          if (!ParseWhole(name, 0xFFFFFFFFu, id)) return fail(i, "a process id is a whole number from 0 to 4294967295");
          filter.isProcessId = true;
          filter.processId = static_cast<uint32_t>(id);
        } else {
          filter.name = std::string(name);
        }
        rule.processes.push_back(filter);
        at = end + 1;
      }
    } else if (i > 0 && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string_view::npos) {
      // A word after the first that reads like a key is most likely a misspelt condition.
      return fail(i, "unknown key (expected udp, tcp, in, out, to, port or a condition key such as latency)");
    } else {
      // Reached by a later word with a character that no key has, such as "voice.exe" after "udp":
      // processes are taken only as the first word.
      return fail(i, "expected a process (first), udp, tcp, in, out, to, port or a condition");
    }
  }
  return true;
}

}  // namespace tarvelo::controller
