#pragma once
// A process's figures in a `status` answer, as tarvelo-ctl and tarvelo-gui both give them: its
// rates and queues from the latest report, and the extended report's counts where it has them.

#include <nlohmann/json.hpp>

#include "tools/controller/provider_table.h"

namespace tarvelo::controller {

// Adds the figures to `process` (an object holding the process's id, names and state).
void AddStatusFigures(const ProviderEntry& entry, nlohmann::json& process);

}  // namespace tarvelo::controller
