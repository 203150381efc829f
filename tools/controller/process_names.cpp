#include "tools/controller/process_names.h"

#include <vector>

namespace tarvelo::controller {
namespace {

constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisWidth = 3;

// The name split into characters: each a whole UTF-8 sequence (a stray byte counts as one).
std::vector<std::string> Characters(std::string_view name) {
  std::vector<std::string> characters;
  for (size_t i = 0; i < name.size();) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= name.size() || (static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) {
        length = 1;  // a broken sequence: its lead byte stands alone
        break;
      }
    }
    characters.emplace_back(lead < 0x20 || lead == 0x7F ? std::string("?") : std::string(name.substr(i, length)));
    i += length;
  }
  return characters;
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ShownName(std::string_view imageName, std::string_view reportedName) {
  return std::string(imageName.empty() ? reportedName : imageName);
}

std::string CutMiddle(std::string_view name, size_t width) {
  const std::vector<std::string> characters = Characters(name);
  std::string out;
  if (characters.size() <= width) {
    for (const std::string& c : characters) out += c;
    return out;
  }
  if (width <= kEllipsisWidth + 1) {
    for (size_t i = 0; i < width; ++i) out += characters[i];
    return out;
  }
  // The end carries the extension and what tells similar names apart: it gets the larger half.
  const size_t kept = width - kEllipsisWidth;
  const size_t head = kept / 2;
  const size_t tail = kept - head;
  for (size_t i = 0; i < head; ++i) out += characters[i];
  out += kEllipsis;
  for (size_t i = characters.size() - tail; i < characters.size(); ++i) out += characters[i];
  return out;
}

}  // namespace tarvelo::controller
