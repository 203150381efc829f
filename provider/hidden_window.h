#pragma once
// The provider's hidden top-level window and the thread that owns it: the target of every
// asynchronous-select registration made below, the mailbox for the controller's settings, and
// the thread on which the emulation pump runs.

#include <atomic>

#include "common/winsock.h"

namespace tarvelo {

constexpr UINT kAsyncSelectMessage = WM_USER + 100;  // 1124: from the next provider
constexpr UINT kPingMessage = WM_USER + 2;           // 1026: answered with 0
inline constexpr char kHiddenWindowClass[] = "Tarvelo Hidden Window";

struct HiddenWindow {
  std::atomic<uint32_t> stopRequested{0};
  std::atomic<HWND> windowHandle{nullptr};  // null: not yet made; kFailedWindow: failed
  // Set by the window thread just before it destroys its own window: the one WM_DESTROY the
  // window procedure honours.
  std::atomic<uint32_t> tearingDown{0};
  HANDLE threadHandle = nullptr;
};

inline HWND FailedWindow() { return reinterpret_cast<HWND>(~uintptr_t{0}); }

// The record, made with its thread and window on first need; null when that failed (until the
// last clean-up).
HiddenWindow* GetHiddenWindow();

// Last clean-up: asks the window thread to end and waits (bounded) until it has; the thread
// destroys its window and frees the record itself. Afterwards the next need makes a new one.
void StopHiddenWindow();

// The window was made again: every socket's window registration is made again with the next
// provider, for the new window (provider/async_select.cpp).
void RegisterAsyncSelectsAgain(HWND window);

LRESULT CALLBACK HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace tarvelo
