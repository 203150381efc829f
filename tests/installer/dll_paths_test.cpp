// Default DLL places for each tool and catalog, and the file a 32-bit program really loads.

#include <gtest/gtest.h>

#include "tools/installer/dll_paths.h"

namespace tarvelo::installer {
namespace {

// Equal widths put the DLL straight into the folder, while the pair 64 and 32 goes down to x86.
// The folder ends in a backslash, so the results must not gain a second one.
TEST(DllPaths, DefaultsBesideTheTool) {
  const std::wstring folder = L"C:\\Tarvelo\\";
  EXPECT_EQ(DefaultDllPath(folder, CatalogWidth::bits32, CatalogWidth::bits32),
            L"C:\\Tarvelo\\Tarvelo.DLL");
  EXPECT_EQ(DefaultDllPath(folder, CatalogWidth::bits64, CatalogWidth::bits64),
            L"C:\\Tarvelo\\Tarvelo.DLL");
  EXPECT_EQ(DefaultDllPath(folder, CatalogWidth::bits64, CatalogWidth::bits32),
            L"C:\\Tarvelo\\x86\\Tarvelo.DLL");
}

// The system folder is passed as system32 while the paths spell it System32 or SYSTEM32, so the
// match has to ignore case. The replaced part takes the spelling of wow64 and the rest stays as
// given, which is why the path with forward slashes comes back as SysWOW64/Tarvelo.DLL.
TEST(DllPaths, OnlyTheSystemFolderIsRedirected) {
  const std::wstring system = L"C:\\Windows\\system32";
  const std::wstring wow64 = L"C:\\Windows\\SysWOW64";
  struct Case {
    std::wstring path, loaded;
  };
  const Case cases[] = {
      {L"C:\\Windows\\System32\\Tarvelo.DLL", L"C:\\Windows\\SysWOW64\\Tarvelo.DLL"},
      {L"c:\\windows\\SYSTEM32\\sub\\Tarvelo.DLL", L"C:\\Windows\\SysWOW64\\sub\\Tarvelo.DLL"},
      {L"C:/Windows/System32/Tarvelo.DLL", L"C:\\Windows\\SysWOW64/Tarvelo.DLL"},
      // Not inside the folder: a longer name, the folder itself, elsewhere, already 32-bit.
      {L"C:\\Windows\\System32x\\Tarvelo.DLL", L"C:\\Windows\\System32x\\Tarvelo.DLL"},
      {L"C:\\Windows\\System32", L"C:\\Windows\\System32"},
      {L"D:\\Windows\\System32\\Tarvelo.DLL", L"D:\\Windows\\System32\\Tarvelo.DLL"},
      {L"C:\\Windows\\SysWOW64\\Tarvelo.DLL", L"C:\\Windows\\SysWOW64\\Tarvelo.DLL"},
      {L"C:\\Tarvelo\\x86\\Tarvelo.DLL", L"C:\\Tarvelo\\x86\\Tarvelo.DLL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileLoadedBy32BitPrograms(c.path, system, wow64), c.loaded)
        << std::string(c.path.begin(), c.path.end());
  }
  // An empty system folder is a prefix of any path, so it must count as no match and leave the
  // path alone.
  EXPECT_EQ(FileLoadedBy32BitPrograms(L"C:\\x.dll", L"", wow64), L"C:\\x.dll");
}

}  // namespace
}  // namespace tarvelo::installer
