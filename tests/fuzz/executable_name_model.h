#pragma once
// The executable name written out character by character, without string_view, as a second
// opinion for the fuzz targets: drive when the second character is a colon, directory up to
// the last backslash or slash, file name up to the last dot after it. False (and an empty
// name) when any part exceeds 511 characters.

#include <cstddef>
#include <string>

namespace tarvelo::fuzz {

inline bool ModelExecutableName(const std::string& text, std::string* name) {
  name->clear();
  size_t start = 0;
  if (text.size() >= 2 && text[1] == ':') start = 2;
  const size_t driveLength = start;
  size_t nameStart = start;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\' || text[i] == '/') nameStart = i + 1;
  }
  size_t nameEnd = text.size();
  for (size_t i = nameStart; i < text.size(); ++i) {
    if (text[i] == '.') nameEnd = i;
  }
  const size_t limit = 511;
  if (driveLength > limit || nameStart - start > limit || nameEnd - nameStart > limit ||
      text.size() - nameEnd > limit) {
    return false;
  }
  *name = text.substr(nameStart, nameEnd - nameStart);
  return true;
}

}  // namespace tarvelo::fuzz
