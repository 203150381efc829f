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
constexpr int kLog = 1018;  // button beside them: starts a datagram log to a chosen file, or stops it

// Plus the index of the key in SettingKeys(): an edit (numbers and percentages), a drop-down
// list (a choice, its names in order) or a check box (a switch); its label; and beside an
// edit, a note: "typed" while its text is not in force yet, "refused" after a bad value.
// An edit's text takes effect when the field is left, on Enter or with Apply.
constexpr int kSettingField = 1100;
constexpr int kSettingLabel = 1300;
constexpr int kSettingNote = 1500;

}  // namespace tarvelo::gui::ids
