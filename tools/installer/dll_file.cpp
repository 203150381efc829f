#include "tools/installer/dll_file.h"

#include <windows.h>

#include "tools/installer/image_check.h"

namespace tarvelo::installer {
namespace {

std::wstring Failed(const wchar_t* call, DWORD error) {
  return std::wstring(L"cannot be read (") + call + L" failed with error " +
         std::to_wstring(error) + L")";
}

// Closes a handle that CreateFileW / CreateFileMappingW gave (they differ in their failure
// value, so the caller passes only valid ones).
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

}  // namespace

DllCheck CheckDllFile(const std::wstring& path, CatalogWidth width) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH) {
      return {false, L"does not exist"};
    }
    return {false, Failed(L"GetFileAttributesW", error)};
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {false, L"is a directory, not a DLL"};

  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {false, Failed(L"CreateFileW", GetLastError())};
  HandleCloser fileCloser{file};

  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return {false, Failed(L"GetFileSizeEx", GetLastError())};
  if (size.QuadPart == 0) return {false, L"is empty, not a DLL"};

  // Mapped rather than read: the checker looks at a few headers wherever they lie.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return {false, Failed(L"CreateFileMappingW", GetLastError())};
  HandleCloser mappingCloser{mapping};
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return {false, Failed(L"MapViewOfFile", GetLastError())};

  const ImageCheck check = CheckProviderImage(static_cast<const uint8_t*>(view),
                                              static_cast<size_t>(size.QuadPart), width);
  UnmapViewOfFile(view);
  if (check.verdict == ImageVerdict::ok) return {true, L""};
  return {false, std::wstring(check.detail.begin(), check.detail.end())};
}

}  // namespace tarvelo::installer
