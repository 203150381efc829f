// The provider DLL check over synthetic images: what it accepts, what it refuses and why, and
// that no broken or hostile header makes it read outside the file.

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
ImageCheck Check(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return CheckProviderImage(bytes.empty() ? nullptr : exact.get(), bytes.size());
}

TEST(ImageCheck, AcceptsA32BitDllExportingWSPStartup) {
  EXPECT_EQ(Check(BuildPeImage().bytes).verdict, ImageVerdict::ok);
  PeShape several;
  several.exports = {"Alpha", "WSPStartup", "Zulu"};
  EXPECT_EQ(Check(BuildPeImage(several).bytes).verdict, ImageVerdict::ok);
}

TEST(ImageCheck, RefusesWhatWinsockCouldNotLoadAsTheProvider) {
  struct Case {
    const char* what;
    std::function<void(PeShape&)> change;
    ImageVerdict verdict;
    const char* detail;  // a word the message must carry
  };
  const Case cases[] = {
      {"x64 image", [](PeShape& s) { s.machine = 0x8664; s.magic = 0x020B; },
       ImageVerdict::wrongMachine, "64-bit"},
      {"ARM image", [](PeShape& s) { s.machine = 0x01C4; }, ImageVerdict::wrongMachine, "01C4"},
      {"i386 with PE32+ header", [](PeShape& s) { s.magic = 0x020B; }, ImageVerdict::notPe32,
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
  };
  for (const Case& c : cases) {
    PeImage image = BuildPeImage();
    c.breakIt(image);
    EXPECT_EQ(Check(image.bytes).verdict, ImageVerdict::malformed) << c.what;
  }
}

TEST(ImageCheck, NameAtTheEndIsNotReadPastIt) {
  // "WSPStartup" fills the last bytes without its terminator, once at the end of its section
  // and once at the end of a file whose section claims the byte the file lacks: a check that
  // ran on to find the terminator would read beyond the file.
  PeImage sectionEnd = BuildPeImage();
  sectionEnd.bytes.pop_back();
  Put32(sectionEnd.bytes, sectionEnd.sectionHeader + 16,
        Get32(sectionEnd.bytes, sectionEnd.sectionHeader + 16) - 1);
  EXPECT_EQ(Check(sectionEnd.bytes).verdict, ImageVerdict::noWSPStartup);

  PeImage fileEnd = BuildPeImage();
  fileEnd.bytes.pop_back();
  EXPECT_EQ(Check(fileEnd.bytes).verdict, ImageVerdict::noWSPStartup);
}

TEST(ImageCheck, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = BuildPeImage().bytes;
  for (size_t length = 0; length < whole.size(); ++length) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + length);
    EXPECT_NE(Check(cut).verdict, ImageVerdict::ok) << length;
  }
}

}  // namespace
}  // namespace tarvelo::installer
