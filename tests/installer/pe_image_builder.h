#pragma once
// Builds small PE images in memory for the image check's tests: DOS header, PE headers, one
// section holding the export directory, its three tables and the names, and a resource tree
// with one version resource. The offsets of every part are returned so that a test can break
// exactly one of them.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelo::installer::test {

struct PeShape {
  bool wide = false;                  // PE32+ for x64 instead of PE32 for i386
  uint16_t machine = 0;               // 0: i386, or x64 when wide
  uint16_t magic = 0;                 // 0: PE32, or PE32+ when wide
  uint16_t characteristics = 0x2102;  // executable image, 32-bit machine, DLL
  bool exportDirectory = true;
  std::vector<std::string> exports = {"WSPStartup"};
  bool versionResource = true;
  std::string productKey = "ProductName";
  std::string productName = "Tarvelo";
};

struct PeImage {
  std::vector<uint8_t> bytes;
  size_t fileHeader;         // IMAGE_FILE_HEADER
  size_t optionalHeader;     // IMAGE_OPTIONAL_HEADER32 or 64
  size_t dataDirectories;    // the optional header's data directories
  size_t sectionHeader;      // the one IMAGE_SECTION_HEADER
  size_t exportDirectory;    // IMAGE_EXPORT_DIRECTORY, in the file
  size_t functions;          // AddressOfFunctions table, in the file
  size_t names;              // AddressOfNames table, in the file
  size_t ordinals;           // AddressOfNameOrdinals table, in the file
  size_t resourceRoot;       // the root IMAGE_RESOURCE_DIRECTORY, in the file (0: none)
  size_t resourceDataEntry;  // the version resource's IMAGE_RESOURCE_DATA_ENTRY
  size_t versionInfo;        // the VS_VERSIONINFO block
  uint32_t sectionRva;       // where the section is mapped
};

PeImage BuildPeImage(const PeShape& shape = {});

void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace tarvelo::installer::test
