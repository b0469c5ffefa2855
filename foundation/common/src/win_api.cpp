/*
 * Answers Windows version, product and computer-name queries from a version record held in this
 * process and from the host name that gethostname returns. The version queries work on a copy of
 * the record taken under its mutex, so a concurrent override cannot mix the fields of two versions
 * in one answer. VerSetConditionMask packs comparison codes into a mask that VerifyVersionInfoW
 * unpacks again through ConditionOf, so both must keep the same bit layout. The WinAPI_Win32
 * methods that take arguments forward to the free functions.
 */
#include "norv/win_api.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "win32/utf.h"

namespace {

// The defaults are the version reported until an override, and again after a reset.
// SetSystemVersionForTesting fills the fields by position, so their order matters.
struct SystemVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  WORD servicePackMajor = 0;
  BYTE productType = VER_NT_WORKSTATION;
};

std::mutex versionMutex;  // guards currentVersion
SystemVersion currentVersion;

SystemVersion CurrentVersion() {
  std::lock_guard<std::mutex> lock(versionMutex);
  return currentVersion;
}

// Expects exactly one of the low eight bits in typeBit; the position of that bit selects a
// three-bit field. VER_BUILDNUMBER is 4, so index is 2 and the condition is read from bits 6 to 8.
BYTE ConditionOf(DWORDLONG conditionMask, DWORD typeBit) {
  int index = 0;
  while (index < 8 && (typeBit >> index) != 1) ++index;
  return static_cast<BYTE>((conditionMask >> (index * 3)) & 0x7);
}

// A type that was never given a condition arrives here as 0 and takes the default branch, so its
// check fails instead of passing unnoticed.
bool Holds(int comparison, BYTE condition) {
  switch (condition) {
    case VER_EQUAL:
      return comparison == 0;
    case VER_GREATER:
      return comparison > 0;
    case VER_GREATER_EQUAL:
      return comparison >= 0;
    case VER_LESS:
      return comparison < 0;
    case VER_LESS_EQUAL:
      return comparison <= 0;
    default:
      return false;
  }
}

// Compares instead of subtracting, because a DWORD difference is unsigned and would wrap for a
// smaller machine value.
int Compare(DWORD machine, DWORD asked) { return machine < asked ? -1 : machine > asked ? 1 : 0; }

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  // The caller must set the size field first: it is the only sign of which of the two structures
  // the pointer refers to.
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                          info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemVersion v = CurrentVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // The basic structure ends before these fields, so writing them for the smaller size would
  // overrun the caller's memory.
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = v.servicePackMajor;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = v.productType;
    ex->wReserved = 0;
  }
  return TRUE;
}

DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition) {
  for (int index = 0; index < 8; ++index) {
    if ((typeMask & (1u << index)) == 0) continue;
    // Clearing the field first lets a later call replace a condition instead of merging its bits
    // with the old ones. For VER_MAJORVERSION (index 1) and VER_GREATER_EQUAL (3) the field
    // becomes 3 << 3, which is 0x18.
    conditionMask &= ~(DWORDLONG{0x7} << (index * 3));
    // The masking yields an int, which the braces would reject as narrowing; the BYTE cast makes
    // the widening legal.
    conditionMask |= DWORDLONG{static_cast<BYTE>(condition & 0x7)} << (index * 3);
  }
  return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG conditionMask) {
  // Condition fields exist for eight type bits only, so a higher bit in typeMask is refused.
  if (info == nullptr || typeMask == 0 || (typeMask & ~0xFFu) != 0 || conditionMask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemVersion v = CurrentVersion();
  bool holds = true;

  // Major, minor, service-pack major and minor form one hierarchy: the first that differs decides,
  // under the condition of the highest field named.
  struct Level {
    DWORD bit, machine, asked;
  };
  // Runs from the most to the least significant level, which is not the numeric order of the type
  // bits; the loop below depends on it.
  const Level levels[] = {
      {VER_MAJORVERSION, v.major, info->dwMajorVersion},
      {VER_MINORVERSION, v.minor, info->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, v.servicePackMajor, info->wServicePackMajor},
      {VER_SERVICEPACKMINOR, 0, info->wServicePackMinor},
  };
  BYTE hierarchyCondition = 0;
  int comparison = 0;
  for (const Level& level : levels) {
    if ((typeMask & level.bit) == 0) continue;
    if (hierarchyCondition == 0) hierarchyCondition = ConditionOf(conditionMask, level.bit);
    // With machine 10.0 and 6.1 asked, major gives 1 and the lower minor is no longer compared, so
    // VER_GREATER_EQUAL holds.
    if (comparison == 0) comparison = Compare(level.machine, level.asked);
  }
  if (hierarchyCondition != 0) holds = holds && Holds(comparison, hierarchyCondition);

  if ((typeMask & VER_BUILDNUMBER) != 0) {
    holds = holds && Holds(Compare(v.build, info->dwBuildNumber),
                           ConditionOf(conditionMask, VER_BUILDNUMBER));
  }
  if ((typeMask & VER_PLATFORMID) != 0) {
    holds = holds && Holds(Compare(VER_PLATFORM_WIN32_NT, info->dwPlatformId),
                           ConditionOf(conditionMask, VER_PLATFORMID));
  }
  if ((typeMask & VER_PRODUCT_TYPE) != 0) {
    holds = holds && Holds(Compare(v.productType, info->wProductType),
                           ConditionOf(conditionMask, VER_PRODUCT_TYPE));
  }
  if ((typeMask & VER_SUITENAME) != 0) {
    holds = holds && info->wSuiteMask == 0;  // this machine has no suites
  }
  if (!holds) {
    // This code lets a caller tell a version that does not match from a malformed request.
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor,
                    PDWORD productType) {
  if (productType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The output is written even though the call fails, so the caller does not read an old value.
  if (osMajor < 6) {
    *productType = PRODUCT_UNDEFINED;
    return FALSE;
  }
  *productType = CurrentVersion().productType == VER_NT_WORKSTATION ? PRODUCT_PROFESSIONAL
                                                                    : PRODUCT_STANDARD_SERVER;
  return TRUE;
}

// On entry size is the buffer's capacity in characters, terminator included. Success stores the
// length without the terminator, a short buffer the length with it: for "pc" that is 2 or 3. A
// null buffer with size 0 therefore asks for the needed length and never reaches the copy.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size) {
  if (size == nullptr || nameType < ComputerNameNetBIOS || nameType >= ComputerNameMax ||
      (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The last byte is kept from gethostname and stays zero, so a truncated name is still
  // terminated.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  std::string full = host;
  std::string hostPart = full.substr(0, full.find('.'));
  // Without a dot, find returns npos and npos + 1 wraps to 0, which would yield the whole name as
  // the domain; hence the test.
  std::string domain = full.find('.') == std::string::npos ? "" : full.substr(full.find('.') + 1);
  std::string name;
  switch (nameType) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      // NetBIOS names hold at most 15 characters; only ASCII letters are raised below.
      name = hostPart.substr(0, 15);
      for (auto& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = hostPart;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = domain;
      break;
    // After the range check only the two fully qualified formats are left for this branch.
    default:
      name = full;
      break;
  }
  std::u16string wide = win32::Utf8ToUtf16(name);
  if (*size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

BOOL WinAPI_Win32::GetComputerNameEx(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size) {
  return GetComputerNameExW(nameType, buffer, size);
}

bool WinAPI_Win32::IsWow64() {
  // Every process of this machine is a native 64-bit one; none runs under the 32-bit emulation
  // that IsWow64Process reports.
  return false;
}

BOOL WinAPI_Win32::GetVersionEx(LPOSVERSIONINFOEXW versionInformation) {
  // The cast works because the extended structure begins with the fields of the basic one; the
  // caller's size field still decides how much is filled.
  return GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(versionInformation));
}

BOOL WinAPI_Win32::GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor,
                                  PDWORD productType) {
  // Without the leading :: the name would resolve to this method and recurse without end.
  return ::GetProductInfo(osMajor, osMinor, spMajor, spMinor, productType);
}

namespace NorvOs {

void SetSystemVersionForTesting(DWORD major, DWORD minor, DWORD build, WORD servicePackMajor,
                                BYTE productType) {
  // Calls that have already copied the record finish with the old version; later ones see the new
  // one.
  std::lock_guard<std::mutex> lock(versionMutex);
  currentVersion = SystemVersion{major, minor, build, servicePackMajor, productType};
}

void ResetSystemVersionForTesting() {
  std::lock_guard<std::mutex> lock(versionMutex);
  currentVersion = SystemVersion{};
}

}  // namespace NorvOs
