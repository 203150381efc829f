// tarvelo-gui.exe as a separate process on this test's private desktop, driven through its
// controls' messages, against stand-in providers: which settings reach which provider.

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/controller/timed_reporter.h"
#include "tests/support/stand_in_provider/stand_in_provider.h"
#include "tools/controller/setting_values.h"
#include "tools/gui/gui_ids.h"

namespace tarvelo {
namespace {

using testing::ChildProcess;
using testing::ChildResult;
using testing::Same;
using testing::StandInProvider;
using testing::WaitFor;

int FieldId(std::string_view key) {
  const auto& keys = controller::SettingKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return gui::ids::kSettingField + static_cast<int>(i);
  }
  return -1;
}

std::string Text(HWND window) {
  char text[1024] = {};
  SendMessageA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  return text;
}

// The last settings a provider received, once they are `expected`.
bool Receives(StandInProvider& provider, const EmulationSettings& expected) {
  return WaitFor([&] {
    const auto settings = provider.Settings();
    return !settings.empty() && Same(settings.back(), expected);
  });
}

const EmulationSettings kZero{};
const EmulationSettings k3g{750, 750, 0.015f, 0, 0, 250, 0};
const EmulationSettings k3gLoss5{750, 750, 0.05f, 0, 0, 250, 0};

// tarvelo-gui.exe with its remembered state in a folder of this test's own.
class Gui {
 public:
  Gui() : process_("tarvelo-gui.exe", "") {
    if (!process_.started()) return;
    // Found as soon as it exists, but shown only once its controls hold their values.
    WaitFor([this] {
      window_ = FindWindowA("Tarvelo GUI", kControllerWindowTitle);
      return window_ != nullptr && IsWindowVisible(window_);
    });
    if (window_ != nullptr && !IsWindowVisible(window_)) window_ = nullptr;
  }
  HWND window() const { return window_; }
  HWND Item(int id) const { return GetDlgItem(window_, id); }
  HANDLE process() const { return process_.handle(); }

  void Click(int id) { SendMessageA(Item(id), BM_CLICK, 0, 0); }
  // Text into a field, as typed: nothing takes effect yet.
  void Type(std::string_view key, const std::string& text) {
    SendMessageA(Item(FieldId(key)), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  // Typed, then Apply.
  void Enter(std::string_view key, const std::string& text) {
    Type(key, text);
    Click(gui::ids::kApply);
  }
  // Keys as the window's message loop gets them from the keyboard: posted, so that they pass
  // its dialog handling.
  void Key(UINT message, WPARAM key) {
    HWND to = Focus() != nullptr ? Focus() : window_;
    PostMessageA(to, message, key, message == WM_SYSCHAR ? (1 << 29) | 1 : 1);
  }
  void Chars(const std::string& text) {
    for (char c : text) Key(WM_CHAR, static_cast<unsigned char>(c));
  }
  HWND Focus() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(window_, nullptr), &info) ? info.hwndFocus : nullptr;
  }

  void SelectProfile(int index) {
    SendMessageA(Item(gui::ids::kProfile), CB_SETCURSEL, index, 0);
    SendMessageA(window_, WM_COMMAND, MAKEWPARAM(gui::ids::kProfile, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(Item(gui::ids::kProfile)));
  }
  int Rows() { return static_cast<int>(SendMessageA(Item(gui::ids::kProcesses), LVM_GETITEMCOUNT, 0, 0)); }
  bool Ticked(int row) {
    const LRESULT state = SendMessageA(Item(gui::ids::kProcesses), LVM_GETITEMSTATE, row, LVIS_STATEIMAGEMASK);
    return (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
  }
  bool SetTick(int row, bool ticked, int list = gui::ids::kProcesses) {
    return SetItemState(list, row, INDEXTOSTATEIMAGEMASK(ticked ? 2 : 1), LVIS_STATEIMAGEMASK);
  }
  bool Select(int list, int row) { return SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED); }
  // The list view reads its LVITEM in its own process: the record is written there.
  bool SetItemState(int list, int row, UINT state, UINT mask) {
    LVITEMA item{};
    item.stateMask = mask;
    item.state = state;
    void* remote = VirtualAllocEx(process(), nullptr, sizeof item, MEM_COMMIT, PAGE_READWRITE);
    if (remote == nullptr) return false;
    SIZE_T written = 0;
    const bool ok = WriteProcessMemory(process(), remote, &item, sizeof item, &written) &&
                    SendMessageA(Item(list), LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(remote));
    VirtualFreeEx(process(), remote, 0, MEM_RELEASE);
    return ok;
  }
  ChildResult Close() {
    PostMessageA(window_, WM_CLOSE, 0, 0);
    return process_.Wait();
  }
  ChildResult Wait(DWORD timeoutMs) { return process_.Wait(timeoutMs); }

 private:
  ChildProcess process_;
  HWND window_ = nullptr;
};

class GuiProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::EnterPrivateDesktop());  // the test thread looks for the window too
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    appData = std::string(temp) + "tarvelo-gui-test-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(appData.c_str(), nullptr);
    SetEnvironmentVariableA("APPDATA", appData.c_str());  // the GUI remembers in here
  }
  void SetUp() override { DeleteFileA(StateFile().c_str()); }
  static std::string StateFile() { return appData + "\\Tarvelo\\tarvelo-gui.txt"; }
  static std::string ReadStateFile() {
    std::ifstream in(StateFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static inline std::string appData;
};

TEST_F(GuiProcessTest, ProfileValueTickAndSwitchReachTheRightProviders) {
  StandInProvider game(901111, "game");
  StandInProvider chat(902222, "chat");
  ASSERT_TRUE(game.ok() && chat.ok());
  Gui gui;
  ASSERT_NE(gui.window(), nullptr) << "no window titled Tarvelo";
  ASSERT_TRUE(WaitFor([&] { return gui.Rows() == 2; })) << "both processes listed";
  EXPECT_TRUE(Receives(game, kZero) && Receives(chat, kZero)) << "starts with emulation off";

  gui.SelectProfile(3);  // "(custom)", gprs, edge, 3g
  EXPECT_NE(Text(gui.Item(gui::ids::kInForce)).find("emulation off"), std::string::npos);
  EXPECT_EQ(Text(gui.Item(FieldId("latency"))), "250") << "the profile's values in the fields";
  gui.Click(gui::ids::kMaster);
  EXPECT_TRUE(Receives(game, k3g) && Receives(chat, k3g));
  EXPECT_EQ(game.Extensions().back().second.jitterMs, 40u);
  EXPECT_EQ(Text(gui.Item(gui::ids::kInForce)).rfind("In force: latency 250 ms, loss 1.5 %", 0), 0u)
      << Text(gui.Item(gui::ids::kInForce));

  gui.Enter("loss", "5");
  EXPECT_TRUE(Receives(game, k3gLoss5) && Receives(chat, k3gLoss5));

  // Refused in place, with the range and what stays in force; nothing is sent.
  const size_t before = game.Settings().size();
  gui.Enter("loss", "120");
  EXPECT_EQ(Text(gui.Item(gui::ids::kError)), "loss: expected a percentage from 0 to 100, got '120'; 5 stays in force");
  gui.Enter("latency", "3600001");
  EXPECT_EQ(Text(gui.Item(gui::ids::kError)).rfind("latency: expected a whole number of milliseconds from 0 to 3600000", 0), 0u);
  Sleep(600);
  EXPECT_EQ(game.Settings().size(), before) << "a refused value changes nothing";
  gui.Enter("latency", "250");
  gui.Enter("loss", "5");  // the value in force typed back: its refusal is over
  EXPECT_EQ(Text(gui.Item(gui::ids::kError)), "");

  // Unticked: zeros for chat only (rows are in process id order).
  ASSERT_TRUE(gui.Ticked(1));
  ASSERT_TRUE(gui.SetTick(1, false));
  EXPECT_TRUE(Receives(chat, kZero));
  EXPECT_TRUE(Same(game.Settings().back(), k3gLoss5));

  // The master switch: everyone to zeros and back, the unticked one still at zeros.
  gui.Click(gui::ids::kMaster);
  EXPECT_TRUE(Receives(game, kZero));
  const size_t chatBefore = chat.Settings().size();
  gui.Click(gui::ids::kMaster);
  EXPECT_TRUE(Receives(game, k3gLoss5));
  Sleep(300);
  EXPECT_TRUE(Same(chat.Settings().back(), kZero));
  EXPECT_EQ(chat.Settings().size(), chatBefore) << "nothing new for a provider that holds its zeros";

  const ChildResult run = gui.Close();
  ASSERT_TRUE(run.finished) << run.err;
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(Same(game.Settings().back(), kZero)) << "zeros to everyone at the close";
  EXPECT_EQ(FindWindowA(nullptr, kControllerWindowTitle), nullptr);
  const std::string saved = ReadStateFile();
  EXPECT_NE(saved.find("latency = 250\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("loss = 5\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("window = "), std::string::npos) << saved;
}

// From the keyboard: Alt+A reaches latency's field, typing there changes nothing until the
// field is left (Tab) or Enter is pressed, and a bad value keeps the one before in force.
TEST_F(GuiProcessTest, ATypedValueTakesEffectOnlyWhenTheFieldIsLeftAndABadOneKeepsTheOld) {
  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  // Until a process reports: where processes come from.
  EXPECT_TRUE(WaitFor([&] { return Text(gui.Item(gui::ids::kListHint)).rfind("No process has reported yet", 0) == 0; }));
  EXPECT_NE(Text(gui.Item(gui::ids::kListHint)).find(std::string("on desktop ") + testing::PrivateDesktopName()),
            std::string::npos)
      << Text(gui.Item(gui::ids::kListHint));
  StandInProvider game(905555, "game");
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE(WaitFor([&] { return gui.Rows() == 1; }));
  gui.Click(gui::ids::kMaster);
  gui.Enter("latency", "30");
  ASSERT_TRUE(Receives(game, EmulationSettings{0, 0, 0, 0, 0, 30, 0}));
  EXPECT_TRUE(WaitFor([&] { return Text(gui.Item(gui::ids::kListHint)).empty(); })) << "nothing under a list with a process";

  gui.Key(WM_SYSCHAR, 'a');
  ASSERT_TRUE(WaitFor([&] { return gui.Focus() == gui.Item(FieldId("latency")); })) << "Alt+A reaches the field";
  gui.Chars("150");
  EXPECT_TRUE(WaitFor([&] { return Text(gui.Item(FieldId("latency"))) == "150"; }))
      << "typing replaces the selected value: " << Text(gui.Item(FieldId("latency")));
  EXPECT_EQ(Text(gui.Item(gui::ids::kSettingNote + FieldId("latency") - gui::ids::kSettingField)), "typed");
  Sleep(600);
  EXPECT_TRUE(Same(game.Settings().back(), EmulationSettings{0, 0, 0, 0, 0, 30, 0})) << "not 1, 15 or 150 yet";
  gui.Key(WM_KEYDOWN, VK_TAB);
  EXPECT_TRUE(Receives(game, EmulationSettings{0, 0, 0, 0, 0, 150, 0})) << "in force on leaving the field";
  EXPECT_NE(gui.Focus(), gui.Item(FieldId("latency")));

  // Enter commits too; a bad value is refused beside the field and the old one stays.
  gui.Key(WM_SYSCHAR, 'a');
  ASSERT_TRUE(WaitFor([&] { return gui.Focus() == gui.Item(FieldId("latency")); }));
  gui.Chars("9999999");
  gui.Key(WM_KEYDOWN, VK_RETURN);
  EXPECT_TRUE(WaitFor([&] { return !Text(gui.Item(gui::ids::kError)).empty(); }));
  const size_t before = game.Settings().size();
  EXPECT_EQ(Text(gui.Item(gui::ids::kError)),
            "latency: expected a whole number of milliseconds from 0 to 3600000, got '9999999'; 150 stays in force");
  EXPECT_EQ(Text(gui.Item(gui::ids::kSettingNote + FieldId("latency") - gui::ids::kSettingField)), "refused");
  EXPECT_EQ(Text(gui.Item(FieldId("latency"))), "9999999") << "the refused text stays to be mended";
  Sleep(600);
  EXPECT_EQ(game.Settings().size(), before);
  EXPECT_TRUE(Same(game.Settings().back(), EmulationSettings{0, 0, 0, 0, 0, 150, 0}));
  gui.Key(WM_CHAR, '\b');
  gui.Key(WM_KEYDOWN, VK_RETURN);
  EXPECT_TRUE(Receives(game, EmulationSettings{0, 0, 0, 0, 0, 999999, 0}));
  EXPECT_EQ(Text(gui.Item(gui::ids::kError)), "");
  EXPECT_EQ(gui.Close().exitCode, 0u);
}

// Scripts drive the window as they drive tarvelo-ctl: its control pipe answers set, status
// and stop, and its fields follow a set.
TEST_F(GuiProcessTest, TheWindowServesTheControlPipe) {
  StandInProvider game(906666, "game");
  ASSERT_TRUE(game.ok());
  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return gui.Rows() == 1; }));

  ChildResult status = ChildProcess("tarvelo-ctl.exe", "status").Wait();
  EXPECT_EQ(status.exitCode, 0u) << status.err;
  for (const char* part : {"\"ok\":true", "\"controller\":\"tarvelo-gui\"", "\"pid\":906666", "\"emulate\":false"}) {
    EXPECT_NE(status.out.find(part), std::string::npos) << part << " in " << status.out;
  }

  ChildResult set = ChildProcess("tarvelo-ctl.exe", "set --latency 120 --loss 3").Wait();
  EXPECT_EQ(set.exitCode, 0u) << set.err;
  EXPECT_TRUE(Receives(game, EmulationSettings{0, 0, 0.03f, 0, 0, 120, 0}));
  EXPECT_EQ(Text(gui.Item(FieldId("latency"))), "120") << "the fields follow a set";
  EXPECT_EQ(Text(gui.Item(FieldId("loss"))), "3");
  EXPECT_EQ(SendMessageA(gui.Item(gui::ids::kMaster), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(Text(gui.Item(gui::ids::kInForce)), "In force: latency 120 ms, loss 3 %");

  ChildResult bad = ChildProcess("tarvelo-ctl.exe", "set --loss 150").Wait();
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_NE(bad.err.find("--loss"), std::string::npos) << bad.err;
  EXPECT_EQ(Text(gui.Item(FieldId("loss"))), "3");

  status = ChildProcess("tarvelo-ctl.exe", "status --json").Wait();
  EXPECT_NE(status.out.find("\"state\":\"emulated\""), std::string::npos) << status.out;

  ChildResult stop = ChildProcess("tarvelo-ctl.exe", "stop").Wait();
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  const ChildResult run = gui.Wait(10000);
  ASSERT_TRUE(run.finished) << "stop closes the window";
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(Same(game.Settings().back(), kZero));
  EXPECT_EQ(ChildProcess("tarvelo-ctl.exe", "status").Wait().exitCode, 1u) << "no pipe once the window is gone";
}

TEST_F(GuiProcessTest, RemembersTheSettingsButStartsOffAndSurvivesABadFile) {
  StandInProvider game(903333, "game");
  ASSERT_TRUE(game.ok());
  CreateDirectoryA((appData + "\\Tarvelo").c_str(), nullptr);
  std::ofstream(StateFile(), std::ios::binary) << "latency = 80\nup = 64\nwindow = 10 10 900 600 normal\n";
  {
    Gui gui;
    ASSERT_NE(gui.window(), nullptr);
    EXPECT_EQ(Text(gui.Item(FieldId("latency"))), "80");
    EXPECT_EQ(SendMessageA(gui.Item(gui::ids::kMaster), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_TRUE(Receives(game, kZero)) << "off whatever was saved";
    gui.Click(gui::ids::kMaster);
    EXPECT_TRUE(Receives(game, EmulationSettings{0, 64, 0, 0, 0, 80, 0}));
    EXPECT_EQ(gui.Close().exitCode, 0u);
  }
  const std::string bad[] = {"latency = soon\nup = 64\n", std::string(70000, 'x'), std::string("\0\xff\n=\n", 5)};
  for (const std::string& text : bad) {
    std::ofstream(StateFile(), std::ios::binary | std::ios::trunc) << text;
    Gui gui;
    ASSERT_NE(gui.window(), nullptr) << "starts with defaults";
    EXPECT_EQ(Text(gui.Item(FieldId("up"))), "");
    EXPECT_EQ(gui.Close().exitCode, 0u);
  }
}

TEST_F(GuiProcessTest, NoProviderIsLeftEmulatedBesideAnotherControllerOrAfterAKill) {
  StandInProvider game(904444, "game");
  ASSERT_TRUE(game.ok());
  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  gui.Enter("latency", "30");
  gui.Click(gui::ids::kMaster);
  const EmulationSettings latency30{0, 0, 0, 0, 0, 30, 0};
  ASSERT_TRUE(Receives(game, latency30));

  // tarvelo-ctl beside it refuses to start and leaves the GUI in charge.
  ChildResult ctl = ChildProcess("tarvelo-ctl.exe", "--latency 500 --duration 5").Wait();
  EXPECT_EQ(ctl.exitCode, 2u) << ctl.err;
  // A second GUI too.
  ChildResult second = ChildProcess("tarvelo-gui.exe", "").Wait();
  EXPECT_EQ(second.exitCode, 2u);
  EXPECT_NE(second.err.find("another controller is running"), std::string::npos) << second.err;
  Sleep(300);
  EXPECT_TRUE(Same(game.Settings().back(), latency30)) << "still the GUI's settings";

  // Killed: no window is left, so every provider zeroes itself at its next tick.
  TerminateProcess(gui.process(), 9);
  gui.Wait(10000);
  EXPECT_TRUE(WaitFor([] { return FindWindowA(nullptr, kControllerWindowTitle) == nullptr; }));
  // And a controller started then takes over: its zeros reach the provider at once.
  ChildResult after = ChildProcess("tarvelo-ctl.exe", "--duration 1").Wait();
  EXPECT_EQ(after.exitCode, 0u) << after.err;
  EXPECT_TRUE(Same(game.Settings().back(), kZero));
}

// The rules in force as the window's status tells them over its control pipe.
std::string RulesInStatus() {
  const ChildResult status = ChildProcess("tarvelo-ctl.exe", "status --json").Wait();
  const size_t at = status.out.find("\"rules\":[");
  if (at == std::string::npos) return "no rules in: " + status.out;
  return status.out.substr(at + 8, status.out.find(']', at) - at - 7);
}

// Rules typed into the edit line and added, a bad one refused with the parser's reason,
// selected, edited, moved and unticked: the ticked ones in list order are in force while
// emulation is on, and the list comes back in the next run.
TEST_F(GuiProcessTest, TheRuleListGivesTheRulesInForceAndIsRemembered) {
  // A window of this test's own on the desktop before the GUI's: run first in a process
  // without one, this test stalled under Wine.
  StandInProvider game(900123, "game");
  ASSERT_TRUE(game.ok());
  {
    Gui gui;
    ASSERT_NE(gui.window(), nullptr);
    auto add = [&](const char* text) {
      SendMessageA(gui.Item(gui::ids::kRuleText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
      gui.Click(gui::ids::kRuleAdd);
    };
    add("udp to");
    EXPECT_EQ(Text(gui.Item(gui::ids::kError)).rfind("rule 'udp to': word 2 'to': ", 0), 0u)
        << Text(gui.Item(gui::ids::kError));
    EXPECT_EQ(SendMessageA(gui.Item(gui::ids::kRules), LVM_GETITEMCOUNT, 0, 0), 0) << "not taken";
    add("game.exe udp out port 27015 latency 120");
    EXPECT_EQ(Text(gui.Item(gui::ids::kError)), "") << "a good rule clears the refusal";
    add("tcp loss 0 latency 40");
    add("to 10.0.0.0/8 up 64");
    ASSERT_EQ(SendMessageA(gui.Item(gui::ids::kRules), LVM_GETITEMCOUNT, 0, 0), 3);
    EXPECT_EQ(RulesInStatus(), "[]") << "emulation off: no rules in force";

    gui.Click(gui::ids::kMaster);
    EXPECT_EQ(RulesInStatus(),
              R"(["game.exe udp out port 27015 latency 120","tcp loss 0 latency 40","to 10.0.0.0/8 up 64"])");
    EXPECT_NE(Text(gui.Item(gui::ids::kInForce)).find("3 rules checked first"), std::string::npos)
        << Text(gui.Item(gui::ids::kInForce));

    // The third up one place, the second (now third) edited, the first unticked.
    ASSERT_TRUE(gui.Select(gui::ids::kRules, 2));
    EXPECT_EQ(Text(gui.Item(gui::ids::kRuleText)), "to 10.0.0.0/8 up 64") << "selecting shows its text";
    gui.Click(gui::ids::kRuleUp);
    ASSERT_TRUE(gui.Select(gui::ids::kRules, 2));
    SendMessageA(gui.Item(gui::ids::kRuleText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("tcp port 80 loss 0"));
    gui.Click(gui::ids::kRuleEdit);
    SendMessageA(gui.Item(gui::ids::kRuleText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("port 99999"));
    gui.Click(gui::ids::kRuleEdit);
    EXPECT_EQ(Text(gui.Item(gui::ids::kError)).rfind("rule 'port 99999': word 2 '99999': ", 0), 0u)
        << Text(gui.Item(gui::ids::kError));
    ASSERT_TRUE(gui.SetTick(0, false, gui::ids::kRules));
    EXPECT_EQ(RulesInStatus(), R"(["to 10.0.0.0/8 up 64","tcp port 80 loss 0"])");
    EXPECT_EQ(gui.Close().exitCode, 0u);
  }
  const std::string saved = ReadStateFile();
  EXPECT_NE(saved.find("rule = off game.exe udp out port 27015 latency 120\nrule = on to 10.0.0.0/8 up 64\n"
                       "rule = on tcp port 80 loss 0\n"),
            std::string::npos)
      << saved;

  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  EXPECT_EQ(SendMessageA(gui.Item(gui::ids::kRules), LVM_GETITEMCOUNT, 0, 0), 3);
  gui.Click(gui::ids::kMaster);
  EXPECT_EQ(RulesInStatus(), R"(["to 10.0.0.0/8 up 64","tcp port 80 loss 0"])") << "restored with their ticks";
  ASSERT_TRUE(gui.Select(gui::ids::kRules, 1));
  EXPECT_EQ(Text(gui.Item(gui::ids::kRuleText)), "to 10.0.0.0/8 up 64");
  gui.Click(gui::ids::kRuleRemove);
  EXPECT_EQ(RulesInStatus(), R"(["tcp port 80 loss 0"])");
  EXPECT_EQ(SendMessageA(gui.Item(gui::ids::kRules), LVM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(gui.Close().exitCode, 0u);
}

// The switch key turns emulation on and off as the Emulate box does; the status line says so
// in the tray tip's words, and a key another program holds is named there.
TEST_F(GuiProcessTest, TheSwitchKeyAndTheTrayIconSwitchEmulation) {
  StandInProvider game(909999, "game");
  ASSERT_TRUE(game.ok());
  const EmulationSettings latency30{0, 0, 0, 0, 0, 30, 0};
  {
    Gui gui;
    ASSERT_NE(gui.window(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return gui.Rows() == 1; }));
    EXPECT_EQ(Text(gui.Item(gui::ids::kStatus)), "Tarvelo: emulation off. F9 switches it on and off from any program.");
    gui.Enter("latency", "30");
    EXPECT_TRUE(Receives(game, kZero));
    for (bool on : {true, false, true}) {
      SendMessageA(gui.window(), WM_HOTKEY, gui::ids::kSwitchHotkeyId, MAKELPARAM(0, VK_F9));
      EXPECT_TRUE(Receives(game, on ? latency30 : kZero)) << on;
      EXPECT_EQ(SendMessageA(gui.Item(gui::ids::kMaster), BM_GETCHECK, 0, 0), on ? BST_CHECKED : BST_UNCHECKED);
      EXPECT_EQ(Text(gui.Item(gui::ids::kStatus)).rfind(on ? "Tarvelo: emulation on." : "Tarvelo: emulation off.", 0), 0u)
          << Text(gui.Item(gui::ids::kStatus));
    }
    // A click on the tray icon brings the window up.
    ShowWindow(gui.window(), SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return IsIconic(gui.window()) != FALSE; }));
    SendMessageA(gui.window(), gui::ids::kTrayMessage, 0, WM_LBUTTONUP);
    EXPECT_TRUE(WaitFor([&] { return IsIconic(gui.window()) == FALSE; }));

    const int ctrlF9 = 12 + 8;  // F1..F12, then Ctrl+F1..
    SendMessageA(gui.Item(gui::ids::kHotkey), CB_SETCURSEL, ctrlF9, 0);
    SendMessageA(gui.window(), WM_COMMAND, MAKEWPARAM(gui::ids::kHotkey, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(gui.Item(gui::ids::kHotkey)));
    EXPECT_EQ(Text(gui.Item(gui::ids::kStatus)), "Tarvelo: emulation on. Ctrl+F9 switches it on and off from any program.");
    EXPECT_EQ(gui.Close().exitCode, 0u);
    EXPECT_TRUE(Same(game.Settings().back(), kZero));
  }
  EXPECT_NE(ReadStateFile().find("hotkey = Ctrl+F9\n"), std::string::npos) << ReadStateFile();

  // Held by this test: the window says so and works on without it.
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_NOREPEAT, VK_F9));
  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  EXPECT_EQ(Text(gui.Item(gui::ids::kStatus)).rfind("Tarvelo: emulation off. Ctrl+F9 cannot be registered as the switch key (error 1409", 0), 0u)
      << Text(gui.Item(gui::ids::kStatus));
  UnregisterHotKey(nullptr, 7);
  EXPECT_EQ(gui.Close().exitCode, 0u);
}

// The last extension a provider received, once `holds` says it is the one expected.
template <typename Holds>
bool ReceivesExtension(StandInProvider& provider, Holds holds) {
  return WaitFor([&] {
    const auto extensions = provider.Extensions();
    return !extensions.empty() && extensions.back().first == ExtensionOutcome::kInForce &&
           holds(extensions.back().second);
  });
}

// The TCP fields under their heading, applied like the others, refused in place, remembered;
// Reset connections resets the emulated processes' connections only.
TEST_F(GuiProcessTest, TheTcpFieldsApplyAndResetConnectionsReachesTheEmulatedProcesses) {
  StandInProvider game(907777, "game");
  StandInProvider chat(908888, "chat");
  ASSERT_TRUE(game.ok() && chat.ok());
  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return gui.Rows() == 2; }));
  EXPECT_NE(Text(gui.Item(gui::ids::kStreamHeading)).find("loss and reordering do not apply"), std::string::npos);

  // Every field, and every label, has a place of its own inside the window.
  std::vector<std::pair<int, RECT>> placed;
  for (size_t i = 0; i < controller::SettingKeys().size(); ++i) {
    for (int id : {gui::ids::kSettingField + static_cast<int>(i), gui::ids::kSettingLabel + static_cast<int>(i)}) {
      HWND control = gui.Item(id);
      if (control == nullptr) continue;
      RECT rect;
      GetWindowRect(control, &rect);
      MapWindowPoints(nullptr, gui.window(), reinterpret_cast<POINT*>(&rect), 2);
      RECT client;
      GetClientRect(gui.window(), &client);
      EXPECT_TRUE(rect.right > rect.left && rect.left >= 0 && rect.bottom <= client.bottom) << id;
      placed.emplace_back(id, rect);
    }
  }
  for (size_t a = 0; a < placed.size(); ++a) {
    for (size_t b = a + 1; b < placed.size(); ++b) {
      // A drop-down list's rectangle includes its list, which may lie over the rows below.
      // A check box spans a label's width and may touch the label of the row above.
      const bool fields = placed[a].first < gui::ids::kSettingLabel, otherFields = placed[b].first < gui::ids::kSettingLabel;
      if (fields != otherFields || SendMessageA(gui.Item(placed[a].first), CB_GETCOUNT, 0, 0) > 0 ||
          SendMessageA(gui.Item(placed[b].first), CB_GETCOUNT, 0, 0) > 0) {
        continue;
      }
      RECT overlap;
      EXPECT_FALSE(IntersectRect(&overlap, &placed[a].second, &placed[b].second))
          << placed[a].first << " and " << placed[b].first;
    }
  }

  gui.Click(gui::ids::kMaster);
  gui.Enter("tcp-latency", "60");
  gui.Enter("tcp-reset-after", "1.5s");
  gui.Enter("tcp-in-latency", "45");
  EXPECT_TRUE(ReceivesExtension(game, [](const SettingsExtension& e) {
    return e.streamLatencyMs == 60 && e.streamResetAfterMs == 1500 && e.streamInboundLatencyMs == 45;
  })) << Text(gui.Item(gui::ids::kError));
  EXPECT_NE(Text(gui.Item(gui::ids::kInForce)).find("tcp-latency 60 ms, tcp-in-latency 45 ms"), std::string::npos)
      << Text(gui.Item(gui::ids::kInForce));

  const size_t before = game.Extensions().size();
  gui.Enter("tcp-stall-for", "5");
  EXPECT_EQ(Text(gui.Item(gui::ids::kError)),
            "tcp-stall-for: expected a duration such as 500ms, 1.5s or 2m (or 0) from 0 to 86400s, got '5'; it stays "
            "unset");
  EXPECT_EQ(Text(gui.Item(gui::ids::kSettingNote + FieldId("tcp-stall-for") - gui::ids::kSettingField)), "refused");
  Sleep(600);
  EXPECT_EQ(game.Extensions().size(), before) << "a refused value sends nothing";
  gui.Enter("tcp-stall-for", "5s");
  EXPECT_TRUE(ReceivesExtension(game, [](const SettingsExtension& e) { return e.streamStallForMs == 5000; }));

  ASSERT_TRUE(gui.SetTick(1, false));  // chat: zeros
  ASSERT_TRUE(ReceivesExtension(chat, [](const SettingsExtension& e) { return !StreamIsOn(e); }));
  const size_t chatBefore = chat.Extensions().size();
  gui.Click(gui::ids::kResetConnections);
  EXPECT_TRUE(ReceivesExtension(game, [](const SettingsExtension& e) {
    return e.streamResetGeneration == 1 && e.streamLatencyMs == 60;
  }));
  Sleep(300);
  EXPECT_EQ(chat.Extensions().size(), chatBefore) << "an unticked process is not reset";
  EXPECT_EQ(chat.Extensions().back().second.streamResetGeneration, 0u);

  EXPECT_EQ(gui.Close().exitCode, 0u);
  EXPECT_TRUE(ReceivesExtension(game, [](const SettingsExtension& e) {
    return !StreamIsOn(e) && e.streamResetGeneration == 1;
  })) << "zeros at the close keep the generation, so they reset nothing";
  const std::string saved = ReadStateFile();
  for (const char* line : {"tcp-latency = 60\n", "tcp-in-latency = 45\n", "tcp-reset-after = 1500ms\n",
                           "tcp-stall-for = 5s\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << " in " << saved;
  }
  // And they come back in the fields.
  Gui again;
  ASSERT_NE(again.window(), nullptr);
  EXPECT_EQ(Text(again.Item(FieldId("tcp-reset-after"))), "1500ms");
  EXPECT_EQ(again.Close().exitCode, 0u);
}

// The window answers each report once it is copied, even while a flood of them comes in and
// it redraws and sends settings, and what it sends still reaches every provider.
TEST_F(GuiProcessTest, AFloodOfReportsIsAnsweredAtOnceAndTheSettingsStillArrive) {
  Gui gui;
  ASSERT_NE(gui.window(), nullptr);
  // Four providers, a report every 20 ms each (a provider reports every 250 ms): 400 reports.
  std::vector<std::unique_ptr<testing::TimedReporter>> providers;
  for (uint32_t i = 0; i < 4; ++i) providers.push_back(std::make_unique<testing::TimedReporter>(943000 + i, "flood", 20, 100));
  for (auto& provider : providers) ASSERT_TRUE(provider->ok());
  for (auto& provider : providers) provider->Begin();
  const auto allHold = [&](const EmulationSettings& expected) {
    return WaitFor([&] {
      for (auto& provider : providers) {
        const std::vector<EmulationSettings> settings = provider->Settings();
        if (settings.empty() || !Same(settings.back(), expected)) return false;
      }
      return true;
    });
  };
  EXPECT_TRUE(allHold(kZero)) << "emulation off: zeros, in answer to the first reports";
  gui.Click(gui::ids::kMaster);
  gui.Enter("latency", "40");
  EXPECT_TRUE(allHold(EmulationSettings{0, 0, 0.0f, 0.0f, 0, 40, 0})) << "a change during the flood reaches everyone";
  ASSERT_TRUE(WaitFor([&] {
    for (auto& provider : providers) {
      if (!provider->Done()) return false;
    }
    return true;
  }, 60000));
  std::vector<double> answers;
  for (auto& provider : providers) {
    const std::vector<double> mine = provider->AnswerMs();
    answers.insert(answers.end(), mine.begin(), mine.end());
    EXPECT_EQ(provider->TimedOut(), 0);
  }
  ASSERT_EQ(answers.size(), 400u);
  // Bounds for a loaded machine: a window that did the table's work before answering would
  // be far past them.
  EXPECT_LT(testing::Quantile(answers, 0.5), 20.0);
  EXPECT_LT(testing::Quantile(answers, 0.99), 400.0) << "median " << testing::Quantile(answers, 0.5) << " ms";
  EXPECT_EQ(gui.Rows(), 4) << "every provider listed";
  EXPECT_EQ(gui.Close().exitCode, 0u);
  EXPECT_TRUE(allHold(kZero)) << "zeros for everyone at the end";
}

}  // namespace
}  // namespace tarvelo
