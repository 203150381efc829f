// tarvelo-gui's portable decisions: settings edits, ticks, the master switch, the rule list,
// staleness, the plot's data over time and the remembered state.

#include <gtest/gtest.h>

#include <map>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "tools/gui/gui_model.h"
#include "tools/gui/hotkey_choice.h"
#include "tools/gui/rate_history.h"
#include "tools/gui/saved_state.h"

namespace tarvelo::gui {
namespace {

using controller::SettingsSend;

// Compares the raw bytes of the whole struct, so every field counts and no float tolerance
// applies: a 0.0f and a -0.0f would differ here.
bool Same(const EmulationSettings& a, const EmulationSettings& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds the basic report a provider would send. The rates come from the caller, while the intake,
// hold and release numbers are fixed, and later checks on rows, the counts text and the status
// answer rely on them: 10 bytes in, 2 datagrams and 300 bytes held, 5 bytes out.
StatisticsReport Report(uint32_t pid, const char* name, float sent = 0, float received = 0) {
  StatisticsReport r{};
  r.processId = pid;
  // Copying at most size - 1 characters into the zeroed struct keeps a terminator even when the
  // name is too long; such a name is cut.
  std::strncpy(r.executableName, name, sizeof r.executableName - 1);
  r.sentBytesLastSecond = sent;
  r.receivedBytesLastSecond = received;
  r.intakeBytes = 10;
  r.holdCount = 2;
  r.holdBytes = 300;
  r.releaseBytes = 5;
  return r;
}

// GoogleTest builds a new fixture for every TEST_F, so each test starts with an empty model and
// emulation off. Time is passed in by hand as milliseconds, which lets tests jump seconds ahead
// without waiting.
class GuiModelTest : public ::testing::Test {
 protected:
  // Feeds one report through the same OnMessage entry that takes the extended ones. The window
  // value stands for the sender's window and, with the name, tells a running process from a new
  // one under the same id. The ASSERT returns from this helper alone, so the calling test goes on
  // after a failure here.
  void Deliver(uint32_t pid, const char* name, uintptr_t window, uint64_t now = 1000) {
    const StatisticsReport r = Report(pid, name, 100, 50);
    ASSERT_NE(model.OnMessage(kStatisticsReportTag, &r, sizeof r, window, now), nullptr);
  }
  // Delivers what is due, as the window does, and answers it.
  std::vector<SettingsSend> SendDue() {
    // The list is held in its own vector because the answers below go back into the table it came
    // from. Tests that want to look without answering call DueSends directly.
    std::vector<SettingsSend> due = model.Table().DueSends();
    for (const SettingsSend& send : due) model.Table().OnSendResult(send, true);
    return due;
  }
  GuiModel model;
};

TEST_F(GuiModelTest, StartsOffAndTheMasterSwitchGivesTickedProcessesTheValues) {
  std::string error;
  // Set before any process has reported, so the value has to wait in the model and reach processes
  // that turn up later.
  ASSERT_TRUE(model.SetValue("latency", "100", error, 0)) << error;
  Deliver(10, "game", 0x100);
  Deliver(20, "chat", 0x200);
  std::vector<SettingsSend> due = SendDue();
  ASSERT_EQ(due.size(), 2u);
  // Latency is already 100 in the fields, yet both processes are sent zeros, because the master
  // switch has not been turned on.
  for (const SettingsSend& send : due) EXPECT_TRUE(Same(send.settings, EmulationSettings{})) << "starts off";
  EXPECT_EQ(model.InForceText(), "emulation off: every process passes through");

  model.SetMaster(true, 1100);
  // Switching on would give process 20 the latency, but it is unticked before anything is sent.
  // Its wanted settings are zeros again, equal to what it was last told, so process 10 alone is
  // due below.
  model.SetTicked(20, false, 1100);
  due = SendDue();
  ASSERT_EQ(due.size(), 1u) << "the unticked one holds its zeros already";
  EXPECT_EQ(due[0].processId, 10u);
  EXPECT_EQ(due[0].settings.latencyMs, 100u);
  EXPECT_EQ(model.InForceText(), "latency 100 ms");

  const std::vector<ProcessRow> rows = model.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "game");
  EXPECT_EQ(rows[0].heldDatagrams, 2u);
  // These figures come from the constants in Report, and the two rates from the 100 and 50 that
  // Deliver passes.
  EXPECT_EQ(rows[0].heldBytes, 300u) << "the hold queue's datagrams and bytes side by side";
  EXPECT_EQ(rows[0].intakeBytes, 10u);
  EXPECT_EQ(rows[0].releaseBytes, 5u);
  EXPECT_FALSE(rows[0].hasCounts) << "no extended report yet";
  EXPECT_DOUBLE_EQ(rows[0].sentPerSecond, 100);
  EXPECT_DOUBLE_EQ(rows[0].receivedPerSecond, 50);
  EXPECT_TRUE(rows[0].ticked);
  EXPECT_EQ(rows[0].state, "emulated");
  EXPECT_FALSE(rows[1].ticked);
  EXPECT_EQ(rows[1].state, "zero");

  // Ticked again, then everything off and back on.
  model.SetTicked(20, true, 1200);
  // Process 10 already holds latency 100, so the tick makes a message due for process 20 alone.
  due = SendDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].processId, 20u);
  model.SetMaster(false, 1300);
  due = SendDue();
  ASSERT_EQ(due.size(), 2u);
  for (const SettingsSend& send : due) EXPECT_TRUE(Same(send.settings, EmulationSettings{}));
  model.SetMaster(true, 1400);
  // Both were told zeros one step earlier, so switching on again makes both due. Had the earlier
  // sends not been answered as successful, this count would rest on an unclear state.
  EXPECT_EQ(SendDue().size(), 2u);
}

// The list and the panel beside the plot show the provider's own counts where it sends them.
TEST_F(GuiModelTest, RowsCarryTheExtendedReportsCounts) {
  Deliver(10, "game", 0x100);
  EXPECT_NE(CountsText(model.Rows()[0]).find("none reported yet"), std::string::npos);
  // The numbers fit together: outbound, 350 captured - 17 lost + 3 duplicated = 336 delivered;
  // inbound, 200 taken in - 25 lost = 175 delivered. The second number of each pair is 100 or 10
  // times the first, so a row that mixed the two up would fail.
  FullExtendedReport x{};
  x.base.magic = kExtendedReportMagic;
  x.base.version = kExtendedReportVersion;
  // The size covers the whole struct, base and inbound part together, not the base alone; the row
  // is expected to have both kinds of counts.
  x.base.size = sizeof x;
  x.base.processId = 10;
  x.base.captured = {350, 35000};
  x.base.delivered = {336, 33600};
  x.base.lost = {17, 1700};
  x.base.duplicated = {3, 300};
  x.inbound.takenIn = {200, 2000};
  x.inbound.delivered = {175, 1750};
  x.inbound.lost = {25, 250};
  ASSERT_NE(model.OnMessage(kExtendedReportTag, &x, sizeof x, 0x100, 1100), nullptr);
  const ProcessRow row = model.Rows()[0];
  EXPECT_TRUE(row.hasCounts && row.hasInbound);
  EXPECT_EQ(row.lost, 17u);
  EXPECT_EQ(row.duplicated, 3u);
  EXPECT_EQ(row.inLost, 25u);
  const std::string text = CountsText(row);
  // "lost 17" is the outbound count and "lost 25" the inbound one, so both must appear. The held,
  // intake and release figures still come from the basic report, which the extended one must not
  // wipe.
  for (const char* part : {"captured 350", "delivered 336", "lost 17", "duplicated 3", "taken in 200", "lost 25",
                           "held 2 datagrams, 300 bytes", "intake 10 bytes, release 5 bytes"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

TEST_F(GuiModelTest, BadValuesAndProfilesChangeNothing) {
  std::string error;
  // Later checks in this test lean on this profile's latency of 250 and loss of 1.5 to show that
  // refused input left them alone.
  ASSERT_TRUE(model.LoadProfile("3g", controller::ReadWholeFile, error, 0)) << error;
  EXPECT_EQ(model.Values().latencyMs, 250u);
  EXPECT_FALSE(model.SetValue("loss", "120", error, 0));
  EXPECT_EQ(error, "loss: expected a percentage from 0 to 100, got '120'");
  EXPECT_FALSE(model.SetValue("speed", "1", error, 0));
  EXPECT_EQ(error, "speed: unknown setting");
  // A reader that returns false plays a file that cannot be read, which keeps the test off the
  // disk.
  EXPECT_FALSE(model.LoadProfile("nowhere", [](const std::string&, std::string&) { return false; }, error, 0));
  EXPECT_NE(error.find("'nowhere' is neither a built-in profile"), std::string::npos) << error;
  // The first line is good and the second bad. If lines were applied as they were read, latency
  // would become 5 before the loss line was refused; the check for 250 below catches that.
  const auto badFile = [](const std::string&, std::string& text) {
    text = "latency = 5\nloss = lots\n";
    return true;
  };
  EXPECT_FALSE(model.LoadProfile("lab.txt", badFile, error, 0));
  // rfind with position 0 can match at the start alone, so this is a "starts with" test. The
  // prefix must give the file name and the line number, here 2.
  EXPECT_EQ(error.rfind("lab.txt:2: loss:", 0), 0u) << error;
  EXPECT_EQ(model.Values().latencyMs, 250u) << "not half-applied";
  EXPECT_DOUBLE_EQ(*model.Values().lossPercent, 1.5);

  // A profile replaces every value; an empty field unsets one.
  ASSERT_TRUE(model.SetValue("seed", "9", error, 0));
  // The seed set just above is not part of this profile, so it must end up unset instead of
  // surviving from before.
  ASSERT_TRUE(model.LoadProfile("dsl", controller::ReadWholeFile, error, 0));
  EXPECT_FALSE(model.Values().seed.has_value());
  ASSERT_TRUE(model.SetValue("latency", "", error, 0));
  EXPECT_FALSE(model.Values().latencyMs.has_value());
}

// Typing "150" into loss passes through "1" and "15": none of them may take effect before the
// field is committed, and a refused commit leaves the value before in force.
TEST_F(GuiModelTest, TypedTextTakesEffectOnlyWhenCommittedAndARefusalKeepsTheOldValue) {
  std::string error;
  model.SetMaster(true, 0);
  Deliver(10, "game", 0x100);
  ASSERT_TRUE(model.SetValue("loss", "10", error, 1000));
  SendDue();
  // Draft replaces the field's text without touching the value in force. The last text, "150", is
  // the one the commit below judges.
  for (const char* typed : {"1", "15", "150"}) model.Draft("loss", typed);
  EXPECT_DOUBLE_EQ(*model.Values().lossPercent, 10);
  EXPECT_TRUE(model.Table().DueSends().empty()) << "nothing sent while typing";
  EXPECT_TRUE(model.Field("loss").pending);

  // The message closes with what remains in force, here 10. For a field that had no value it ends
  // with "it stays unset" instead, as the "up" case further down shows.
  EXPECT_FALSE(model.Commit("loss", error, 1100));
  EXPECT_EQ(error, "loss: expected a percentage from 0 to 100, got '150'; 10 stays in force");
  EXPECT_DOUBLE_EQ(*model.Values().lossPercent, 10);
  EXPECT_TRUE(model.Table().DueSends().empty());
  EXPECT_EQ(model.Field("loss").error, error) << "the refusal stays beside the field";
  EXPECT_FALSE(model.Field("loss").pending);

  // Another field committed meanwhile leaves the refusal where it is.
  model.Draft("latency", "40");
  ASSERT_TRUE(model.Commit("latency", error, 1200));
  // Committing latency succeeds, and that success must not clear the message beside loss.
  EXPECT_EQ(model.Field("loss").error.empty(), false);
  model.Draft("loss", "15");
  ASSERT_TRUE(model.Commit("loss", error, 1300));
  EXPECT_DOUBLE_EQ(*model.Values().lossPercent, 15);
  EXPECT_EQ(model.Field("loss").error, "");
  // Two commits took place since the last send, but each process gets its complete settings in one
  // message, so one send carries both. The loss percentage travels as a fraction: 15 becomes 0.15.
  const std::vector<SettingsSend> due = SendDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FLOAT_EQ(due[0].settings.lossChance, 0.15f);
  EXPECT_EQ(due[0].settings.latencyMs, 40u);

  // Typing back the value in force is no change, and clears a refusal; leaving a field
  // without typing sends nothing.
  model.Draft("loss", "200");
  EXPECT_FALSE(model.Commit("loss", error, 1400));
  model.Draft("loss", "15");
  // The draft equals the value in force, so nothing is left to commit. The commit that follows
  // still returns true and removes the refusal of "200", and no message falls due.
  EXPECT_FALSE(model.Field("loss").pending);
  EXPECT_TRUE(model.Commit("loss", error, 1400));
  EXPECT_EQ(model.Field("loss").error, "");
  EXPECT_TRUE(model.Table().DueSends().empty());

  // Apply: every typed field at once; a bad one is told and the good ones still go in.
  model.Draft("latency", "");
  model.Draft("up", "fast");
  model.Draft("queue", "7");
  // The result is false because one field failed, although latency was unset and queue became 7 in
  // the same call. A caller must not read false as "nothing changed".
  EXPECT_FALSE(model.CommitAll(error, 1500));
  EXPECT_EQ(error, "up: expected a rate in kilobits per second, a whole number from 0 to 2147483647, got 'fast'; it stays unset");
  EXPECT_FALSE(model.Values().latencyMs.has_value()) << "an emptied field unsets its value";
  EXPECT_EQ(model.Values().queue, 7u);
  EXPECT_FALSE(model.Values().upKbps.has_value());

  // A profile replaces the values and with them whatever the fields held.
  ASSERT_TRUE(model.LoadProfile("3g", controller::ReadWholeFile, error, 1600));
  // The refusal of "fast" spoke about a value the profile has now replaced, so it has to go along
  // with the text.
  EXPECT_EQ(model.Field("up").error, "");
}

// The control pipe's requests, as tarvelo-ctl sends them, against the window's state.
TEST_F(GuiModelTest, ControlRequestsSetTheFieldsTellTheProcessesAndStop) {
  std::string error;
  // This seed is there to be wiped: the set request below does not name it, and a request that
  // merged instead of replacing would leave it at 4.
  ASSERT_TRUE(model.SetValue("seed", "4", error, 0));
  Deliver(10, "game", 0x100);
  Deliver(20, "chat", 0x200);
  model.SetTicked(20, false, 1000);
  // Answering the zeros here means that a later message shows a real change caused by a request,
  // not a first greeting.
  SendDue();  // both hold zeros: emulation is off

  // A set request does two things at once: it replaces the values and turns the master switch on,
  // which had been off until now.
  std::string answer = model.HandleRequest(R"({"request":"set","settings":{"latency":80,"loss":2.5}})", 1100);
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  EXPECT_TRUE(model.Master()) << "a set puts its conditions in force";
  EXPECT_EQ(model.Values().latencyMs, 80u);
  EXPECT_DOUBLE_EQ(*model.Values().lossPercent, 2.5);
  EXPECT_FALSE(model.Values().seed.has_value()) << "a set replaces every value, as tarvelo-ctl's does";
  std::vector<SettingsSend> due = SendDue();
  ASSERT_EQ(due.size(), 1u) << "the unticked process keeps its zeros";
  EXPECT_EQ(due[0].processId, 10u);
  EXPECT_EQ(due[0].settings.latencyMs, 80u);

  // Refused with tarvelo-ctl's own message; nothing changes.
  for (const char* bad : {R"({"request":"set","settings":{"loss":150}})", "not json", R"({"request":"dance"})",
                          R"({"request":"status","extra":1})"}) {
    answer = model.HandleRequest(bad, 1200);
    EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << bad << " -> " << answer;
  }
  // The same refusal reads "loss:" when it comes from a field and "--loss:" here, because a
  // control request answers in terms of the command line's options.
  EXPECT_NE(model.HandleRequest(R"({"request":"set","settings":{"loss":150}})", 1200).find("--loss: expected a percentage"),
            std::string::npos);
  EXPECT_EQ(model.Values().latencyMs, 80u);
  EXPECT_TRUE(model.Table().DueSends().empty());

  // --only narrows the ticked processes further.
  answer = model.HandleRequest(R"({"request":"set","settings":{"latency":30},"only":["chat","game"]})", 1300);
  ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  // The two requests are answered before anything is sent, so the second decides. Game held
  // latency 80 and is now outside the list, so it is due zeros. Chat is named but unticked, so it
  // keeps the zeros it has, and one send remains.
  model.HandleRequest(R"({"request":"set","settings":{"latency":30},"only":["chat"]})", 1300);
  due = SendDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].processId, 10u);
  EXPECT_EQ(due[0].settings.latencyMs, 0u) << "game is not under --only";
  EXPECT_EQ(model.InForceText(), "latency 30 ms (only chat)");

  answer = model.HandleRequest(R"({"request":"status"})", 1400);
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  // The delimiter x is needed because the text itself contains a closing bracket followed by a
  // quote, which would end a plain raw string too early.
  for (const char* part : {R"x("settings":"latency 30 ms (only chat)")x", R"("values":{"latency":30})",
                           R"("only":["chat"])", R"("pid":10)", R"("name":"game")", R"("state":"zero")",
                           R"("ticked":false)", R"("holdCount":2)"}) {
    EXPECT_NE(answer.find(part), std::string::npos) << part << " in " << answer;
  }

  // The request is answered and noted in the model, where StopRequested reports it; the check
  // before it shows that the set, status and refused requests did not raise it.
  EXPECT_FALSE(model.StopRequested());
  EXPECT_NE(model.HandleRequest(R"({"request":"stop"})", 1500).find("\"stopping\":true"), std::string::npos);
  EXPECT_TRUE(model.StopRequested());
}

TEST_F(GuiModelTest, AnEmptyListSaysWhereProcessesComeFrom) {
  // The hint has two openings: one for a list that never had a process, and another, checked at
  // the end, for a list that has emptied again. While a process is listed the hint is empty.
  EXPECT_EQ(model.ListHint("as alice on this desktop").rfind("No process has reported yet. ", 0), 0u);
  EXPECT_NE(model.ListHint("as alice on this desktop").find("as alice on this desktop"), std::string::npos);
  Deliver(10, "game", 0x100, 1000);
  EXPECT_EQ(model.ListHint("here"), "");
  // The last report came at 1000, so a look at 1001 + kSilenceMs is the first one more than
  // kSilenceMs later. The loop looks every 250 ms up to that limit, and the call after it lands
  // exactly on it wherever the steps of 250 ended.
  for (uint64_t look = 1250; look <= 1001 + controller::ProviderTable::kSilenceMs; look += 250) model.DropSilent(look);
  model.DropSilent(1001 + controller::ProviderTable::kSilenceMs);
  EXPECT_EQ(model.ListHint("here").rfind("No process is reporting now. ", 0), 0u);
}

TEST_F(GuiModelTest, TicksFollowTheProcessNotAReusedIdAndGoWithStaleProviders) {
  model.SetMaster(true, 0);
  Deliver(10, "game", 0x100, 1000);
  model.SetTicked(10, false, 1000);
  model.SetTicked(99, false, 1000);  // not there: nothing to untick
  // An id the model does not know counts as ticked, and unticking it must not be stored, or a
  // process that later took that id would start unticked.
  EXPECT_TRUE(model.Ticked(99));
  EXPECT_FALSE(model.Ticked(10));
  Deliver(10, "game", 0x100, 1250);
  // The report came with the same name and window, so this is still the same process and the
  // untick holds.
  EXPECT_FALSE(model.Table().Entries().at(10).emulated);

  // The id now belongs to another program (its hidden window is new too).
  Deliver(10, "editor", 0x300, 1500);
  // Name and window both differ from the earlier reports under id 10, so the untick given to the
  // game must not pass on to the editor.
  EXPECT_TRUE(model.Ticked(10));
  EXPECT_TRUE(model.Table().Entries().at(10).emulated);

  model.SetTicked(10, false, 1500);
  // The same countdown as for the empty list, now from the report at 1500. Dropping the provider
  // must also drop its history and its tick, which the report at 9000 then proves.
  for (uint64_t look = 1750; look <= 1501 + controller::ProviderTable::kSilenceMs; look += 250) model.DropSilent(look);
  model.DropSilent(1501 + controller::ProviderTable::kSilenceMs);
  EXPECT_TRUE(model.Table().Entries().empty());
  EXPECT_FALSE(model.History().Knows(10)) << "history goes with the provider";
  Deliver(10, "editor", 0x300, 9000);
  EXPECT_TRUE(model.Ticked(10)) << "a tick is kept only while the process runs";
}

TEST_F(GuiModelTest, ThePlotIsMarkedWhereAProcessSettingsChanged) {
  Deliver(10, "game", 0x100, 1000);
  Deliver(20, "chat", 0x200, 1000);
  std::string error;
  model.SetValue("latency", "50", error, 2000);  // off: nobody's settings change
  model.SetMaster(true, 3000);                    // both
  model.SetTicked(20, false, 4000);               // only chat
  model.SetValue("latency", "50", error, 5000);   // the same value: no change
  // Process 10 changed once, at 3000 when emulation went on. Process 20 changed then and again at
  // 4000 when it was unticked. The calls at 2000 and 5000 left everyone's settings as they were
  // and so add no mark.
  EXPECT_EQ(model.History().Plot(10, 6000).marks.size(), 1u);
  EXPECT_EQ(model.History().Plot(20, 6000).marks.size(), 2u);
}

// The TCP fields are edited as the others are, and Reset connections moves the reset
// generation of the emulated processes only, once a press, kept in every later message.
TEST_F(GuiModelTest, TcpFieldsAndResetConnectionsReachOnlyTheEmulatedProcesses) {
  for (std::string_view key : controller::SettingKeys()) {
    // Ties the two ways of telling TCP fields apart: a key starts with "tcp-" exactly when its
    // direction is kStream. Shorter keys are fine, since substr stops at the end of the text.
    EXPECT_EQ(DirectionOf(key) == Direction::kStream, key.substr(0, 4) == "tcp-") << key;
  }
  std::string error;
  model.Draft("tcp-reset-after", "30");
  EXPECT_FALSE(model.Commit("tcp-reset-after", error, 0));
  // A bare number has no unit and is refused; "30s" below is accepted and reaches the process as
  // 30000 ms.
  EXPECT_EQ(error, "tcp-reset-after: expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to 86400s, got '30'; "
                   "it stays unset")
      << error;
  model.Draft("tcp-reset-after", "30s");
  model.Draft("tcp-up", "256");
  ASSERT_TRUE(model.CommitAll(error, 0)) << error;
  EXPECT_TRUE(model.Field("tcp-reset-after").error.empty());
  Deliver(10, "game", 0x100);
  Deliver(20, "chat", 0x200);
  model.SetMaster(true, 1000);
  model.SetTicked(20, false, 1000);
  SendDue();

  model.ResetConnections(1100);
  model.ResetConnections(1200);  // twice before a send: what matters is that it moved
  std::vector<SettingsSend> due = SendDue();
  ASSERT_EQ(due.size(), 1u) << "the unticked one holds its zeros";
  EXPECT_EQ(due[0].processId, 10u);
  // Two presses moved the number from 0 to 2, yet one message is enough, because what counts is
  // that the number differs from the one sent before.
  EXPECT_EQ(due[0].extension.streamResetGeneration, 2u);
  EXPECT_EQ(due[0].extension.streamResetAfterMs, 30000u);
  EXPECT_EQ(due[0].extension.streamUpKbps, 256u);

  model.SetMaster(false, 1300);
  due = SendDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FALSE(StreamIsOn(due[0].extension));
  // If the number fell back to 0 when emulation went off, the receiver would see it move, just as
  // it does for a press.
  EXPECT_EQ(due[0].extension.streamResetGeneration, 2u) << "zeros keep the generation: nothing is reset by them";
  model.ResetConnections(1400);
  EXPECT_TRUE(SendDue().empty()) << "with emulation off nothing is reset";
}

// The plot covers the 60000 ms before the given time. Horizontal places run from 0 at the oldest
// edge to 1 at that time, and heights are fractions of the scale.
TEST(RateHistory, KeepsTheLastMinuteScaledToANiceRate) {
  RateHistory history;
  history.Add(1, 0, 500, 100);
  history.Add(1, 30000, 3000, 1000);
  history.Mark(1, 30000);
  history.Add(1, 60000, 1500, std::numeric_limits<double>::quiet_NaN());

  // The highest rate is 3000, and the scale steps through 1, 2 and 5 times powers of ten, so it
  // becomes 5000. The sample at 30000 then sits at 30000 / 60000 = 0.5 across and 3000 / 5000 =
  // 0.6 up, and the mark shares its horizontal place.
  PlotData plot = history.Plot(1, 60000);
  ASSERT_EQ(plot.sent.size(), 3u);
  EXPECT_DOUBLE_EQ(plot.scaleBytesPerSecond, 5000);
  EXPECT_DOUBLE_EQ(plot.sent[0].x, 0);
  EXPECT_DOUBLE_EQ(plot.sent[1].x, 0.5);
  EXPECT_DOUBLE_EQ(plot.sent[2].x, 1);
  EXPECT_DOUBLE_EQ(plot.sent[1].y, 0.6);
  EXPECT_DOUBLE_EQ(plot.received[2].y, 0) << "a NaN rate counts as 0";
  ASSERT_EQ(plot.marks.size(), 1u);
  EXPECT_DOUBLE_EQ(plot.marks[0], 0.5);

  // Older than a minute is gone from the plot; a quiet process keeps the smallest scale.
  plot = history.Plot(1, 90001);
  EXPECT_EQ(plot.sent.size(), 1u);
  EXPECT_TRUE(plot.marks.empty());
  history.Add(2, 0, 0, 0);
  EXPECT_DOUBLE_EQ(history.Plot(2, 0).scaleBytesPerSecond, RateHistory::kMinScale);
  EXPECT_TRUE(history.Plot(3, 0).sent.empty()) << "an unknown process";

  // A peak already on a step keeps it (1000), and one just above goes to the next (1001 to 2000,
  // 5001 to 10000). The last entry's scale is not compared; it is there to show that a huge rate
  // gives a finite result.
  struct Case {
    double peak, scale;
  } cases[] = {{1000, 1000}, {1001, 2000}, {2500, 5000}, {5001, 10000}, {1.5e6, 2e6}, {1e300, 1e300}};
  for (const Case& c : cases) {
    // A new history per case keeps the peak of an earlier case from setting the scale of a later
    // one.
    RateHistory h;
    h.Add(1, 0, c.peak, 0);
    const double scale = h.Plot(1, 0).scaleBytesPerSecond;
    if (c.peak < 1e100) {
      EXPECT_DOUBLE_EQ(scale, c.scale) << c.peak;
    } else {
      EXPECT_TRUE(std::isfinite(scale)) << "a huge reported rate still gives a finite scale";
    }
  }
}

TEST(RateHistory, AProcessReportingFarTooOftenKeepsABoundedHistory) {
  RateHistory history;
  // Samples come 1 ms apart, ten times as many as may be kept, so age alone cannot be relied on to
  // bound the memory and the count has to.
  for (uint64_t t = 0; t < 10 * RateHistory::kMaxSamples; ++t) history.Add(1, 1000 + t, 1, 1);
  EXPECT_EQ(history.Plot(1, 1000 + 10 * RateHistory::kMaxSamples).sent.size(), RateHistory::kMaxSamples);
}

// Reduces rules to their texts so that one comparison checks both which rules are there and their
// order.
std::vector<std::string> Texts(const std::vector<controller::RuleText>& rules) {
  std::vector<std::string> texts;
  for (const controller::RuleText& rule : rules) texts.push_back(rule.text);
  return texts;
}

// Ticked rules in list order are the conditions' rules, only while emulation is on; a bad
// text is refused with the parser's reason and leaves the list as it was.
TEST_F(GuiModelTest, TickedRulesInListOrderAreTheConditionsRules) {
  // A reference to the model's own list, so edits made through it show up in InForce straight
  // away. RulesChanged is not called here, because this test looks at InForce and not at messages.
  RuleList& rules = model.Rules();
  std::string error, note;
  ASSERT_TRUE(rules.Add("udp out port 27015 latency 100", error, note)) << error;
  ASSERT_TRUE(rules.Add("  chat.exe tcp loss 2  ", error, note)) << error;
  ASSERT_TRUE(rules.Add("to 10.0.0.0/8 up 64", error, note)) << error;
  EXPECT_TRUE(note.empty());
  EXPECT_EQ(rules.Rows()[1].rule.text, "chat.exe tcp loss 2") << "kept without the spaces around it";

  struct Refused {
    const char* text;
    const char* errorStart;
  } refused[] = {{"udp to", "word 2 'to': "}, {"", "an empty rule"}, {"latency 1\nloss 2", "a rule is one line"}};
  for (const Refused& r : refused) {
    // Cleared so that a reason left over from the previous case cannot pass for this one. Add and
    // Edit must refuse the same texts.
    error.clear();
    EXPECT_FALSE(rules.Add(r.text, error, note)) << r.text;
    EXPECT_EQ(error.rfind(r.errorStart, 0), 0u) << r.text << " -> " << error;
    EXPECT_FALSE(rules.Edit(0, r.text, error)) << r.text;
  }
  EXPECT_EQ(rules.Rows().size(), 3u);
  EXPECT_EQ(rules.Rows()[0].rule.text, "udp out port 27015 latency 100") << "a refused edit changes nothing";

  EXPECT_TRUE(model.InForce().rules.empty()) << "emulation off: no rules either";
  model.SetMaster(true, 1000);
  EXPECT_EQ(Texts(model.InForce().rules), (std::vector<std::string>{"udp out port 27015 latency 100",
                                                                      "chat.exe tcp loss 2", "to 10.0.0.0/8 up 64"}));
  EXPECT_EQ(*model.InForce().rules[0].conditions.latencyMs, 100u) << "parsed, not only kept as text";

  ASSERT_TRUE(rules.MoveDown(0));
  ASSERT_TRUE(rules.MoveUp(2));
  // The first row cannot go up nor the last one down; both calls report false.
  EXPECT_FALSE(rules.MoveUp(0));
  EXPECT_FALSE(rules.MoveDown(2));
  ASSERT_TRUE(rules.SetTicked(0, false, error));
  ASSERT_TRUE(rules.Edit(2, "udp out port 27016 latency 120", error)) << error;
  EXPECT_EQ(Texts(model.InForce().rules), (std::vector<std::string>{"to 10.0.0.0/8 up 64", "udp out port 27016 latency 120"}));
  EXPECT_NE(model.InForceText().find("2 rules checked first"), std::string::npos) << model.InForceText();
  ASSERT_TRUE(rules.Remove(1));
  EXPECT_FALSE(rules.Remove(5));
  EXPECT_EQ(Texts(model.InForce().rules), (std::vector<std::string>{"udp out port 27016 latency 120"}));
  EXPECT_EQ(model.TrayTip(), "Tarvelo: emulation on");
  model.SetMaster(false, 1000);
  EXPECT_TRUE(model.InForce().rules.empty());
  EXPECT_FALSE(model.InForce().values.latencyMs.has_value());
  EXPECT_EQ(model.TrayTip(), "Tarvelo: emulation off");
}

// The ticked rules reach each process they name, numbered by their place in the list, and
// go from all of them when emulation is switched off.
TEST_F(GuiModelTest, TickedRulesReachTheProcessesTheyName) {
  Deliver(10, "game.exe", 0x100);
  Deliver(20, "chat.exe", 0x200);
  // Both processes are told zeros first, so the messages collected below come from the switch and
  // the rules.
  SendDue();
  std::string error, note;
  ASSERT_TRUE(model.Rules().Add("chat.exe latency 40", error, note)) << error;
  ASSERT_TRUE(model.Rules().Add("to 10.0.0.0/8 up 64", error, note)) << error;
  model.SetMaster(true, 1100);
  // Changing the list does not by itself tell the model's table; this call does, after the edits
  // are complete.
  model.RulesChanged(1100);
  std::map<uint32_t, RuleSet> got;
  for (const SettingsSend& send : SendDue()) got[send.processId] = send.rules;
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[20].count, 2u);
  EXPECT_EQ(got[20].rules[0].ruleId, 1u);
  EXPECT_EQ(got[20].rules[0].settings.latencyMs, 40u);
  ASSERT_EQ(got[10].count, 1u) << "game.exe is not named by the first";
  // The game's single rule keeps number 2, its place in the full list counted from 1, rather than
  // being renumbered as its first. The same rule therefore has one number in every process.
  EXPECT_EQ(got[10].rules[0].ruleId, 2u) << "numbered by its place in the list";

  model.SetMaster(false, 1200);
  got.clear();
  // Rules are taken away by sending an empty set, so both processes must be due a message even
  // though the outcome is nothing.
  for (const SettingsSend& send : SendDue()) got[send.processId] = send.rules;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[10].count + got[20].count, 0u);
}

// A process takes at most 16 rules: the 17th comes in unticked, and ticking it is refused.
TEST_F(GuiModelTest, NoMoreRulesAreTickedThanAProcessTakes) {
  RuleList& rules = model.Rules();
  std::string error, note;
  // The ports run from 1000 to 1016, so the seventeenth rule is row 16 with port 1016. Adding it
  // still returns true; the note is what tells that it came in unticked.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(rules.Add("port " + std::to_string(1000 + i) + " loss 1", error, note));
  EXPECT_EQ(note, "added unticked: at most 16 rules can be ticked");
  EXPECT_FALSE(rules.Rows()[16].ticked);
  EXPECT_FALSE(rules.SetTicked(16, true, error));
  EXPECT_EQ(error, "rule 17: at most 16 rules");
  ASSERT_TRUE(rules.SetTicked(3, false, error));
  EXPECT_TRUE(rules.SetTicked(16, true, error)) << "one freed";
  model.SetMaster(true, 1000);
  // Rows 0 to 2 and 4 to 16 are ticked, 3 + 13 = 16, and the last of them is port 1016.
  EXPECT_EQ(model.InForce().rules.size(), 16u);
  EXPECT_EQ(model.InForce().rules.back().text, "port 1016 loss 1");

  // Restored from a saved state: bad texts left out, ticks beyond 16 dropped.
  std::vector<std::pair<bool, std::string>> saved = rules.Saved();
  saved.insert(saved.begin(), {true, "to nowhere"});
  // The bad text was put in front, so index 4 is the former row 3, which was unticked. With it
  // ticked, seventeen valid rules ask for a tick. Restoring leaves the bad one out, the rows
  // return to their old positions, and row 16 is the one over the limit.
  saved[4].first = true;
  RuleList restored;
  restored.Restore(saved);
  ASSERT_EQ(restored.Rows().size(), 17u);
  EXPECT_TRUE(restored.Rows()[3].ticked);
  EXPECT_FALSE(restored.Rows()[16].ticked) << "the seventeenth tick";
}

TEST(HotkeyChoice, NamesFindTheirKeysAndAnUnknownNameGivesF9) {
  // Function keys follow one another from 0x70 for F1, which puts F9 at 0x78 and F12 at 0x7B. The
  // empty name and Ctrl+F13 show the fallback, where the modifier is dropped along with the
  // unknown key.
  struct Case {
    const char* name;
    const char* found;
    uint32_t modifiers, virtualKey;
  } cases[] = {{"F9", "F9", 0, 0x78},           {"Ctrl+F12", "Ctrl+F12", 2, 0x7B}, {"Shift+F1", "Shift+F1", 4, 0x70},
               {"Pause", "Pause", 0, 0x13},     {"Scroll Lock", "Scroll Lock", 0, 0x91},
               {"f9", "F9", 0, 0x78},           {"", "F9", 0, 0x78},              {"Ctrl+F13", "F9", 0, 0x78}};
  for (const Case& c : cases) {
    const HotkeyChoice& choice = FindHotkey(c.name);
    EXPECT_EQ(choice.name, c.found) << c.name;
    EXPECT_EQ(choice.modifiers, c.modifiers) << c.name;
    EXPECT_EQ(choice.virtualKey, c.virtualKey) << c.name;
  }
}

TEST(SavedState, RoundTripsAndBadContentFallsBackToDefaults) {
  SavedState state;
  std::string error;
  ASSERT_EQ(controller::SetSettingValue(state.values, "loss", "2.5", error), controller::SetResult::kOk);
  ASSERT_EQ(controller::SetSettingValue(state.values, "jitter-distribution", "uniform", error),
            controller::SetResult::kOk);
  // Negative coordinates are valid, as on a monitor left of the main one. What matters is that
  // right lies beyond left: -900 is greater than -1920.
  state.place = WindowPlace{-1920, 10, -900, 700, true};
  state.hotkey = "Ctrl+F9";
  // The saved form holds one entry per line, so a rule text with a line break in it could not be
  // read back as one rule.
  state.rules = {{true, "udp out port 27015 latency 100"}, {false, "to 10.0.0.0/8 up 64"}, {true, "a\nb"}};
  const SavedState back = ParseSavedState(FormatSavedState(state));
  EXPECT_EQ(back.hotkey, "Ctrl+F9");
  EXPECT_EQ(back.rules, (std::vector<std::pair<bool, std::string>>{{true, "udp out port 27015 latency 100"},
                                                                    {false, "to 10.0.0.0/8 up 64"}}))
      << "in order with their ticks; a text of two lines is not kept";
  EXPECT_DOUBLE_EQ(*back.values.lossPercent, 2.5);
  EXPECT_EQ(back.values.jitterDistribution, 1u);
  EXPECT_FALSE(back.values.latencyMs.has_value());
  ASSERT_TRUE(back.place.has_value());
  EXPECT_EQ(back.place->left, -1920);
  EXPECT_EQ(back.place->bottom, 700);
  EXPECT_TRUE(back.place->maximized);

  struct Case {
    // A std::string built with its length, since one case contains a zero byte that would end a
    // plain literal: 13 characters for the latency line plus 3 more make 16.
    std::string text;
    bool values;  // the latency line survives
    bool place;
    size_t rules = 0;
  } cases[] = {
      {"latency = 40\nrule = on port 1 loss 2\nrule = maybe port 1\nrule = off\nrule = off  x \n", true, false, 2},
      {"latency = 40\nwindow = 0 0 800 600 normal\n", true, true},
      {"latency = 40\r\nwindow = 0 0 800 600 normal\r\n", true, true},
      {"latency = 40\nloss = lots\nwindow = 0 0 800 600 normal\n", false, true},
      {"latency = 40\nwindow = 0 0 800 normal\n", true, false},
      {"latency = 40\nwindow = 800 0 0 600 normal\n", true, false},
      {"latency = 40\nwindow = 0 0 800 999999 normal\n", true, false},
      {"latency = 40\nwindow = 0 0 800 600 sideways\n", true, false},
      {"latency = 40\nwindow = 0 0 -- 600 normal\n", true, false},
      {std::string("latency = 40\n\0\xff\n", 16), false, false},
      {"", false, false},
  };
  // The parts are judged separately: a bad loss line discards the values, latency included, but
  // keeps the window, and a bad window line keeps the values. A window is refused when a number is
  // missing or unreadable, when right is not beyond left, when a size is out of range or when the
  // last word is unknown.
  for (const Case& c : cases) {
    const SavedState s = ParseSavedState(c.text);
    EXPECT_EQ(s.values.latencyMs.has_value(), c.values) << c.text;
    EXPECT_EQ(s.place.has_value(), c.place) << c.text;
    EXPECT_EQ(s.rules.size(), c.rules) << c.text;
  }
}

}  // namespace
}  // namespace tarvelo::gui
