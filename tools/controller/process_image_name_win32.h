#pragma once
// The file name of a process's image as the system gives it, by process id.

#include <cstdint>
#include <string>

namespace tarvelo::controller {

// "game.exe" in UTF-8, or empty when the process cannot be opened or has no image name
// (it exited, or belongs to a user whose processes this one may not query).
std::string ProcessImageName(uint32_t processId);

}  // namespace tarvelo::controller
