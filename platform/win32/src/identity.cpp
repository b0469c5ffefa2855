/*
 * Maps Linux uids to Windows-style SIDs and account names, and decides which uids count as
 * administrators. Root and two configurable service uids have fixed SIDs; other uids get the
 * machine's SID plus a number derived from the uid. The machine SID is kept in a file that is
 * created on first use, and the settings come from an accounts file that is read again on each
 * query, so nothing is cached in memory.
 */
#include "win32/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "win32/machine.h"
#include "win32/utf.h"

namespace win32::identity {
namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);

std::map<std::string, std::string> ReadAccountsConfig() {
  std::map<std::string, std::string> values;
  std::ifstream in(machine::Root() / "machine/accounts");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Testing for '=' first means line[0] is read on a non-empty line.
    if (eq == std::string::npos || line[0] == '#') continue;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a repeated key keeps its
    // last value.
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

uid_t ConfiguredUid(const char* key) {
  auto values = ReadAccountsConfig();
  auto it = values.find(key);
  if (it == values.end()) return kNoUid;
  try {
    return static_cast<uid_t>(std::stoul(it->second));
  } catch (...) {
    // Text that is no number, or one too large for stoul, counts as not configured.
    return kNoUid;
  }
}

std::string AdminGroup() {
  auto values = ReadAccountsConfig();
  auto it = values.find("admin_group");
  return it == values.end() ? "tolm-admins" : it->second;
}

}  // namespace

bool ElevationGrantedToEveryAccount() {
  auto values = ReadAccountsConfig();
  auto it = values.find("elevation_grant");
  return it != values.end() && it->second == "1";
}

namespace {

// Machine RIDs start at 1000 on the original platform; uids below that are shifted above the
// well-known RIDs so that no uid maps onto Administrator (500) or Guest (501).
uint32_t RidForUid(uid_t uid) { return uid >= 1000 ? uid : 0x10000 + uid; }
uid_t UidForRid(uint32_t rid) { return rid >= 0x10000 ? rid - 0x10000 : rid; }

}  // namespace

std::u16string MachineDomainSid() {
  auto path = machine::Root() / "machine/machine-sid";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // An account that may not write the machine's files still reads the SID made for it.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string sid;
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    char buf[128] = {};
    // Read under the lock: of several processes starting together, one finds the file empty and
    // writes the SID, and the others then read that one.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n > 0) {
      sid.assign(buf, static_cast<size_t>(n));
      while (!sid.empty() && (sid.back() == '\n' || sid.back() == ' ')) sid.pop_back();
    } else {
      std::random_device rd;
      std::ostringstream os;
      os << "S-1-5-21-" << (rd() % 4000000000u) << '-' << (rd() % 4000000000u) << '-'
         << (rd() % 4000000000u);
      sid = os.str();
      std::string line = sid + "\n";
      // Fails when the file could only be opened for reading; the fixed fallback below is then
      // returned.
      if (::write(fd, line.data(), line.size()) < 0) sid.clear();
    }
    ::close(fd);
  }
  if (sid.empty()) sid = "S-1-5-21-0-0-0";
  return Utf8ToUtf16(sid);
}

std::u16string SidStringForUid(uid_t uid) {
  if (uid == 0) return u"S-1-5-18";
  if (uid == ConfiguredUid("network_service_uid")) return u"S-1-5-20";
  if (uid == ConfiguredUid("local_service_uid")) return u"S-1-5-19";
  // For example, uid 1000 ends in "-1000", while uid 33 ends in "-65569" (65536 + 33).
  return MachineDomainSid() + u"-" + Utf8ToUtf16(std::to_string(RidForUid(uid)));
}

std::optional<uid_t> UidForSidString(std::u16string_view sid) {
  if (sid == u"S-1-5-18") return 0;
  if (sid == u"S-1-5-20" || sid == u"S-1-5-19") {
    uid_t uid = ConfiguredUid(sid == u"S-1-5-20" ? "network_service_uid" : "local_service_uid");
    if (uid == kNoUid) return std::nullopt;
    return uid;
  }
  // The trailing dash keeps a domain ending in "-12" from matching a SID that goes on with "-123".
  std::u16string domain = MachineDomainSid() + u"-";
  if (sid.size() <= domain.size() || sid.substr(0, domain.size()) != domain) return std::nullopt;
  std::string rid = Utf16ToUtf8(sid.substr(domain.size()));
  // Ten digits at most keep stoull from overflowing; the range check after it turns away values
  // such as 4294967296.
  if (rid.empty() || rid.size() > 10 || rid.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  uint64_t value = std::stoull(rid);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return UidForRid(static_cast<uint32_t>(value));
}

std::optional<gid_t> AdministratorsGroupId() {
  std::string group = AdminGroup();
  struct group gr {};
  struct group* result = nullptr;
  std::vector<char> buf(16384);
  // A group that does not exist is reported as return value 0 with a null result, so both are
  // tested.
  if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  return result->gr_gid;
}

bool IsAdministratorUid(uid_t uid) {
  if (uid == 0) return true;
  std::string group = AdminGroup();
  struct group gr {};
  struct group* result = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return false;
  struct passwd pw {};
  struct passwd* pwResult = nullptr;
  // A second buffer, because gr.gr_mem still points into the first one.
  std::vector<char> pbuf(16384);
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwResult) == 0 && pwResult != nullptr) {
    // A group's member list usually omits accounts that have it as their primary group, so that is
    // compared separately.
    if (pw.pw_gid == gr.gr_gid) return true;
    for (char** m = gr.gr_mem; *m != nullptr; ++m)
      if (std::string(*m) == pw.pw_name) return true;
  }
  return false;
}

std::u16string AccountNameForUid(uid_t uid) {
  if (uid == 0) return u"SYSTEM";
  if (uid == ConfiguredUid("network_service_uid")) return u"NETWORK SERVICE";
  if (uid == ConfiguredUid("local_service_uid")) return u"LOCAL SERVICE";
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr)
    return Utf8ToUtf16(pw.pw_name);
  return Utf8ToUtf16("uid" + std::to_string(uid));
}

}  // namespace win32::identity
