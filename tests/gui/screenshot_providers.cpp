// For scripts/gui_screenshot.sh: a few live stand-in providers beside tarvelo-gui on the
// visible desktop, and a person's first steps in the window (a profile, the switch, a value
// out of range, a few rules, one process and one rule unticked), so that the picture shows traffic, settings in force
// and their marks.
// Runs for the seconds given, then closes the window.

#include <windows.h>

#include <commctrl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/stand_in_provider/stand_in_provider.h"
#include "tools/gui/gui_ids.h"

int main(int argc, char** argv) {
  const DWORD seconds = argc > 1 ? static_cast<DWORD>(std::atoi(argv[1])) : 20;
  using tarvelo::testing::StandInOptions;
  using tarvelo::testing::StandInProvider;
  // On the visible desktop, beside the window the picture is taken of.
  auto visible = [](float sent, float received) {
    return StandInOptions{.sentPerSecond = sent, .receivedPerSecond = received, .onPrivateDesktop = false};
  };
  std::vector<std::unique_ptr<StandInProvider>> providers;
  providers.push_back(std::make_unique<StandInProvider>(1204, "game", visible(42000.0f, 18000.0f)));
  providers.push_back(std::make_unique<StandInProvider>(2316, "voice-chat", visible(9000.0f, 11000.0f)));
  providers.push_back(std::make_unique<StandInProvider>(3140, "launcher", visible(1500.0f, 600.0f)));
  HWND gui = nullptr;
  for (int i = 0; i < 300 && gui == nullptr; ++i, Sleep(100)) gui = FindWindowA("Tarvelo GUI", "Tarvelo");
  if (gui == nullptr) return 1;
  Sleep(seconds * 400);  // some traffic before anything changes
  HWND profile = GetDlgItem(gui, tarvelo::gui::ids::kProfile);
  SendMessageA(profile, CB_SETCURSEL, 4, 0);  // dialup
  SendMessageA(gui, WM_COMMAND, MAKEWPARAM(tarvelo::gui::ids::kProfile, CBN_SELCHANGE), reinterpret_cast<LPARAM>(profile));
  SendMessageA(GetDlgItem(gui, tarvelo::gui::ids::kMaster), BM_CLICK, 0, 0);
  // A few rules, typed and added as a person would.
  for (const char* rule : {"game udp out port 27015 latency 120 loss 2", "voice-chat udp latency 40 jitter 10",
                           "to 10.0.0.0/8 up 64", "launcher tcp tcp-latency 300"}) {
    SendMessageA(GetDlgItem(gui, tarvelo::gui::ids::kRuleText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(rule));
    SendMessageA(GetDlgItem(gui, tarvelo::gui::ids::kRuleAdd), BM_CLICK, 0, 0);
  }
  Sleep(seconds * 100);
  // A value typed out of range and applied: refused beside its field, the old one kept.
  HWND loss = GetDlgItem(gui, tarvelo::gui::ids::kSettingField + 1);  // the keys' order: latency, loss, ...
  SendMessageA(loss, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("150"));
  SendMessageA(GetDlgItem(gui, tarvelo::gui::ids::kApply), BM_CLICK, 0, 0);
  // The launcher is left alone: its row's tick cleared. The list view reads the record in
  // its own process, so it is written there.
  HWND list = GetDlgItem(gui, tarvelo::gui::ids::kProcesses);
  DWORD guiProcessId = 0;
  GetWindowThreadProcessId(gui, &guiProcessId);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, guiProcessId);
  if (process != nullptr) {
    LVITEMA item{};
    item.stateMask = LVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(1);
    void* remote = VirtualAllocEx(process, nullptr, sizeof item, MEM_COMMIT, PAGE_READWRITE);
    SIZE_T written = 0;
    if (remote != nullptr && WriteProcessMemory(process, remote, &item, sizeof item, &written)) {
      SendMessageA(list, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(remote));  // rows in id order
      // And the third rule left out: its tick cleared too.
      SendMessageA(GetDlgItem(gui, tarvelo::gui::ids::kRules), LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(remote));
    }
    if (remote != nullptr) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
  }
  Sleep(seconds * 500);
  PostMessageA(gui, WM_CLOSE, 0, 0);
  return 0;
}
