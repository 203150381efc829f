// main() for test programs whose providers and controllers meet by window title: the program
// runs itself again on a desktop of its own, in a window station of its own, and reports that
// run's result.
//
// The provider finds its controller by window title across the whole desktop, and every
// process of a Wine prefix shares the default one: another test's stand-in controller or
// provider would otherwise receive our reports or send us settings. The desktop must hold
// every thread of the run, the provider's own window thread included. Under Wine a thread
// that a process starts later joins the desktop named "Default" of the process's window
// station, not the desktop the process was started on; so the run gets a window station of
// its own, whose "Default" desktop is private, and its main thread settles on that desktop
// before any other thread exists. GoogleTest flags reach the run as GTEST_*
// environment variables, which keeps the run's command line a bare quoted path, the form
// whose executable name the report tests know.

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

constexpr char kRunMarker[] = "TARVELO_ISOLATED_TEST_RUN";
constexpr DWORD kRunTimeoutMs = 300000;

// "--gtest_filter=A.*" becomes GTEST_FILTER=A.*; a bare flag becomes 1.
void PassFlagsThroughEnvironment(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--gtest_", 0) != 0) continue;
    const size_t equals = arg.find('=');
    std::string name = "GTEST_" + arg.substr(8, equals == std::string::npos ? std::string::npos : equals - 8);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetEnvironmentVariableA(name.c_str(), equals == std::string::npos ? "1" : arg.c_str() + equals + 1);
  }
}

int RunOnPrivateDesktop(int argc, char** argv) {
  char stationName[64];
  std::snprintf(stationName, sizeof stationName, "tarvelo-test-%lu", GetCurrentProcessId());
  HWINSTA station = CreateWindowStationA(stationName, 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr) {
    std::fprintf(stderr, "cannot create a window station for the test run (error %lu)\n", GetLastError());
    return 2;
  }
  // Its desktop is made from inside the station, as the run will look for it there.
  HWINSTA own = GetProcessWindowStation();
  HDESK desktop = nullptr;
  if (SetProcessWindowStation(station)) {
    desktop = CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
  }
  if (desktop == nullptr) {
    std::fprintf(stderr, "cannot create a desktop for the test run (error %lu)\n", GetLastError());
    return 2;
  }
  char desktopName[96];
  std::snprintf(desktopName, sizeof desktopName, "%s\\Default", stationName);
  PassFlagsThroughEnvironment(argc, argv);
  SetEnvironmentVariableA(kRunMarker, "1");

  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string commandLine = std::string("\"") + path + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktopName;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION run = {};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &run)) {
    std::fprintf(stderr, "cannot start the test run (error %lu)\n", GetLastError());
    return 2;
  }
  DWORD exitCode = 3;
  if (WaitForSingleObject(run.hProcess, kRunTimeoutMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the test run did not end within %lu ms\n", kRunTimeoutMs);
    TerminateProcess(run.hProcess, 3);
  } else {
    GetExitCodeProcess(run.hProcess, &exitCode);
  }
  CloseHandle(run.hThread);
  CloseHandle(run.hProcess);
  CloseDesktop(desktop);
  CloseWindowStation(station);
  return static_cast<int>(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  if (GetEnvironmentVariableA(kRunMarker, nullptr, 0) == 0) return RunOnPrivateDesktop(argc, argv);
  // Under Wine the process's desktop is settled by the first thread that uses one: the main
  // thread takes the run's desktop here, before any other thread starts and would take the
  // interactive station's instead.
  GetDesktopWindow();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
