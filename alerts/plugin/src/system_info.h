// What the alert plug-in tells about the computer it runs on: the logged-on user, the computer
// names, the product and client versions, the operating-system version and type, the IPv4
// addresses and the computer's directory identity. Free functions that keep no state, log their
// own failures and never throw; any thread may call them (COM is initialised and uninitialised on
// the calling thread around the directory lookup).
#pragma once

#include <cstdint>
#include <string>

#include "norv/win_api.h"
#include "win32/wts.h"

namespace Helpers {

// The plug-in's process-wide operating-system interface (WinAPI_Win32 unless a test set another).
IWinAPI& winAPI();
// Makes winAPI() answer with the given object (not owned) until it is called again with null.
void SetWinAPIForTesting(IWinAPI* api);

// The session query the user-name helpers call; tests may answer it themselves.
using SessionQueryFunction = BOOL (*)(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                      LPWSTR* buffer, DWORD* bytes);
// Null restores WTSQuerySessionInformationW.
void SetSessionQueryForTesting(SessionQueryFunction query);

// UTF-8 texts throughout.
// The user of the first interactive session: DOMAIN\user, or the user alone without a domain;
// "unknown_user_name" when no session has one, "unknown_user" when the sessions cannot be listed.
std::string getUserName();
// A session's user as above, or empty when it is not interactive or has none.
std::string getSessionUser(const WTS_SESSION_INFOW& session);
// Not interactive: the isolated "Services" station (any case), or a state other than active
// and disconnected.
bool IsInteractiveSession(DWORD sessionId, const char16_t* stationName,
                          WTS_CONNECTSTATE_CLASS state);
// A text class of a session (WTSUserName, WTSDomainName); empty when it has none.
std::string getWTSInfo(const WTS_SESSION_INFOW& session, WTS_INFO_CLASS infoClass);

// GetComputerNameW's name; "computer_name_unknown" when it fails.
std::string getComputerName();
// The customization's "FriendlyVersion" when the customization reader gives one, else the
// registry's; empty when neither has it.
std::string getProductVersion();
// "Version" and "Config" of SOFTWARE\Norvane\Halvrin; empty on failure.
std::string getClientVersion();
std::string getClientConfiguration();
// Product 1700: "InstallerVersion" of SOFTWARE\Norvane\trabo; any other: getClientVersion().
std::string getInstallerVersion(int productId);

namespace Platform {

// Fills the extended version record (its size field included); true only when the call gave 1.
bool getOsVersionInfo(OSVERSIONINFOEXW& info);
// "major.minor.build"; "6.1" when the record is unavailable.
std::string getOsVersion();
// "spMajor.spMinor"; empty when the record is unavailable.
std::string getServicePackVersion();
// The product type of GetProductInfo for this version; 2 without a record, 0 when that fails.
int getPlatformTypeExtended();
// The name in a COMPUTER_NAME_FORMAT, NULs made spaces and trailing blanks removed; empty on
// failure.
std::string getComputerName(int format);
// The host's IPv4 addresses but 127.0.0.1, in resolution order, separated by single spaces.
std::string getIPAddresses();
// True when the computer is a member of a domain.
bool isDomainJoined();
// The computer's distinguished name and directory object GUID (both empty outside a domain,
// which is a success). False when the directory cannot be asked; true otherwise when the
// distinguished name is not empty.
bool getAdHostNameAndGuid(std::string& distinguishedName, std::string& guid);
// "ReleaseId" of SOFTWARE\Microsoft\Windows NT\CurrentVersion in the 64-bit view; empty on
// failure.
std::string getReleaseId();

}  // namespace Platform

}  // namespace Helpers
