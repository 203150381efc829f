// The command line of both tools: every form each accepts, and every misuse it answers with
// status 2.

#include <gtest/gtest.h>

#include "tools/installer/command_line.h"

namespace tarvelo::installer {
namespace {

// Feeds ParseCommandLine tables of argument lists, each paired with the tool width it is parsed
// for, and checks the Command that comes back. The table of accepted forms compares the kind, both
// DLL paths, the catalog choice and, for install, the TCP flag; the misuse table asks for
// CommandKind::bad and a non-empty error. The width is part of each case because the same words
// can be right for one tool and wrong for the other. The last test holds the one-line usage text
// against the full one.
constexpr CatalogWidth k32 = CatalogWidth::bits32;
constexpr CatalogWidth k64 = CatalogWidth::bits64;

// Each argument is followed by a space, so in a failure message an empty argument shows as two
// spaces in a row.
std::wstring Joined(const std::vector<std::wstring>& arguments) {
  std::wstring text;
  for (const std::wstring& argument : arguments) text += argument + L" ";
  return text;
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    CatalogWidth tool;
    std::vector<std::wstring> arguments;
    CommandKind kind;
    std::wstring dll32, dll64;
    bool tcp;  // judged for install only
    CatalogChoice catalogs;
  };
  const auto all = CatalogChoice::all;
  // Help wins over what stands before it, a valid command or an unknown one such as bogus, and its
  // row still expects empty paths and the default catalog choice.
  const Case cases[] = {
      {k32, {L"list"}, CommandKind::list, L"", L"", true, all},
      {k32, {L"remove"}, CommandKind::remove, L"", L"", true, all},
      // UDP and TCP is the default; the old spelling of it still works.
      {k32, {L"install"}, CommandKind::install, L"", L"", true, all},
      {k32, {L"install", L"--tcp"}, CommandKind::install, L"", L"", true, all},
      {k32, {L"install", L"--udp-only"}, CommandKind::install, L"", L"", false, all},
      {k32, {L"install", L"--dll", L"C:\\t\\Tarvelo.DLL"}, CommandKind::install,
       L"C:\\t\\Tarvelo.DLL", L"", true, all},
      {k32, {L"install", L"--tcp", L"--dll32", L"x.dll"}, CommandKind::install, L"x.dll", L"",
       true, all},
      {k32, {L"list", L"--catalog", L"32"}, CommandKind::list, L"", L"", false,
       CatalogChoice::only32},
      // On the 64-bit tool --dll is the 64-bit DLL.
      {k64, {L"install", L"--dll", L"a.dll", L"--dll32", L"b.dll"}, CommandKind::install,
       L"b.dll", L"a.dll", true, all},
      {k64, {L"install", L"--dll64", L"a.dll", L"--tcp"}, CommandKind::install, L"", L"a.dll",
       true, all},
      {k64, {L"install", L"--catalog", L"32", L"--dll32", L"b.dll"}, CommandKind::install,
       L"b.dll", L"", true, CatalogChoice::only32},
      {k64, {L"install", L"--udp-only", L"--catalog", L"64"}, CommandKind::install, L"", L"", false,
       CatalogChoice::only64},
      {k64, {L"remove", L"--catalog", L"64"}, CommandKind::remove, L"", L"", false,
       CatalogChoice::only64},
      {k32, {L"--help"}, CommandKind::help, L"", L"", false, all},
      {k64, {L"install", L"--help"}, CommandKind::help, L"", L"", false, all},
      {k32, {L"bogus", L"-h"}, CommandKind::help, L"", L"", false, all},
  };
  for (const Case& c : cases) {
    const Command command = ParseCommandLine(c.arguments, c.tool);
    const std::wstring what = Joined(c.arguments);
    EXPECT_EQ(command.kind, c.kind) << what;
    EXPECT_EQ(command.dll32, c.dll32) << what;
    EXPECT_EQ(command.dll64, c.dll64) << what;
    // For other kinds the column is filler: plain list has true and list --catalog 32 has false,
    // and neither is compared.
    if (c.kind == CommandKind::install) {
      EXPECT_EQ(command.includeTcp, c.tcp) << what;
    }
    EXPECT_EQ(command.catalogs, c.catalogs) << what;
  }
}

TEST(CommandLine, MisuseIsBadWithAReason) {
  struct Case {
    CatalogWidth tool;
    std::vector<std::wstring> arguments;
  };
  // Command names are case-sensitive, an option may not be repeated, and a DLL may not be given
  // for a catalog that --catalog leaves out.
  const Case misuses[] = {
      {k32, {}},
      {k32, {L"frobnicate"}},
      {k32, {L"LIST"}},
      {k32, {L"list", L"--all"}},
      {k32, {L"remove", L"--dll", L"x.dll"}},
      {k32, {L"install", L"--dll"}},
      {k32, {L"install", L"--dll", L""}},
      {k32, {L"install", L"--dll", L"a.dll", L"--dll", L"b.dll"}},
      {k32, {L"install", L"--dll", L"a.dll", L"--dll32", L"b.dll"}},  // one DLL, named twice
      {k32, {L"install", L"--tcp-only"}},
      {k32, {L"install", L"x.dll"}},
      {k32, {L"install", L"--udp-only", L"--tcp"}},
      {k32, {L"install", L"--dll64", L"a.dll"}},  // the 32-bit tool has no 64-bit catalog
      {k32, {L"list", L"--catalog", L"64"}},
      {k64, {L"list", L"--catalog"}},
      {k64, {L"list", L"--catalog", L"both"}},
      {k64, {L"list", L"--catalog", L"32", L"--catalog", L"64"}},
      {k64, {L"install", L"--dll", L"a.dll", L"--dll64", L"b.dll"}},
      {k64, {L"install", L"--catalog", L"64", L"--dll32", L"b.dll"}},
      {k64, {L"install", L"--catalog", L"32", L"--dll64", L"a.dll"}},
  };
  for (const Case& c : misuses) {
    const Command command = ParseCommandLine(c.arguments, c.tool);
    EXPECT_EQ(command.kind, CommandKind::bad) << Joined(c.arguments);
    // The kind alone is not enough: the error text is what the user gets to read above the usage
    // line.
    EXPECT_FALSE(command.error.empty()) << Joined(c.arguments);
  }
}

TEST(CommandLine, ShortUsageIsOneLineOfTheToolsOptions) {
  for (CatalogWidth tool : {k32, k64}) {
    const std::wstring line = ShortUsage(tool);
    EXPECT_EQ(line.find(L'\n'), std::wstring::npos);
    // With position 0, rfind can match at the very start only, so this is a starts-with test.
    EXPECT_EQ(line.rfind(L"usage: tarvelo-install", 0), 0u);
    EXPECT_LT(line.size(), UsageText(tool).size() / 4);
  }
  // The usage line has to agree with the parser, which refuses --dll64 on the 32-bit tool and
  // takes --dll32 on the 64-bit one.
  EXPECT_NE(ShortUsage(k64).find(L"--dll32"), std::wstring::npos);
  EXPECT_EQ(ShortUsage(k32).find(L"--dll64"), std::wstring::npos);
}

}  // namespace
}  // namespace tarvelo::installer
