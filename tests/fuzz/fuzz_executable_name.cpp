// The command-line split and the executable name over arbitrary command lines. The split must
// cut the text into four consecutive parts of the described shape; the name must agree with a
// character-by-character model, fit 511 characters with its terminator, and leave every byte
// after the terminator zero, whatever the buffer held before.

#include "emulation/executable_name.h"

#include <cstring>
#include <string>
#include <memory>

#include "tests/fuzz/executable_name_model.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {
namespace {

bool HasSeparator(std::string_view part) { return part.find_first_of("\\/") != std::string_view::npos; }

void CheckSplit(std::string_view text) {
  const CommandLineSplit split = SplitCommandLine(text);
  // Consecutive views into the text itself, covering all of it.
  FUZZ_CHECK(split.drive.size() + split.directory.size() + split.fileName.size() + split.extension.size() ==
             text.size());
  const char* at = text.data();
  for (std::string_view part : {split.drive, split.directory, split.fileName, split.extension}) {
    if (!part.empty()) FUZZ_CHECK(part.data() == at);
    at += part.size();
  }
  FUZZ_CHECK(split.drive.empty() || (split.drive.size() == 2 && split.drive[1] == ':'));
  FUZZ_CHECK(!split.drive.empty() || text.size() < 2 || text[1] != ':');
  FUZZ_CHECK(split.directory.empty() || split.directory.back() == '\\' || split.directory.back() == '/');
  FUZZ_CHECK(!HasSeparator(split.fileName) && !HasSeparator(split.extension));
  FUZZ_CHECK(split.extension.empty() || split.extension[0] == '.');
  FUZZ_CHECK(split.extension.find('.', 1) == std::string_view::npos);
  // No dot at all after the directory: everything is the file name.
  if (split.extension.empty()) FUZZ_CHECK(split.fileName.find('.') == std::string_view::npos);
}

}  // namespace
}  // namespace tarvelo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelo;
  using namespace tarvelo::fuzz;
  if (size == 0) {
    char name[kExecutableNameSize];
    std::memset(name, 0x5A, sizeof name);
    FUZZ_CHECK(!ExecutableNameFromCommandLine(nullptr, name));
    for (char c : name) FUZZ_CHECK(c == 0);
    return 0;
  }
  const uint8_t fill = data[0];
  const std::string_view whole(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckSplit(whole);

  // The command line as GetCommandLineA gives it: up to the first zero byte, in a heap block
  // of exactly its length plus the terminator, so that a read past it is caught.
  const std::string text(whole.substr(0, whole.find('\0')));
  std::unique_ptr<char[]> commandLine(new char[text.size() + 1]);
  std::memcpy(commandLine.get(), text.c_str(), text.size() + 1);

  char name[kExecutableNameSize];
  std::memset(name, fill, sizeof name);
  const bool taken = ExecutableNameFromCommandLine(commandLine.get(), name);
  std::string expected;
  const bool fits = ModelExecutableName(text, &expected);
  FUZZ_CHECK(taken == fits);
  const size_t length = strnlen(name, sizeof name);
  FUZZ_CHECK(length < sizeof name);
  FUZZ_CHECK(std::string(name, length) == expected);
  for (size_t i = length; i < sizeof name; ++i) FUZZ_CHECK(name[i] == 0);
  // Only a command line of more than 511 characters can hold an over-long part.
  if (!taken) FUZZ_CHECK(text.size() > 511);
  return 0;
}
