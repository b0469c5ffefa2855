// Accounts of the machine, from the operating system's identities: uid 0 is SYSTEM (S-1-5-18),
// the well-known service accounts map to configured uids, and every other uid to a SID of the
// machine's own domain (S-1-5-21-<machine>-<rid>). Administrators are root and the members of one
// configured group. Configuration lives in <root>/machine/accounts (lines "name=value":
// admin_group, network_service_uid, local_service_uid, elevation_grant). Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace win32::identity {

// The SID string of the account a uid stands for.
std::u16string SidStringForUid(uid_t uid);

// The uid behind a SID string, if it names an account of this machine.
std::optional<uid_t> UidForSidString(std::u16string_view sid);

// True for root and for members of the configured administrators group (default "tolm-admins").
bool IsAdministratorUid(uid_t uid);

// The group of the machine's administrators, when the machine has it.
std::optional<gid_t> AdministratorsGroupId();

// True when the machine is configured ("elevation_grant=1") to grant the elevation prompt of
// accounts that are not administrators, as a machine whose users all hold administrator
// credentials would: test machines use it to run both sides of an elevation.
bool ElevationGrantedToEveryAccount();

// The machine's domain part, "S-1-5-21-a-b-c", made once when the root is created.
std::u16string MachineDomainSid();

// The account name of a uid as the machine shows it ("SYSTEM", "NETWORK SERVICE", the login name).
std::u16string AccountNameForUid(uid_t uid);

}  // namespace win32::identity
