// The built tarvelo-install.exe, run as a user would: on this system's catalog (Wine's, under
// the test run), with its exit statuses and its honesty about what the system answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/installer/test_files.h"

namespace tarvelo::installer {
namespace {

using test::BinDirectory;

struct ToolRun {
  DWORD status;
  std::string out, err;
};

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

std::wstring Quoted(const std::wstring& argument) { return L"\"" + argument + L"\""; }

ToolRun RunTool(const std::vector<std::wstring>& arguments) {
  std::wstring commandLine = Quoted(BinDirectory() + L"tarvelo-install.exe");
  for (const std::wstring& argument : arguments) commandLine += L" " + Quoted(argument);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&errRead, &errWrite, &inherit, 0));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(input);
  ToolRun run{~0u, "", ""};
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed with error " << GetLastError();
    CloseHandle(outRead);
    CloseHandle(errRead);
    return run;
  }
  // Both pipes at once, so that neither can fill and stall the tool.
  std::thread errReader([&] { run.err = ReadAll(errRead); });
  run.out = ReadAll(outRead);
  errReader.join();
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    ADD_FAILURE() << "tarvelo-install did not finish";
  }
  GetExitCodeProcess(process.hProcess, &run.status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return run;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// An install with the test's DLL of the tool's own width: the 64-bit tool is kept to its own
// catalog (the stand-in DLLs come in one width, and Wine's 64-bit ws2_32 lacks the calls for
// the 32-bit catalog).
std::vector<std::wstring> InstallOf(const std::wstring& dll) {
#ifdef _WIN64
  return {L"install", L"--catalog", L"64", L"--dll", dll};
#else
  return {L"install", L"--dll", dll};
#endif
}

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(Tool, ListPrintsTheCatalog) {
  const ToolRun run = RunTool({L"list"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(Has(run.out, "id")) << run.out;
  EXPECT_TRUE(Has(run.out, "UDP")) << run.out;
  EXPECT_TRUE(Has(run.out, " entries; ")) << run.out;
  EXPECT_GE(Lines(run.out), 4u) << run.out;  // header, at least two rows, summary
}

TEST(Tool, BadUsageExitsTwoAndHelpZero) {
  const std::vector<std::vector<std::wstring>> misuses = {
      {},
      {L"frobnicate"},
      {L"install", L"--dll"},
      {L"list", L"extra"},
      {L"install", L"--udp-only", L"--tcp"}};
  for (const auto& arguments : misuses) {
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 2u) << run.err;
    // The reason and one usage line, not the whole help.
    EXPECT_TRUE(Has(run.err, "usage: tarvelo-install")) << run.err;
    EXPECT_EQ(Lines(run.err), 2u) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  const ToolRun help = RunTool({L"--help"});
  EXPECT_EQ(help.status, 0u);
  EXPECT_TRUE(Has(help.out, "--udp-only")) << help.out;
  EXPECT_TRUE(Has(help.out, "--tcp")) << help.out;
  EXPECT_TRUE(Has(help.out, "Exit status")) << help.out;
}

TEST(Tool, InstallRefusesWhatCannotBeTheProvider) {
  struct Case {
    std::wstring dll;
    const char* problem;
  };
  const Case cases[] = {
      {BinDirectory() + L"no-such-provider.dll", "does not exist"},
      {BinDirectory() + L"installer_foreign_provider.dll", "not Tarvelo's provider"},
      {BinDirectory() + L"tarvelo-install.exe", "is a program, not a DLL"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(InstallOf(c.dll));
    EXPECT_EQ(run.status, 2u) << run.err;
    EXPECT_TRUE(Has(run.err, c.problem)) << run.err;
  }
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine's catalog calls answer success without changing anything: the tool must report what
// the catalog then shows, and should a later Wine really install, take it out again. Not on
// Windows: there the stand-in DLL, whose WSPStartup fails, would sit above the machine's UDP.
TEST(Tool, InstallAndRemoveReportWhatTheSystemDid) {
  if (!UnderWine()) GTEST_SKIP() << "changes the real catalog outside Wine";
  const ToolRun install = RunTool(InstallOf(BinDirectory() + L"installer_fake_provider.dll"));
  const ToolRun listed = RunTool({L"list"});
  ASSERT_EQ(listed.status, 0u);
  if (install.status == 0) {
    EXPECT_TRUE(Has(install.out, "Tarvelo is installed")) << install.out;
    EXPECT_TRUE(Has(listed.out, "Tarvelo is installed (*)")) << listed.out;
    const ToolRun removed = RunTool({L"remove"});
    EXPECT_EQ(removed.status, 0u) << removed.err;
    EXPECT_TRUE(Has(removed.out, "no longer in the catalog")) << removed.out;
  } else {
    EXPECT_EQ(install.status, 1u) << install.err;
    // The refusal names the call and its answer, or the missing rights.
    EXPECT_TRUE((Has(install.err, "WSC") && Has(install.err, "error")) ||
                Has(install.err, "administrator"))
        << install.err;
    EXPECT_FALSE(Has(install.out, "Tarvelo is installed")) << install.out;
    EXPECT_TRUE(Has(listed.out, "Tarvelo is not installed")) << listed.out;
    const ToolRun removed = RunTool({L"remove"});
    EXPECT_EQ(removed.status, 0u) << removed.err;
    EXPECT_TRUE(Has(removed.out, "nothing to remove")) << removed.out;
  }
  EXPECT_TRUE(Has(RunTool({L"list"}).out, "Tarvelo is not installed"));
}

}  // namespace
}  // namespace tarvelo::installer
