// Rules in tarvelo-ctl: how --rule, --rules files and profiles' rule lines become the rules of
// a run (and what bad ones are told), which process gets which of them under which id, and
// the bytes of the settings message that carries them.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulation/rules_block.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/rule_list.h"

namespace tarvelo::controller {
namespace {

// Files the options name, from memory.
FileReader Files(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path, std::string& text) {
    const auto it = files.find(path);
    if (it == files.end()) return false;
    text = it->second;
    return true;
  };
}

bool Resolve(const std::vector<std::string>& args, const FileReader& read, Condition& condition, std::string& error) {
  ControllerOptions options;
  return ParseControllerOptions(args, options, error) && ResolveCondition(options, read, condition, error);
}

std::vector<std::string> Texts(const std::vector<RuleText>& rules) {
  std::vector<std::string> texts;
  for (const RuleText& rule : rules) texts.push_back(rule.text);
  return texts;
}

std::vector<std::string> ManyRules(int count) {
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back("--rule=port " + std::to_string(1000 + i) + " latency 5");
  return args;
}

const FileReader kFiles = Files({
    {"rules.txt", "# the game's servers\n\ngame.exe to 203.0.113.0/24 latency 80   # far away\r\n"
                  "voice.exe udp loss 2\n"},
    {"bad.txt", "game.exe latency 10\n\n# one more\nvoice.exe latency fast\n"},
    {"sixteen.txt", [] {
       std::string text;
       for (int i = 0; i < 16; ++i) text += "port " + std::to_string(2000 + i) + " loss 1\n";
       return text;
     }()},
    {"ruled.profile", "latency = 30\nrule = voice.exe latency 5\nrule = tcp up 64\n"},
});

TEST(RuleOptions, GoodFormsGiveTheRulesInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--rule", "game.exe latency 120", "--latency", "10", "--rule=voice.exe,4242 udp out loss 2"},
       {"game.exe latency 120", "voice.exe,4242 udp out loss 2"}},
      // A file's lines keep their place among the --rule options.
      {{"--rule", "tcp up 64", "--rules", "rules.txt", "--rule", "in down 32"},
       {"tcp up 64", "game.exe to 203.0.113.0/24 latency 80", "voice.exe udp loss 2", "in down 32"}},
      // The profile's rules come after the command line's: those given there are checked first.
      {{"--profile", "ruled.profile", "--rule", "game.exe loss 1"},
       {"game.exe loss 1", "voice.exe latency 5", "tcp up 64"}},
      {{"--rules", "sixteen.txt"}, std::vector<std::string>(16)},
  };
  for (const Case& c : cases) {
    Condition condition;
    std::string error;
    ASSERT_TRUE(Resolve(c.args, kFiles, condition, error)) << error;
    if (c.texts.size() == 16) {
      EXPECT_EQ(condition.rules.size(), 16u) << "sixteen is the most and is taken";
      continue;
    }
    EXPECT_EQ(Texts(condition.rules), c.texts) << (c.args.empty() ? "" : c.args[0]);
  }
  Condition condition;
  std::string error;
  ASSERT_TRUE(Resolve({"--profile", "ruled.profile", "--rules", "rules.txt", "--only", "game"}, kFiles, condition, error));
  EXPECT_EQ(condition.values.latencyMs, 30u) << "the profile's own values stay the process's conditions";
  EXPECT_EQ(condition.only.size(), 1u);
  EXPECT_EQ(condition.rules[0].conditions.latencyMs, 80u);
  EXPECT_EQ(condition.rules[0].filter.prefixLength, 24);
}

TEST(RuleOptions, BadFormsNameTheRuleAndTheWord) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<std::string> seventeen = ManyRules(17);
  std::vector<std::string> overFile = {"--rules", "sixteen.txt", "--rule", "voice.exe loss 3"};
  const Case cases[] = {
      {{"--rule", "game.exe latency 10", "--rule", "voice.exe latenc 40"},
       "rule 2 ('voice.exe latenc 40'): word 2 'latenc': unknown key (expected udp, tcp, in, out, to, port or a "
       "condition key such as latency)"},
      {{"--rules", "bad.txt"}, "rule 2 ('voice.exe latency fast', bad.txt:4): word 3 'fast': expected a whole number "
                               "of milliseconds from 0 to 3600000, got 'fast'"},
      {{"--rule", "to 10.0.0.300 loss 1"}, "rule 1 ('to 10.0.0.300 loss 1'): word 2 '10.0.0.300': expected an IPv4 "
                                           "or IPv6 address"},
      {{"--rule", "   "}, "rule 1 ('   '): an empty rule"},
      {seventeen, "rule 17: at most 16 rules"},
      {overFile, "rule 17: at most 16 rules"},
      {{"--rules", "missing.txt"}, "--rules: cannot read 'missing.txt'"},
      {{"--rule"}, "--rule: missing value"},
      {{"--rule="}, "--rule: expected a rule (see --help)"},
      {{"--rules="}, "--rules: expected a file"},
      {{"--no-rules", "--rule", "tcp up 1"}, "--no-rules with --rule: give one or the other"},
      {{"--no-rules=yes"}, "--no-rules takes no value"},
      {{"--profile", "bad.profile"}, "bad.profile:2: rule: expected a rule after '='"},
      {{"--profile", "badrule.profile"}, "rule 1 ('game.exe latency -1'): word 3 '-1': expected a whole number of "
                                         "milliseconds from 0 to 3600000, got '-1'"},
  };
  const FileReader read = [&](const std::string& path, std::string& text) {
    if (path == "bad.profile") return text = "loss = 1\nrule =   \n", true;
    if (path == "badrule.profile") return text = "rule = game.exe latency -1\n", true;
    return kFiles(path, text);
  };
  for (const Case& c : cases) {
    Condition condition;
    condition.values.latencyMs = 7;
    std::string error;
    EXPECT_FALSE(Resolve(c.args, read, condition, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(condition.values.latencyMs, 7u) << "a refused condition changes nothing: " << c.error;
  }
}

TEST(RuleOptions, AProfileWhoseRulesAreNotTakenIsRefusedRatherThanThinned) {
  SettingValues values;
  std::string error;
  EXPECT_FALSE(LoadProfile("ruled.profile", kFiles, values, error));
  EXPECT_EQ(error, "ruled.profile:2: a rule is not taken here: give the profile to tarvelo-ctl, or leave its rule "
                   "lines out");
  std::vector<std::string> rules = {"stale"};
  ASSERT_TRUE(LoadProfile("dsl", kFiles, values, error, &rules));
  EXPECT_TRUE(rules.empty()) << "a built-in profile has no rules";
}

// Providers of three processes against a table of rules.
struct RuleTable : testing::Test {
  static StatisticsReport Report(uint32_t pid, const char* name) {
    StatisticsReport r{};
    r.processId = pid;
    std::strncpy(r.executableName, name, sizeof r.executableName - 1);
    return r;
  }
  void Hear(uint32_t pid, const char* name, uint64_t now = 1000) {
    const StatisticsReport r = Report(pid, name);
    table.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100 + pid, now);
  }
  std::vector<RuleText> Rules(const std::vector<std::string>& texts) {
    std::vector<RuleLine> lines;
    for (const std::string& text : texts) lines.push_back({text, ""});
    std::vector<RuleText> rules;
    std::string error;
    EXPECT_TRUE(ParseRuleLines(lines, rules, error)) << error;
    return rules;
  }
  std::map<uint32_t, SettingsSend> SendDue() {
    std::map<uint32_t, SettingsSend> sent;
    for (const SettingsSend& send : table.DueSends()) {
      table.OnSendResult(send, true);
      sent.emplace(send.processId, send);
    }
    return sent;
  }
  static EmulationSettings Latency(uint32_t ms) {
    EmulationSettings s{};
    s.latencyMs = ms;
    return s;
  }
  ProviderTable table{{OnlyFilter{false, 0, "game"}}, Latency(25)};
};

TEST_F(RuleTable, EachProcessGetsTheRulesNamingItUnderTheirPlaceInTheList) {
  table.SetRules(Rules({"game.exe latency 100", "voice.exe,12 udp latency 40 loss 10", "to 10.0.0.0/8 loss 5"}));
  Hear(10, "game.exe");
  Hear(11, "voice.exe --channel 3");  // a name that ran into its arguments matches as --only does
  Hear(12, "other.exe");
  Hear(13, "tool.exe");
  EXPECT_EQ(table.RuleIdsFor(table.Entries().at(10)), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(table.RuleIdsFor(table.Entries().at(11)), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(table.RuleIdsFor(table.Entries().at(12)), (std::vector<uint32_t>{2, 3})) << "by process id";
  EXPECT_EQ(table.RuleIdsFor(table.Entries().at(13)), (std::vector<uint32_t>{3}))
      << "a rule with no process list reaches processes --only leaves out";

  std::map<uint32_t, SettingsSend> sent = SendDue();
  ASSERT_EQ(sent.size(), 4u);
  struct Expect {
    uint32_t pid;
    uint32_t ownLatency;  // the record before the block: --only decides it, as without rules
    std::vector<uint32_t> ids;
    std::vector<uint32_t> latencies;
  };
  const Expect expects[] = {
      {10, 25, {1, 3}, {100, 0}},
      {11, 0, {2, 3}, {40, 0}},
      {13, 0, {3}, {0}},
  };
  for (const Expect& e : expects) {
    const SettingsSend& send = sent.at(e.pid);
    const SettingsMessage message = EncodeSettingsMessage(send.settings, send.extension, &send.rules);
    ASSERT_EQ(message.size, kFullSettingsMessageSize + RulesBlockSize(static_cast<uint32_t>(e.ids.size()))) << e.pid;
    EmulationSettings own;
    std::memcpy(&own, message.bytes, sizeof own);
    EXPECT_EQ(own.latencyMs, e.ownLatency) << e.pid;
    const size_t at = RulesBlockOffset(message.bytes, message.size);
    ASSERT_EQ(at, kFullSettingsMessageSize);
    RuleSet decoded;
    ASSERT_EQ(ParseRulesBlock(message.bytes + at, message.size - at, decoded), RulesOutcome::kInForce) << e.pid;
    ASSERT_EQ(decoded.count, e.ids.size());
    for (size_t i = 0; i < e.ids.size(); ++i) {
      EXPECT_EQ(decoded.rules[i].ruleId, e.ids[i]) << e.pid;
      EXPECT_EQ(decoded.rules[i].settings.latencyMs, e.latencies[i]) << e.pid << " rule " << e.ids[i];
    }
  }
  // The rules' conditions go as the run's own would: percentages as chances, filters whole.
  RuleSet voice;
  const SettingsSend& toVoice = sent.at(11);
  const SettingsMessage message = EncodeSettingsMessage(toVoice.settings, toVoice.extension, &toVoice.rules);
  ASSERT_EQ(ParseRulesBlock(message.bytes + kFullSettingsMessageSize, message.size - kFullSettingsMessageSize, voice),
            RulesOutcome::kInForce);
  EXPECT_FLOAT_EQ(voice.rules[0].settings.lossChance, 0.10f);
  EXPECT_EQ(voice.rules[0].filter.protocols, kRuleUdp);
  EXPECT_EQ(voice.rules[1].filter.prefixLength, 8);
  EXPECT_FLOAT_EQ(voice.rules[1].settings.lossChance, 0.05f);

  EXPECT_TRUE(table.DueSends().empty());
  EXPECT_STREQ(table.StateOf(table.Entries().at(10)), "emulated");
}

TEST_F(RuleTable, AChangeOfRulesIsAChangeOfSettingsAndNoRulesSendsTodaysBytes) {
  Hear(10, "game.exe");
  Hear(13, "tool.exe");
  std::map<uint32_t, SettingsSend> sent = SendDue();
  for (const auto& [pid, send] : sent) {
    EXPECT_EQ(send.rules.count, 0u);
    EXPECT_EQ(EncodeSettingsMessage(send.settings, send.extension, &send.rules).size, kExtendedSettingsMessageSize)
        << "without rules a provider gets the message it always got";
  }
  table.SetRules(Rules({"game.exe latency 100"}));
  sent = SendDue();
  ASSERT_EQ(sent.size(), 1u) << "only the process the rule names is due";
  EXPECT_EQ(sent.begin()->first, 10u);

  table.SetRules(Rules({"game.exe latency 100"}));
  EXPECT_TRUE(table.DueSends().empty()) << "the same rules again change nothing";
  table.SetRules(Rules({"game.exe latency 101"}));
  EXPECT_STREQ(table.StateOf(table.Entries().at(10)), "pending") << "a rule's conditions changed";
  SendDue();
  table.SetRules(Rules({"game.exe udp latency 101"}));
  EXPECT_EQ(table.DueSends().size(), 1u) << "a rule's filter changed";
  SendDue();
  table.SetRules({});
  sent = SendDue();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(EncodeSettingsMessage(sent.at(10).settings, sent.at(10).extension, &sent.at(10).rules).size,
            kExtendedSettingsMessageSize);
  for (const SettingsSend& zero : table.ZeroSendsToAll()) EXPECT_EQ(zero.rules.count, 0u) << "the end clears rules";
}

}  // namespace
}  // namespace tarvelo::controller
