// What the machine says about itself: its computer name, its domain membership, the host's
// address list, and (below) its processors, memory, screen and language. Facts that Linux has
// are taken from it; facts a test or an administrator sets come from the machine root's settings
// file <root>/machine/system (lines "name=value"; '#' starts a comment line):
//   computer_name=NAME          the NetBIOS name (else the host name's first label)
//   domain=NAME                 joined to this domain (else a workgroup member)
//   computer_dn=CN=...,DC=...   the computer's distinguished name in the domain's directory
//   computer_guid=TEXT          its directory object GUID, as the directory gives its text
//   host_addresses=A B ...      the IPv4 addresses the host's name resolves to
//   screen=WIDTHxHEIGHT         the virtual screen (else 1024x768)
//   locale=ll-CC                the machine's language and country (else the system's locale)
// Thread-safe; the file is read at each call, so a change counts at once in every process.
#pragma once

#include <netdb.h>

#include <optional>
#include <string>

#include "win32/base.h"

namespace win32::system {

// The value of a setting of <root>/machine/system, if it is set.
std::optional<std::string> Setting(const std::string& name);

// Writes what the system says about itself into the machine hive, where a new machine has it,
// unless a value is there already: "ProductName" of SOFTWARE\Microsoft\Windows NT\CurrentVersion
// (both views) from the Linux release's PRETTY_NAME, and "SystemManufacturer" and
// "SystemProductName" of SYSTEM\CurrentControlSet\Control\SystemInformation from the DMI data
// (sys_vendor, product_name; left out when the machine has none). Root only (`machine check`);
// ERROR_SUCCESS or the registry's error.
DWORD SeedSystemDescription(const std::string& osRelease = "/etc/os-release",
                            const std::string& dmiFolder = "/sys/class/dmi/id");

// The machine's language and country ("en-US"): the setting "locale", else the LANG of
// /etc/default/locale or /etc/locale.conf, else "en-US" ("C" and "POSIX" mean "en-US").
std::string MachineLocaleName();

}  // namespace win32::system

// Processors and memory, from Linux.
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
// The architecture is the machine's (x86-64: AMD64); the processors are those online.
void GetNativeSystemInfo(LPSYSTEM_INFO info);
void GetSystemInfo(LPSYSTEM_INFO info);

struct MEMORYSTATUSEX {
  DWORD dwLength;  // sizeof(MEMORYSTATUSEX), set by the caller
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
};
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;
// FALSE with ERROR_INVALID_PARAMETER when dwLength is not the record's size.
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// Screen metrics: one monitor, at 0,0, of the size the setting "screen" gives (WIDTHxHEIGHT),
// else 1024 x 768. Other metrics are 0.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_XVIRTUALSCREEN = 76;
constexpr int SM_YVIRTUALSCREEN = 77;
constexpr int SM_CXVIRTUALSCREEN = 78;
constexpr int SM_CYVIRTUALSCREEN = 79;
constexpr int SM_CMONITORS = 80;
// The menu check mark's width: menu_check_width= of <root>/machine/system, 15 when missing.
constexpr int SM_CXMENUCHECK = 71;
int GetSystemMetrics(int index);

// Languages: the machine's locale (win32::system::MachineLocaleName) as a language id for the
// user and system defaults, and its names through GetLocaleInfoW.
using LANGID = WORD;
using LCID = DWORD;
using LCTYPE = DWORD;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x59;
constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x5A;
constexpr LCTYPE LOCALE_SNAME = 0x5C;
constexpr LCTYPE LOCALE_SENGLISHLANGUAGENAME = 0x1001;
constexpr LCTYPE LOCALE_SENGLISHCOUNTRYNAME = 0x1002;
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
LANGID GetUserDefaultLangID();
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// The calling thread's locale: the user default until SetThreadLocale changes it. SetThreadLocale
// takes a locale GetLocaleInfoW knows, LOCALE_SYSTEM_DEFAULT (2048) or LOCALE_USER_DEFAULT
// (1024), and keeps the value as given; FALSE with ERROR_INVALID_PARAMETER for another.
LCID GetThreadLocale();
BOOL SetThreadLocale(LCID locale);
namespace win32::system {
// Tests: called (on the changing thread) with every locale SetThreadLocale accepts; null stops it.
void SetThreadLocaleObserverForTesting(void (*observer)(LCID locale));
}  // namespace win32::system
// The characters written, NUL included; with chars 0 the size needed. 0 with
// ERROR_INSUFFICIENT_BUFFER for a short buffer, ERROR_INVALID_PARAMETER for an unknown
// locale, ERROR_INVALID_FLAGS for an unknown LCTYPE.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int chars);

// Computer name: the NetBIOS name, upper case, at most 15 characters. *size is the buffer's size
// in characters; too small gives ERROR_BUFFER_OVERFLOW with *size set to the size needed
// (terminator included); on success *size is the length without the terminator.
constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// Domain membership (netapi32).
using NET_API_STATUS = DWORD;
constexpr NET_API_STATUS NERR_Success = 0;
enum NETSETUP_JOIN_STATUS {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined = 1,
  NetSetupWorkgroupName = 2,
  NetSetupDomainName = 3,
};
using PNETSETUP_JOIN_STATUS = NETSETUP_JOIN_STATUS*;
// Only the local computer (server null or empty): ERROR_NOT_SUPPORTED for another. *nameBuffer is
// the domain's name (joined) or "WORKGROUP"; free it with NetApiBufferFree.
NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* nameBuffer,
                                     PNETSETUP_JOIN_STATUS bufferType);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

// Windows sockets start-up and errors, for the callers of the name lookup below.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;
constexpr int WSAEFAULT = 10014;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
// 0, or WSAVERNOTSUPPORTED (10092) for a version below 2.0; WSAEFAULT (10014) for a null record.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// 0; WSANOTINITIALISED (10093) without a matching WSAStartup.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// The C library's gethostbyname, answered from the machine root's "host_addresses" for the
// host's own name (gethostname's) while that setting is present, and by the C library otherwise.
// The result belongs to the calling thread until its next call.
// (Declared by <netdb.h>; the stand-in's definition takes the C library's place in the process.)
