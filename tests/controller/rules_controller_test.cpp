// Rules in tarvelo-ctl: how --rule, --rules files and profiles' rule lines become the rules of
// a run (and what bad ones are told), which process gets which of them under which id, and
// the bytes of the settings message that carries them.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulation/rules_block.h"
#include "tools/controller/controller_session.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/report_format.h"
#include "tools/controller/rule_list.h"
#include "tools/controller/scenario.h"
#include "tools/controller/scenario_player.h"

namespace tarvelo::controller {
namespace {

// Files the options name, from memory.
FileReader Files(std::map<std::string, std::string> files) {
  // The lambda owns the map, so the reader stays usable after Files returns. A name that is not in
  // the map gives false and leaves text alone, which is how missing.txt becomes a "cannot read"
  // error.
  return [files = std::move(files)](const std::string& path, std::string& text) {
    const auto it = files.find(path);
    if (it == files.end()) return false;
    text = it->second;
    return true;
  };
}

// Runs both steps of the command line: the arguments are parsed into options, then the options and
// the files they name are resolved into a condition. The && stops at the first failure, so error
// holds the message of the step that failed.
bool Resolve(const std::vector<std::string>& args, const FileReader& read, Condition& condition, std::string& error) {
  ControllerOptions options;
  return ParseControllerOptions(args, options, error) && ResolveCondition(options, read, condition, error);
}

// Reduces rules to their texts, so that a whole list can be compared, order included, in one
// EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<RuleText>& rules) {
  std::vector<std::string> texts;
  for (const RuleText& rule : rules) texts.push_back(rule.text);
  return texts;
}

// The '--rule=' form keeps a rule with spaces in one argument. Ports count up from 1000, so the
// texts all differ.
std::vector<std::string> ManyRules(int count) {
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back("--rule=port " + std::to_string(1000 + i) + " latency 5");
  return args;
}

// rules.txt mixes a comment line, a blank line, a trailing comment and a CRLF ending, none of
// which may reach a rule's text. In bad.txt the faulty rule is the second rule but stands on the
// fourth line, which tells the two numbers in the error apart.
const FileReader kFiles = Files({
    {"rules.txt", "# the game's servers\n\ngame.exe to 203.0.113.0/24 latency 80   # far away\r\n"
                  "voice.exe udp loss 2\n"},
    {"bad.txt", "game.exe latency 10\n\n# one more\nvoice.exe latency fast\n"},
    {"sixteen.txt", [] {
       // Sixteen rules fill a run to its limit, so the file passes alone and fails as soon as one
       // more rule is given beside it.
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
  // Both '--rule X' and '--rule=X' are covered, and an option such as --latency between them
  // neither becomes a rule nor shifts the order.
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
      // The forms the README shows.
      {{"--rule", "4100 latency 30", "--rule", "4400 latency 250 loss 5", "--rule",
        "game.exe to 203.0.113.5:27015 latency 120 loss 2", "--rule", "out up 256 latency 60"},
       {"4100 latency 30", "4400 latency 250 loss 5", "game.exe to 203.0.113.5:27015 latency 120 loss 2",
        "out up 256 latency 60"}},
  };
  for (const Case& c : cases) {
    Condition condition;
    std::string error;
    ASSERT_TRUE(Resolve(c.args, kFiles, condition, error)) << error;
    // A row of sixteen expected texts is a marker: its strings are empty, so the row is judged by
    // the number of rules and skips the comparison of texts.
    if (c.texts.size() == 16) {
      EXPECT_EQ(condition.rules.size(), 16u) << "sixteen is the most and is taken";
      continue;
    }
    EXPECT_EQ(Texts(condition.rules), c.texts) << (c.args.empty() ? "" : c.args[0]);
  }
  Condition condition;
  std::string error;
  // The profile comes first among the arguments, yet rules[0] below is the one from rules.txt. The
  // two latencies also have to stay apart: 30 from the profile's own line, 80 from the rule.
  ASSERT_TRUE(Resolve({"--profile", "ruled.profile", "--rules", "rules.txt", "--only", "game"}, kFiles, condition, error));
  EXPECT_EQ(condition.values.latencyMs, 30u) << "the profile's own values stay the process's conditions";
  EXPECT_EQ(condition.only.size(), 1u);
  EXPECT_EQ(condition.rules[0].conditions.latencyMs, 80u);
  EXPECT_EQ(condition.rules[0].filter.prefixLength, 24);
}

// An error is built in layers: the rule's number over all sources, its text, the file and line
// when it came from a --rules file, then the word and reason from the rule parser.
TEST(RuleOptions, BadFormsNameTheRuleAndTheWord) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<std::string> seventeen = ManyRules(17);
  // The limit counts rules from all options together: sixteen from the file and one from --rule
  // make rule 17, refused with the same message as seventeen --rule options.
  std::vector<std::string> overFile = {"--rules", "sixteen.txt", "--rule", "voice.exe loss 3"};
  // The two profile rows fail at different stages. An empty value after '=' is refused with the
  // profile's name and line, while a rule that is present but wrong is reported by its number and
  // text like a --rule.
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
  // Lays two faulty profiles over kFiles and passes other names on. The comma operator assigns the
  // text first and then yields true as the result.
  const FileReader read = [&](const std::string& path, std::string& text) {
    if (path == "bad.profile") return text = "loss = 1\nrule =   \n", true;
    if (path == "badrule.profile") return text = "rule = game.exe latency -1\n", true;
    return kFiles(path, text);
  };
  for (const Case& c : cases) {
    Condition condition;
    // A value that none of the cases sets, so a condition written to before the failure was found
    // would show.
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
  // The vector starts filled so that the check shows LoadProfile empties it, rather than adding to
  // what a caller left there.
  std::vector<std::string> rules = {"stale"};
  ASSERT_TRUE(LoadProfile("dsl", kFiles, values, error, &rules));
  EXPECT_TRUE(rules.empty()) << "a built-in profile has no rules";
}

// Providers of three processes against a table of rules.
struct RuleTable : testing::Test {
  // The report is zeroed first and the copy stops one byte short of the field, so a name that
  // fills it still ends in a null, which strncpy would not add by itself.
  static StatisticsReport Report(uint32_t pid, const char* name) {
    StatisticsReport r{};
    r.processId = pid;
    std::strncpy(r.executableName, name, sizeof r.executableName - 1);
    return r;
  }
  // The fourth argument is derived from the process id, so each process has its own and repeated
  // reports from one process agree.
  void Hear(uint32_t pid, const char* name, uint64_t now = 1000) {
    const StatisticsReport r = Report(pid, name);
    table.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100 + pid, now);
  }
  // Rules pass through ParseRuleLines as a list, with the second member of each line left empty.
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  std::vector<RuleText> Rules(const std::vector<std::string>& texts) {
    std::vector<RuleLine> lines;
    for (const std::string& text : texts) lines.push_back({text, ""});
    std::vector<RuleText> rules;
    std::string error;
    EXPECT_TRUE(ParseRuleLines(lines, rules, error)) << error;
    return rules;
  }
  // Reports each due send as delivered and returns the sends by process id. Without OnSendResult
  // the table would still count them as due, and the next call could not show what a later change
  // alone causes.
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
  // The run's own condition is 25 ms for processes matching "game". Others are to get a latency of
  // 0 in their own record, though rules may still reach them.
  ProviderTable table{{OnlyFilter{false, 0, "game"}}, Latency(25)};
};

// A rule's id is its place in the whole list, counted from 1, and not its place among the rules a
// process gets: tool.exe gets one rule, and its id is 3.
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
    // One latency for each id, in the same order. Rule 3 sets a loss and no latency, so its entry
    // is 0.
    std::vector<uint32_t> latencies;
  };
  // Process 11 shows the two parts side by side: its own record has latency 0 because --only
  // leaves voice.exe out, while rule 2 in the block still carries 40.
  const Expect expects[] = {
      {10, 25, {1, 3}, {100, 0}},
      {11, 0, {2, 3}, {40, 0}},
      {13, 0, {3}, {0}},
  };
  for (const Expect& e : expects) {
    const SettingsSend& send = sent.at(e.pid);
    const SettingsMessage message = EncodeSettingsMessage(send.settings, send.extension, &send.rules);
    // A message with rules is the full settings message followed by a block whose size depends on
    // the number of rules, so the size alone shows whether rules for other processes slipped in.
    ASSERT_EQ(message.size, kFullSettingsMessageSize + RulesBlockSize(static_cast<uint32_t>(e.ids.size()))) << e.pid;
    EmulationSettings own;
    // The settings record stands at the very start of the bytes. It is copied out, since a cast
    // pointer into a byte buffer could break alignment and aliasing rules.
    std::memcpy(&own, message.bytes, sizeof own);
    EXPECT_EQ(own.latencyMs, e.ownLatency) << e.pid;
    // The offset is worked out from the bytes, as a reader of the message would have to, and must
    // agree with the place the encoder chose.
    const size_t at = RulesBlockOffset(message.bytes, message.size);
    ASSERT_EQ(at, kFullSettingsMessageSize);
    RuleSet decoded;
    // Parsing the block back ties encoder and parser together. The outcome is asserted because the
    // loop below reads the decoded rules.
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
  // Index 0 is rule 2 and index 1 is rule 3, because process 11 gets just these two. A loss of 10
  // percent goes out as the chance 0.10, and 5 percent as 0.05.
  EXPECT_FLOAT_EQ(voice.rules[0].settings.lossChance, 0.10f);
  EXPECT_EQ(voice.rules[0].filter.protocols, kRuleUdp);
  EXPECT_EQ(voice.rules[1].filter.prefixLength, 8);
  EXPECT_FLOAT_EQ(voice.rules[1].settings.lossChance, 0.05f);

  // Each send was reported as delivered in SendDue, so nothing is due until the rules or settings
  // change again.
  EXPECT_TRUE(table.DueSends().empty());
  EXPECT_STREQ(table.StateOf(table.Entries().at(10)), "emulated");
}

// Each step changes one thing and then delivers it, so a send that falls due can be put down to
// that step alone.
TEST_F(RuleTable, AChangeOfRulesIsAChangeOfSettingsAndNoRulesSendsTodaysBytes) {
  Hear(10, "game.exe");
  Hear(13, "tool.exe");
  std::map<uint32_t, SettingsSend> sent = SendDue();
  // With no rules the size is that of the extended message, not of the full one with an empty
  // block behind it.
  for (const auto& [pid, send] : sent) {
    EXPECT_EQ(send.rules.count, 0u);
    EXPECT_EQ(EncodeSettingsMessage(send.settings, send.extension, &send.rules).size, kExtendedSettingsMessageSize)
        << "without rules a provider gets the message it always got";
  }
  table.SetRules(Rules({"game.exe latency 100"}));
  sent = SendDue();
  ASSERT_EQ(sent.size(), 1u) << "only the process the rule names is due";
  EXPECT_EQ(sent.begin()->first, 10u);

  // The rules are parsed anew here, so this passes only if the table compares what the rules hold
  // and not which objects they are.
  table.SetRules(Rules({"game.exe latency 100"}));
  EXPECT_TRUE(table.DueSends().empty()) << "the same rules again change nothing";
  table.SetRules(Rules({"game.exe latency 101"}));
  EXPECT_STREQ(table.StateOf(table.Entries().at(10)), "pending") << "a rule's conditions changed";
  // Delivers the change to 101 first; otherwise the process would already be due and the filter
  // check below would prove nothing.
  SendDue();
  // The latency stays at 101 and 'udp' is new, so nothing but the filter can make the process due.
  table.SetRules(Rules({"game.exe udp latency 101"}));
  EXPECT_EQ(table.DueSends().size(), 1u) << "a rule's filter changed";
  // The DueSends call above reported no result, so the send is still due and is delivered here.
  SendDue();
  // Clearing the list makes process 10 due once more. Its message has the size without rules
  // again, so the absence of a block is what tells the provider to drop them.
  table.SetRules({});
  sent = SendDue();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(EncodeSettingsMessage(sent.at(10).settings, sent.at(10).extension, &sent.at(10).rules).size,
            kExtendedSettingsMessageSize);
  for (const SettingsSend& zero : table.ZeroSendsToAll()) EXPECT_EQ(zero.rules.count, 0u) << "the end clears rules";
}

TEST(RuleForms, ProfilesAndScenarioStepsTakeRulesAsTheCommandLineDoes) {
  SettingValues values;
  std::vector<std::string> rules;
  std::string error;
  // The rule key may repeat, where each line adds one rule, and is matched without regard to case.
  // The trailing comment is cut from the rule's text.
  ASSERT_TRUE(ParseProfileText("loss = 1\nrule = game.exe latency 50  # far\nRULE = tcp up 64\n", "p", values, error,
                               &rules))
      << error;
  EXPECT_EQ(rules, (std::vector<std::string>{"game.exe latency 50", "tcp up 64"})) << "several, in order";
  EXPECT_EQ(values.lossPercent, 1.0);

  Scenario scenario;
  // The quotes keep a rule with spaces together as one argument, since a step's line is split into
  // words. The --rules file is read through the same reader, giving one rule plus two, the "rules
  // 3" of the description.
  ASSERT_TRUE(ParseScenario("0s conditions --latency 10 --rule \"game.exe latency 50\" --rules rules.txt\n"
                            "5s outage 1s\n"
                            "10s conditions --loss 1\n",
                            "s.txt", kFiles, scenario, error))
      << error;
  const Condition& first = scenario.actions.at(0).conditions;
  EXPECT_EQ(Texts(first.rules), (std::vector<std::string>{"game.exe latency 50", "game.exe to 203.0.113.0/24 latency 80",
                                                          "voice.exe udp loss 2"}));
  EXPECT_EQ(scenario.actions.at(0).description, "conditions: latency 10 ms, rules 3");
  // The last action is the step at 10 s, as the outage is over at 6 s. It gives no rules and must
  // not inherit the three of the first step.
  EXPECT_TRUE(scenario.actions.back().conditions.rules.empty()) << "a step's conditions are exactly its own";

  // An outage takes the rules' traffic down with the rest.
  ScenarioPlayer player(scenario, Condition{});
  // One call plays both the conditions at 0 s and the outage that begins at exactly 5 s.
  player.Advance(5000);
  const Condition down = player.InForce();
  ASSERT_EQ(down.rules.size(), 3u);
  for (const RuleText& rule : down.rules) {
    EXPECT_EQ(rule.conditions.lossPercent, 100.0) << rule.text;
    EXPECT_TRUE(rule.conditions.tcpStalled) << rule.text;
  }
  // InForce lays the outage over a copy, while Base keeps the third rule, 'voice.exe udp loss 2',
  // at its own 2 percent.
  EXPECT_EQ(player.Base().rules[2].conditions.lossPercent, 2.0) << "the rule itself is kept for after the outage";

  struct Bad {
    std::string text;
    std::string error;
  };
  // The scenario puts its file and line before the message that the command line would give for
  // the same options.
  const Bad bads[] = {
      {"0s conditions --rule \"game.exe latenc 5\"\n",
       "s.txt:1: rule 1 ('game.exe latenc 5'): word 2 'latenc': unknown key (expected udp, tcp, in, out, to, port or a "
       "condition key such as latency)"},
      {"0s conditions --rules nowhere.txt\n", "s.txt:1: --rules: cannot read 'nowhere.txt'"},
  };
  for (const Bad& bad : bads) {
    EXPECT_FALSE(ParseScenario(bad.text, "s.txt", kFiles, scenario, error));
    EXPECT_EQ(error, bad.error);
  }
}

// A session whose providers send extended reports with the rules' counts.
struct RuleSession : testing::Test {
  // The initial condition comes through Resolve, so a session starts from arguments just as a run
  // does. The clock starts at 1000, and the times passed later count on from there.
  static ControllerSession Make(std::vector<std::string> args, Recorder* recorder = nullptr) {
    SessionConfig config;
    config.json = true;
    config.readFile = kFiles;
    std::string error;
    EXPECT_TRUE(Resolve(args, kFiles, config.initial, error)) << error;
    return ControllerSession(std::move(config), 1000, recorder);
  }
  // Plays one provider's turn as two messages: the plain report, which names the process, then the
  // extended report with the counts for each rule.
  static void Hear(ControllerSession& s, uint32_t pid, const char* name, uint64_t now,
                   const std::vector<std::pair<uint32_t, uint64_t>>& ruleCaptured = {}) {
    StatisticsReport r{};
    r.processId = pid;
    std::strncpy(r.executableName, name, sizeof r.executableName - 1);
    s.OnMessage(kStatisticsReportTag, &r, sizeof r, 0x100 + pid, now);
    ExtendedReportWithRules x{};
    x.full.base.magic = kExtendedReportMagic;
    x.full.base.version = kExtendedReportVersion;
    // The size is that of the whole struct, rules included, and not of the base whose field it is.
    x.full.base.size = sizeof x;
    x.full.base.processId = pid;
    x.rules.rulesOutcome = static_cast<uint32_t>(RulesOutcome::kInForce);
    // The outcomes add up to what was captured: 10 gives 8 delivered, 1 lost and 1 refused. A
    // captured count must be at least 2, or the unsigned subtraction wraps round.
    for (const auto& [id, captured] : ruleCaptured) {
      RuleReportCounts& c = x.rules.rules[x.rules.count++];
      c.ruleId = id;
      c.outbound[static_cast<uint32_t>(DatagramCount::kCaptured)] = {captured, captured * 100};
      c.outbound[static_cast<uint32_t>(DatagramCount::kDelivered)] = {captured - 2, 0};
      c.outbound[static_cast<uint32_t>(DatagramCount::kLost)] = {1, 0};
      c.outbound[static_cast<uint32_t>(DatagramCount::kRefused)] = {1, 0};
      c.inbound[static_cast<uint32_t>(InboundCount::kTakenIn)] = {7, 0};
    }
    s.OnMessage(kExtendedReportTag, &x, sizeof x, 0x100 + pid, now);
  }
  static void DeliverAll(ControllerSession& s) {
    for (const SettingsSend& send : s.DueSends()) s.OnSendResult(send, true);
  }
  // Plays the client's side: options become the JSON request. Files are read here, so the request
  // carries the rule texts and not the file names.
  static std::string Request(const std::vector<std::string>& args, const FileReader& read = kFiles) {
    ControllerOptions options;
    std::string error;
    EXPECT_TRUE(ParseConditionOptions(args, options, error)) << error;
    return SetRequest(options, read);
  }
};

TEST_F(RuleSession, SetOverThePipeReplacesKeepsOrClearsTheRules) {
  ControllerSession s = Make({"--rule", "game.exe latency 100", "--rule", "port 53 loss 5"});
  Hear(s, 10, "game.exe", 1000);
  DeliverAll(s);
  struct Step {
    std::vector<std::string> args;
    std::string request;                // what the client sends
    std::vector<std::string> inForce;   // the rules afterwards
    std::vector<uint32_t> gameRules;    // what game.exe gets
  };
  // The steps build on one another. A request without "rules" keeps the list, one with a list
  // replaces it whole, and an empty list clears it. In the second and third steps game.exe gets id
  // 2, as the other rules there name voice.exe.
  const Step steps[] = {
      {{"--latency", "20"}, "{\"request\":\"set\",\"settings\":{\"latency\":\"20\"}}",
       {"game.exe latency 100", "port 53 loss 5"}, {1, 2}},
      {{"--rule", "voice.exe loss 1", "--rules", "rules.txt"},
       "{\"request\":\"set\",\"rules\":[\"voice.exe loss 1\",\"game.exe to 203.0.113.0/24 latency 80\","
       "\"voice.exe udp loss 2\"],\"settings\":{}}",
       {"voice.exe loss 1", "game.exe to 203.0.113.0/24 latency 80", "voice.exe udp loss 2"}, {2}},
      {{"--profile", "ruled.profile"},
       "{\"request\":\"set\",\"rules\":[\"voice.exe latency 5\",\"tcp up 64\"],\"settings\":{\"latency\":\"30\"}}",
       {"voice.exe latency 5", "tcp up 64"}, {2}},
      {{"--no-rules"}, "{\"request\":\"set\",\"rules\":[],\"settings\":{}}", {}, {}},
  };
  uint64_t now = 1100;
  for (const Step& step : steps) {
    const std::string request = Request(step.args);
    EXPECT_EQ(request, step.request);
    const AnswerText answer = DescribeAnswer(s.HandleRequest(request, now += 100));
    EXPECT_TRUE(answer.ok) << request;
    // Rebuilds the expected answer with numbers from 1, the same numbers that serve as rule ids.
    std::string told;
    for (size_t i = 0; i < step.inForce.size(); ++i) {
      told += (i == 0 ? "" : "; ") + std::to_string(i + 1) + ": " + step.inForce[i];
    }
    ASSERT_EQ(answer.lines.size(), 2u) << request;
    EXPECT_EQ(answer.lines[1], "rules now: " + (told.empty() ? std::string("none") : told)) << request;
    EXPECT_EQ(Texts(s.InForce().rules), step.inForce) << request;
    EXPECT_EQ(s.Table().RuleIdsFor(s.Table().Entries().at(10)), step.gameRules) << request;
    DeliverAll(s);
  }
  const char* refused[] = {
      "{\"request\":\"set\",\"rules\":\"game.exe latency 5\"}",
      "{\"request\":\"set\",\"rules\":[5]}",
      "{\"request\":\"set\",\"rules\":[\"game.exe latenc 5\"]}",
  };
  // The last step left no rules, so one is set first; with an empty list, a refused request that
  // cleared the rules would go unnoticed.
  s.HandleRequest("{\"request\":\"set\",\"rules\":[\"tcp up 1\"]}", now += 100);
  for (const char* request : refused) {
    EXPECT_FALSE(DescribeAnswer(s.HandleRequest(request, now += 100)).ok) << request;
    EXPECT_EQ(Texts(s.InForce().rules), (std::vector<std::string>{"tcp up 1"})) << "a refused set changes nothing";
  }
  EXPECT_NE(s.HandleRequest("{\"request\":\"set\",\"rules\":[\"game.exe latenc 5\"]}", now).find(
                "rule 1 ('game.exe latenc 5'): word 2 'latenc': unknown key"),
            std::string::npos);
}

TEST_F(RuleSession, OutputsNameTheRulesEachProcessGotAndWhatTheyCounted) {
  // Rule 3 names no process, so it reaches both and its counts have to be summed; the first two
  // reach one process each.
  ControllerSession s = Make({"--rule", "game.exe latency 100", "--rule", "voice.exe loss 5", "--rule", "udp port 53 loss 1"});
  Hear(s, 10, "game.exe", 1000);
  Hear(s, 11, "voice.exe", 1000);
  // Throws away the output of the first reports, so that the next TakeOutput holds just the two
  // lines with counts.
  s.TakeOutput();
  Hear(s, 10, "game.exe", 1250, {{1, 10}, {3, 4}});
  Hear(s, 11, "voice.exe", 1250, {{3, 6}});
  const std::vector<std::string> out = s.TakeOutput();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find(",\"rules\":[1,3],\"rule_counts\":[{\"rule\":1,\"sent\":10,\"delivered\":8,\"lost\":1,"
                        "\"dropped\":1,\"inbound\":{\"takenIn\":7,\"delivered\":0,\"lost\":0,\"dropped\":0}},"
                        "{\"rule\":3,\"sent\":4,"),
            std::string::npos)
      << out[0];
  EXPECT_NE(out[1].find("\"rules\":[2,3],\"rule_counts\":[{\"rule\":3,\"sent\":6,"), std::string::npos)
      << "a rule the provider has not counted yet is left out of the counts: " << out[1];

  const std::string table = FormatTable(s.Header(1300), s.Table());
  for (const char* part : {"rule 1: game.exe latency 100\n", "rule 3: udp port 53 loss 1\n", "        rules: 1,3\n",
                           "        rule 1: sent 10, delivered 8, lost 1, dropped 1; inbound: taken-in 7,",
                           "        rules: 2,3\n"}) {
    EXPECT_NE(table.find(part), std::string::npos) << part << " in\n" << table;
  }
  // Walks the table line by line. It relies on the text ending in a newline, since find would
  // otherwise return npos for the last line.
  for (size_t begin = 0, end; begin < table.size(); begin = end + 1) {
    end = table.find('\n', begin);
    EXPECT_LE(end - begin, kTableWidth) << table.substr(begin, end - begin);
  }

  const std::string status = s.HandleRequest("{\"request\":\"status\"}", 1300);
  for (const char* part : {"\"rules\":[{\"rule\":1,\"text\":\"game.exe latency 100\"},{\"rule\":2,",
                           "\"name\":\"game.exe\"", "\"rules\":[1,3]", "\"rules\":[2,3]"}) {
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  }

  const std::vector<std::string> summary = s.Summary();
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[2], "rule 1 (game.exe latency 100): sent 10, delivered 8, lost 1, dropped 1; inbound: taken-in 7, "
                        "delivered 0, lost 0, dropped 0 in 1 process");
  EXPECT_EQ(summary[3], "rule 2 (voice.exe loss 5): no counts (no provider that counts rules got it)");
  // Sent is 4 + 6 = 10 and delivered is 2 + 4 = 6. The first 50 characters end right after the
  // comma behind the delivered count.
  EXPECT_EQ(summary[4].substr(0, 50), "rule 3 (udp port 53 loss 1): sent 10, delivered 6,") << "summed over processes";
}

TEST_F(RuleSession, TheRecordingKeepsTheRuleTexts) {
  const std::string path = testing::TempDir() + "rules_recording.jsonl";
  {
    // Declared before the session that holds a pointer to it, so it is destroyed after it. The
    // block ends both before the file is read.
    Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, error)) << error;
    // The quote in the process name makes the recording escape it. No report is sent, so the rules
    // have to be recorded when the session is made.
    ControllerSession s = Make({"--latency", "5", "--rule", "my\"game.exe latency 100"}, &recorder);
  }
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, text));
  EXPECT_NE(text.find(",\"only\":[],\"rules\":[\"my\\\"game.exe latency 100\"]}"), std::string::npos) << text;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tarvelo::controller
