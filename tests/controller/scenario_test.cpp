// Scenario files: what parses, the line and message of what does not, and the timeline played
// against an injected clock.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/controller/scenario.h"
#include "tools/controller/scenario_player.h"

namespace tarvelo::controller {
namespace {

// No file can be read, so a profile name resolves as a built-in one such as 3g or fails.
bool NoFiles(const std::string&, std::string&) { return false; }

// For texts that must parse. A failure is recorded with its message and the test goes on, since a
// function returning a value cannot use ASSERT.
Scenario Parsed(const std::string& text) {
  Scenario scenario;
  std::string error;
  EXPECT_TRUE(ParseScenario(text, "s.txt", NoFiles, scenario, error)) << error;
  return scenario;
}

TEST(ScenarioFiles, RefuseABadLineWithItsNumberAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Some limits follow from arithmetic. A ramp over 1000 s every 1 ms makes 1000000 steps, ten
  // times the limit. A step of 40 s from 0 s needs a period of at least 40 s. For the order of
  // steps the previous start counts and not its end: after '20s outage 2s' the least time is 20 s,
  // not 22.
  const Case cases[] = {
      {"0s conditions --latency 100\n10 outage 5s\n",
       "s.txt:2: expected a time such as 0s, 1.5s or 250ms, or 'repeat', got '10'"},
      {"0s\n", "s.txt:1: expected a step after the time: conditions, outage, stall, reset, ramp or stop"},
      {"# a comment\n\n5s wobble\n", "s.txt:3: expected conditions, outage, stall, reset, ramp or stop, got 'wobble'"},
      {"0s conditions --latency fast\n",
       "s.txt:1: --latency: expected a whole number of milliseconds from 0 to 3600000, got 'fast'"},
      {"0s conditions --duration 5\n",
       "s.txt:1: --duration is not a condition (conditions: the condition options, --profile, --only, --rule, --rules, --no-rules)"},
      {"0s conditions --latency 1 --latency 2\n", "s.txt:1: --latency given twice: give it once"},
      {"0s conditions --profile nowhere\n",
       "s.txt:1: --profile: 'nowhere' is neither a built-in profile (see --list-profiles) nor a readable file"},
      {"1s outage\n", "s.txt:1: expected 'outage DURATION' with a duration such as 5s, got '1s outage'"},
      {"1s outage 0s\n", "s.txt:1: expected 'outage DURATION' with a duration such as 5s, got '1s outage 0s'"},
      {"1s ramp latency 10 20 in 5s\n",
       "s.txt:1: expected 'ramp KEY FROM TO over DURATION [every STEP]', got '1s ramp latency 10 20 in 5s'"},
      {"1s ramp jitter-distribution 0 2 over 5s\n",
       "s.txt:1: expected a key that takes a number (latency, loss, up, down, jitter, ...), got "
       "'jitter-distribution'"},
      {"1s ramp loss 0 150 over 5s\n", "s.txt:1: loss: expected a percentage from 0 to 100, got '150'"},
      {"1s ramp loss 0 10 over 1000s every 1ms\n",
       "s.txt:1: expected at most 100000 steps in a scenario, a ramp of 1000000 steps is too many (make 'every' "
       "longer)"},
      {"0s outage 40s\nrepeat 30s\n", "s.txt:2: expected a period of at least 40 s (line 1 lasts until then), got '30s'"},
      {"0s outage 5s\nrepeat 30s\n1s stop\n",
       "s.txt:3: expected nothing after 'repeat' (it is the last line), got '1s stop'"},
      {"0s stop\nrepeat 30s\n",
       "s.txt:1: expected no 'stop' in a scenario that repeats (end the run with --duration or tarvelo-ctl stop)"},
      {"repeat soon\n", "s.txt:1: expected 'repeat PERIOD' with a period such as 30s, got 'repeat soon'"},
      {"1s stop now\n", "s.txt:1: expected nothing after 'stop', got '1s stop now'"},
      {"1s stall\n", "s.txt:1: expected 'stall DURATION' with a duration such as 5s, got '1s stall'"},
      {"1s stall 0ms\n", "s.txt:1: expected 'stall DURATION' with a duration such as 5s, got '1s stall 0ms'"},
      {"1s stall 5\n", "s.txt:1: expected 'stall DURATION' with a duration such as 5s, got '1s stall 5'"},
      {"1s stall 5s 2s\n", "s.txt:1: expected 'stall DURATION' with a duration such as 5s, got '1s stall 5s 2s'"},
      {"1s reset now\n", "s.txt:1: expected nothing after 'reset', got '1s reset now'"},
      {"0s stall 40s\nrepeat 30s\n", "s.txt:2: expected a period of at least 40 s (line 1 lasts until then), got '30s'"},
      {"0s conditions --tcp-reset-after 30\n",
       "s.txt:1: --tcp-reset-after: expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to 86400s, got '30'"},
      {"1s ramp tcp-slow-close 0s 2s over 5s\n",
       "s.txt:1: expected a key that takes a number (latency, loss, up, down, jitter, ...), got 'tcp-slow-close'"},
      {"0s conditions --profile \"unclosed\n", "s.txt:1: expected a closing '\"', got '0s conditions --profile \"unclosed'"},
      // Steps are written in time order (equal times apply in file order); a slip such as 2s
      // for 20s would otherwise move a step silently.
      {"0s conditions\n20s outage 2s\n2s stop\n",
       "s.txt:3: expected steps in time order: a time of at least 20 s (line 2), got '2s'"},
      {"1s conditions\n# later\n1s outage 1s\n500ms stop\n",
       "s.txt:4: expected steps in time order: a time of at least 1 s (line 3), got '500ms'"},
      {"", "s.txt:1: expected at least one step (conditions, outage, stall, reset, ramp or stop), got none"},
      {"# nothing yet\n\n", "s.txt:2: expected at least one step (conditions, outage, stall, reset, ramp or stop), got none"},
      {"# only a period\nrepeat 30s\n", "s.txt:2: expected at least one step (conditions, outage, stall, reset, ramp or stop), got none"},
      {"\x01\x02\xff\n", "s.txt:1: expected a time such as 0s, 1.5s or 250ms, or 'repeat', got '\\x01\\x02\\xFF'"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh scenario and error, so a message cannot be left over from the case
    // before.
    Scenario scenario;
    std::string error;
    EXPECT_FALSE(ParseScenario(c.text, "s.txt", NoFiles, scenario, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ScenarioFiles, ExpandStepsIntoTimedActionsInOrder) {
  // The text starts with a UTF-8 byte order mark, which must not be taken as part of the first
  // line. The comments behind steps must be cut off too.
  const Scenario s = Parsed(
      "\xEF\xBB\xBF# a degrading link\n"
      "0s conditions --profile 3g --only game\n"
      "1s ramp latency 250 750 over 2s every 1s   # three steps: 250, 500, 750\n"
      "1500ms outage 2s                           # begins within the ramp, ends after it\n"
      "30s stop\n");
  std::vector<std::pair<uint64_t, std::string>> got;
  for (const ScenarioAction& a : s.actions) got.emplace_back(a.atMs, a.description);
  // The outage becomes two actions, at 1500 and at 1500 + 2000 = 3500, and these are merged by
  // time with the ramp's. The ramp has two intervals and therefore three actions, from 0/2 to 2/2,
  // each 250 ms of latency above the last.
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {0, "conditions: latency 250 ms, loss 1.5 %, up 750 kbps, down 750 kbps, jitter 40 ms normal, in-latency 200 ms, "
          "in-loss 1.5 %, tcp-latency 250 ms, tcp-in-latency 200 ms, tcp-jitter 40 ms, tcp-up 750 kbps, "
          "tcp-down 750 kbps (only game)"},
      {1000, "ramp latency 0/2: latency 250 ms"},
      {1500, "outage 2 s: everything lost"},
      {2000, "ramp latency 1/2: latency 500 ms"},
      {3000, "ramp latency 2/2: latency 750 ms"},
      {3500, "outage over"},
      {30000, "stop"},
  };
  EXPECT_EQ(got, want);
  EXPECT_FALSE(s.repeatMs.has_value());
  // The profile's values with the targeting: the step replaces the conditions whole.
  EXPECT_EQ(s.actions[0].conditions.only.size(), 1u);
  EXPECT_EQ(s.actions[0].conditions.values.latencyMs, 250u);

  // A unit is required and a sign is refused; 2m is 2 x 60 x 1000 = 120000 ms.
  uint64_t ms = 0;
  EXPECT_TRUE(ParseDuration("2m", ms));
  EXPECT_EQ(ms, 120000u);
  EXPECT_FALSE(ParseDuration("5", ms));
  EXPECT_FALSE(ParseDuration("-5s", ms));
}

TEST(ScenarioPlayer, AppliesEachStepWhenItIsDueAndRepeats) {
  // A 5-second outage every 30 seconds over a 100 ms latency.
  Condition start;
  start.values.latencyMs = 100;
  // The scenario sets no conditions of its own, so the starting condition stays the base through
  // all cycles.
  ScenarioPlayer player(Parsed("0s outage 5s\nrepeat 30s\n"), start);
  std::map<uint64_t, bool> outageAt;
  std::vector<uint64_t> eventTimes;
  // Steps of 250 ms land exactly on the outage's edges, which lets the map be asked for 4750 and
  // 5000.
  for (uint64_t now = 0; now <= 66000; now += 250) {  // the controller's loop, at its own pace
    for (const ScenarioEvent& e : player.Advance(now)) eventTimes.push_back(e.atMs);
    outageAt[now] = player.InOutage();
  }
  // Event times run on across cycles instead of starting again at 0: the third cycle begins at
  // 60000 and its outage ends at 65000. The next one is due at 90000.
  EXPECT_EQ(eventTimes, (std::vector<uint64_t>{0, 5000, 30000, 35000, 60000, 65000}));
  // An outage includes its first moment and excludes its last: it still holds at 4750 and is over
  // at 5000.
  EXPECT_TRUE(outageAt[4750]);
  EXPECT_FALSE(outageAt[5000]);
  EXPECT_TRUE(outageAt[31000]);
  EXPECT_FALSE(outageAt[36000]);
  EXPECT_EQ(player.InForce().values.latencyMs, 100u);
  ASSERT_TRUE(player.NextDueMs().has_value());
  EXPECT_EQ(*player.NextDueMs(), 90000u);

  // During an outage everything is lost, over whatever the base is.
  ScenarioPlayer outage(Parsed("1s outage 2s\n"), start);
  outage.Advance(1000);
  EXPECT_EQ(outage.InForce().values.lossPercent, 100.0);
  EXPECT_EQ(outage.InForce().values.inLossPercent, 100.0) << "a link that is down loses both ways";
  Condition live;
  live.values.upKbps = 64;
  // The base is swapped beneath the outage, so the new upload limit shows at once while the loss
  // stays at 100 percent.
  outage.ReplaceBase(live);  // a live change during the outage
  EXPECT_EQ(outage.InForce().values.lossPercent, 100.0);
  EXPECT_EQ(outage.InForce().values.upKbps, 64u);
  outage.Advance(3000);
  // The loss goes back to unset, not to 0, because the live condition never gave one.
  EXPECT_FALSE(outage.InForce().values.lossPercent.has_value()) << "the live change stands once it ends";
  EXPECT_FALSE(outage.InForce().values.inLossPercent.has_value());
  EXPECT_FALSE(outage.NextDueMs().has_value());
}

// A stall and an outage stall the streams over any base; each reset step is counted once, also
// when a late clock plays several at once.
TEST(ScenarioPlayer, StallsOutagesAndResetsOfTheStreams) {
  // The stall runs from 1000 to 3000 and the outage from 2000 to 4000, so they overlap for a
  // second. Two resets share the time 5 s, and a third follows the ramp.
  const Scenario scenario =
      Parsed("0s conditions --tcp-latency 50 --tcp-up 256\n1s stall 2s\n2s outage 2s\n5s reset\n5s reset\n"
             "6s ramp tcp-latency 50 150 over 1s\n7s reset\n");
  ScenarioPlayer player(scenario, {});
  struct Look {
    uint64_t atMs;
    bool stalled;
    bool outage;
    uint32_t resets;
  };
  // At 3000 the stall has ended, but the outage still holds the streams until 4000. Both resets at
  // 5 s count, and the jump from 6500 to 9000 still plays the one at 7 s.
  const Look looks[] = {{500, false, false, 0}, {1000, true, false, 0}, {2500, true, true, 0},
                        {3000, true, true, 0},  {3999, true, true, 0},  {4000, false, false, 0},
                        {5000, false, false, 2}, {6500, false, false, 2}, {9000, false, false, 3}};
  for (const Look& look : looks) {
    player.Advance(look.atMs);
    const Condition in = player.InForce();
    EXPECT_EQ(in.values.tcpStalled, look.stalled) << look.atMs;
    // The stall also has to reach the form in which settings are sent, where it is a number and
    // not a flag.
    EXPECT_EQ(ToSettingsExtension(in.values).streamStalled, look.stalled ? 1u : 0u) << look.atMs;
    EXPECT_EQ(player.InOutage(), look.outage) << look.atMs;
    EXPECT_EQ(player.Resets(), look.resets) << look.atMs;
    EXPECT_EQ(ToSettingsExtension(in.values).streamUpKbps, 256u) << "the base stands under a stall, " << look.atMs;
    EXPECT_FALSE(player.Base().values.tcpStalled) << "a stall is over the base, not in it";
  }
  // The ramp ended at 7 s during the last jump, and its final value stays in the base.
  EXPECT_EQ(player.Base().values.tcpLatencyMs, 150u);

  // Whole cycles passed in a stall of the controller's own still reset what is open.
  ScenarioPlayer repeating(Parsed("10ms reset\nrepeat 100ms\n"), {});
  repeating.Advance(10);
  EXPECT_EQ(repeating.Resets(), 1u);
  // About a thousand cycles pass in this one call. Their resets are not all counted, but at least
  // one more must be, so the total stays between 2 and 9.
  repeating.Advance(100000);
  EXPECT_GE(repeating.Resets(), 2u);
  EXPECT_LT(repeating.Resets(), 10u);
}

TEST(ScenarioPlayer, ALateClockAppliesEveryMissedStepInOrderAndStops) {
  // The ramp gives no 'every', so the default step applies. The four events by 2000 are the
  // conditions and ramp steps at 1000, 1500 and 2000, with latencies 10, 15 and 20.
  ScenarioPlayer player(Parsed("0s conditions --latency 10\n1s ramp latency 10 30 over 2s\n5s stop\n"), {});
  std::vector<ScenarioEvent> events = player.Advance(2000);
  ASSERT_EQ(events.size(), 4u) << "the conditions and the ramp's first three steps";
  EXPECT_EQ(player.Base().values.latencyMs, 20u);
  // This call jumps past the ramp's end at 3000, so its last value must be in place.
  events = player.Advance(4000);
  EXPECT_EQ(player.Base().values.latencyMs, 30u);
  EXPECT_FALSE(player.Stopped());
  player.Advance(5000);
  EXPECT_TRUE(player.Stopped());
  // After a stop the player yields no further events, however far the clock moves.
  EXPECT_TRUE(player.Advance(100000).empty());
}

TEST(ScenarioPlayer, AStallUnderAShortPeriodSkipsWholeCyclesAndEndsInTheSameState) {
  // In each cycle of 100 ms the latency returns to 10, climbs to 30 between 20 and 40 ms, and the
  // outage covers 50 to 70 ms.
  const Scenario scenario = Parsed("0s conditions --latency 10\n20ms ramp latency 10 30 over 20ms every 10ms\n"
                                   "50ms outage 20ms\nrepeat 100ms\n");
  // Two players share one scenario: one is advanced in small steps as the reference, the other
  // makes a single long jump.
  ScenarioPlayer stepped(scenario, {}), stalled(scenario, {});
  for (uint64_t now = 0; now <= 3600055; now += 5) stepped.Advance(now);  // every cycle played
  stalled.Advance(5);
  // 3600055 is 36000 cycles of 100 ms plus 55 ms. At 55 ms the ramp has reached 30 and the outage
  // is on, so the skipped cycles must still leave the state that playing them all would.
  const std::vector<ScenarioEvent> events = stalled.Advance(3600055);  // an hour's stall
  EXPECT_LT(events.size(), 20u) << "not 36,000 cycles of events";
  EXPECT_EQ(stalled.Base().values.latencyMs, 30u);
  EXPECT_TRUE(stalled.InOutage()) << "in the last cycle's outage";
  EXPECT_EQ(stalled.Base().values.latencyMs, stepped.Base().values.latencyMs);
  EXPECT_EQ(stalled.InOutage(), stepped.InOutage());
  // The next due time is compared as well, because a skip that lost the place in the cycle could
  // still show the right state for now.
  EXPECT_EQ(stalled.NextDueMs(), stepped.NextDueMs());
  EXPECT_EQ(*stalled.NextDueMs(), 3600070u) << "the outage's end, then the cycles as before";
  // The outage's end at 3600000 + 70 is played as usual, so the player carries on normally after
  // the skip.
  stalled.Advance(3600070);
  EXPECT_FALSE(stalled.InOutage());
}

}  // namespace
}  // namespace tarvelo::controller
