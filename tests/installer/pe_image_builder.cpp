#include "tests/installer/pe_image_builder.h"

#include <cstring>

namespace tarvelo::installer::test {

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
  constexpr uint16_t kOptionalSize = 224;  // PE32 with 16 data directories
  constexpr size_t kRawOffset = 0x200;
  constexpr uint32_t kSectionRva = 0x1000;

  PeImage image{};
  image.fileHeader = kPeOffset + 4;
  image.optionalHeader = image.fileHeader + 20;
  image.sectionHeader = image.optionalHeader + kOptionalSize;
  image.sectionRva = kSectionRva;

  // Section contents: export directory, then functions, names, ordinals, then the strings.
  const uint32_t count = static_cast<uint32_t>(shape.exports.size());
  const size_t functions = 40;
  const size_t names = functions + 4 * count;
  const size_t ordinals = names + 4 * count;
  const size_t strings = ordinals + 2 * count;
  std::vector<uint8_t> section(strings);
  std::vector<uint32_t> nameRvas;
  for (const std::string& name : shape.exports) {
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
    Put32(section, functions + 4 * i, 0x2000 + 0x10 * i);  // code lies elsewhere
    Put32(section, names + 4 * i, nameRvas[i]);
    Put16(section, ordinals + 2 * i, static_cast<uint16_t>(i));
  }

  std::vector<uint8_t>& bytes = image.bytes;
  bytes.assign(kRawOffset, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  Put32(bytes, 0x3C, kPeOffset);
  std::memcpy(&bytes[kPeOffset], "PE\0\0", 4);
  Put16(bytes, image.fileHeader, shape.machine);
  Put16(bytes, image.fileHeader + 2, 1);  // NumberOfSections
  Put16(bytes, image.fileHeader + 16, kOptionalSize);
  Put16(bytes, image.fileHeader + 18, shape.characteristics);
  Put16(bytes, image.optionalHeader, shape.magic);
  Put32(bytes, image.optionalHeader + 92, 16);  // NumberOfRvaAndSizes
  if (shape.exportDirectory) {
    Put32(bytes, image.optionalHeader + 96, kSectionRva);
    Put32(bytes, image.optionalHeader + 100, static_cast<uint32_t>(section.size()));
  }
  std::memcpy(&bytes[image.sectionHeader], ".edata\0", 8);
  Put32(bytes, image.sectionHeader + 8, static_cast<uint32_t>(section.size()));  // VirtualSize
  Put32(bytes, image.sectionHeader + 12, kSectionRva);
  Put32(bytes, image.sectionHeader + 16, static_cast<uint32_t>(section.size()));  // SizeOfRawData
  Put32(bytes, image.sectionHeader + 20, kRawOffset);
  bytes.insert(bytes.end(), section.begin(), section.end());

  image.exportDirectory = kRawOffset;
  image.functions = kRawOffset + functions;
  image.names = kRawOffset + names;
  image.ordinals = kRawOffset + ordinals;
  return image;
}

}  // namespace tarvelo::installer::test
