// The calling account's name in the formats of the security extensions (secur32). Only the
// SAM-compatible form is known here: the computer account for SYSTEM (the domain, or WORKGROUP
// outside one, a backslash, the computer name and "$"), otherwise the computer name, a
// backslash and the account's login. Thread-safe.
#pragma once

#include "win32/base.h"

enum EXTENDED_NAME_FORMAT {
  NameUnknown = 0,
  NameFullyQualifiedDN = 1,
  NameSamCompatible = 2,
  NameDisplay = 3,
  NameUniqueId = 6,
  NameCanonical = 7,
  NameUserPrincipal = 8,
  NameCanonicalEx = 9,
  NameServicePrincipal = 10,
  NameDnsDomain = 12,
  NameGivenName = 13,
  NameSurname = 14,
};

// *size is the buffer's size in characters. On success the name is written with its terminator
// and *size is its length without it; a buffer too small gives ERROR_MORE_DATA with *size the
// size needed (terminator included); another format gives ERROR_NONE_MAPPED; a null size, or a
// null buffer with a size, ERROR_INVALID_PARAMETER.
BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, ULONG* size);
