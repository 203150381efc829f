#include "tools/controller/process_image_name_win32.h"

#include <windows.h>

#include "tools/controller/process_names.h"

namespace tarvelo::controller {

std::string ProcessImageName(uint32_t processId) {
  // The limited right is granted for most processes of other users and elevated ones too.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');  // the longest path the system knows
  DWORD size = static_cast<DWORD>(path.size());
  const bool ok = QueryFullProcessImageNameW(process, 0, path.data(), &size) != FALSE;
  CloseHandle(process);
  if (!ok || size == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(size), utf8.data(), bytes, nullptr, nullptr);
  return std::string(BaseName(utf8));
}

}  // namespace tarvelo::controller
