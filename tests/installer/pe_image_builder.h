#pragma once
// Builds small PE images in memory for the image check's tests: DOS header, PE headers, one
// section holding the export directory, its three tables and the names. The offsets of every
// part are returned so that a test can break exactly one of them.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo::installer::test {

struct PeShape {
  uint16_t machine = 0x014C;          // i386
  uint16_t magic = 0x010B;            // PE32
  uint16_t characteristics = 0x2102;  // executable image, 32-bit machine, DLL
  bool exportDirectory = true;
  std::vector<std::string> exports = {"WSPStartup"};
};

struct PeImage {
  std::vector<uint8_t> bytes;
  size_t fileHeader;        // IMAGE_FILE_HEADER
  size_t optionalHeader;    // IMAGE_OPTIONAL_HEADER32
  size_t sectionHeader;     // the one IMAGE_SECTION_HEADER
  size_t exportDirectory;   // IMAGE_EXPORT_DIRECTORY, in the file
  size_t functions;         // AddressOfFunctions table, in the file
  size_t names;             // AddressOfNames table, in the file
  size_t ordinals;          // AddressOfNameOrdinals table, in the file
  uint32_t sectionRva;      // where the section is mapped
};

PeImage BuildPeImage(const PeShape& shape = {});

void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace tarvelo::installer::test
