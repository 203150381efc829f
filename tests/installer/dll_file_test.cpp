// The DLL check on files: real linker output, the built programs, and files that cannot be
// the provider.

#include <gtest/gtest.h>

#include "tests/installer/pe_image_builder.h"
#include "tests/installer/test_files.h"
#include "tools/installer/dll_file.h"

namespace tarvelo::installer {
namespace {

using namespace test;

bool Has(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

// The width this test program was built for: its DLLs are of that width.
constexpr CatalogWidth kOwnWidth =
#ifdef _WIN64
    CatalogWidth::bits64;
#else
    CatalogWidth::bits32;
#endif
constexpr CatalogWidth kOtherWidth =
    kOwnWidth == CatalogWidth::bits64 ? CatalogWidth::bits32 : CatalogWidth::bits64;

TEST(DllFile, AcceptsTarvelosDllOfEachWidth) {
  const DllCheck check = CheckDllFile(BinDirectory() + L"installer_fake_provider.dll", kOwnWidth);
  EXPECT_TRUE(check.usable) << std::string(check.problem.begin(), check.problem.end());
  const TempFile narrow(BuildPeImage().bytes);
  EXPECT_TRUE(CheckDllFile(narrow.path(), CatalogWidth::bits32).usable);
  PeShape wideShape;
  wideShape.wide = true;
  const TempFile wide(BuildPeImage(wideShape).bytes);
  EXPECT_TRUE(CheckDllFile(wide.path(), CatalogWidth::bits64).usable);
#ifdef TARVELO_CHECK_PROVIDER_DLL
  // The shipped DLL carries the mark the check looks for.
  const DllCheck shipped = CheckDllFile(BinDirectory() + L"Tarvelo.DLL", kOwnWidth);
  EXPECT_TRUE(shipped.usable) << std::string(shipped.problem.begin(), shipped.problem.end());
#endif
}

TEST(DllFile, RefusesWhatCannotBeTheProvider) {
  PeShape x64;
  x64.wide = true;
  const TempFile wide(BuildPeImage(x64).bytes);
  const TempFile empty({});
  const TempFile text({'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::wstring path;
    std::wstring problem;
  };
  std::vector<Case> cases = {
      // Any other provider exports WSPStartup too, the system's own among them.
      {BinDirectory() + L"installer_foreign_provider.dll", L"not Tarvelo's provider"},
      {BinDirectory() + L"tarvelo-install.exe", L"is a program, not a DLL"},
      {BinDirectory() + L"no-such-provider.dll", L"does not exist"},
      {BinDirectory() + L"no-such-folder\\Tarvelo.DLL", L"does not exist"},
      {BinDirectory(), L"is a directory"},
      {empty.path(), L"is empty"},
      {text.path(), L"not a Windows executable"},
  };
  if (kOwnWidth == CatalogWidth::bits32) {
    // Built without a .def file: only the decorated stdcall name, which Winsock never asks for.
    cases.push_back({BinDirectory() + L"installer_decorated_export.dll", L"does not export WSPStartup"});
  }
  for (const Case& c : cases) {
    const DllCheck check = CheckDllFile(c.path, kOwnWidth);
    EXPECT_FALSE(check.usable) << std::string(c.path.begin(), c.path.end());
    EXPECT_TRUE(Has(check.problem, c.problem))
        << std::string(c.path.begin(), c.path.end()) << ": "
        << std::string(check.problem.begin(), check.problem.end());
  }
  // The DLL of one width is refused for the other catalog.
  const DllCheck crossed =
      CheckDllFile(BinDirectory() + L"installer_fake_provider.dll", kOtherWidth);
  EXPECT_FALSE(crossed.usable);
  EXPECT_TRUE(Has(crossed.problem, L"image; the ")) << std::string(crossed.problem.begin(), crossed.problem.end());
  EXPECT_FALSE(CheckDllFile(wide.path(), CatalogWidth::bits32).usable);
}

}  // namespace
}  // namespace tarvelo::installer
