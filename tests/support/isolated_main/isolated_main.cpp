// main() for test programs whose providers and controllers meet by window title. Tests run in
// parallel in one Wine prefix, and a window search covers the whole desktop: a provider of one
// test would report to the stand-in controller of another. So the program first starts itself
// again on a desktop of its own, where every thread of the process (the provider's window
// thread too) lives, waits for that run and answers its exit status.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kMarker[] = "TARVELO_TEST_DESKTOP";

int RunOnOwnDesktop() {
  char name[64];
  std::snprintf(name, sizeof name, "tarvelo-test-%lu", GetCurrentProcessId());
  HDESK desktop = CreateDesktopA(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr) {
    std::fprintf(stderr, "isolated test: cannot make a desktop (error %lu)\n", GetLastError());
    return 1;
  }
  SetEnvironmentVariableA(kMarker, name);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = name;
  PROCESS_INFORMATION process = {};
  std::string commandLine = GetCommandLineA();
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "isolated test: cannot start again (error %lu)\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseDesktop(desktop);
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (GetEnvironmentVariableA(kMarker, nullptr, 0) == 0) return RunOnOwnDesktop();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
