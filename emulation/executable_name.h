#pragma once
// The process's name as the statistics report gives it: the whole command line, quotes and
// arguments included, split as one file path into drive, directory, file name and extension,
// of which the file name is kept. Arguments take part on purpose: `"C:\app\app.exe" -x`
// gives app (the quote and the option fall into the extension), while `app.exe -ip 10.0.0.1`
// gives `app.exe -ip 10.0.0`.

#include <cstddef>
#include <string_view>

#include "emulation/statistics_report.h"

namespace tarvelo {

struct CommandLineSplit {
  std::string_view drive;      // "C:" when the second character is a colon, else empty
  std::string_view directory;  // up to and including the last backslash or slash
  std::string_view fileName;   // up to, not including, the last dot of the rest
  std::string_view extension;  // from that dot to the end
};

CommandLineSplit SplitCommandLine(std::string_view commandLine);

// Longest part the split accepts; any longer part leaves the name empty.
constexpr size_t kMaxSplitPartLength = kExecutableNameSize - 1;

// Writes the file name, zero-terminated and zero-padded, into `name`. A null command line or
// a part longer than kMaxSplitPartLength gives an empty name; the return value tells which.
bool ExecutableNameFromCommandLine(const char* commandLine, char (&name)[kExecutableNameSize]);

}  // namespace tarvelo
