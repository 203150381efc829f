#pragma once
// A catalog in memory behind the installer's Platform. It behaves as Windows does (new entries
// get fresh ids at the end, a provider's entries go by its GUID, the order is rewritten as
// given) or as Wine does (every change answers success and changes nothing), and any call
// can be made to fail with a chosen error.

#include <map>
#include <string>
#include <vector>

#include "tools/installer/platform.h"

namespace tarvelo::installer::test {

class FakePlatform final : public Platform {
 public:
  enum class Behaviour { windows, wine };

  explicit FakePlatform(Catalog initial, Behaviour behaviour = Behaviour::windows)
      : catalog(std::move(initial)), behaviour(behaviour) {}

  CallResult EnumProtocols(Catalog* out) override;
  CallResult GetProviderPath(const GUID& provider, std::wstring* path) override;
  CallResult InstallProvider(const GUID& provider, const std::wstring& dllPath,
                             const std::vector<WSAPROTOCOL_INFOW>& entries) override;
  CallResult DeinstallProvider(const GUID& provider) override;
  CallResult WriteProviderOrder(const std::vector<DWORD>& order) override;
  RightsCheck CheckCatalogRights() override;
  PathResult DefaultDllPath() override;
  PathResult FullPath(const std::wstring& path) override;
  DllCheck CheckDll(const std::wstring& fullPath) override;

  // Counts of the calls made, by the Winsock name.
  int Calls(const std::wstring& name) const;

  Catalog catalog;
  Behaviour behaviour;
  std::map<std::wstring, std::wstring> paths;       // by GuidText of the provider
  std::map<std::wstring, int> pathErrors;           // WSCGetProviderPath failing per provider
  std::vector<GUID> deinstalled;                    // the GUIDs WSCDeinstallProvider was given

  // Fail the n-th call (1-based) of a kind with error; 0 never.
  struct Failure {
    int call = 0;
    int error = 0;
  };
  Failure failEnum, failInstall, failDeinstall, failOrder;
  bool ignoreChainInstall = false;  // chain entries answered success but not added
  bool ignoreOrder = false;         // the order answered success but not written

  RightsCheck rights{{true, 0}, true, L"CheckTokenMembership"};
  DllCheck dll{true, L""};
  PathResult fullPathAnswer{{true, 0}, L"", L"GetFullPathNameW"};  // empty path: as given

 private:
  bool Fails(Failure& failure, const wchar_t* name, int* error);
  std::map<std::wstring, int> calls_;
  DWORD nextId_ = 2000;
};

// Collects what the tool prints.
class CapturedReporter final : public Reporter {
 public:
  void Out(const std::wstring& line) override { out += line + L"\n"; }
  void Err(const std::wstring& line) override { err += line + L"\n"; }
  std::wstring out, err;
};

}  // namespace tarvelo::installer::test
