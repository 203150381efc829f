#pragma once
// The control ids of tarvelo-gui's window (find them with GetDlgItem on the window titled
// "Tarvelo"), so that tests and accessibility tools can drive it.

namespace tarvelo::gui::ids {

constexpr int kMaster = 1001;         // check box "Emulate": off sends zeros to every process
constexpr int kProfile = 1002;        // drop-down list: 0 "(custom)", then BuiltInPresets() in order
constexpr int kProfileFile = 1003;    // edit: a profile file's path
constexpr int kProfileLoad = 1004;    // button: loads the file named in kProfileFile
constexpr int kProfileBrowse = 1005;  // button: picks a file, then loads it
constexpr int kProcesses = 1006;      // list view, one row per process in process id order; the tick
                                      // (state image 2 checked, 1 not) says whether it is emulated
constexpr int kPlot = 1007;           // the selected process's rates over the last minute
constexpr int kInForce = 1008;        // static: the settings in force
constexpr int kError = 1009;          // static: empty, or why the last change was refused
constexpr int kApply = 1010;          // button (the default one, Enter): every typed field into force
constexpr int kListHint = 1011;       // static under the list: why it is empty, else empty
constexpr int kCounts = 1012;         // static beside the plot: the selected process's counts and queues
constexpr int kOutboundHeading = 1013;
constexpr int kInboundHeading = 1014;
constexpr int kBothHeading = 1015;
constexpr int kStreamHeading = 1016;     // static over the TCP fields, which run in two columns
constexpr int kResetConnections = 1017;  // button beside Apply: resets every TCP connection open
                                         // now in the emulated processes
constexpr int kRulesHeading = 1018;
constexpr int kRules = 1019;       // list view, one rule a row in list order; the tick (state image 2
                                   // checked, 1 not) says whether it is in force
constexpr int kRuleText = 1020;    // edit: a rule in the --rule syntax; selecting a rule shows its text
constexpr int kRuleAdd = 1021;     // button: the edit's text as a new rule at the end
constexpr int kRuleEdit = 1022;    // button: the edit's text replaces the selected rule
constexpr int kRuleRemove = 1023;  // button: removes the selected rule
constexpr int kRuleUp = 1024;      // buttons: move the selected rule up or down
constexpr int kRuleDown = 1025;
constexpr int kHotkeyLabel = 1026;
constexpr int kHotkey = 1027;  // drop-down list: HotkeyChoices() in order, the key that switches
                               // emulation from any program
constexpr int kStatus = 1028;  // static: the tray tip's text, then what the hotkey does or why it
                               // could not be registered

// WM_HOTKEY's id for the switch key, and the message the tray icon's clicks come as (lParam:
// the mouse message), so that both can be sent to the window as the system sends them.
constexpr int kSwitchHotkeyId = 1;
constexpr unsigned kTrayMessage = 0x8000 + 4;  // WM_APP + 4
constexpr int kLog = 1029;  // button beside them: starts a datagram log to a chosen file, or stops it

// Plus the index of the key in SettingKeys(): an edit (numbers and percentages), a drop-down
// list (a choice, its names in order) or a check box (a switch); its label; and beside an
// edit, a note: "typed" while its text is not in force yet, "refused" after a bad value.
// An edit's text takes effect when the field is left, on Enter or with Apply.
constexpr int kSettingField = 1100;
constexpr int kSettingLabel = 1300;
constexpr int kSettingNote = 1500;

}  // namespace tarvelo::gui::ids
