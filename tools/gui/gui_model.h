#pragma once
// Everything tarvelo-gui decides, apart from windows: the settings being edited and whether
// they are in force, which processes take them (a tick per process), the provider table that
// says which settings messages are due, and the rate history the plot draws.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/controller/profiles.h"
#include "tools/controller/provider_table.h"
#include "tools/controller/scenario.h"
#include "tools/controller/setting_values.h"
#include "tools/gui/rate_history.h"
#include "tools/gui/rule_list.h"

namespace tarvelo::gui {

using controller::SettingValues;

struct ProcessRow {
  uint32_t processId = 0;
  std::string name;  // the image name where the system gave one, else as reported (ANSI)
  double sentPerSecond = 0;
  double receivedPerSecond = 0;
  // The queues, each in bytes; the hold queue also in datagrams.
  uint32_t heldDatagrams = 0;
  uint64_t heldBytes = 0;
  uint64_t intakeBytes = 0;
  uint64_t releaseBytes = 0;
  // Datagram counts since the provider started, from its extended report (absent from a
  // provider that sends none).
  bool hasCounts = false;
  uint64_t captured = 0, delivered = 0, lost = 0, duplicated = 0;
  bool hasInbound = false;
  uint64_t inTakenIn = 0, inDelivered = 0, inLost = 0;
  bool ticked = true;
  std::string state;  // "emulated", "zero" or "pending"
};

// An edit field's state beside the value in force: typed text takes effect only when the
// field is committed (left, Enter, Apply), and a refused text stays with its reason.
struct FieldState {
  bool pending = false;  // the text differs from the value in force and is not committed yet
  std::string error;     // why the last commit was refused; empty when it was not
};

// The selected process's counts and queues, a labelled line each, as the window shows them
// beside the plot.
std::string CountsText(const ProcessRow& row);

// Where a condition's field stands: what the program sends, what it receives, both, or its
// TCP streams (either way).
enum class Direction { kOutbound, kInbound, kBoth, kStream };
Direction DirectionOf(std::string_view key);

class GuiModel {
 public:
  // `imageNameOf` gives the names shown (and matched by a `set`'s --only) where the system
  // has one; without it, the names the providers report.
  explicit GuiModel(uint64_t startMs = 0, controller::ImageNameLookup imageNameOf = nullptr);
  GuiModel(const GuiModel&) = delete;  // the table's targeting refers to this model
  GuiModel& operator=(const GuiModel&) = delete;

  // A settings edit in force at once (a check box, a list): `text` for `key` as on the command
  // line; empty text unsets it. On bad text nothing changes and `error` reads "<key>:
  // expected ..., got '...'". Typed text goes through Draft and Commit instead.
  bool SetValue(std::string_view key, std::string_view text, std::string& error, uint64_t nowMs);
  // A built-in profile or a profile file replaces every value; nothing changes on error.
  bool LoadProfile(const std::string& nameOrPath, const controller::FileReader& read, std::string& error,
                   uint64_t nowMs);
  // Every value at once (a profile, a `set` request): whatever the fields held typed or
  // refused gives way to it.
  void SetValues(const SettingValues& values, uint64_t nowMs);

  // What an edit field holds as it is typed: nothing takes effect.
  void Draft(std::string_view key, std::string_view text);
  // The field's text into force, when it differs from the value in force. A bad text keeps
  // the value in force; `error` then reads "<key>: expected ..., got '...'; <old> stays in
  // force" and the field keeps its refusal until a good text or another value replaces it.
  // True when nothing was refused.
  bool Commit(std::string_view key, std::string& error, uint64_t nowMs);
  // Every field with text not in force yet (the Apply button); the first refusal in `error`.
  bool CommitAll(std::string& error, uint64_t nowMs);
  FieldState Field(std::string_view key) const;
  const SettingValues& Values() const { return values_; }

  // Every TCP connection open now in an emulated process is reset (the Reset connections
  // button); nothing happens to the others, nor while emulation is off.
  void ResetConnections(uint64_t nowMs);

  // The master switch: off, every provider gets zeros; on, the ticked ones get the values.
  void SetMaster(bool on, uint64_t nowMs);
  bool Master() const { return master_; }
  // The tray icon's tip: "Tarvelo: emulation on" or "Tarvelo: emulation off".
  std::string TrayTip() const;

  // The rule list; ticked rules are part of the conditions in force. After a change to it,
  // RulesChanged puts the new list in force.
  RuleList& Rules() { return rules_; }
  void RulesChanged(uint64_t nowMs) { Apply(nowMs); }
  const RuleList& Rules() const { return rules_; }
  // What the window applies: the values (for the processes of a `set`'s --only) and the
  // ticked rules in list order; with emulation off, nothing at all.
  controller::Condition InForce() const;

  // Ticks are kept by process id and the name it reports, so a new process that reuses the
  // id of one unticked earlier is ticked.
  void SetTicked(uint32_t processId, bool ticked, uint64_t nowMs);
  bool Ticked(uint32_t processId) const;

  // A WM_COPYDATA that reached the window (see ProviderTable::OnMessage).
  const controller::ProviderEntry* OnMessage(uintptr_t dwData, const void* data, size_t size, uintptr_t window,
                                             uint64_t nowMs);
  // Drops silent providers, with their ticks and history.
  void DropSilent(uint64_t nowMs);

  controller::ProviderTable& Table() { return table_; }
  const RateHistory& History() const { return history_; }
  std::vector<ProcessRow> Rows() const;
  // "emulation off" or what ticked processes get.
  std::string InForceText() const;
  // What stands under an empty list: why no process is there; empty while one is.
  std::string ListHint(std::string_view where) const;

  // One request line of the control pipe, answered as tarvelo-ctl answers it: `set` puts
  // new conditions in the fields and in force (emulation on), `status` tells the window's
  // processes, `stop` closes the window (StopRequested).
  std::string HandleRequest(std::string_view line, uint64_t nowMs);
  bool StopRequested() const { return stopRequested_; }
  // A provider's name (ANSI) as UTF-8 in status answers; left as it is by default.
  // How a reported name (the provider's ANSI code page) becomes the UTF-8 the table shows.
  void SetReportedNameConverter(controller::ReportedNameConverter convert) {
    table_.SetReportedNameConverter(std::move(convert));
  }

 private:
  // Gives the table the new state and marks the plot of every process whose settings change.
  void Apply(uint64_t nowMs);

  std::string Status(uint64_t nowMs) const;

  SettingValues values_;
  std::vector<controller::OnlyFilter> only_;  // from a `set` request; the ticks choose besides
  std::map<std::string, std::string, std::less<>> drafts_;  // key -> text not in force yet
  std::map<std::string, std::string, std::less<>> fieldErrors_;
  bool master_ = false;
  bool stopRequested_ = false;
  bool everReported_ = false;
  uint64_t startMs_ = 0;
  RuleList rules_;
  std::map<uint32_t, std::string> unticked_;  // process id -> the name it had when unticked
  controller::ProviderTable table_;
  RateHistory history_;
};

}  // namespace tarvelo::gui
