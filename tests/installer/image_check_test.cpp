// The provider DLL check over synthetic images: what it accepts for each catalog, what it
// refuses and why, and that no broken or hostile header makes it read outside the file.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "tests/installer/pe_image_builder.h"
#include "tools/installer/image_check.h"

namespace tarvelo::installer {
namespace {

using test::BuildPeImage;
using test::Get32;
using test::PeImage;
using test::PeShape;
using test::Put16;
using test::Put32;

// Checks a copy in a buffer of exactly the image's size, so that the sanitizers see any read
// past its end.
ImageCheck Check(const std::vector<uint8_t>& bytes,
                 CatalogWidth width = CatalogWidth::bits32) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return CheckProviderImage(bytes.empty() ? nullptr : exact.get(), bytes.size(), width);
}

PeShape Wide() {
  PeShape shape;
  shape.wide = true;
  return shape;
}

TEST(ImageCheck, AcceptsTarvelosDllOfTheCatalogsWidth) {
  EXPECT_EQ(Check(BuildPeImage().bytes).verdict, ImageVerdict::ok);
  PeShape several;
  several.exports = {"Alpha", "WSPStartup", "Zulu"};
  EXPECT_EQ(Check(BuildPeImage(several).bytes).verdict, ImageVerdict::ok);
  EXPECT_EQ(Check(BuildPeImage(Wide()).bytes, CatalogWidth::bits64).verdict, ImageVerdict::ok);
}

TEST(ImageCheck, EachCatalogRefusesTheOtherWidth) {
  const ImageCheck wideIn32 = Check(BuildPeImage(Wide()).bytes, CatalogWidth::bits32);
  EXPECT_EQ(wideIn32.verdict, ImageVerdict::wrongMachine);
  EXPECT_NE(wideIn32.detail.find("64-bit (x64)"), std::string::npos) << wideIn32.detail;
  const ImageCheck narrowIn64 = Check(BuildPeImage().bytes, CatalogWidth::bits64);
  EXPECT_EQ(narrowIn64.verdict, ImageVerdict::wrongMachine);
  EXPECT_NE(narrowIn64.detail.find("32-bit (i386)"), std::string::npos) << narrowIn64.detail;
  // An x64 machine with a PE32 header is no image Windows loads.
  PeShape mixed = Wide();
  mixed.magic = 0x010B;
  EXPECT_EQ(Check(BuildPeImage(mixed).bytes, CatalogWidth::bits64).verdict,
            ImageVerdict::wrongKind);
}

// A provider DLL that is not Tarvelo's (the system's own exports WSPStartup too) must not go
// into the catalog under Tarvelo's GUID.
TEST(ImageCheck, RefusesAProviderWithoutTarvelosMark) {
  struct Case {
    const char* what;
    std::function<void(PeShape&)> change;
  };
  const Case cases[] = {
      {"no version resource", [](PeShape& s) { s.versionResource = false; }},
      {"another product", [](PeShape& s) { s.productName = "Microsoft Windows"; }},
      {"product name differs in case", [](PeShape& s) { s.productName = "tarvelo"; }},
      {"product name longer", [](PeShape& s) { s.productName = "Tarvelo Pro"; }},
      {"product name as another key", [](PeShape& s) { s.productKey = "InternalName"; }},
  };
  for (const Case& c : cases) {
    for (bool wide : {false, true}) {
      PeShape shape;
      shape.wide = wide;
      c.change(shape);
      const ImageCheck check = Check(BuildPeImage(shape).bytes,
                                     wide ? CatalogWidth::bits64 : CatalogWidth::bits32);
      EXPECT_EQ(check.verdict, ImageVerdict::notTarvelo) << c.what;
      EXPECT_NE(check.detail.find("not Tarvelo's provider"), std::string::npos) << check.detail;
    }
  }
}

TEST(ImageCheck, RefusesWhatWinsockCouldNotLoadAsTheProvider) {
  struct Case {
    const char* what;
    std::function<void(PeShape&)> change;
    ImageVerdict verdict;
    const char* detail;  // a word the message must carry
  };
  const Case cases[] = {
      {"ARM image", [](PeShape& s) { s.machine = 0x01C4; }, ImageVerdict::wrongMachine, "01C4"},
      {"i386 with PE32+ header", [](PeShape& s) { s.magic = 0x020B; }, ImageVerdict::wrongKind,
       "PE32+"},
      {"program, not DLL", [](PeShape& s) { s.characteristics = 0x0102; }, ImageVerdict::notDll,
       "not a DLL"},
      {"DLL flag without executable flag", [](PeShape& s) { s.characteristics = 0x2000; },
       ImageVerdict::notDll, "not a DLL"},
      {"no export directory", [](PeShape& s) { s.exportDirectory = false; },
       ImageVerdict::noWSPStartup, "exports nothing"},
      {"other exports only", [](PeShape& s) { s.exports = {"DllMain", "WSPCleanup"}; },
       ImageVerdict::noWSPStartup, "WSPStartup"},
      // GetProcAddress matches the whole name, case and all.
      {"decorated stdcall name", [](PeShape& s) { s.exports = {"WSPStartup@76"}; },
       ImageVerdict::noWSPStartup, "WSPStartup"},
      {"longer name", [](PeShape& s) { s.exports = {"WSPStartupEx"}; },
       ImageVerdict::noWSPStartup, "WSPStartup"},
      {"other case", [](PeShape& s) { s.exports = {"wspstartup"}; }, ImageVerdict::noWSPStartup,
       "WSPStartup"},
      {"prefix only", [](PeShape& s) { s.exports = {"WSPStart"}; }, ImageVerdict::noWSPStartup,
       "WSPStartup"},
  };
  for (const Case& c : cases) {
    PeShape shape;
    c.change(shape);
    const ImageCheck check = Check(BuildPeImage(shape).bytes);
    EXPECT_EQ(check.verdict, c.verdict) << c.what;
    EXPECT_NE(check.detail.find(c.detail), std::string::npos) << c.what << ": " << check.detail;
  }
}

TEST(ImageCheck, RefusesFilesThatAreNoPeImage) {
  const std::vector<std::vector<uint8_t>> files = {
      {},
      {'M', 'Z'},
      std::vector<uint8_t>(4096, 0),
      [] {
        std::vector<uint8_t> text(200, 'x');
        std::memcpy(text.data(), "#!/bin/sh\n", 10);
        return text;
      }(),
  };
  for (const auto& file : files) {
    EXPECT_EQ(Check(file).verdict, ImageVerdict::notPe) << file.size() << " bytes";
  }
  // An MZ stub whose PE header offset points past the end, or wraps when added to.
  for (uint32_t offset : {0x1000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    PeImage image = BuildPeImage();
    Put32(image.bytes, 0x3C, offset);
    EXPECT_EQ(Check(image.bytes).verdict, ImageVerdict::notPe) << offset;
  }
}

// Every table the check follows, pointed outside the file or the section, or sized beyond it.
TEST(ImageCheck, BrokenExportTablesAreMalformedNotRead) {
  struct Case {
    const char* what;
    std::function<void(PeImage&)> breakIt;
  };
  const Case cases[] = {
      {"section table beyond the file",
       [](PeImage& i) { Put16(i.bytes, i.fileHeader + 2, 0xFFFF); }},
      {"optional header beyond the file",
       [](PeImage& i) { Put16(i.bytes, i.fileHeader + 16, 0xFFFF); }},
      {"export directory outside every section",
       [](PeImage& i) { Put32(i.bytes, i.optionalHeader + 96, 0x9000); }},
      {"export directory at the section's last bytes",
       [](PeImage& i) {
         Put32(i.bytes, i.optionalHeader + 96,
               i.sectionRva + Get32(i.bytes, i.sectionHeader + 16) - 8);
       }},
      {"section raw data beyond the file",
       [](PeImage& i) { Put32(i.bytes, i.sectionHeader + 20, 0x7FFFFFF0); }},
      {"name table outside",
       [](PeImage& i) { Put32(i.bytes, i.exportDirectory + 32, 0xFFFFFFF0); }},
      {"ordinal table outside",
       [](PeImage& i) { Put32(i.bytes, i.exportDirectory + 36, 0x00500000); }},
      {"name count beyond the section",
       [](PeImage& i) { Put32(i.bytes, i.exportDirectory + 24, 0xFFFFFFFF); }},
      {"name outside", [](PeImage& i) { Put32(i.bytes, i.names, 0x12345678); }},
      {"ordinal beyond the function count", [](PeImage& i) { Put16(i.bytes, i.ordinals, 5); }},
      {"function table outside",
       [](PeImage& i) { Put32(i.bytes, i.exportDirectory + 28, 0xFFFFFFFC); }},
      {"WSPStartup without address", [](PeImage& i) { Put32(i.bytes, i.functions, 0); }},
      {"resource table outside every section",
       [](PeImage& i) { Put32(i.bytes, i.dataDirectories + 16, 0x00700000); }},
      {"resource subdirectory outside",
       [](PeImage& i) { Put32(i.bytes, i.resourceRoot + 20, 0x80FFFF00u); }},
      {"resource entries beyond the section, none a version",
       [](PeImage& i) {
         Put16(i.bytes, i.resourceRoot + 14, 0xFFFF);
         Put32(i.bytes, i.resourceRoot + 16, 3);  // RT_ICON
       }},
      {"a data entry where a directory belongs",
       [](PeImage& i) { Put32(i.bytes, i.resourceRoot + 20, 24); }},
      {"version data outside",
       [](PeImage& i) { Put32(i.bytes, i.resourceDataEntry, 0x00FFFFF0); }},
      {"version data longer than the section",
       [](PeImage& i) { Put32(i.bytes, i.resourceDataEntry + 4, 0x7FFFFFFF); }},
  };
  for (const Case& c : cases) {
    PeImage image = BuildPeImage();
    c.breakIt(image);
    EXPECT_EQ(Check(image.bytes).verdict, ImageVerdict::malformed) << c.what;
  }
}

// Version blocks whose lengths lie: the check stops at the resource's end and finds no mark.
TEST(ImageCheck, BrokenVersionBlocksAreNoMark) {
  struct Case {
    const char* what;
    std::function<void(PeImage&)> breakIt;
  };
  const Case cases[] = {
      {"root longer than the resource",
       [](PeImage& i) { Put16(i.bytes, i.versionInfo, 0xFFFF); }},
      {"root shorter than its header", [](PeImage& i) { Put16(i.bytes, i.versionInfo, 4); }},
      {"root cut before the product name",
       [](PeImage& i) { Put16(i.bytes, i.versionInfo, 200); }},
      {"resource size cut before the product name",
       [](PeImage& i) { Put32(i.bytes, i.resourceDataEntry + 4, 200); }},
      {"root key unterminated", [](PeImage& i) {
         for (size_t at = i.versionInfo + 6; at < i.bytes.size(); at += 2) i.bytes[at] = 'V';
       }},
  };
  for (const Case& c : cases) {
    PeImage image = BuildPeImage();
    c.breakIt(image);
    EXPECT_EQ(Check(image.bytes).verdict, ImageVerdict::notTarvelo) << c.what;
  }
}

TEST(ImageCheck, NameAtTheEndIsNotReadPastIt) {
  // "WSPStartup" fills the last bytes without its terminator, once at the end of its section
  // and once at the end of a file whose section claims the byte the file lacks: a check that
  // ran on to find the terminator would read beyond the file.
  PeShape noResource;
  noResource.versionResource = false;
  PeImage sectionEnd = BuildPeImage(noResource);
  sectionEnd.bytes.pop_back();
  Put32(sectionEnd.bytes, sectionEnd.sectionHeader + 16,
        Get32(sectionEnd.bytes, sectionEnd.sectionHeader + 16) - 1);
  EXPECT_EQ(Check(sectionEnd.bytes).verdict, ImageVerdict::noWSPStartup);

  PeImage fileEnd = BuildPeImage(noResource);
  fileEnd.bytes.pop_back();
  EXPECT_EQ(Check(fileEnd.bytes).verdict, ImageVerdict::noWSPStartup);
}

TEST(ImageCheck, EveryTruncationIsRefused) {
  for (bool wide : {false, true}) {
    PeShape shape;
    shape.wide = wide;
    const std::vector<uint8_t> whole = BuildPeImage(shape).bytes;
    const CatalogWidth width = wide ? CatalogWidth::bits64 : CatalogWidth::bits32;
    for (size_t length = 0; length < whole.size(); ++length) {
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + length);
      EXPECT_NE(Check(cut, width).verdict, ImageVerdict::ok) << length;
    }
  }
}

}  // namespace
}  // namespace tarvelo::installer
