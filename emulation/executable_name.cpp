/*
 * Cuts a command line into four views from left to right, each step removing what it matched, then
 * copies the file name view into a fixed buffer.
 */
#include "emulation/executable_name.h"

#include <cstring>

namespace tarvelo {

CommandLineSplit SplitCommandLine(std::string_view text) {
  CommandLineSplit split;
  if (text.size() >= 2 && text[1] == ':') {
    split.drive = text.substr(0, 2);
    text.remove_prefix(2);
  }
  // Arguments are searched too: `app.exe /q` gives directory `app.exe /` and file name `q`.
  const size_t lastSeparator = text.find_last_of("\\/");
  if (lastSeparator != std::string_view::npos) {
    split.directory = text.substr(0, lastSeparator + 1);
    text.remove_prefix(lastSeparator + 1);
  }
  const size_t lastDot = text.rfind('.');
  if (lastDot == std::string_view::npos) {
    split.fileName = text;
  } else {
    split.fileName = text.substr(0, lastDot);
    split.extension = text.substr(lastDot);
  }
  return split;
}

bool ExecutableNameFromCommandLine(const char* commandLine, char (&name)[kExecutableNameSize]) {
  std::memset(name, 0, sizeof name);
  if (commandLine == nullptr) return false;
  const CommandLineSplit split = SplitCommandLine(commandLine);
  for (std::string_view part : {split.drive, split.directory, split.fileName, split.extension}) {
    if (part.size() > kMaxSplitPartLength) return false;
  }
  // The length check above leaves at least one zero from the memset after the name, as its
  // terminator.
  std::memcpy(name, split.fileName.data(), split.fileName.size());
  return true;
}

}  // namespace tarvelo
