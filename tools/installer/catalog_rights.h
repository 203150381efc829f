#pragma once
// Whether this process may change the Winsock catalog.

#include "tools/installer/platform.h"

namespace tarvelo::installer {

// The catalog lives under HKEY_LOCAL_MACHINE and only administrators may write it; under UAC
// an administrator's unelevated token carries the group only for denial, so membership as
// CheckTokenMembership sees it is exactly "elevated administrator".
RightsCheck CheckAdministratorRights();

}  // namespace tarvelo::installer
