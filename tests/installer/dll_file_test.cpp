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

TEST(DllFile, AcceptsABuiltDllExportingWSPStartup) {
  const DllCheck check = CheckDllFile(BinDirectory() + L"installer_fake_provider.dll");
  EXPECT_TRUE(check.usable) << check.problem;
  const TempFile synthetic(BuildPeImage().bytes);
  EXPECT_TRUE(CheckDllFile(synthetic.path()).usable);
#ifdef TARVELO_CHECK_PROVIDER_DLL
  const DllCheck shipped = CheckDllFile(BinDirectory() + L"Tarvelo.DLL");
  EXPECT_TRUE(shipped.usable) << std::string(shipped.problem.begin(), shipped.problem.end());
#endif
}

TEST(DllFile, RefusesWhatCannotBeTheProvider) {
  PeShape x64;
  x64.machine = 0x8664;
  x64.magic = 0x020B;
  const TempFile wide(BuildPeImage(x64).bytes);
  const TempFile empty({});
  const TempFile text({'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::wstring path;
    std::wstring problem;
  };
  const Case cases[] = {
      // Built without a .def file: only the decorated stdcall name, which Winsock never asks for.
      {BinDirectory() + L"installer_decorated_export.dll", L"does not export WSPStartup"},
      {BinDirectory() + L"tarvelo-install.exe", L"is a program, not a DLL"},
      {BinDirectory() + L"no-such-provider.dll", L"does not exist"},
      {BinDirectory() + L"no-such-folder\\Tarvelo.DLL", L"does not exist"},
      {BinDirectory(), L"is a directory"},
      {wide.path(), L"64-bit"},
      {empty.path(), L"is empty"},
      {text.path(), L"not a Windows executable"},
  };
  for (const Case& c : cases) {
    const DllCheck check = CheckDllFile(c.path);
    EXPECT_FALSE(check.usable) << std::string(c.path.begin(), c.path.end());
    EXPECT_TRUE(Has(check.problem, c.problem))
        << std::string(c.path.begin(), c.path.end()) << ": "
        << std::string(check.problem.begin(), check.problem.end());
  }
}

}  // namespace
}  // namespace tarvelo::installer
