#pragma once
// Where the built binaries lie (beside the test executable, in bin/), and temporary files.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo::installer::test {

inline std::wstring BinDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring module(path, length);
  return module.substr(0, module.find_last_of(L"\\/") + 1);
}

// A file in the temporary folder, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& contents) {
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"tvi", 0, name);
    path_ = name;
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (!contents.empty()) {
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    }
    CloseHandle(file);
  }
  ~TempFile() { DeleteFileW(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace tarvelo::installer::test
