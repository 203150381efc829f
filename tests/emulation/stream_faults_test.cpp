// The stream faults' verdicts over a connection's life: stalls by time and by switch, resets
// by time, bytes and epoch, a close after bytes, and that a fate once fallen stays.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation/controller_link.h"
#include "emulation/stream_faults.h"

namespace tarvelo {
namespace {

// Judges made-up connections at hand-picked times and checks the verdicts. Each test opens a
// StreamFaultState with a start time and a reset epoch, adds moved bytes to it, then passes it to
// JudgeStreamFaults with the settings, the time and the current epoch. The state carries byte
// count and fate from call to call, while settings come in afresh each time. The last test takes
// its epochs from an EmulationState fed with encoded settings messages.
constexpr TimeUs kOpened = 5'000'000;
// Absolute time, so Ms(100) is 5'100'000; time faults count from kOpened, which lets expected
// changes be written the same way.
constexpr TimeUs Ms(uint64_t ms) { return kOpened + ms * 1000; }

TEST(StreamFaults, VerdictsOverAConnectionsLife) {
  struct Step {
    TimeUs nowUs;
    // An increment, not a total: 60 and then 40 reach a threshold of 100.
    uint64_t moved;  // bytes counted before this judge
    StreamFate fate;
    // What is left up to the nearest byte threshold, and 0 once a reset or close has fallen.
    uint64_t bytesAllowed;
    // When time alone would next alter the verdict; kNeverUs if only bytes, settings or an epoch
    // could.
    TimeUs nextChangeUs;
  };
  struct Case {
    std::string name;
    SettingsExtension e;
    std::vector<Step> steps;
  };
  constexpr uint64_t kAny = ~uint64_t{0};
  auto with = [](auto set) {
    SettingsExtension e{};
    set(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {{Ms(0), 0, StreamFate::kOpen, kAny, kNeverUs}, {Ms(99999), 1 << 30, StreamFate::kOpen, kAny, kNeverUs}}},
      {"stall after 100 ms for 50 ms",
       with([](SettingsExtension& e) {
         // The stall covers 100 ms up to but not including 150 ms: still stalled at 149, open
         // again at 150.
         e.streamStallAfterMs = 100;
         e.streamStallForMs = 50;
       }),
       {{Ms(0), 0, StreamFate::kOpen, kAny, Ms(100)},
        {Ms(100), 0, StreamFate::kStalled, kAny, Ms(150)},
        {Ms(149), 0, StreamFate::kStalled, kAny, Ms(150)},
        {Ms(150), 0, StreamFate::kOpen, kAny, kNeverUs}}},
      {"stalled by the switch", with([](SettingsExtension& e) { e.streamStalled = 1; }),
       {{Ms(0), 0, StreamFate::kStalled, kAny, kNeverUs}}},
      {"reset after 2 s", with([](SettingsExtension& e) { e.streamResetAfterMs = 2000; }),
       {{Ms(1999), 10, StreamFate::kOpen, kAny, Ms(2000)},
        {Ms(2000), 0, StreamFate::kReset, 0, kNeverUs}}},
      {"close after 100 bytes", with([](SettingsExtension& e) { e.streamCloseAfterBytes = 100; }),
       {{Ms(0), 0, StreamFate::kOpen, 100, kNeverUs},
        {Ms(1), 60, StreamFate::kOpen, 40, kNeverUs},
        {Ms(2), 40, StreamFate::kClosed, 0, kNeverUs}}},
      {"the nearer byte threshold limits, a reset falls first at one",
       with([](SettingsExtension& e) {
         // With equal thresholds, 30 bytes leave 70; the next 70 meet both at once and the reset
         // wins over the close.
         e.streamCloseAfterBytes = 100;
         e.streamResetAfterBytes = 100;
       }),
       {{Ms(0), 30, StreamFate::kOpen, 70, kNeverUs}, {Ms(1), 70, StreamFate::kReset, 0, kNeverUs}}},
      {"a stall leaves the byte limit and a reset by time still falls in it",
       with([](SettingsExtension& e) {
         // The switch has no end of its own, so the next change is the reset at 10 ms.
         e.streamStalled = 1;
         e.streamResetAfterMs = 10;
         e.streamResetAfterBytes = 8;
       }),
       {{Ms(0), 0, StreamFate::kStalled, 8, Ms(10)}, {Ms(10), 0, StreamFate::kReset, 0, kNeverUs}}},
  };
  for (const Case& c : cases) {
    StreamFaultState state;
    // The epoch is 0 here and at each judge below, which keeps resets by epoch out of these cases.
    OpenStreamFaults(state, kOpened, 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      CountStreamBytes(state, step.moved);
      const StreamFaultVerdict v = JudgeStreamFaults(c.e, state, step.nowUs, 0);
      EXPECT_EQ(v.fate, step.fate) << c.name << " step " << i;
      EXPECT_EQ(v.bytesAllowed, step.bytesAllowed) << c.name << " step " << i;
      EXPECT_EQ(v.nextChangeUs, step.nextChangeUs) << c.name << " step " << i;
    }
  }
}

TEST(StreamFaults, AFallenFateStaysAndTimeFaultsWaitForTheConnection) {
  SettingsExtension e{};
  e.streamCloseAfterBytes = 10;
  StreamFaultState state;
  OpenStreamFaults(state, kOpened, 0);
  CountStreamBytes(state, 10);
  // This call is what fixes the fate in the state; the empty settings below hold no threshold that
  // could close it again.
  EXPECT_EQ(JudgeStreamFaults(e, state, Ms(1), 0).fate, StreamFate::kClosed);
  EXPECT_EQ(JudgeStreamFaults(SettingsExtension{}, state, Ms(2), 0).fate, StreamFate::kClosed)
      << "cleared settings do not reopen it";
  EXPECT_EQ(JudgeStreamFaults(SettingsExtension{}, state, Ms(3), 1).fate, StreamFate::kClosed)
      << "nor does a later reset turn a close into one";

  SettingsExtension timed{};
  timed.streamResetAfterMs = 1;
  timed.streamStallForMs = 5;
  // Never passed to OpenStreamFaults, so even 100 ms, far past the 1 ms reset, changes nothing.
  StreamFaultState unopened;
  const StreamFaultVerdict v = JudgeStreamFaults(timed, unopened, Ms(100), 0);
  EXPECT_EQ(v.fate, StreamFate::kOpen) << "not yet made: no clock runs";
  EXPECT_EQ(v.nextChangeUs, kNeverUs);
}

TEST(StreamFaults, AResetGenerationResetsOnlyConnectionsMadeBeforeIt) {
  EmulationState state;
  // A failed ASSERT leaves only this lambda, and the test runs on.
  auto hear = [&](uint32_t generation) {
    SettingsExtension e{};
    e.streamResetGeneration = generation;
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings(EmulationSettings{}, e, message);
    ASSERT_TRUE(ReceiveSettings(state, message, sizeof message));
  };
  hear(4);  // the first heard only sets the start
  EXPECT_EQ(state.streamResetEpoch.load(), 0u);
  StreamFaultState before;
  OpenStreamFaults(before, kOpened, state.streamResetEpoch.load());
  hear(4);
  EXPECT_EQ(JudgeStreamFaults(SettingsExtension{}, before, Ms(1), state.streamResetEpoch.load()).fate, StreamFate::kOpen)
      << "the same generation again is no new reset";
  // Going from 4 to 5 raises the epoch to 1; `before` was opened at 0 and is reset, `after` opens
  // at 1 and is spared.
  hear(5);
  StreamFaultState after;
  OpenStreamFaults(after, Ms(2), state.streamResetEpoch.load());
  EXPECT_EQ(JudgeStreamFaults(SettingsExtension{}, before, Ms(3), state.streamResetEpoch.load()).fate, StreamFate::kReset);
  EXPECT_EQ(JudgeStreamFaults(SettingsExtension{}, after, Ms(3), state.streamResetEpoch.load()).fate, StreamFate::kOpen);

  const unsigned char record[28] = {};
  ASSERT_TRUE(ReceiveSettings(state, record, sizeof record));
  EXPECT_EQ(state.streamResetEpoch.load(), 1u) << "a message without the extension hears no generation";

  // Clearing forgets the generation last heard but keeps the epoch, since connections already open
  // compare against it.
  state.ClearSettings();  // the controller went; the next starts its count at 0
  hear(0);
  EXPECT_EQ(state.streamResetEpoch.load(), 1u) << "a new controller's first generation is no reset";
  // Generation and epoch run apart from here: generation 1 brings epoch 2.
  hear(1);
  EXPECT_EQ(state.streamResetEpoch.load(), 2u);
}

}  // namespace
}  // namespace tarvelo
