#pragma once
// Catalogs in memory behind the installer's Platform: one for a 32-bit tool, both for a 64-bit
// one. Each behaves as Windows does (new entries get fresh ids at the end, a provider's
// entries go by its GUID, the order is rewritten as given, installing into the 32-bit catalog
// from a 64-bit tool writes the same entries into the 64-bit one too) or as Wine does (every
// change answers success and changes nothing), and any call can be made to fail with a chosen
// error or be missing from the system.

#include <map>
#include <string>
#include <vector>

#include "tools/installer/platform.h"

namespace tarvelo::installer::test {

struct FakeCatalog {
  explicit FakeCatalog(Catalog initial, DWORD firstNewId)
      : entries(std::move(initial)), nextId(firstNewId) {}

  Catalog entries;
  std::map<std::wstring, std::wstring> paths;  // by GuidText of the provider
  std::map<std::wstring, int> pathErrors;      // WSCGetProviderPath failing per provider
  std::map<std::wstring, DWORD> categories;    // ProviderInfoLspCategories by GuidText
  std::vector<GUID> deinstalled;               // the GUIDs WSCDeinstallProvider was given

  // Fail the n-th call (1-based) of a kind with error; 0 never.
  struct Failure {
    int call = 0;
    int error = 0;
  };
  Failure failEnum, failInstall, failDeinstall, failOrder, failSetInfo, failGetInfo;
  bool ignoreChainInstall = false;  // chain entries answered success but not added
  bool ignoreOrder = false;         // the order answered success but not written
  bool ignoreCategories = false;    // categories answered success but not written
  bool catalogCallsMissing = false; // this system has no calls for the catalog at all
  bool infoCallsMissing = false;    // no WSCGetProviderInfo / WSCSetProviderInfo (before Vista)

  // Counts of the calls made, by kind ("enum", "path", "install", "deinstall", "order",
  // "getInfo", "setInfo").
  int Calls(const std::wstring& kind) const;

  DWORD nextId;
  std::map<std::wstring, int> calls;
};

class FakePlatform final : public Platform {
 public:
  enum class Behaviour { windows, wine };

  // The 32-bit tool with its one catalog.
  explicit FakePlatform(Catalog initial, Behaviour behaviour = Behaviour::windows);
  // The 64-bit tool with both catalogs; their ids differ, as they do on Windows.
  FakePlatform(Catalog initial32, Catalog initial64, Behaviour behaviour = Behaviour::windows);

  CatalogWidth ToolWidth() override { return tool; }
  std::vector<std::wstring> MissingCalls(CatalogWidth catalog) override;
  CallResult EnumProtocols(CatalogWidth catalog, Catalog* out) override;
  CallResult GetProviderPath(CatalogWidth catalog, const GUID& provider,
                             std::wstring* path) override;
  CallResult InstallProvider(CatalogWidth catalog, const GUID& provider,
                             const std::wstring& dllPath,
                             const std::vector<WSAPROTOCOL_INFOW>& entries) override;
  CallResult DeinstallProvider(CatalogWidth catalog, const GUID& provider) override;
  CallResult WriteProviderOrder(CatalogWidth catalog, const std::vector<DWORD>& order) override;
  CallResult GetLspCategories(CatalogWidth catalog, const GUID& provider,
                              DWORD* categories) override;
  CallResult SetLspCategories(CatalogWidth catalog, const GUID& provider,
                              DWORD categories) override;
  RightsCheck CheckCatalogRights() override;
  PathResult DefaultDllPath(CatalogWidth catalog) override;
  PathResult FullPath(const std::wstring& path) override;
  DllCheck CheckDll(CatalogWidth catalog, const std::wstring& fullPath) override;

  FakeCatalog& Of(CatalogWidth catalog) {
    return catalog == CatalogWidth::bits64 ? catalog64 : catalog32;
  }

  CatalogWidth tool;
  Behaviour behaviour;
  FakeCatalog catalog32;
  FakeCatalog catalog64;  // only for the 64-bit tool

  RightsCheck rights{{true, 0}, true, L"CheckTokenMembership"};
  std::map<CatalogWidth, DllCheck> dll;  // the DLL check's answer per catalog; usable if unset
  std::vector<std::pair<CatalogWidth, std::wstring>> checkedDlls;
  PathResult fullPathAnswer{{true, 0}, L"", L"GetFullPathNameW"};  // empty path: as given
  int rightsChecks = 0;

 private:
  bool Fails(FakeCatalog& of, FakeCatalog::Failure& failure, const wchar_t* kind, int* error);
  CallResult Add(FakeCatalog& into, const GUID& provider, const std::wstring& dllPath,
                 const std::vector<WSAPROTOCOL_INFOW>& entries);
};

// Collects what the tool prints.
class CapturedReporter final : public Reporter {
 public:
  void Out(const std::wstring& line) override { out += line + L"\n"; }
  void Err(const std::wstring& line) override { err += line + L"\n"; }
  std::wstring out, err;
};

}  // namespace tarvelo::installer::test
