#include "tests/support/isolated_main/isolated_run.h"

#include <windows.h>

#include <cstdio>

namespace tarvelo::testing {
namespace {

constexpr char kRunMarker[] = "TARVELO_ISOLATED_RUN";
constexpr DWORD kRunTimeoutMs = 590000;  // below CTest's 600 s, so a hang is reported as such

int StartRun(const std::string& arguments) {
  char stationName[64];
  std::snprintf(stationName, sizeof stationName, "tarvelo-run-%lu", GetCurrentProcessId());
  HWINSTA station = CreateWindowStationA(stationName, 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr) {
    std::fprintf(stderr, "cannot create a window station for the run (error %lu)\n", GetLastError());
    return 2;
  }
  // Its desktop is made from inside the station, where the run will look for it.
  HWINSTA own = GetProcessWindowStation();
  HDESK desktop = nullptr;
  if (SetProcessWindowStation(station)) {
    desktop = CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
  }
  if (desktop == nullptr) {
    std::fprintf(stderr, "cannot create a desktop for the run (error %lu)\n", GetLastError());
    CloseWindowStation(station);
    return 2;
  }
  char desktopName[96];
  std::snprintf(desktopName, sizeof desktopName, "%s\\Default", stationName);
  SetEnvironmentVariableA(kRunMarker, "1");

  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string commandLine = std::string("\"") + path + "\"" + arguments;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktopName;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION run = {};
  DWORD exitCode = 2;
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &run)) {
    std::fprintf(stderr, "cannot start the run (error %lu)\n", GetLastError());
  } else {
    if (WaitForSingleObject(run.hProcess, kRunTimeoutMs) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "the run did not end within %lu ms\n", kRunTimeoutMs);
      TerminateProcess(run.hProcess, 3);
      exitCode = 3;
    } else {
      GetExitCodeProcess(run.hProcess, &exitCode);
    }
    CloseHandle(run.hThread);
    CloseHandle(run.hProcess);
  }
  CloseDesktop(desktop);
  CloseWindowStation(station);
  return static_cast<int>(exitCode);
}

}  // namespace

int RunIsolated(int argc, char** argv, const std::string& arguments, int (*body)(int argc, char** argv)) {
  if (GetEnvironmentVariableA(kRunMarker, nullptr, 0) == 0) return StartRun(arguments);
  // The process's desktop is settled by the first thread that uses one: take the run's here,
  // before any other thread starts and would take the interactive station's instead.
  GetDesktopWindow();
  return body(argc, argv);
}

std::string JoinArguments(int argc, char** argv) {
  std::string joined;
  for (int i = 1; i < argc; ++i) joined += std::string(" ") + argv[i];
  return joined;
}

}  // namespace tarvelo::testing
