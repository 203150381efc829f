// Every reliability test process runs itself again on a desktop of its own and reports that
// run's result. The provider finds its controller by window title across the desktop, and
// every process of a Wine prefix shares the default one: a controller or provider of a test
// running at the same time would otherwise take part in ours. A thread's desktop comes from
// its process, so the provider's own window thread joins only when the whole process starts
// there. GoogleTest flags travel as GTEST_* environment variables.

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

constexpr char kRunMarker[] = "TARVELO_RELIABILITY_RUN";
constexpr DWORD kRunTimeoutMs = 590000;  // below the CTest time-out, so a hang is reported

void PassFlagsThroughEnvironment(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--gtest_", 0) != 0) continue;
    const size_t equals = arg.find('=');
    std::string name = "GTEST_" + arg.substr(8, equals == std::string::npos ? std::string::npos : equals - 8);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetEnvironmentVariableA(name.c_str(), equals == std::string::npos ? "1" : arg.c_str() + equals + 1);
  }
}

int RunOnPrivateDesktop(int argc, char** argv) {
  char desktopName[64];
  std::snprintf(desktopName, sizeof desktopName, "tarvelo-reliability-%lu", GetCurrentProcessId());
  HDESK desktop = CreateDesktopA(desktopName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr) {
    std::fprintf(stderr, "cannot create a desktop for the test run (error %lu)\n", GetLastError());
    return 2;
  }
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
    CloseDesktop(desktop);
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
  return static_cast<int>(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  if (GetEnvironmentVariableA(kRunMarker, nullptr, 0) == 0) return RunOnPrivateDesktop(argc, argv);

  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
