#pragma once
// The name a process goes by in every output: the file name of its image as the system gives
// it, else the name its provider reports (taken from the command line, so it may run into the
// arguments). Names are cut only where a column forces it, in the middle, so that both the
// start and the extension stay readable.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelo::controller {

// What follows the last backslash or slash of a path; all of it when there is none.
std::string_view BaseName(std::string_view path);

// `imageName` (UTF-8) when the system gave one, else `reportedName` (UTF-8).
std::string ShownName(std::string_view imageName, std::string_view reportedName);

// At most `width` characters of a UTF-8 name for a column: control characters become '?', and
// a longer name keeps its start and its end with "..." between them (a sequence of a
// multi-byte character is never split). A width under 5 simply cuts the end.
std::string CutMiddle(std::string_view name, size_t width);

}  // namespace tarvelo::controller
