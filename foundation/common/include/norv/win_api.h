// Helpers::IWinAPI: the calls through which code asks Windows for the computer name and version
// data, so that tests can answer them; WinAPI_Win32 is the implementation over the system (this
// machine's stand-in). Also declares the Windows version and computer-name types and calls these
// use, which the platform layer does not offer yet. Thread-safe: WinAPI_Win32 has no state.
#pragma once

#include "win32/base.h"

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;
using PDWORD = DWORD*;

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

// Type bits and conditions of VerifyVersionInfoW and VerSetConditionMask.
constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

// Product types of GetProductInfo.
constexpr DWORD PRODUCT_UNDEFINED = 0x00000000;
constexpr DWORD PRODUCT_ENTERPRISE = 0x00000004;
constexpr DWORD PRODUCT_STANDARD_SERVER = 0x00000007;
constexpr DWORD PRODUCT_PROFESSIONAL = 0x00000030;

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

// The machine's version: Windows 10.0.19045, a workstation, no service pack, unless a test set
// another. dwOSVersionInfoSize must be the size of OSVERSIONINFOW or OSVERSIONINFOEXW, else
// FALSE with ERROR_INVALID_PARAMETER.
BOOL GetVersionExW(LPOSVERSIONINFOW versionInformation);
// Compares the machine's version with the fields typeMask names under the conditions of
// conditionMask. Major, minor, service-pack major and minor compare as one hierarchy (the first
// that differs decides, under the condition of the highest field named). FALSE with
// ERROR_OLD_WIN_VERSION when the test does not hold, ERROR_INVALID_PARAMETER for a bad mask.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW versionInformation, DWORD typeMask,
                        DWORDLONG conditionMask);
DWORDLONG VerSetConditionMask(DWORDLONG conditionMask, DWORD typeMask, BYTE condition);
// The machine's product type for the version given (PRODUCT_PROFESSIONAL on a workstation,
// PRODUCT_STANDARD_SERVER on a server; PRODUCT_UNDEFINED for a major version below 6).
BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, PDWORD productType);
// The host name of the machine: NetBIOS forms upper case and cut to 15 characters, DNS forms as
// the system has them, the domain empty when the machine has none. size in: buffer units; out:
// units written without the NUL, or (ERROR_MORE_DATA) the units needed with the NUL.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size);

namespace Helpers {

class IWinAPI {
 public:
  virtual BOOL GetComputerNameEx(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size) = 0;
  virtual bool IsWow64() = 0;
  virtual BOOL GetVersionEx(LPOSVERSIONINFOEXW versionInformation) = 0;
  virtual BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor,
                              PDWORD productType) = 0;

 protected:
  ~IWinAPI() = default;  // never deleted through the interface
};

}  // namespace Helpers

class WinAPI_Win32 : public Helpers::IWinAPI {
 public:
  BOOL GetComputerNameEx(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size) override;
  // True only for a 32-bit process on a 64-bit system; every process of this machine is native.
  bool IsWow64() override;
  BOOL GetVersionEx(LPOSVERSIONINFOEXW versionInformation) override;
  BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor,
                      PDWORD productType) override;
};

namespace NorvOs {

// Makes the version calls of this process report another machine (major, minor, build,
// service-pack major, product type) until ResetSystemVersionForTesting.
void SetSystemVersionForTesting(DWORD major, DWORD minor, DWORD build, WORD servicePackMajor,
                                BYTE productType);
void ResetSystemVersionForTesting();

}  // namespace NorvOs
