#pragma once
// The Win32 side every controller program shares: taking reports from WM_COPYDATA, sending
// settings to the providers' hidden windows, and the one-controller rule. The decisions are
// the provider table's; this layer only moves messages.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/controller/provider_table.h"

namespace tarvelo::controller {

// Whether a top-level window titled "Tarvelo" other than `ours` exists (null: any at all).
bool OtherControllerExists(HWND ours);

// A WM_COPYDATA's parts, as the table takes them; all zero for a message without data.
struct CopyData {
  uintptr_t dwData = 0;
  const void* data = nullptr;
  size_t size = 0;
  uintptr_t window = 0;  // the sender's wParam: a provider's hidden window
};
CopyData UnpackCopyData(WPARAM wParam, LPARAM lParam);

// A WM_COPYDATA that reached the controller window, into the table (its own checks decide).
const ProviderEntry* ReceiveCopyData(ProviderTable& table, WPARAM wParam, LPARAM lParam, uint64_t nowMs);

// One settings message, always the record with its extension (EncodeSettingsMessage), to the
// provider's hidden window.
bool SendSettings(HWND from, const SettingsSend& send);

// Sends each in turn and records how it went; answers how many were delivered. Sends go out
// from a copy, since reports handled while a send waits may change the table.
size_t SendAll(ProviderTable& table, HWND from, const std::vector<SettingsSend>& sends);

// One pass of a controller's loop: drop providers gone silent, then send what is due.
void ServiceProviders(ProviderTable& table, HWND from, uint64_t nowMs);

// Text a provider reported (its ANSI code page) as UTF-8, and back for the ANSI controls.
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);

}  // namespace tarvelo::controller
