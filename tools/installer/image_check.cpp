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
constexpr size_t kDataDirectoriesOffset = 96;  // in a PE32 optional header
constexpr size_t kExportDirectorySize = 40;
constexpr char kExportName[] = "WSPStartup";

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
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return {verdict, text};
}

}  // namespace

ImageCheck CheckProviderImage(const uint8_t* data, size_t size) {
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
  if (machine != kMachineI386) {
    return Verdict(ImageVerdict::wrongMachine,
                   machine == kMachineAmd64
                       ? "is a 64-bit (x64) image; the provider must be a 32-bit i386 DLL"
                       : "is built for machine 0x%04X, not i386; the provider must be a 32-bit "
                         "i386 DLL",
                   machine);
  }
  const uint64_t optional = fileHeader + kFileHeaderSize;
  if (optionalSize < 2 || !bytes.Has(optional, optionalSize)) {
    return Verdict(ImageVerdict::malformed, "has a truncated optional header");
  }
  const uint16_t magic = bytes.U16(optional);
  if (magic != kMagicPe32) {
    return Verdict(ImageVerdict::notPe32,
                   magic == kMagicPe32Plus
                       ? "is a PE32+ (64-bit) image; the provider must be a 32-bit PE32 DLL"
                       : "has an unknown optional header kind 0x%04X; the provider must be a "
                         "32-bit PE32 DLL",
                   magic);
  }
  if ((characteristics & kFileDll) == 0 || (characteristics & kFileExecutableImage) == 0) {
    return Verdict(ImageVerdict::notDll, "is a program, not a DLL");
  }
  if (optionalSize < kDataDirectoriesOffset + 8 || bytes.U32(optional + 92) < 1) {
    return Verdict(ImageVerdict::noWSPStartup, "exports nothing (no export directory)");
  }
  const uint32_t exportRva = bytes.U32(optional + kDataDirectoriesOffset);
  if (exportRva == 0) {
    return Verdict(ImageVerdict::noWSPStartup, "exports nothing (no export directory)");
  }
  const uint64_t sectionTable = optional + optionalSize;
  if (!bytes.Has(sectionTable, uint64_t{sectionCount} * kSectionHeaderSize)) {
    return Verdict(ImageVerdict::malformed, "has a section table beyond the end of the file");
  }
  const RvaMap map(bytes, sectionTable, sectionCount);

  uint64_t directory = 0;
  if (!map.Resolve(exportRva, kExportDirectorySize, &directory, nullptr)) {
    return Verdict(ImageVerdict::malformed, "has an export directory outside its sections");
  }
  const uint32_t functionCount = bytes.U32(directory + 20);
  const uint32_t nameCount = bytes.U32(directory + 24);
  const uint32_t functionsRva = bytes.U32(directory + 28);
  const uint32_t namesRva = bytes.U32(directory + 32);
  const uint32_t ordinalsRva = bytes.U32(directory + 36);

  // Each table must lie whole in one section's data; sizes are 64-bit so counts cannot wrap.
  uint64_t names = 0;
  uint64_t ordinals = 0;
  if (nameCount != 0 && (!map.Resolve(namesRva, uint64_t{nameCount} * 4, &names, nullptr) ||
                         !map.Resolve(ordinalsRva, uint64_t{nameCount} * 2, &ordinals, nullptr))) {
    return Verdict(ImageVerdict::malformed, "has export name tables outside its sections");
  }
  for (uint64_t i = 0; i < nameCount; ++i) {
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
    return {ImageVerdict::ok, "is a 32-bit DLL exporting WSPStartup"};
  }
  return Verdict(ImageVerdict::noWSPStartup, "does not export WSPStartup");
}

}  // namespace tarvelo::installer
