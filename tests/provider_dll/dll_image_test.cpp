// The DLL file as built: a DLL of this build's width (PE32 for i386, PE32+ for x86-64) whose one
// export is the undecorated WSPStartup and which imports system DLLs only, since it is loaded
// into arbitrary processes that carry no runtime DLL of the compiler.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "winsock_host/module_paths.h"

namespace tarvelo::provider_dll {
namespace {

#ifdef _WIN64
// Checks the built Tarvelo.DLL by parsing it as data, without loading it. PeFile reads the file
// into memory and hands out typed pointers into those bytes; its other accessors rely on headers
// that Valid has checked, so both tests assert Valid first. From there each test takes a data
// directory, resolves its RVA to a file offset through the section table, and follows the names
// found there. The constants hold what the file header and optional header must say for the width
// the test itself is built for.
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

// A PE file of either format read whole, with RVAs resolved through its section table. The
// signature and file header are common to both; the optional header, and the data directories
// in it, differ.
class PeFile {
 public:
  // A file that cannot be opened leaves bytes_ empty, so Valid answers false instead of the
  // constructor failing.
  explicit PeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool Valid() const {
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE || Nt() == nullptr ||
        Nt()->Signature != IMAGE_NT_SIGNATURE) {
      return false;
    }
    const WORD magic = OptionalMagic();
    // An unknown magic gives size 0 and is refused. The header must be declared large enough for
    // its format and its last byte must lie in the file, since Directory reads from it without a
    // check.
    const size_t optionalSize = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC   ? sizeof(IMAGE_OPTIONAL_HEADER64)
                                : magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? sizeof(IMAGE_OPTIONAL_HEADER32)
                                                                         : 0;
    return optionalSize != 0 && Nt()->FileHeader.SizeOfOptionalHeader >= optionalSize &&
           At<char>(OptionalOffset() + optionalSize - 1) != nullptr;
  }
  // Signature and file header only: what both formats share.
  const IMAGE_NT_HEADERS32* Nt() const {
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    return dos == nullptr ? nullptr : At<IMAGE_NT_HEADERS32>(static_cast<size_t>(dos->e_lfanew));
  }
  // Magic is the first field of both optional headers, so reading it through the 32-bit layout
  // works for PE32+ too.
  WORD OptionalMagic() const { return Nt()->OptionalHeader.Magic; }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const {
    // The 64-bit header has wider fields before the directories, so they start at another offset
    // and need their own struct.
    if (OptionalMagic() == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return At<IMAGE_OPTIONAL_HEADER64>(OptionalOffset())->DataDirectory[index];
    }
    return Nt()->OptionalHeader.DataDirectory[index];
  }

  // The file offset of an RVA, or 0 when no section holds it.
  size_t Offset(DWORD rva) const {
    const auto* sections = At<IMAGE_SECTION_HEADER>(OptionalOffset() + Nt()->FileHeader.SizeOfOptionalHeader);
    for (WORD i = 0; sections != nullptr && i < Nt()->FileHeader.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER& s = sections[i];
      // Either size can be the larger: raw data is padded to the file alignment, and memory past
      // it is zero-filled. With VirtualAddress 0x3000 and PointerToRawData 0x1200, RVA 0x3010
      // gives offset 0x1210.
      const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  }
  template <typename T>
  const T* AtRva(DWORD rva) const {
    // Offset 0 is where the DOS header lies, so it can stand for an RVA that was not found.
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
  size_t OptionalOffset() const {
    return static_cast<size_t>(At<IMAGE_DOS_HEADER>(0)->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader);
  }
  std::vector<char> bytes_;
};

std::string Lower(std::string text) {
  // tolower takes the value of an unsigned char, so a negative char must be converted first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(DllImageTest, TarveloDllIsADllOfThisWidthExportingOnlyWSPStartup) {
  PeFile pe(testhost::BuiltFile("Tarvelo.DLL"));
  ASSERT_TRUE(pe.Valid()) << "Tarvelo.DLL missing or not a PE file";
  EXPECT_EQ(pe.Nt()->FileHeader.Machine, kMachine);
  EXPECT_EQ(pe.OptionalMagic(), kOptionalMagic);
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
  // An export whose RVA falls inside the export directory itself points to a forwarder string.
  // With the directory at 0x5000 and size 0x60, 0x5040 would be a forward and 0x1300 would be
  // code.
  EXPECT_FALSE(target >= directory.VirtualAddress && target < directory.VirtualAddress + directory.Size)
      << "WSPStartup is code in the DLL, not a forward";
}

TEST(DllImageTest, TarveloDllImportsSystemDllsOnly) {
  PeFile pe(testhost::BuiltFile("Tarvelo.DLL"));
  ASSERT_TRUE(pe.Valid());
  std::vector<std::string> imported;
  // Delay-loaded DLLs count as well, as they too must be found on the machine at run time.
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
      // Both tables end with a zeroed descriptor, so a name RVA of 0 ends the walk.
      if (nameRva == 0) break;
      imported.push_back(Lower(pe.StringAt(nameRva)));
    }
  }
  std::string listed;
  for (const std::string& name : imported) listed += name + " ";
  // Also keeps the loop below from passing on an empty list.
  EXPECT_NE(std::find(imported.begin(), imported.end(), "ws2_32.dll"), imported.end()) << listed;
  // The same set on both widths; anything else (a compiler runtime such as
  // libwinpthread-1.dll) fails.
  const std::set<std::string> system = {"kernel32.dll", "user32.dll", "gdi32.dll", "ws2_32.dll", "msvcrt.dll"};
  for (const std::string& name : imported) {
    EXPECT_TRUE(system.count(name) == 1) << "imports " << name << " (all: " << listed << ")";
  }
}

}  // namespace
}  // namespace tarvelo::provider_dll
