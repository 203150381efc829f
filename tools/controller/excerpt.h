#pragma once
// Outside text as an error message may quote it: short, and nothing in it that a terminal
// would act on or that would end a C string early.

#include <string>
#include <string_view>

namespace tarvelo::controller {

// At most the first 60 bytes of `text`, anything but printable ASCII (NUL included) as \xNN,
// "..." when cut.
std::string Excerpt(std::string_view text);

}  // namespace tarvelo::controller
