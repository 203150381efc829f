// Paths of the files built beside the test executable.

#include "winsock_host/module_paths.h"

#include <windows.h>

namespace tarvelo::testhost {

// Builds paths from the running executable's folder and converts narrow text to UTF-16 for callers
// that need wide paths.
std::string ExecutableDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut off; it is dropped, and the function then returns
  // ".", the current directory.
  std::string directory(path, length < MAX_PATH ? length : 0);
  const size_t separator = directory.find_last_of("\\/");
  return separator == std::string::npos ? std::string(".") : directory.substr(0, separator);
}

std::string BuiltFile(const char* fileName) { return ExecutableDirectory() + "\\" + fileName; }

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // Given an explicit size, the call leaves the terminator out of length.
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace tarvelo::testhost
