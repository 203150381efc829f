// Import address table rewriting over the PE import descriptors of a loaded module.

#include "winsock_host/import_rewriter.h"

#include <cstring>

namespace tarvelo::testhost {
namespace {

// "WS2_32.dll" and "ws2_32" name the same module.
bool SameModuleName(const char* imported, const char* wanted) {
  auto base = [](const char* name) {
    std::string lower;
    for (const char* p = name; *p != '\0'; ++p) {
      lower.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p));
    }
    // "WS2_32.dll" is cut to "ws2_32"; the length test leaves a name that is only ".dll" whole.
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0) {
      lower.resize(lower.size() - 4);
    }
    return lower;
  };
  return base(imported) == base(wanted);
}

// The import address table may be read-only once the module is loaded, and a plain store would
// then fault. The page is opened for the write and its former protection put back.
void WriteEntry(ULONG_PTR* entry, void* replacement) {
  DWORD oldProtection = 0;
  if (!VirtualProtect(entry, sizeof(*entry), PAGE_READWRITE, &oldProtection)) return;
  *entry = reinterpret_cast<ULONG_PTR>(replacement);
  // VirtualProtect fails without a place to store the old protection, so it gets one although the
  // value is not used.
  DWORD ignored = 0;
  VirtualProtect(entry, sizeof(*entry), oldProtection, &ignored);
}

}  // namespace

std::vector<std::string> RewriteImports(HMODULE module, const char* dllName,
                                        const std::vector<ImportReplacement>& replacements) {
  std::vector<std::string> rewritten;
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (module == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return rewritten;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return rewritten;
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return rewritten;

  // The real addresses, for descriptors that carry no name table (the loader then leaves
  // only addresses to recognise the imports by).
  HMODULE target = GetModuleHandleA(dllName);
  std::vector<FARPROC> realAddresses;
  // Kept index for index with replacements; null where the DLL is not loaded or lacks the export,
  // which the address comparison below skips.
  for (const ImportReplacement& replacement : replacements) {
    realAddresses.push_back(target != nullptr ? GetProcAddress(target, replacement.function)
                                              : nullptr);
  }

  for (auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
           base + directory.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    const char* imported = reinterpret_cast<const char*>(base + descriptor->Name);
    // The walk goes on after a match as well, since a module may carry several descriptors for one
    // DLL.
    if (!SameModuleName(imported, dllName)) continue;
    auto* addresses = reinterpret_cast<ULONG_PTR*>(base + descriptor->FirstThunk);
    // The two arrays run in parallel: names[i] describes addresses[i]. The loader overwrites
    // FirstThunk with addresses, so the names survive only in OriginalFirstThunk.
    const auto* names = descriptor->OriginalFirstThunk != 0
                            ? reinterpret_cast<const IMAGE_THUNK_DATA*>(
                                  base + descriptor->OriginalFirstThunk)
                            : nullptr;
    for (size_t i = 0; addresses[i] != 0; ++i) {
      for (size_t r = 0; r < replacements.size(); ++r) {
        bool match = false;
        if (names != nullptr) {
          // An ordinal import has no name to read, as its thunk holds a number and not an offset.
          // Each replacement is skipped in turn, so the entry stays as it was.
          if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
          const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
              base + names[i].u1.AddressOfData);
          match = std::strcmp(reinterpret_cast<const char*>(byName->Name),
                              replacements[r].function) == 0;
        } else {
          match = realAddresses[r] != nullptr &&
                  addresses[i] == reinterpret_cast<ULONG_PTR>(realAddresses[r]);
        }
        if (!match) continue;
        WriteEntry(&addresses[i], replacements[r].replacement);
        rewritten.push_back(std::string(imported) + "!" + replacements[r].function);
        // The first matching replacement wins; going on could write the entry again and list it
        // twice if a function appeared twice in replacements.
        break;
      }
    }
  }
  return rewritten;
}

}  // namespace tarvelo::testhost
