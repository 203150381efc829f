/*
 * Assembles small PE images in memory from a PeShape: headers and one .rdata section with an
 * export table and, if wanted, a version resource. BuildPeImage fills the section first, because
 * the headers record its final size, then writes the headers and appends the section. Export
 * tables hold RVAs, resource directories hold offsets from their root, and the positions returned
 * in PeImage are file offsets, ready for a test to patch with Put16 and Put32.
 */
#include "tests/installer/pe_image_builder.h"

#include <cstring>

namespace tarvelo::installer::test {
namespace {

// Aligns relative to the start of the vector, so a nested block stays aligned only if its parent
// places it at a multiple of 4.
void Pad4(std::vector<uint8_t>& bytes) {
  while (bytes.size() % 4) bytes.push_back(0);
}

// Widens each char with a zero high byte, which is right for ASCII only. "1.0" becomes 8 bytes
// with its terminator.
void AppendUtf16(std::vector<uint8_t>& bytes, const std::string& text) {
  for (char c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// One version-resource block: header, key, value, children; wLength leaves out the padding
// after its last byte.
std::vector<uint8_t> VersionBlock(const std::string& key, const std::vector<uint8_t>& value,
                                  uint16_t type, uint16_t valueLength,
                                  const std::vector<std::vector<uint8_t>>& children) {
  // The first 6 bytes are the three 16-bit header fields, filled in at the end when the length is
  // known. For VS_VERSION_INFO the key ends at byte 38, the value starts at 40 after padding, and
  // its 52 bytes end at 92.
  std::vector<uint8_t> block(6, 0);
  AppendUtf16(block, key);
  Pad4(block);
  block.insert(block.end(), value.begin(), value.end());
  for (const auto& child : children) {
    Pad4(block);
    block.insert(block.end(), child.begin(), child.end());
  }
  Put16(block, 0, static_cast<uint16_t>(block.size()));
  // Passed in separately because the unit differs: text counts UTF-16 units with the terminator,
  // so "1.0" gives 4, while binary data counts bytes.
  Put16(block, 2, valueLength);
  Put16(block, 4, type);
  return block;
}

std::vector<uint8_t> VersionInfo(const PeShape& shape) {
  std::vector<uint8_t> text;
  AppendUtf16(text, shape.productName);
  const auto product = VersionBlock(shape.productKey, text, 1,
                                    static_cast<uint16_t>(shape.productName.size() + 1), {});
  std::vector<uint8_t> otherText;
  AppendUtf16(otherText, "1.0");
  const auto version = VersionBlock("FileVersion", otherText, 1, 4, {});
  // Blocks are built from the inside out, since a parent copies its finished children. The product
  // name comes second, so a reader must step over FileVersion to reach it.
  const auto table = VersionBlock("040904B0", {}, 1, 0, {version, product});
  const auto strings = VersionBlock("StringFileInfo", {}, 1, 0, {table});
  std::vector<uint8_t> fixed(52, 0);
  Put32(fixed, 0, 0xFEEF04BD);  // VS_FIXEDFILEINFO signature
  return VersionBlock("VS_VERSION_INFO", fixed, 0, 52, {strings});
}

}  // namespace

// Little-endian, as PE fields are: 0x1234 is stored as 34 12. These helpers do not check the
// offset; the whole field must lie inside the vector.
void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

PeImage BuildPeImage(const PeShape& shape) {
  constexpr size_t kPeOffset = 0x80;
  constexpr size_t kRawOffset = 0x200;
  constexpr uint32_t kSectionRva = 0x1000;
  // 16 data directories after the fields, which are longer in PE32+.
  const uint16_t optionalSize = shape.wide ? 240 : 224;
  // The wide layout puts the section header at 0x188 and ends it at 0x1B0, so the headers fit
  // below kRawOffset with one section. A second header would still fit, a third would not.
  const size_t directories = shape.wide ? 112 : 96;

  PeImage image{};
  image.fileHeader = kPeOffset + 4;
  image.optionalHeader = image.fileHeader + 20;
  image.dataDirectories = image.optionalHeader + directories;
  image.sectionHeader = image.optionalHeader + optionalSize;
  image.sectionRva = kSectionRva;

  // Section contents: export directory, then functions, names, ordinals, the strings, then
  // the resource tree (type, name and language directories, data entry, version data).
  const uint32_t count = static_cast<uint32_t>(shape.exports.size());
  // The export directory itself takes 40 bytes. With one export the functions are at 40, names at
  // 44, ordinals at 48 and strings at 50.
  const size_t functions = 40;
  const size_t names = functions + 4 * count;
  const size_t ordinals = names + 4 * count;
  const size_t strings = ordinals + 2 * count;
  std::vector<uint8_t> section(strings);
  std::vector<uint32_t> nameRvas;
  for (const std::string& name : shape.exports) {
    // The RVA is taken before the name is appended, while the size still marks its start. Without
    // a version resource the last name's terminator is the final byte of the file, which the test
    // that cuts one byte off relies on.
    nameRvas.push_back(static_cast<uint32_t>(kSectionRva + section.size()));
    section.insert(section.end(), name.begin(), name.end());
    section.push_back(0);
  }
  Put32(section, 20, count);  // NumberOfFunctions
  Put32(section, 24, count);  // NumberOfNames
  Put32(section, 28, static_cast<uint32_t>(kSectionRva + functions));
  Put32(section, 32, static_cast<uint32_t>(kSectionRva + names));
  Put32(section, 36, static_cast<uint32_t>(kSectionRva + ordinals));
  for (uint32_t i = 0; i < count; ++i) {
    // Must not be zero, which would mean an export without an address.
    Put32(section, functions + 4 * i, 0x2000 + 0x10 * i);  // code lies elsewhere
    Put32(section, names + 4 * i, nameRvas[i]);
    Put16(section, ordinals + 2 * i, static_cast<uint16_t>(i));
  }

  size_t resources = 0;
  size_t dataEntry = 0;
  size_t versionInfo = 0;
  if (shape.versionResource) {
    Pad4(section);
    resources = section.size();
    // Three one-entry directories of 16 + 8 bytes, then the 16-byte data entry.
    section.resize(resources + 3 * 24 + 16, 0);
    const uint32_t ids[3] = {16, 1, 0x409};  // RT_VERSION, resource 1, US English
    for (uint32_t level = 0; level < 3; ++level) {
      const size_t directory = resources + 24 * level;
      Put16(section, directory + 14, 1);  // NumberOfIdEntries
      Put32(section, directory + 16, ids[level]);
      // Offsets count from the resource root: 24 and 48 with the high bit set, meaning another
      // directory, then 72 with it clear, meaning the data entry.
      const uint32_t next = static_cast<uint32_t>(24 * (level + 1));
      Put32(section, directory + 20, level < 2 ? (next | 0x80000000u) : next);
    }
    dataEntry = resources + 72;
    versionInfo = section.size();
    const std::vector<uint8_t> info = VersionInfo(shape);
    section.insert(section.end(), info.begin(), info.end());
    // Unlike the directory offsets, the data entry holds an RVA.
    Put32(section, dataEntry, static_cast<uint32_t>(kSectionRva + versionInfo));
    Put32(section, dataEntry + 4, static_cast<uint32_t>(info.size()));
  }

  std::vector<uint8_t>& bytes = image.bytes;
  bytes.assign(kRawOffset, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  Put32(bytes, 0x3C, kPeOffset);
  std::memcpy(&bytes[kPeOffset], "PE\0\0", 4);
  // A nonzero machine or magic overrides the header value alone. The layout still follows
  // shape.wide, so mismatched headers can be built.
  const uint16_t machine = shape.machine ? shape.machine : shape.wide ? 0x8664 : 0x014C;
  const uint16_t magic = shape.magic ? shape.magic : shape.wide ? 0x020B : 0x010B;
  Put16(bytes, image.fileHeader, machine);
  Put16(bytes, image.fileHeader + 2, 1);  // NumberOfSections
  Put16(bytes, image.fileHeader + 16, optionalSize);
  Put16(bytes, image.fileHeader + 18, shape.characteristics);
  Put16(bytes, image.optionalHeader, magic);
  // The count is the last field before the directories in both layouts, at 92 in PE32 and 108 in
  // PE32+.
  Put32(bytes, image.dataDirectories - 4, 16);  // NumberOfRvaAndSizes
  // Without this the directory stays zero, though the tables are still in the section.
  if (shape.exportDirectory) {
    Put32(bytes, image.dataDirectories, kSectionRva);
    Put32(bytes, image.dataDirectories + 4, static_cast<uint32_t>(strings));
  }
  if (shape.versionResource) {
    // Entry 2 of the directories, at 8 bytes each, is the resource table.
    Put32(bytes, image.dataDirectories + 16, static_cast<uint32_t>(kSectionRva + resources));
    Put32(bytes, image.dataDirectories + 20, static_cast<uint32_t>(section.size() - resources));
  }
  // The literal's own terminator makes up the eighth byte of the name field.
  std::memcpy(&bytes[image.sectionHeader], ".rdata\0", 8);
  Put32(bytes, image.sectionHeader + 8, static_cast<uint32_t>(section.size()));  // VirtualSize
  Put32(bytes, image.sectionHeader + 12, kSectionRva);
  // The raw size is not rounded up to a file alignment, so the file ends with the last content
  // byte and cutting even one byte removes real data.
  Put32(bytes, image.sectionHeader + 16, static_cast<uint32_t>(section.size()));  // SizeOfRawData
  Put32(bytes, image.sectionHeader + 20, kRawOffset);
  bytes.insert(bytes.end(), section.begin(), section.end());

  image.exportDirectory = kRawOffset;
  image.functions = kRawOffset + functions;
  image.names = kRawOffset + names;
  image.ordinals = kRawOffset + ordinals;
  // Zero means there is no resource to patch.
  image.resourceRoot = shape.versionResource ? kRawOffset + resources : 0;
  image.resourceDataEntry = shape.versionResource ? kRawOffset + dataEntry : 0;
  image.versionInfo = shape.versionResource ? kRawOffset + versionInfo : 0;
  return image;
}

}  // namespace tarvelo::installer::test
