// The DLL file as built: a 32-bit x86 DLL whose one export is the undecorated WSPStartup and
// which needs no runtime DLL of the compiler, since it is loaded into arbitrary processes.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/winsock_host/module_paths.h"

namespace tarvelo::provider_dll {
namespace {

// A PE file read whole, with RVAs resolved through its section table.
class PeFile {
 public:
  explicit PeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool Valid() const {
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    return dos != nullptr && dos->e_magic == IMAGE_DOS_SIGNATURE && Nt() != nullptr &&
           Nt()->Signature == IMAGE_NT_SIGNATURE;
  }
  const IMAGE_NT_HEADERS32* Nt() const {
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    return dos == nullptr ? nullptr : At<IMAGE_NT_HEADERS32>(static_cast<size_t>(dos->e_lfanew));
  }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const { return Nt()->OptionalHeader.DataDirectory[index]; }

  // The file offset of an RVA, or 0 when no section holds it.
  size_t Offset(DWORD rva) const {
    const IMAGE_NT_HEADERS32* nt = Nt();
    const auto* sections = At<IMAGE_SECTION_HEADER>(reinterpret_cast<const char*>(IMAGE_FIRST_SECTION(nt)) -
                                                    bytes_.data());
    for (WORD i = 0; sections != nullptr && i < nt->FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER& s = sections[i];
      const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  }
  template <typename T>
  const T* AtRva(DWORD rva) const {
    const size_t offset = Offset(rva);
    return offset == 0 ? nullptr : At<T>(offset);
  }
  std::string StringAt(DWORD rva) const {
    const size_t offset = Offset(rva);
    if (offset == 0) return {};
    const char* begin = bytes_.data() + offset;
    const char* end = static_cast<const char*>(std::memchr(begin, 0, bytes_.size() - offset));
    return end == nullptr ? std::string() : std::string(begin, end);
  }

 private:
  template <typename T>
  const T* At(size_t offset) const {
    if (offset + sizeof(T) > bytes_.size()) return nullptr;
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }
  std::vector<char> bytes_;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(DllImageTest, TarveloDllIsA32BitDllExportingOnlyWSPStartup) {
  PeFile pe(testhost::BuiltFile("Tarvelo.DLL"));
  ASSERT_TRUE(pe.Valid()) << "Tarvelo.DLL missing or not a PE file";
  EXPECT_EQ(pe.Nt()->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(pe.Nt()->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  EXPECT_NE(pe.Nt()->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);

  const IMAGE_DATA_DIRECTORY& directory = pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  const auto* exports = pe.AtRva<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  ASSERT_NE(exports, nullptr);
  EXPECT_EQ(pe.StringAt(exports->Name), "Tarvelo.DLL");
  EXPECT_EQ(exports->NumberOfFunctions, 1u) << "no export by ordinal only";
  ASSERT_EQ(exports->NumberOfNames, 1u);
  const auto* nameRvas = pe.AtRva<DWORD>(exports->AddressOfNames);
  ASSERT_NE(nameRvas, nullptr);
  EXPECT_EQ(pe.StringAt(nameRvas[0]), "WSPStartup") << "undecorated";
  const auto* functions = pe.AtRva<DWORD>(exports->AddressOfFunctions);
  ASSERT_NE(functions, nullptr);
  const DWORD target = functions[0];
  EXPECT_FALSE(target >= directory.VirtualAddress && target < directory.VirtualAddress + directory.Size)
      << "WSPStartup is code in the DLL, not a forward";
}

TEST(DllImageTest, TarveloDllImportsNoCompilerRuntimeDll) {
  PeFile pe(testhost::BuiltFile("Tarvelo.DLL"));
  ASSERT_TRUE(pe.Valid());
  std::vector<std::string> imported;
  for (int index : {IMAGE_DIRECTORY_ENTRY_IMPORT, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT}) {
    const IMAGE_DATA_DIRECTORY& directory = pe.Directory(index);
    if (directory.VirtualAddress == 0) continue;
    const size_t stride =
        index == IMAGE_DIRECTORY_ENTRY_IMPORT ? sizeof(IMAGE_IMPORT_DESCRIPTOR) : sizeof(IMAGE_DELAYLOAD_DESCRIPTOR);
    for (DWORD rva = directory.VirtualAddress;; rva += static_cast<DWORD>(stride)) {
      DWORD nameRva = 0;
      if (index == IMAGE_DIRECTORY_ENTRY_IMPORT) {
        const auto* d = pe.AtRva<IMAGE_IMPORT_DESCRIPTOR>(rva);
        ASSERT_NE(d, nullptr);
        nameRva = d->Name;
      } else {
        const auto* d = pe.AtRva<IMAGE_DELAYLOAD_DESCRIPTOR>(rva);
        ASSERT_NE(d, nullptr);
        nameRva = d->DllNameRVA;
      }
      if (nameRva == 0) break;
      imported.push_back(Lower(pe.StringAt(nameRva)));
    }
  }
  std::string listed;
  for (const std::string& name : imported) listed += name + " ";
  EXPECT_NE(std::find(imported.begin(), imported.end(), "ws2_32.dll"), imported.end()) << listed;
  for (const std::string& name : imported) {
    EXPECT_FALSE(name.rfind("lib", 0) == 0 || name.find("mingw") != std::string::npos ||
                 name.find("pthread") != std::string::npos || name.find("gcc") != std::string::npos ||
                 name.find("stdc++") != std::string::npos)
        << "imports a compiler runtime DLL: " << name << " (all: " << listed << ")";
  }
}

}  // namespace
}  // namespace tarvelo::provider_dll
