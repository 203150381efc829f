#pragma once
// Tests that make a window titled "Tarvelo" run their windows on a desktop of their own, one
// per test process. Window searches stay inside a desktop, so a stand-in controller or
// provider here never meets the controllers and providers of tests running at the same time
// in the same Wine prefix. Child processes join it through STARTUPINFO::lpDesktop.

#include <windows.h>

#include <cstdio>

namespace tarvelo::testing {

inline const char* PrivateDesktopName() {
  static char name[64] = {};
  if (name[0] == 0) std::snprintf(name, sizeof name, "tarvelo-test-%lu", GetCurrentProcessId());
  return name;
}

inline HDESK PrivateDesktop() {
  static HDESK desktop = CreateDesktopA(PrivateDesktopName(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  return desktop;
}

// Moves the calling thread onto the private desktop; it must not own a window yet.
inline bool EnterPrivateDesktop() {
  HDESK desktop = PrivateDesktop();
  return desktop != nullptr && SetThreadDesktop(desktop) != FALSE;
}

}  // namespace tarvelo::testing
