#include "tools/installer/dll_paths.h"

#include <cwctype>

namespace tarvelo::installer {
namespace {

bool SameFolderText(const std::wstring& a, size_t length, const std::wstring& b) {
  if (length != b.size() || a.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t x = a[i] == L'/' ? L'\\' : a[i];
    const wchar_t y = b[i] == L'/' ? L'\\' : b[i];
    if (std::towlower(x) != std::towlower(y)) return false;
  }
  return true;
}

}  // namespace

std::wstring DefaultDllPath(const std::wstring& toolFolder, CatalogWidth toolWidth,
                            CatalogWidth catalog) {
  if (catalog == toolWidth) return toolFolder + kDllName;
  return toolFolder + kDll32Folder + L"\\" + kDllName;
}

std::wstring FileLoadedBy32BitPrograms(const std::wstring& path, const std::wstring& systemFolder,
                                       const std::wstring& wow64Folder) {
  const size_t length = systemFolder.size();
  if (length == 0 || path.size() <= length || (path[length] != L'\\' && path[length] != L'/') ||
      !SameFolderText(path, length, systemFolder)) {
    return path;
  }
  return wow64Folder + path.substr(length);
}

}  // namespace tarvelo::installer
