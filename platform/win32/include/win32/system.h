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

}  // namespace win32::system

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
