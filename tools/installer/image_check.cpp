#include "tools/installer/image_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvelo::installer {
namespace {

constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kMagicPe32Plus = 0x020B;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileDll = 0x2000;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kExportDirectorySize = 40;
constexpr size_t kResourceDirectorySize = 16;
constexpr size_t kResourceEntrySize = 8;
constexpr size_t kResourceDataEntrySize = 16;
constexpr uint32_t kResourceSubdirectory = 0x80000000u;
constexpr uint32_t kTypeVersion = 16;  // RT_VERSION
constexpr char kExportName[] = "WSPStartup";
// A hostile resource tree may claim millions of entries; a real DLL has a handful.
constexpr int kMostResourceEntries = 4096;

// Where NumberOfRvaAndSizes and the data directories lie in each kind of optional header.
struct HeaderLayout {
  uint16_t machine;
  uint16_t magic;
  size_t directoryCount;
  size_t directories;
};
constexpr HeaderLayout kPe32{kMachineI386, kMagicPe32, 92, 96};
constexpr HeaderLayout kPe32Plus{kMachineAmd64, kMagicPe32Plus, 108, 112};

// Bounds-checked little-endian reads over the whole file; offsets are 64-bit so that sums of
// 32-bit fields cannot wrap.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  uint16_t U16(uint64_t offset) const {
    return static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8);
  }
  uint32_t U32(uint64_t offset) const {
    return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
           static_cast<uint32_t>(data_[offset + 2]) << 16 |
           static_cast<uint32_t>(data_[offset + 3]) << 24;
  }
  const uint8_t* At(uint64_t offset) const { return data_ + offset; }
  uint64_t Size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

struct Section {
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
};

// Maps RVAs to file offsets through the section table, only where the section's raw data
// really holds the bytes. Sorted once, so a hostile count of names and sections stays cheap.
class RvaMap {
 public:
  RvaMap(const Bytes& bytes, uint64_t tableOffset, uint16_t count) : bytes_(bytes) {
    sections_.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      const uint64_t at = tableOffset + uint64_t{i} * kSectionHeaderSize;
      sections_.push_back({bytes.U32(at + 12), bytes.U32(at + 16), bytes.U32(at + 20)});
    }
    std::sort(sections_.begin(), sections_.end(), [](const Section& a, const Section& b) {
      return a.virtualAddress < b.virtualAddress;
    });
  }

  // The file offset of [rva, rva + length), and how many bytes of its section follow rva in
  // the file (a section may claim more raw data than the file holds).
  bool Resolve(uint64_t rva, uint64_t length, uint64_t* offset, uint64_t* available) const {
    auto after = std::upper_bound(
        sections_.begin(), sections_.end(), rva,
        [](uint64_t value, const Section& s) { return value < s.virtualAddress; });
    if (after == sections_.begin()) return false;
    const Section& s = *(after - 1);
    const uint64_t into = rva - s.virtualAddress;
    if (into >= s.rawSize) return false;
    const uint64_t left = s.rawSize - into;
    const uint64_t fileOffset = uint64_t{s.rawOffset} + into;
    if (length > left || !bytes_.Has(fileOffset, length)) return false;
    *offset = fileOffset;
    if (available) *available = std::min(left, bytes_.Size() - fileOffset);
    return true;
  }

 private:
  const Bytes& bytes_;
  std::vector<Section> sections_;
};

ImageCheck Verdict(ImageVerdict verdict, const char* format, unsigned value = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, value);
  return {verdict, text};
}

// UTF-16LE text in a version resource, compared with ASCII without reading past limit.
bool KeyIs(const Bytes& bytes, uint64_t at, uint64_t limit, const char* text) {
  const size_t length = std::strlen(text);
  if (at + (length + 1) * 2 > limit) return false;
  for (size_t i = 0; i <= length; ++i) {
    const char want = i < length ? text[i] : '\0';
    if (bytes.U16(at + 2 * i) != static_cast<uint8_t>(want)) return false;
  }
  return true;
}

uint64_t Align4(uint64_t offset, uint64_t base) { return base + ((offset - base + 3) & ~uint64_t{3}); }

// One block of a version resource: wLength, wValueLength, wType, a NUL-terminated key, then
// the value and the child blocks, each on a 32-bit boundary of the resource.
struct VersionBlock {
  uint64_t key;
  uint64_t value;
  uint64_t children;
  uint64_t end;
};

bool ReadVersionBlock(const Bytes& bytes, uint64_t base, uint64_t at, uint64_t limit,
                      VersionBlock* block) {
  if (at + 6 > limit) return false;
  const uint16_t length = bytes.U16(at);
  if (length < 6 || at + length > limit) return false;
  const uint16_t valueLength = bytes.U16(at + 2);
  const uint16_t type = bytes.U16(at + 4);
  block->end = at + length;
  block->key = at + 6;
  uint64_t keyEnd = block->key;
  while (keyEnd + 2 <= block->end && bytes.U16(keyEnd) != 0) keyEnd += 2;
  if (keyEnd + 2 > block->end) return false;
  block->value = std::min(Align4(keyEnd + 2, base), block->end);
  const uint64_t valueBytes = type == 1 ? uint64_t{valueLength} * 2 : valueLength;
  block->children = std::min(Align4(std::min(block->value + valueBytes, block->end), base),
                             block->end);
  return true;
}

// Calls visit(child) for each child block of parent; false when a child is broken.
template <typename Visit>
bool ForEachChild(const Bytes& bytes, uint64_t base, const VersionBlock& parent, Visit visit) {
  for (uint64_t at = parent.children; at < parent.end;) {
    VersionBlock child{};
    if (!ReadVersionBlock(bytes, base, at, parent.end, &child)) return false;
    if (visit(child)) return true;
    at = Align4(child.end, base);
  }
  return true;
}

// Whether the VS_VERSIONINFO in [at, at + size) has a ProductName string of kProductName in
// any of its string tables.
bool NamesOurProduct(const Bytes& bytes, uint64_t at, uint64_t size) {
  VersionBlock root{};
  if (!ReadVersionBlock(bytes, at, at, at + size, &root) ||
      !KeyIs(bytes, root.key, root.end, "VS_VERSION_INFO")) {
    return false;
  }
  bool found = false;
  ForEachChild(bytes, at, root, [&](const VersionBlock& info) {
    if (!KeyIs(bytes, info.key, info.end, "StringFileInfo")) return false;
    ForEachChild(bytes, at, info, [&](const VersionBlock& table) {
      ForEachChild(bytes, at, table, [&](const VersionBlock& string) {
        found = KeyIs(bytes, string.key, string.end, "ProductName") &&
                KeyIs(bytes, string.value, string.end, kProductName);
        return found;
      });
      return found;
    });
    return found;
  });
  return found;
}

// Walks the resource tree (type, name, language) for RT_VERSION and checks each version
// resource found. Offsets inside the tree are relative to its start.
class ResourceTree {
 public:
  ResourceTree(const Bytes& bytes, const RvaMap& map, uint32_t rva)
      : bytes_(bytes), map_(map), rva_(rva) {}

  enum class Answer { ours, notOurs, broken };

  Answer Find() {
    Answer answer = Answer::notOurs;
    const bool whole = Walk(0, 0, &answer);
    return whole || answer == Answer::ours ? answer : Answer::broken;
  }

 private:
  // False when the tree is broken or too large.
  bool Walk(uint32_t directory, int level, Answer* answer) {
    uint64_t at = 0;
    if (!map_.Resolve(uint64_t{rva_} + directory, kResourceDirectorySize, &at, nullptr)) {
      return false;
    }
    const uint32_t count = uint32_t{bytes_.U16(at + 12)} + bytes_.U16(at + 14);
    for (uint32_t i = 0; i < count; ++i) {
      if (++visited_ > kMostResourceEntries) return false;
      uint64_t entry = 0;
      const uint64_t entryRva = uint64_t{rva_} + directory + kResourceDirectorySize +
                                uint64_t{i} * kResourceEntrySize;
      if (!map_.Resolve(entryRva, kResourceEntrySize, &entry, nullptr)) return false;
      const uint32_t id = bytes_.U32(entry);
      const uint32_t target = bytes_.U32(entry + 4);
      if (level == 0 && id != kTypeVersion) continue;  // named types have the high bit set
      const bool subdirectory = (target & kResourceSubdirectory) != 0;
      if (subdirectory != (level < 2)) return false;
      if (subdirectory) {
        if (!Walk(target & ~kResourceSubdirectory, level + 1, answer)) return false;
      } else if (!CheckData(target, answer)) {
        return false;
      }
      if (*answer == Answer::ours) return true;
    }
    return true;
  }

  bool CheckData(uint32_t dataEntry, Answer* answer) {
    uint64_t at = 0;
    if (!map_.Resolve(uint64_t{rva_} + dataEntry, kResourceDataEntrySize, &at, nullptr)) {
      return false;
    }
    uint64_t data = 0;
    const uint32_t size = bytes_.U32(at + 4);
    if (!map_.Resolve(bytes_.U32(at), size, &data, nullptr)) return false;
    if (NamesOurProduct(bytes_, data, size)) *answer = Answer::ours;
    return true;
  }

  const Bytes& bytes_;
  const RvaMap& map_;
  uint32_t rva_;
  int visited_ = 0;
};

}  // namespace

const wchar_t* WidthText(CatalogWidth width) {
  return width == CatalogWidth::bits64 ? L"64-bit" : L"32-bit";
}

ImageCheck CheckProviderImage(const uint8_t* data, size_t size, CatalogWidth width) {
  const bool wide = width == CatalogWidth::bits64;
  const HeaderLayout& layout = wide ? kPe32Plus : kPe32;
  const Bytes bytes(data, size);
  if (!bytes.Has(0, 64) || bytes.U16(0) != 0x5A4D) {
    return Verdict(ImageVerdict::notPe, "is not a Windows executable file (no MZ header)");
  }
  const uint64_t pe = bytes.U32(0x3C);
  if (!bytes.Has(pe, 4 + kFileHeaderSize) || std::memcmp(bytes.At(pe), "PE\0\0", 4) != 0) {
    return Verdict(ImageVerdict::notPe, "is not a PE file (no PE signature)");
  }
  const uint64_t fileHeader = pe + 4;
  const uint16_t machine = bytes.U16(fileHeader);
  const uint16_t sectionCount = bytes.U16(fileHeader + 2);
  const uint16_t optionalSize = bytes.U16(fileHeader + 16);
  const uint16_t characteristics = bytes.U16(fileHeader + 18);
  if (machine != layout.machine) {
    if (!wide && machine == kMachineAmd64) {
      return Verdict(ImageVerdict::wrongMachine,
                     "is a 64-bit (x64) image; the 32-bit catalog needs a 32-bit i386 DLL");
    }
    if (wide && machine == kMachineI386) {
      return Verdict(ImageVerdict::wrongMachine,
                     "is a 32-bit (i386) image; the 64-bit catalog needs a 64-bit x64 DLL");
    }
    return Verdict(ImageVerdict::wrongMachine,
                   wide ? "is built for machine 0x%04X; the 64-bit catalog needs a 64-bit x64 DLL"
                        : "is built for machine 0x%04X, not i386; the 32-bit catalog needs a "
                          "32-bit i386 DLL",
                   machine);
  }
  const uint64_t optional = fileHeader + kFileHeaderSize;
  if (optionalSize < 2 || !bytes.Has(optional, optionalSize)) {
    return Verdict(ImageVerdict::malformed, "has a truncated optional header");
  }
  const uint16_t magic = bytes.U16(optional);
  if (magic != layout.magic) {
    return Verdict(ImageVerdict::wrongKind,
                   wide ? "has an optional header of kind 0x%04X, not PE32+; the 64-bit catalog "
                          "needs a PE32+ DLL"
                        : magic == kMagicPe32Plus
                              ? "is a PE32+ (64-bit) image; the 32-bit catalog needs a PE32 DLL"
                              : "has an unknown optional header kind 0x%04X; the 32-bit catalog "
                                "needs a PE32 DLL",
                   magic);
  }
  if ((characteristics & kFileDll) == 0 || (characteristics & kFileExecutableImage) == 0) {
    return Verdict(ImageVerdict::notDll, "is a program, not a DLL");
  }
  auto directory = [&](int index, uint32_t* rva) {
    const uint64_t at = layout.directories + 8u * static_cast<unsigned>(index);
    if (optionalSize < at + 8 || bytes.U32(optional + layout.directoryCount) <= uint32_t(index)) {
      *rva = 0;
    } else {
      *rva = bytes.U32(optional + at);
    }
  };
  uint32_t exportRva = 0;
  directory(0, &exportRva);
  if (exportRva == 0) {
    return Verdict(ImageVerdict::noWSPStartup, "exports nothing (no export directory)");
  }
  const uint64_t sectionTable = optional + optionalSize;
  if (!bytes.Has(sectionTable, uint64_t{sectionCount} * kSectionHeaderSize)) {
    return Verdict(ImageVerdict::malformed, "has a section table beyond the end of the file");
  }
  const RvaMap map(bytes, sectionTable, sectionCount);

  uint64_t exports = 0;
  if (!map.Resolve(exportRva, kExportDirectorySize, &exports, nullptr)) {
    return Verdict(ImageVerdict::malformed, "has an export directory outside its sections");
  }
  const uint32_t functionCount = bytes.U32(exports + 20);
  const uint32_t nameCount = bytes.U32(exports + 24);
  const uint32_t functionsRva = bytes.U32(exports + 28);
  const uint32_t namesRva = bytes.U32(exports + 32);
  const uint32_t ordinalsRva = bytes.U32(exports + 36);

  // Each table must lie whole in one section's data; sizes are 64-bit so counts cannot wrap.
  uint64_t names = 0;
  uint64_t ordinals = 0;
  if (nameCount != 0 && (!map.Resolve(namesRva, uint64_t{nameCount} * 4, &names, nullptr) ||
                         !map.Resolve(ordinalsRva, uint64_t{nameCount} * 2, &ordinals, nullptr))) {
    return Verdict(ImageVerdict::malformed, "has export name tables outside its sections");
  }
  bool exported = false;
  for (uint64_t i = 0; i < nameCount && !exported; ++i) {
    uint64_t name = 0;
    uint64_t available = 0;
    if (!map.Resolve(bytes.U32(names + i * 4), 1, &name, &available)) {
      return Verdict(ImageVerdict::malformed, "has an export name outside its sections");
    }
    // Compare the terminator too, without reading past the section's data.
    if (available < sizeof kExportName ||
        std::memcmp(bytes.At(name), kExportName, sizeof kExportName) != 0) {
      continue;
    }
    const uint16_t ordinal = bytes.U16(ordinals + i * 2);
    uint64_t function = 0;
    if (ordinal >= functionCount ||
        !map.Resolve(functionsRva + uint64_t{ordinal} * 4, 4, &function, nullptr) ||
        bytes.U32(function) == 0) {
      return Verdict(ImageVerdict::malformed, "has a WSPStartup export without an address");
    }
    exported = true;
  }
  if (!exported) return Verdict(ImageVerdict::noWSPStartup, "does not export WSPStartup");

  // Any DLL of a provider exports WSPStartup; only Tarvelo's carries our product name.
  uint32_t resourceRva = 0;
  directory(2, &resourceRva);
  const ResourceTree::Answer mark =
      resourceRva == 0 ? ResourceTree::Answer::notOurs
                       : ResourceTree(bytes, map, resourceRva).Find();
  if (mark == ResourceTree::Answer::broken) {
    return Verdict(ImageVerdict::malformed, "has a resource table outside its sections");
  }
  if (mark == ResourceTree::Answer::notOurs) {
    return Verdict(ImageVerdict::notTarvelo,
                   "exports WSPStartup but is not Tarvelo's provider: it has no version "
                   "resource naming the product \"Tarvelo\"");
  }
  return {ImageVerdict::ok, wide ? "is Tarvelo's 64-bit provider DLL"
                                 : "is Tarvelo's 32-bit provider DLL"};
}

}  // namespace tarvelo::installer
