/*
 * Escapes byte by byte and counts the limit in input bytes, so the result can reach 243
 * characters: 60 escapes of four characters each, then the dots.
 */
#include "tools/controller/excerpt.h"

#include <cstdio>

namespace tarvelo::controller {

std::string Excerpt(std::string_view text) {
  constexpr size_t kShown = 60;
  std::string shown;
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return text.size() <= kShown ? shown : shown + "...";
}

}  // namespace tarvelo::controller
