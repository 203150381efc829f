#pragma once
// list, install and remove, over a Platform. Every step that changes the catalog is checked
// by reading the catalog back: what the tool reports is what the catalog shows, not only what
// a call answered.

#include "tools/installer/command_line.h"
#include "tools/installer/platform.h"

namespace tarvelo::installer {

// Runs the command and returns the exit status.
int RunCommand(const Command& command, Platform& platform, Reporter& reporter);

}  // namespace tarvelo::installer
