// SID texts, SDDL aliases and the machine's account names.
#include "win32/sid.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "win32/identity.h"
#include "win32/utf.h"

namespace win32::security {
namespace {

// One two-letter SDDL abbreviation and the SID it stands for.
struct Alias {
  const char16_t* alias;
  const char16_t* sid;  // a full SID, or "-<rid>" relative to the machine's domain
};

// Searched from the top in both directions. Aliases and SIDs are unique here; with a repeated SID,
// AliasForSidString would return the first row only.
constexpr Alias kAliases[] = {
    {u"AN", u"S-1-5-7"},      {u"AO", u"S-1-5-32-548"}, {u"AU", u"S-1-5-11"},
    {u"BA", u"S-1-5-32-544"}, {u"BG", u"S-1-5-32-546"}, {u"BO", u"S-1-5-32-551"},
    {u"BU", u"S-1-5-32-545"}, {u"CG", u"S-1-3-1"},      {u"CO", u"S-1-3-0"},
    {u"CY", u"S-1-5-32-569"}, {u"ED", u"S-1-5-9"},      {u"IU", u"S-1-5-4"},
    {u"LS", u"S-1-5-19"},     {u"NO", u"S-1-5-32-556"}, {u"NS", u"S-1-5-20"},
    {u"NU", u"S-1-5-2"},      {u"PO", u"S-1-5-32-550"}, {u"PS", u"S-1-5-10"},
    {u"PU", u"S-1-5-32-547"}, {u"RC", u"S-1-5-12"},     {u"RD", u"S-1-5-32-555"},
    {u"RE", u"S-1-5-32-552"}, {u"RU", u"S-1-5-32-554"}, {u"SO", u"S-1-5-32-549"},
    {u"SU", u"S-1-5-6"},      {u"SY", u"S-1-5-18"},     {u"WD", u"S-1-1-0"},
    {u"WR", u"S-1-5-33"},     {u"OW", u"S-1-3-4"},      {u"MU", u"S-1-5-32-558"},
    {u"LU", u"S-1-5-32-559"}, {u"IS", u"S-1-5-32-568"}, {u"ER", u"S-1-5-32-573"},
    {u"LW", u"S-1-16-4096"},  {u"ME", u"S-1-16-8192"},  {u"HI", u"S-1-16-12288"},
    {u"SI", u"S-1-16-16384"}, {u"LA", u"-500"},         {u"LG", u"-501"},
    {u"DA", u"-512"},         {u"DU", u"-513"},         {u"DG", u"-514"},
    {u"DC", u"-515"},         {u"DD", u"-516"},         {u"CA", u"-517"},
    {u"SA", u"-518"},         {u"EA", u"-519"},         {u"PA", u"-520"},
    {u"RS", u"-553"},
};

// The relative form keeps its leading hyphen, so joining the two texts is enough: the domain
// followed by "-500".
std::u16string Expand(const Alias& alias) {
  if (alias.sid[0] == u'-') return identity::MachineDomainSid() + alias.sid;
  return alias.sid;
}

// Changes ASCII letters only, so accented letters in account names still have to match exactly.
char16_t SidUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (SidUpper(a[i]) != SidUpper(b[i])) return false;
  return true;
}

// An account that exists on every machine under a fixed SID. The domain is empty for those that
// belong to no named authority.
struct WellKnown {
  const char16_t* sid;
  const char16_t* name;
  const char16_t* domain;
  SID_NAME_USE use;
};

// Serves both directions, SID to name and name to SID. It does not cover all of kAliases: S-1-5-9,
// for instance, has an alias but no account name here.
constexpr WellKnown kWellKnown[] = {
    {u"S-1-1-0", u"Everyone", u"", SidTypeWellKnownGroup},
    {u"S-1-2-0", u"LOCAL", u"", SidTypeWellKnownGroup},
    {u"S-1-3-0", u"CREATOR OWNER", u"", SidTypeWellKnownGroup},
    {u"S-1-3-1", u"CREATOR GROUP", u"", SidTypeWellKnownGroup},
    {u"S-1-3-4", u"OWNER RIGHTS", u"", SidTypeWellKnownGroup},
    {u"S-1-5-2", u"NETWORK", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-4", u"INTERACTIVE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-6", u"SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-7", u"ANONYMOUS LOGON", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-11", u"Authenticated Users", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-18", u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-19", u"LOCAL SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-20", u"NETWORK SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {u"S-1-5-32-544", u"Administrators", u"BUILTIN", SidTypeAlias},
    {u"S-1-5-32-545", u"Users", u"BUILTIN", SidTypeAlias},
    {u"S-1-5-32-546", u"Guests", u"BUILTIN", SidTypeAlias},
    {u"S-1-5-32-547", u"Power Users", u"BUILTIN", SidTypeAlias},
    {u"S-1-16-4096", u"Low Mandatory Level", u"Mandatory Label", SidTypeLabel},
    {u"S-1-16-8192", u"Medium Mandatory Level", u"Mandatory Label", SidTypeLabel},
    {u"S-1-16-12288", u"High Mandatory Level", u"Mandatory Label", SidTypeLabel},
    {u"S-1-16-16384", u"System Mandatory Level", u"Mandatory Label", SidTypeLabel},
};

// Copies text with its NUL into a caller's buffer under the size protocol of the lookup calls.
bool Fits(const std::u16string& text, LPDWORD chars) { return *chars > text.size(); }
// Does no check of its own: the caller must have had Fits return true for the same text and
// buffer, since the NUL is written too.
void Store(const std::u16string& text, LPWSTR buffer) {
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

// Copies data into a block the caller then owns; it comes from malloc, so its release has to end
// in free.
void* LocalCopy(const void* data, size_t bytes) {
  // malloc(0) may return null, which callers would take for lack of memory, so at least one byte
  // is requested.
  void* copy = std::malloc(bytes == 0 ? 1 : bytes);
  if (copy != nullptr) std::memcpy(copy, data, bytes);
  return copy;
}

}  // namespace

// Ignores case, so "ba" and "BA" give the same SID. An unknown alias gives an empty text.
std::u16string SidStringForAlias(std::u16string_view alias) {
  for (const auto& entry : kAliases)
    if (EqualNoCase(alias, entry.alias)) return Expand(entry);
  return {};
}

// The reverse of SidStringForAlias. The SID is compared character by character, so it must be in
// the same canonical spelling as the table.
std::u16string AliasForSidString(std::u16string_view sid) {
  std::u16string domain = identity::MachineDomainSid();
  for (const auto& entry : kAliases) {
    if (entry.sid[0] == u'-') {
      // With the domain S-1-5-21-1-2-3, the SID S-1-5-21-1-2-3-500 leaves "-500" and yields LA.
      // The whole rest has to match, so "-5000" does not.
      if (sid.size() > domain.size() && sid.substr(0, domain.size()) == domain &&
          sid.substr(domain.size()) == entry.sid)
        return entry.alias;
    } else if (sid == entry.sid) {
      return entry.alias;
    }
  }
  return {};
}

// Returns the binary SID, or an empty vector when the text is neither an alias nor a SID.
std::vector<BYTE> ParseSidOrAlias(std::u16string_view text) {
  // No SID text is as short as two characters, so the length alone separates the two forms.
  if (text.size() == 2) {
    std::u16string expanded = SidStringForAlias(text);
    return expanded.empty() ? std::vector<BYTE>() : SidFromString(expanded);
  }
  if (text.size() < 2 || (text[0] != u'S' && text[0] != u's')) return {};
  return SidFromString(text);
}

// Derives the name from the host name: the part before the first dot, at most 15 characters, in
// upper case. "build-server-007.lan" becomes "BUILD-SERVER-00".
std::u16string ComputerNetbiosName() {
  // The zeroed buffer and the size reduced by one keep the text terminated even if gethostname
  // cuts it off without a NUL.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == 0) return u"LOCALHOST";
  std::u16string name = Utf8ToUtf16(host);
  if (auto dot = name.find(u'.'); dot != std::u16string::npos) name.resize(dot);
  if (name.size() > 15) name.resize(15);
  for (char16_t& c : name) c = SidUpper(c);
  return name;
}

// Tries the fixed accounts first, then those of the machine's domain, and the system's user
// database last. Nothing is returned for a SID that none of them knows.
std::optional<AccountInfo> AccountForSidString(std::u16string_view sid) {
  // A configured service account is named by its well-known SID.
  for (const auto& entry : kWellKnown)
    if (sid == entry.sid) return AccountInfo{entry.name, entry.domain, entry.use};
  std::u16string domain = identity::MachineDomainSid();
  // The built-in Administrator and Guest get their Windows names here without needing an entry in
  // the user database.
  if (sid == domain + u"-500")
    return AccountInfo{u"Administrator", ComputerNetbiosName(), SidTypeUser};
  if (sid == domain + u"-501") return AccountInfo{u"Guest", ComputerNetbiosName(), SidTypeUser};
  if (sid == domain)
    return AccountInfo{ComputerNetbiosName(), ComputerNetbiosName(), SidTypeDomain};
  auto uid = identity::UidForSidString(sid);
  if (!uid) return std::nullopt;
  struct passwd pw {};
  struct passwd* result = nullptr;
  // Holds the strings that pw points to, so the name has to be converted before this buffer goes
  // out of scope.
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the user does not exist, so both have to be
  // checked.
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  return AccountInfo{Utf8ToUtf16(pw.pw_name), ComputerNetbiosName(), SidTypeUser};
}

// Accepts "name" and "domain\name", split at the first backslash, and returns an empty text when
// nothing matches.
std::u16string SidStringForAccountName(std::u16string_view accountName) {
  std::u16string_view domain, name = accountName;
  if (auto slash = accountName.find(u'\\'); slash != std::u16string_view::npos) {
    domain = accountName.substr(0, slash);
    name = accountName.substr(slash + 1);
  }
  if (name.empty()) return {};
  // An unqualified name is tried here first, so "system" gives S-1-5-18 even if a local user has
  // that name. That user is reached as ".\system", because the domain then does not match.
  for (const auto& entry : kWellKnown)
    if (EqualNoCase(name, entry.name) && (domain.empty() || EqualNoCase(domain, entry.domain)))
      return entry.sid;
  std::u16string computer = ComputerNetbiosName();
  // Beyond the table only this computer is known, addressed by its name or by a dot.
  if (!domain.empty() && !EqualNoCase(domain, computer) && !EqualNoCase(domain, u".")) return {};
  if (EqualNoCase(name, u"Administrator")) return identity::MachineDomainSid() + u"-500";
  if (EqualNoCase(name, u"Guest")) return identity::MachineDomainSid() + u"-501";
  std::string narrow = Utf16ToUtf8(name);
  // getpwnam_r stops at the first NUL, so a name containing one would be looked up as its shorter
  // beginning and could match another account.
  if (narrow.find('\0') != std::string::npos) return {};
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(narrow.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return {};
  return identity::SidStringForUid(pw.pw_uid);
}

// Lists the SIDs that a user's token carries, starting with the user's own, followed by Everyone,
// LOCAL and Authenticated Users.
std::vector<std::u16string> TokenSidStringsForUid(uid_t uid) {
  std::u16string user = identity::SidStringForUid(uid);
  std::vector<std::u16string> sids{user, u"S-1-1-0", u"S-1-2-0", u"S-1-5-11"};
  // Root additionally gets SYSTEM and Administrators, and returns before the groups of ordinary
  // accounts are added.
  if (uid == 0) {
    sids.push_back(u"S-1-5-18");
    sids.push_back(u"S-1-5-32-544");
    return sids;
  }
  // LOCAL SERVICE and NETWORK SERVICE count as SERVICE, other accounts as INTERACTIVE; a token
  // never gets both from this function.
  if (user == u"S-1-5-19" || user == u"S-1-5-20")
    sids.push_back(u"S-1-5-6");
  else
    sids.push_back(u"S-1-5-4");
  sids.push_back(u"S-1-5-32-545");
  if (identity::IsAdministratorUid(uid)) sids.push_back(u"S-1-5-32-544");
  return sids;
}

}  // namespace win32::security

// Accepts the aliases as well as full SID texts. On success the caller owns the block in *sid; on
// a later failure *sid is null.
BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid) {
  if (stringSid == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sid = nullptr;
  std::u16string_view text(stringSid, win32::U16Length(stringSid));
  std::vector<BYTE> bytes = win32::security::ParseSidOrAlias(text);
  // An empty vector is the parser's only sign of failure, as a valid SID always has bytes.
  if (bytes.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *sid = win32::security::LocalCopy(bytes.data(), bytes.size());
  if (*sid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// On success the caller owns the returned text, which is allocated together with its NUL.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
  if (stringSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *stringSid = nullptr;
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::u16string text = win32::security::SidToString(sid);
  *stringSid = static_cast<LPWSTR>(
      win32::security::LocalCopy(text.c_str(), (text.size() + 1) * sizeof(char16_t)));
  if (*stringSid == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// The two counts are in characters and work both ways. For BUILTIN\Users, buffers that are too
// small report 6 and 8, with room for the NUL; success reports 5 and 7, without it.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameChars,
                       LPWSTR domainName, LPDWORD domainChars, SID_NAME_USE* use) {
  if (nameChars == nullptr || domainChars == nullptr || use == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Accounts are resolved on this machine only, so a non-empty system name fails, even if it is
  // this computer's own.
  if (systemName != nullptr && *systemName != 0) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto account = win32::security::AccountForSidString(win32::security::SidToString(sid));
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // A null buffer counts as too small, which lets callers ask for the sizes first.
  bool nameFits = name != nullptr && win32::security::Fits(account->name, nameChars);
  bool domainFits = domainName != nullptr && win32::security::Fits(account->domain, domainChars);
  // Both sizes are reported even if only one buffer was short, so a single retry is enough.
  // Neither buffer has been written at this point.
  if (!nameFits || !domainFits) {
    *nameChars = static_cast<DWORD>(account->name.size() + 1);
    *domainChars = static_cast<DWORD>(account->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  win32::security::Store(account->name, name);
  win32::security::Store(account->domain, domainName);
  *nameChars = static_cast<DWORD>(account->name.size());
  *domainChars = static_cast<DWORD>(account->domain.size());
  *use = account->use;
  return TRUE;
}

// Finds the SID for the name, then resolves that SID back to an account. The domain and use
// returned therefore come from the account found, not from what the caller typed: ".\Guest"
// reports the computer's name as its domain.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes,
                        LPWSTR domainName, LPDWORD domainChars, SID_NAME_USE* use) {
  if (accountName == nullptr || sidBytes == nullptr || domainChars == nullptr || use == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (systemName != nullptr && *systemName != 0) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::u16string text = win32::security::SidStringForAccountName(
      std::u16string_view(accountName, win32::U16Length(accountName)));
  // An empty text means the name is unknown; a SID that cannot be resolved back is treated the
  // same way.
  auto account = text.empty() ? std::nullopt : win32::security::AccountForSidString(text);
  if (!account) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::vector<BYTE> bytes = win32::security::SidFromString(text);
  // The SID's size is in bytes and has no terminator, so an exact fit is enough here, unlike for
  // the domain. S-1-5-32-544 needs 8 + 2 * 4 = 16 bytes.
  bool sidFits = sid != nullptr && *sidBytes >= bytes.size();
  bool domainFits = domainName != nullptr && win32::security::Fits(account->domain, domainChars);
  if (!sidFits || !domainFits) {
    *sidBytes = static_cast<DWORD>(bytes.size());
    *domainChars = static_cast<DWORD>(account->domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Written only after both buffers are known to fit, so a failed call never leaves a SID without
  // its domain.
  std::memcpy(sid, bytes.data(), bytes.size());
  win32::security::Store(account->domain, domainName);
  *sidBytes = static_cast<DWORD>(bytes.size());
  *domainChars = static_cast<DWORD>(account->domain.size());
  *use = account->use;
  return TRUE;
}
