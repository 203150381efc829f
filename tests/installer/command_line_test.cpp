// The command line: every form the tool accepts, and every misuse it answers with status 2.

#include <gtest/gtest.h>

#include "tools/installer/command_line.h"

namespace tarvelo::installer {
namespace {

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::wstring> arguments;
    CommandKind kind;
    std::wstring dll;
    bool udpOnly;
  };
  const Case cases[] = {
      {{L"list"}, CommandKind::list, L"", false},
      {{L"remove"}, CommandKind::remove, L"", false},
      {{L"install"}, CommandKind::install, L"", false},
      {{L"install", L"--udp-only"}, CommandKind::install, L"", true},
      {{L"install", L"--dll", L"C:\\t\\Tarvelo.DLL"}, CommandKind::install, L"C:\\t\\Tarvelo.DLL",
       false},
      {{L"install", L"--udp-only", L"--dll", L"x.dll"}, CommandKind::install, L"x.dll", true},
      {{L"install", L"--dll", L"x.dll", L"--udp-only"}, CommandKind::install, L"x.dll", true},
      {{L"--help"}, CommandKind::help, L"", false},
      {{L"install", L"--help"}, CommandKind::help, L"", false},
      {{L"bogus", L"-h"}, CommandKind::help, L"", false},
  };
  for (const Case& c : cases) {
    const Command command = ParseCommandLine(c.arguments);
    EXPECT_EQ(command.kind, c.kind) << c.arguments[0];
    EXPECT_EQ(command.dllPath, c.dll);
    EXPECT_EQ(command.udpOnly, c.udpOnly);
  }
}

TEST(CommandLine, MisuseIsBadWithAReason) {
  const std::vector<std::vector<std::wstring>> misuses = {
      {},
      {L"frobnicate"},
      {L"LIST"},
      {L"list", L"--all"},
      {L"remove", L"--dll", L"x.dll"},
      {L"install", L"--dll"},
      {L"install", L"--dll", L""},
      {L"install", L"--dll", L"a.dll", L"--dll", L"b.dll"},
      {L"install", L"--tcp-only"},
      {L"install", L"x.dll"},
  };
  for (const auto& arguments : misuses) {
    const Command command = ParseCommandLine(arguments);
    EXPECT_EQ(command.kind, CommandKind::bad) << (arguments.empty() ? L"" : arguments.back());
    EXPECT_FALSE(command.error.empty());
  }
}

}  // namespace
}  // namespace tarvelo::installer
