#include "tools/controller/controller_window_win32.h"

#include "emulation/settings_extension.h"
#include "emulation/statistics_report.h"

namespace tarvelo::controller {
namespace {

// A provider handles settings between pump passes (30 to 500 ms apart, at once while it waits
// on its own report); one that takes longer is retried at its next report.
constexpr UINT kSettingsSendTimeoutMs = 500;

struct OtherControllerSearch {
  HWND ours;
  bool found;
};

BOOL CALLBACK FindOtherController(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<OtherControllerSearch*>(context);
  char title[sizeof kControllerWindowTitle + 1] = {};
  if (window != search->ours && GetWindowTextA(window, title, sizeof title) > 0 &&
      std::string(title) == kControllerWindowTitle) {
    search->found = true;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

bool OtherControllerExists(HWND ours) {
  OtherControllerSearch search{ours, false};
  EnumWindows(FindOtherController, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

CopyData UnpackCopyData(WPARAM wParam, LPARAM lParam) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data == nullptr) return {};
  return {data->dwData, data->lpData, data->cbData, static_cast<uintptr_t>(wParam)};
}

const ProviderEntry* ReceiveCopyData(ProviderTable& table, WPARAM wParam, LPARAM lParam, uint64_t nowMs) {
  const CopyData message = UnpackCopyData(wParam, lParam);
  return table.OnMessage(message.dwData, message.data, message.size, message.window, nowMs);
}

// Always the record with its extension: a provider built before the extension takes the first
// 28 bytes of it, and one built after answers with the extended report, so the controller
// shows counts for every provider that has them, whatever the conditions.
bool SendSettings(HWND from, const SettingsSend& send) {
  SettingsMessage message = EncodeSettingsMessage(send.settings, send.extension, &send.rules);
  COPYDATASTRUCT data{0, static_cast<DWORD>(message.size), message.bytes};
  DWORD_PTR answer = 0;
  // Not SMTO_BLOCK: a provider waiting on its own report to us must still get its report
  // handled here while we wait on it.
  return SendMessageTimeoutA(reinterpret_cast<HWND>(send.window), WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                             reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, kSettingsSendTimeoutMs,
                             &answer) != 0;
}

size_t SendAll(ProviderTable& table, HWND from, const std::vector<SettingsSend>& sends) {
  size_t delivered = 0;
  for (const SettingsSend& send : sends) {
    const bool ok = SendSettings(from, send);
    table.OnSendResult(send, ok);
    delivered += ok ? 1 : 0;
  }
  return delivered;
}

void ServiceProviders(ProviderTable& table, HWND from, uint64_t nowMs) {
  table.DropSilent(nowMs);
  SendAll(table, from, table.DueSends());
}

namespace {

std::string Recode(const std::string& text, UINT from, UINT to) {
  if (text.empty()) return text;
  const int wide = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide <= 0) return {};
  std::wstring utf16(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), utf16.data(), wide);
  const int bytes = WideCharToMultiByte(to, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(to, 0, utf16.data(), wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::string AnsiToUtf8(const std::string& text) { return Recode(text, CP_ACP, CP_UTF8); }
std::string Utf8ToAnsi(const std::string& text) { return Recode(text, CP_UTF8, CP_ACP); }

}  // namespace tarvelo::controller
