/*
 * Asks Windows whether the caller's token has the Administrators group enabled, and keeps a failed
 * call apart from a plain no.
 */
#include "tools/installer/catalog_rights.h"

#include <windows.h>

namespace tarvelo::installer {

RightsCheck CheckAdministratorRights() {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
    return {{false, static_cast<int>(GetLastError())}, false, L"AllocateAndInitializeSid"};
  }
  BOOL member = FALSE;
  // The null token means the calling thread's own identity.
  const BOOL ok = CheckTokenMembership(nullptr, administrators, &member);
  // Read before FreeSid, which might otherwise change the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  FreeSid(administrators);
  if (!ok) return {{false, static_cast<int>(error)}, false, L"CheckTokenMembership"};
  return {{true, 0}, member != FALSE, L"CheckTokenMembership"};
}

}  // namespace tarvelo::installer
