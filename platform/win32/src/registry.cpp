/*
 * Serves the Windows registry calls from hives kept as SQLite databases. A call turns its HKEY
 * into a KeyObject through Base, joins the subkey path and view to it with Resolve, checks rights,
 * and then finds the key's row by folded path or known id under the hive's lock. Changes run
 * through InWriteTransaction, which commits or rolls back as a whole and then announces them.
 * Opened handles live in a process-wide table with its own mutex, and the process view is an
 * atomic that predefined roots read. HKEY_USERS has no hive of its own, so code must test
 * usersList before it touches a hive pointer.
 */
#include "win32/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "registry_keys.h"
#include "registry_store.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/sddl.h"
#include "win32/utf.h"

namespace win32::registry {
namespace {

using detail::Caller;
using detail::CurrentCaller;
using detail::Hive;
using detail::KeyObject;
using detail::Statement;

// The generic bits of a Windows access mask. NormalizeAccess replaces them with key rights, so an
// opened key never stores them.
constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kGenericExecute = 0x20000000;
constexpr DWORD kGenericAll = 0x10000000;
constexpr DWORD kMaximumAllowed = 0x02000000;
// Asking for one of these makes CheckAccess demand write permission on the hive; a mask without
// them needs read permission only.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// 65536 handles at once; beyond that InsertKey fails with ERROR_NOT_ENOUGH_MEMORY until some are
// closed.
constexpr size_t kMaxOpenKeys = 1 << 16;

// Read each time Base makes a predefined root. Opened keys keep the view they were opened with, so
// a later change does not reach them.
std::atomic<int> g_processView{static_cast<int>(View::k64)};

// ---- The table of opened keys ----

struct KeyTable {
  std::mutex mutex;  // guards keys and next
  // Shared ownership lets a call that already fetched its key finish even when another thread
  // closes the handle meanwhile.
  std::unordered_map<uintptr_t, std::shared_ptr<KeyObject>> keys;
  // Moves upwards only, so the value of a closed handle is not handed to the next key that is
  // opened.
  uintptr_t next = 0x1000;
};

KeyTable& Keys() {
  static auto* table = new KeyTable;  // never destroyed: keys may be closed during exit
  return *table;
}

// Gives the key a handle value and stores it: the first is 0x1000, the next 0x1004, and so on.
// *result is written only on success.
LSTATUS InsertKey(std::shared_ptr<KeyObject> key, PHKEY result) {
  auto& table = Keys();
  std::lock_guard lock(table.mutex);
  if (table.keys.size() >= kMaxOpenKeys) return ERROR_NOT_ENOUGH_MEMORY;
  uintptr_t value = table.next;
  table.next += 4;
  table.keys.emplace(value, std::move(key));
  *result = reinterpret_cast<HKEY>(value);
  return ERROR_SUCCESS;
}

// Predefined handles are 32-bit constants sign-extended to 64 bits: 0x80000002 becomes
// 0xFFFFFFFF80000002. Both the set upper half and bit 31 are required, which the small counted
// values of the table do not have.
bool IsPredefined(HKEY key) {
  auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
  return (value & 0xFFFFFFFF00000000ull) == 0xFFFFFFFF00000000ull && (value & 0x80000000u) != 0;
}

bool IsSystemSid(std::u16string_view sid) { return sid == u"S-1-5-18"; }

// Folds a to z only, which is enough for SIDs and the fixed suffix compared below: "s-1-5-18"
// becomes "S-1-5-18". Other characters pass unchanged.
std::u16string AsciiUpper(std::u16string_view text) {
  std::u16string upper(text);
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  return upper;
}

// The hive and path of HKEY_USERS\<sid>.
LSTATUS UserHiveFor(std::u16string sid, std::shared_ptr<Hive>* hive, std::u16string* prefix) {
  // Done first, because the comparisons below and the SID lookup work on the upper-case form.
  sid = AsciiUpper(sid);
  // These two have no user hive. Their keys lie in the machine hive, below USERS\.DEFAULT and
  // USERS\S-1-5-18.
  if (sid == u".DEFAULT" || IsSystemSid(sid)) {
    *hive = Hive::Machine();
    *prefix = u"USERS\\" + sid;
    return ERROR_SUCCESS;
  }
  std::u16string classes;
  constexpr std::u16string_view kClasses = u"_CLASSES";
  // HKEY_USERS\<sid>_Classes is another name for Software\Classes in that user's hive:
  // "S-1-5-21-7_CLASSES" gives the SID "S-1-5-21-7" and the prefix Software\Classes. A bare
  // "_CLASSES" is not cut, since no SID would remain.
  if (sid.size() > kClasses.size() &&
      sid.compare(sid.size() - kClasses.size(), kClasses.size(), kClasses) == 0) {
    sid.resize(sid.size() - kClasses.size());
    classes = u"Software\\Classes";
  }
  // A SID that maps to no local user has no hive, so it is reported as a missing key. For a plain
  // user SID the prefix stays empty, which means the root of the hive.
  auto uid = identity::UidForSidString(sid);
  if (!uid) return ERROR_FILE_NOT_FOUND;
  *hive = Hive::ForUser(*uid, sid);
  *prefix = classes;
  return ERROR_SUCCESS;
}

// Fills in the hive and path of the caller's own root, with extra below it. The separator is added
// only after a non-empty prefix: an ordinary user gets "Software\Classes\Local Settings", the
// system account "USERS\S-1-5-18\Software\Classes\Local Settings".
LSTATUS CurrentUserBase(KeyObject* out, std::u16string_view extra) {
  const Caller& caller = CurrentCaller();
  std::u16string prefix;
  LSTATUS rc = UserHiveFor(caller.sid, &out->hive, &prefix);
  if (rc != ERROR_SUCCESS) return rc;
  if (!extra.empty())
    prefix += prefix.empty() ? std::u16string(extra) : u"\\" + std::u16string(extra);
  out->path = prefix;
  return ERROR_SUCCESS;
}

// The key an HKEY names: a predefined root, made afresh, or an opened key of the table.
LSTATUS Base(HKEY key, std::shared_ptr<KeyObject>* out) {
  // The shared pointer is copied under the table lock, so the object outlives a concurrent
  // RegCloseKey for as long as the caller holds it.
  if (!IsPredefined(key)) {
    auto& table = Keys();
    std::lock_guard lock(table.mutex);
    auto it = table.keys.find(reinterpret_cast<uintptr_t>(key));
    if (it == table.keys.end()) return ERROR_INVALID_HANDLE;
    *out = it->second;
    return ERROR_SUCCESS;
  }
  // No id is set on a predefined root, so KeyRow looks it up by path on each call and finds it
  // even if its row was made later.
  auto object = std::make_shared<KeyObject>();
  object->predefined = true;
  // This mask does not decide anything by itself: for predefined keys Require goes to the hive's
  // own permissions.
  object->access = KEY_ALL_ACCESS;
  object->view32 = ProcessView() == View::k32;
  LSTATUS rc = ERROR_SUCCESS;
  if (key == HKEY_LOCAL_MACHINE) {
    object->hive = Hive::Machine();
    object->path = u"MACHINE";
  } else if (key == HKEY_CLASSES_ROOT) {
    // The root of classes is the machine's branch alone; the user's Software\Classes is not merged
    // into it.
    object->hive = Hive::Machine();
    object->path = u"MACHINE\\SOFTWARE\\Classes";
  } else if (key == HKEY_CURRENT_CONFIG) {
    object->hive = Hive::Machine();
    object->path = u"MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
  } else if (key == HKEY_USERS) {
    // Marks the list of users. The hive pointer stays null and the path empty, so each caller must
    // handle this case before using either.
    object->usersList = true;
  } else if (key == HKEY_CURRENT_USER) {
    rc = CurrentUserBase(object.get(), u"");
  } else if (key == HKEY_CURRENT_USER_LOCAL_SETTINGS) {
    rc = CurrentUserBase(object.get(), u"Software\\Classes\\Local Settings");
  } else {
    // Performance data and the dynamic-data root are not kept by this machine.
    rc = ERROR_INVALID_HANDLE;
  }
  if (rc != ERROR_SUCCESS) return rc;
  // Lookups and change records go by the folded path, so it must be made after the path is final.
  object->folded = detail::FoldUtf8(object->path);
  *out = std::move(object);
  return ERROR_SUCCESS;
}

// Cuts at each backslash: "A\B" gives A and B, and an empty path gives no parts at all, which
// stands for the hive's root. Empty levels would come out as empty parts; Resolve refuses them in
// subkeys beforehand.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find(u'\\', start);
    parts.emplace_back(
        path.substr(start, slash == std::u16string_view::npos ? slash : slash - start));
    if (slash == std::u16string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Joins the first count levels, so a caller can walk down a path one prefix at a time. count must
// not exceed the number of parts.
std::u16string JoinPath(const std::vector<std::u16string>& parts, size_t count) {
  std::u16string path;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) path += u'\\';
    path += parts[i];
  }
  return path;
}

// The key a call addresses: the base, the subkey path below it and the view.
struct Target {
  // Null when usersList is set.
  std::shared_ptr<Hive> hive;
  std::u16string path;
  std::string folded;
  bool view32 = false;
  bool usersList = false;
  // The levels of path, made when a caller needs them (creating and deleting keys).
  const std::vector<std::u16string>& parts() const {
    // Split once and kept, so path must not change after the first call. Plain opens never pay for
    // the split.
    if (!split) {
      levels = SplitPath(path);
      split = true;
    }
    return levels;
  }

 private:
  mutable std::vector<std::u16string> levels;
  mutable bool split = false;
};

// Turns a base key and a subkey into a Target: checks the syntax, settles the view, picks the
// hive, and redirects the 32-bit view. It works on names alone and does not test whether the key
// exists.
LSTATUS Resolve(const KeyObject& base, LPCWSTR subKey, REGSAM sam, Target* target) {
  std::u16string_view sub = subKey == nullptr ? std::u16string_view() : std::u16string_view(subKey);
  if (!sub.empty() && sub.front() == u'\\') return ERROR_BAD_PATHNAME;
  // One trailing backslash is forgiven: "A\" means "A". With "A\\" one is left, and the empty last
  // level is refused by the loop below.
  if (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
  if (sub.size() > MAX_KEY_PATH_CHARS) return ERROR_INVALID_PARAMETER;
  // Every level named, none longer than a key name may be.
  size_t levelStart = 0;
  // Runs one step past the last character so that the final level is checked too. For "AB\C"
  // levels end at 2 and 4; for "A\\B" the second separator sits at levelStart, so the level is
  // empty and the path is refused.
  for (size_t i = 0; i <= sub.size() && !sub.empty(); ++i) {
    if (i < sub.size() && sub[i] != u'\\') continue;
    if (i == levelStart) return ERROR_BAD_PATHNAME;
    if (i - levelStart > MAX_KEY_NAME_CHARS) return ERROR_INVALID_PARAMETER;
    levelStart = i + 1;
  }
  // Asking for both views at once contradicts itself. With neither flag the subkey inherits the
  // view of its base.
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  target->view32 = (sam & KEY_WOW64_32KEY) != 0   ? true
                   : (sam & KEY_WOW64_64KEY) != 0 ? false
                                                  : base.view32;

  std::u16string path;
  // Below HKEY_USERS the first level selects the hive and only the rest is a path in it:
  // "<sid>\Software\X" becomes "Software\X" in that user's hive.
  if (base.usersList) {
    if (sub.empty()) {
      target->usersList = true;
      return ERROR_SUCCESS;
    }
    size_t slash = sub.find(u'\\');
    std::u16string prefix;
    LSTATUS rc = UserHiveFor(std::u16string(sub.substr(0, slash)), &target->hive, &prefix);
    if (rc != ERROR_SUCCESS) return rc;
    path = prefix;
    if (slash != std::u16string_view::npos) {
      if (!path.empty()) path += u'\\';
      path += sub.substr(slash + 1);
    }
  } else {
    target->hive = base.hive;
    path = base.path;
    if (!sub.empty()) {
      if (!path.empty()) path += u'\\';
      path += sub;
    }
  }
  // The path keeps the caller's spelling for names that get stored, while the folded copy is for
  // comparing. Both are changed at the same offset below, which relies on folding keeping the
  // length of the MACHINE\SOFTWARE prefix.
  std::u16string folded = detail::Fold(path);
  // The 32-bit view of the machine's software is kept below WOW6432Node.
  constexpr std::u16string_view kSoftware = u"MACHINE\\SOFTWARE";
  constexpr std::u16string_view kRedirected = u"WOW6432NODE";
  // MACHINE\SOFTWARE\App becomes MACHINE\SOFTWARE\WOW6432Node\App, and MACHINE\SOFTWARE itself
  // becomes the WOW6432Node key. The test for a following backslash keeps a sibling such as
  // MACHINE\SOFTWAREX out.
  if (target->view32 && target->hive->machine() &&
      std::u16string_view(folded).substr(0, kSoftware.size()) == kSoftware &&
      (folded.size() == kSoftware.size() || folded[kSoftware.size()] == u'\\')) {
    // std::min matters when the path is exactly MACHINE\SOFTWARE: substr at 17 of a 16-character
    // string would throw.
    std::u16string_view next =
        std::u16string_view(folded).substr(std::min(folded.size(), kSoftware.size() + 1));
    next = next.substr(0, next.find(u'\\'));
    // A path that already names WOW6432Node is left alone. This also covers subkeys of a key
    // opened in the 32-bit view, whose stored path was redirected before; otherwise the node would
    // be inserted twice.
    if (folded.size() == kSoftware.size() || next != kRedirected) {
      path.insert(kSoftware.size(), u"\\WOW6432Node");
      folded.insert(kSoftware.size(), u"\\WOW6432NODE");
    }
  }
  target->path = std::move(path);
  target->folded = Utf16ToUtf8(folded);
  return ERROR_SUCCESS;
}

// Gives the rights a key is opened with. View flags and generic bits are taken out, and each
// generic bit is replaced by the key rights it stands for.
REGSAM NormalizeAccess(REGSAM desired, const Hive* hive, const Caller& caller) {
  REGSAM access = desired & ~(KEY_WOW64_RES | kGenericRead | kGenericWrite | kGenericExecute |
                              kGenericAll | kMaximumAllowed);
  if (desired & kGenericRead) access |= KEY_READ;
  if (desired & kGenericWrite) access |= KEY_WRITE;
  if (desired & kGenericExecute) access |= KEY_EXECUTE;
  if (desired & kGenericAll) access |= KEY_ALL_ACCESS;
  // The maximum is everything for a caller who may write the hive and KEY_READ for one who may
  // only read. CheckKeyDescriptor may narrow it further.
  if (desired & kMaximumAllowed)
    access |= (hive == nullptr || hive->MayWrite(caller)) ? KEY_ALL_ACCESS : KEY_READ;
  return access;
}

// Tests the hive as a whole, not the single key. Reading is required even for a pure write
// request.
LSTATUS CheckAccess(const Hive& hive, REGSAM access) {
  const Caller& caller = CurrentCaller();
  if (!hive.MayRead(caller)) return ERROR_ACCESS_DENIED;
  if ((access & kWriteRights) != 0 && !hive.MayWrite(caller)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Rights an operation needs on an opened key; predefined keys are checked against the hive.
LSTATUS Require(const KeyObject& key, REGSAM right) {
  // The list of users can be read but not changed through its handle. Refusing write rights here
  // also keeps RegSetValueExW and RegDeleteValueW from reaching the null hive.
  if (key.usersList) return (right & kWriteRights) != 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  if (key.predefined) return CheckAccess(*key.hive, right);
  // An opened key is judged by the rights fixed when it was opened; all of the requested bits must
  // be there.
  return (key.access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Looks a key up by path (caller holds the hive lock). Volatile keys of an earlier boot are gone.
// *sddl (may be null) receives the key's own descriptor, empty when it has none.
LSTATUS FindKey(Hive& hive, const std::string& folded, int64_t* id, bool* isVolatile = nullptr,
                std::string* sddl = nullptr) {
  // A hive without its database has no keys, so reads of it end here and not in an SQL error.
  if (!hive.present()) return ERROR_FILE_NOT_FOUND;
  Hive::CachedKey key{};
  // The cache is asked first. A row read from the database is remembered, but a miss is not, so a
  // missing key is queried again each time.
  if (!hive.FindCached(folded, &key)) {
    Statement find(hive, "SELECT id, volatile, sddl FROM keys WHERE path=?1");
    find.Bind(1, folded);
    int rc = find.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return detail::ErrorFromSqlite(rc, false);
    key = {find.Int(0), find.Int(1), find.Text(2)};
    hive.Remember(folded, key);
  }
  // volatileBoot is 0 for a permanent key, otherwise the boot it was made in: a key of boot 7 is
  // missing in boot 8. The test follows both the cached and the queried route, since either can
  // deliver a stale row.
  if (key.volatileBoot != 0 && static_cast<uint64_t>(key.volatileBoot) != detail::CurrentBoot())
    return ERROR_FILE_NOT_FOUND;
  *id = key.id;
  if (isVolatile != nullptr) *isVolatile = key.volatileBoot != 0;
  if (sddl != nullptr) *sddl = std::move(key.sddl);
  return ERROR_SUCCESS;
}

// The descriptor that security attributes give a new key, as SDDL (empty: none);
// ERROR_INVALID_SECURITY_DESCR for one that is not a descriptor.
LSTATUS SddlOf(const SECURITY_ATTRIBUTES* attributes, std::string* sddl) {
  // Cleared first, so no attributes, or attributes with a null descriptor, leave it empty and the
  // new key gets no descriptor of its own.
  sddl->clear();
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  auto descriptor = security::FromBinary(attributes->lpSecurityDescriptor);
  if (!descriptor) return ERROR_INVALID_SECURITY_DESCR;
  *sddl = Utf16ToUtf8(security::ToSddl(*descriptor));
  return ERROR_SUCCESS;
}

// The check of an open against the key's own descriptor: ERROR_ACCESS_DENIED unless it grants
// the caller every right asked for (a descriptor that no longer parses grants nothing). A request
// for the maximum allowed is narrowed to what the descriptor grants. This is an access check of
// the registry calls: the hive file's permissions are the boundary against reading it directly.
LSTATUS CheckKeyDescriptor(const std::string& sddl, REGSAM desired, REGSAM* access) {
  // Without its own descriptor a key is governed by the hive's permissions, which CheckAccess has
  // already tested.
  if (sddl.empty()) return ERROR_SUCCESS;
  auto descriptor = security::ParseSddl(Utf8ToUtf16(sddl));
  if (!descriptor) return ERROR_ACCESS_DENIED;
  uid_t uid = CurrentCaller().uid;
  // View flags choose a path and are not rights, so they must not reach the descriptor check.
  REGSAM asked = desired & ~KEY_WOW64_RES;
  if (!security::AccessAllowed(*descriptor, uid, asked, security::kKeyGenericMapping))
    return ERROR_ACCESS_DENIED;
  // The mask can only lose bits here: what the hive check left in it is kept only where the
  // descriptor grants it as well.
  if (asked & kMaximumAllowed)
    *access &= security::GrantedAccess(*descriptor, uid, security::kKeyGenericMapping);
  return ERROR_SUCCESS;
}

// The row of an opened key, or ERROR_KEY_DELETED when it went away (caller holds the lock).
LSTATUS KeyRow(KeyObject& key, int64_t* id) {
  // A predefined root was never opened, so it counts as not found; an opened key whose hive is
  // gone counts as deleted.
  if (!key.hive->present()) return key.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  // Keys without an id are the predefined roots, which are looked up by path each time.
  if (key.id == 0) {
    LSTATUS rc = FindKey(*key.hive, key.folded, id);
    return rc;
  }
  // The row is sought by id and not by path: a key that was deleted and made again under another
  // id must not pass for the one this handle opened.
  Statement alive(*key.hive, "SELECT volatile FROM keys WHERE id=?1");
  alive.Bind(1, key.id);
  int rc = alive.Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return detail::ErrorFromSqlite(rc, false);
  int64_t boot = alive.Int(0);
  if (boot != 0 && static_cast<uint64_t>(boot) != detail::CurrentBoot()) return ERROR_KEY_DELETED;
  *id = key.id;
  return ERROR_SUCCESS;
}

// The id to read values by: the known id, checked only when a read misses.
LSTATUS ReadId(KeyObject& key, int64_t* id) {
  // Saves a query on each successful read. A caller that finds nothing must then ask KeyRow,
  // otherwise a deleted key would look like an empty one.
  if (key.id != 0) {
    *id = key.id;
    return ERROR_SUCCESS;
  }
  return KeyRow(key, id);
}

// "A\B\C" gives "A\B"; a top-level name gives the empty string, which is the folded path of the
// hive's root.
std::string ParentFolded(const std::string& folded) {
  auto slash = folded.rfind('\\');
  return slash == std::string::npos ? std::string() : folded.substr(0, slash);
}

// Sets the key's last write time. Called inside the transaction of the change itself, so a
// rollback takes the new time back too.
void Touch(Hive& hive, int64_t id, uint64_t now) {
  Statement touch(hive, "UPDATE keys SET modified=?1 WHERE id=?2");
  touch.Bind(1, static_cast<int64_t>(now)).Bind(2, id);
  touch.Step();
}

// Keys that stand for a hive or a predefined root; they cannot be deleted.
bool IsProtectedPath(const Hive& hive, const std::vector<std::u16string>& parts) {
  // An empty path is the root of a hive. In a user's hive it is the only key protected.
  if (parts.empty()) return true;
  if (!hive.machine()) return false;
  std::u16string top = detail::Fold(parts[0]);
  // The single-level keys of the machine hive, such as MACHINE and USERS, hold the predefined
  // roots.
  if (parts.size() == 1) return true;
  // USERS\.DEFAULT and USERS\S-1-5-18 stand for whole user hives; keys deeper down may be deleted.
  if (top == u"USERS") return parts.size() == 2;
  // Compared as whole paths, so MACHINE\SOFTWARE\App stays deletable while MACHINE\SOFTWARE does
  // not.
  std::u16string path = detail::Fold(JoinPath(parts, parts.size()));
  return path == u"MACHINE\\SOFTWARE" || path == u"MACHINE\\SYSTEM" ||
         path == u"MACHINE\\SOFTWARE\\CLASSES" ||
         path == u"MACHINE\\SYSTEM\\CURRENTCONTROLSET\\HARDWARE PROFILES\\CURRENT";
}

// A null name means the key's default value, which is stored under the empty name.
std::string Utf8Name(LPCWSTR name) { return name == nullptr ? std::string() : Utf16ToUtf8(name); }

// Needed only when a value is stored; for queries and deletions an overlong name simply matches
// nothing.
LSTATUS CheckValueName(LPCWSTR name) {
  return U16Length(name) > MAX_VALUE_NAME_CHARS ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Runs fn inside one write transaction of the hive, under its lock.
// A deletion (freesSpace) that fails for want of space is tried once more with the space kept in
// reserve for it, so that deleting keys can make room on a full disk.
template <typename Fn>
LSTATUS InWriteTransaction(Hive& hive, Fn&& fn, bool freesSpace = false) {
  // Held across both attempts, so no other user of the lock gets between a failed deletion and its
  // retry.
  auto lock = hive.Lock();
  for (int attempt = 0;; ++attempt) {
    LSTATUS rc = hive.Begin();
    if (rc == ERROR_SUCCESS) {
      // Must come before fn. FindKey treats volatile rows of an earlier boot as missing, so
      // CreateLevels would insert a path that is still stored, and the subkey test in
      // DeleteKeyImpl would count dead children.
      hive.PurgeStaleVolatile(detail::CurrentBoot());
      rc = fn();
      // An error from fn undoes all it wrote, for example the upper levels of a path whose last
      // level failed.
      if (rc != ERROR_SUCCESS)
        hive.Rollback();
      else
        rc = hive.Commit();
    }
    // The retry covers a full disk met in Begin, fn or Commit. fn may therefore run twice and must
    // start afresh each time, as the lambdas here do by declaring their state inside.
    if (rc == ERROR_DISK_FULL && freesSpace && attempt == 0 && hive.ReleaseReserve()) continue;
    // Announced only after the commit, so that whoever is notified can already read the new state.
    if (rc == ERROR_SUCCESS) detail::ChangesMade();
    return rc;
  }
}

// Creates the missing levels of target (caller inside a write transaction); the key itself, when
// it is new, keeps the descriptor sddl. *existingSddl receives the descriptor of the key when it
// was there already.
LSTATUS CreateLevels(Hive& hive, const Target& target, bool makeVolatile, const std::string& sddl,
                     int64_t* id, DWORD* disposition, std::string* existingSddl) {
  const Caller& caller = CurrentCaller();
  // 0 marks a permanent key. For a volatile one the current boot is stored, and it applies to each
  // level this call has to create, not only the last.
  uint64_t boot = makeVolatile ? detail::CurrentBoot() : 0;
  uint64_t now = detail::NowFileTime();
  int64_t parent = 1;  // the hive's own root
  bool parentVolatile = false;
  std::string parentFolded;
  *disposition = REG_OPENED_EXISTING_KEY;
  const auto& parts = target.parts();
  // Walks down from the root, one prefix per round. For Software\A\B with only Software present,
  // round 1 moves parent to Software, round 2 inserts A, and round 3 inserts B below A. The
  // disposition left at the end is that of the last level.
  for (size_t i = 1; i <= parts.size(); ++i) {
    std::string folded = detail::FoldUtf8(JoinPath(parts, i));
    int64_t existing = 0;
    bool existingVolatile = false;
    bool last = i == parts.size();
    // Only the last level's descriptor matters to the caller; those of the levels above are not
    // asked for.
    LSTATUS rc = FindKey(hive, folded, &existing, &existingVolatile, last ? existingSddl : nullptr);
    if (rc == ERROR_SUCCESS) {
      parent = existing;
      parentVolatile = existingVolatile;
      parentFolded = folded;
      *disposition = REG_OPENED_EXISTING_KEY;
      continue;
    }
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    // A permanent key below a volatile one would lose its parent at the next boot, so it is
    // refused.
    if (parentVolatile && !makeVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    Statement insert(hive,
                     "INSERT INTO keys(parent, name, path, volatile, owner, modified, sddl) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // The name keeps the caller's spelling for enumeration, while path holds the folded form used
    // for lookups.
    insert.Bind(1, parent).Bind(2, Utf16ToUtf8(parts[i - 1])).Bind(3, folded);
    insert.Bind(4, static_cast<int64_t>(boot))
        .Bind(5, Utf16ToUtf8(caller.sid))
        .Bind(6, static_cast<int64_t>(now));
    if (last && !sddl.empty()) insert.Bind(7, sddl);  // unbound: NULL, no descriptor of its own
    int step = insert.Step();
    if (step != SQLITE_DONE) return detail::ErrorFromSqlite(step, true);
    // Read straight after the insert, because a later insert on the same connection would replace
    // it.
    int64_t created = sqlite3_last_insert_rowid(hive.db());
    Touch(hive, parent, now);
    // The change belongs to the parent, whose list of subkeys grew. parentFolded is still the
    // level above at this point and moves on below.
    hive.RecordChange(parentFolded, detail::kChangeName);
    parent = created;
    parentVolatile = makeVolatile;
    parentFolded = folded;
    *disposition = REG_CREATED_NEW_KEY;
  }
  *id = parent;
  return ERROR_SUCCESS;
}

// Makes the handle for a resolved target. Rights and existence must have been checked by the
// caller; id is 0 for the list of users, which has no row.
LSTATUS OpenTarget(const Target& target, REGSAM access, PHKEY result, int64_t id) {
  auto object = std::make_shared<KeyObject>();
  object->hive = target.hive;
  object->id = id;
  object->path = target.path;
  object->folded = target.folded;
  object->access = access;
  object->view32 = target.view32;
  object->usersList = target.usersList;
  return InsertKey(std::move(object), result);
}

// Deletes key `folded` with everything below it, or only what it holds when keepSelf (caller
// inside a write transaction).
LSTATUS DeleteSubtree(Hive& hive, int64_t id, const std::string& folded, bool keepSelf) {
  // Collected before the rows go, since the paths could not be read afterwards. Only direct
  // children are listed.
  std::vector<std::string> children;
  if (keepSelf) {
    // Watchers of the keys below learn that their keys are gone.
    Statement list(hive, "SELECT path FROM keys WHERE parent=?1");
    list.Bind(1, id);
    while (list.Step() == SQLITE_ROW) children.push_back(list.Text(0));
  }
  // In byte order '\' is 0x5C and ']' is 0x5D. For key "A" the range from "A\" up to "A]" takes in
  // "A\B" and "A\B\C" but not "AB" or "A_B". folded must not be empty; callers ensure this by
  // refusing protected paths first.
  std::string low = folded + "\\";
  std::string high = folded + "]";  // ']' follows '\' : the range holds exactly the descendants
  // Values go first, because the subquery finds their owners through key rows that the next
  // statement deletes.
  Statement vals(
      hive,
      "DELETE FROM vals WHERE key=?1 OR key IN (SELECT id FROM keys WHERE path>=?2 AND path<?3)");
  vals.Bind(1, id).Bind(2, low).Bind(3, high);
  int rc = vals.Step();
  if (rc != SQLITE_DONE) return detail::ErrorFromSqlite(rc, true);
  // The range covers the descendants alone; the key's own row goes through the id test, which ?4
  // switches off when keepSelf is set.
  Statement keys(hive, "DELETE FROM keys WHERE (path>=?1 AND path<?2) OR (id=?3 AND ?4=0)");
  keys.Bind(1, low).Bind(2, high).Bind(3, id).Bind(4, keepSelf ? 1 : 0);
  rc = keys.Step();
  if (rc != SQLITE_DONE) return detail::ErrorFromSqlite(rc, true);
  uint64_t now = detail::NowFileTime();
  // The kept key lost both subkeys and values, so both kinds of change are recorded for it.
  if (keepSelf) {
    Touch(hive, id, now);
    hive.RecordChange(folded, detail::kChangeName | detail::kChangeLastSet);
    for (const auto& child : children) hive.RecordChange(child, detail::kChangeDeleted);
  } else {
    // When the key itself goes, the parent is what changed: it gets the new write time and the
    // name change, while watchers of the key learn of its deletion.
    std::string parent = ParentFolded(folded);
    int64_t parentId = 0;
    if (FindKey(hive, parent, &parentId) == ERROR_SUCCESS) Touch(hive, parentId, now);
    hive.RecordChange(parent, detail::kChangeName);
    hive.RecordChange(folded, detail::kChangeDeleted);
  }
  return ERROR_SUCCESS;
}

// Deletes one key that has no subkeys. The null subkey is an error, but an empty string names the
// key of the handle itself.
LSTATUS DeleteKeyImpl(HKEY key, LPCWSTR subKey, REGSAM view) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> base;
  LSTATUS rc = Base(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  Target target;
  rc = Resolve(*base, subKey, view, &target);
  if (rc != ERROR_SUCCESS) return rc;
  // usersList must be tested first, since the hive pointer is null in that case.
  if (target.usersList || IsProtectedPath(*target.hive, target.parts())) return ERROR_ACCESS_DENIED;
  // Deleting the key behind an opened handle needs DELETE on that handle. For a named subkey the
  // handle's rights are not asked, only the hive's permissions below.
  if (*subKey == 0 && !base->predefined && (base->access & DELETE) == 0) return ERROR_ACCESS_DENIED;
  rc = CheckAccess(*target.hive, DELETE);
  if (rc != ERROR_SUCCESS) return rc;
  Hive& hive = *target.hive;
  if (!hive.present()) return ERROR_FILE_NOT_FOUND;
  return InWriteTransaction(
      hive,
      [&]() -> LSTATUS {
        // Looked up inside the transaction, so the test for subkeys and the deletion see the same
        // state and no child can be added between them.
        int64_t id = 0;
        LSTATUS found = FindKey(hive, target.folded, &id);
        if (found != ERROR_SUCCESS) return found;
        Statement child(hive, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
        child.Bind(1, id);
        int step = child.Step();
        if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;  // a key with subkeys is refused
        if (step != SQLITE_DONE) return detail::ErrorFromSqlite(step, false);
        return DeleteSubtree(hive, id, target.folded, false);
      },
      true);
}

// Deletes a key with all that lies below it. With a null or empty subkey the handle's own key is
// emptied but stays; a named subkey goes as well.
LSTATUS DeleteTreeImpl(HKEY key, LPCWSTR subKey) {
  std::shared_ptr<KeyObject> base;
  LSTATUS rc = Base(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  bool keepSelf = subKey == nullptr || *subKey == 0;
  Target target;
  // No view flag is passed, so the subkey is resolved in the view of the base key.
  rc = Resolve(*base, subKey, 0, &target);
  if (rc != ERROR_SUCCESS) return rc;
  if (target.usersList || IsProtectedPath(*target.hive, target.parts())) return ERROR_ACCESS_DENIED;
  if (keepSelf && !base->predefined &&
      (base->access & (KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS)) == 0)
    return ERROR_ACCESS_DENIED;
  rc = CheckAccess(*target.hive, DELETE);
  if (rc != ERROR_SUCCESS) return rc;
  Hive& hive = *target.hive;
  if (!hive.present()) return ERROR_FILE_NOT_FOUND;
  return InWriteTransaction(
      hive,
      [&]() -> LSTATUS {
        int64_t id = 0;
        LSTATUS found = FindKey(hive, target.folded, &id);
        if (found != ERROR_SUCCESS) return found;
        return DeleteSubtree(hive, id, target.folded, keepSelf);
      },
      true);
}

// The names shown below HKEY_USERS: the two kept in the machine hive and one for each user hive.
std::vector<std::u16string> UsersListNames() {
  std::vector<std::u16string> names{u".DEFAULT", u"S-1-5-18"};
  for (auto& sid : Hive::UserHiveSids()) names.push_back(sid);
  // Sorted without regard to case, so that an index means the same name from one enumeration call
  // to the next while the set of users is unchanged.
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return detail::Fold(a) < detail::Fold(b); });
  return names;
}

// Splits a 64-bit time into halves: 0x100000002 gives high 1 and low 2. A null pointer means the
// caller does not want it.
void FileTimeOut(PFILETIME out, uint64_t value) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(value);
  out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Copies a UTF-16 name with its terminator into a caller's buffer of *chars characters.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars) {
  // Equality fails too, because the terminator needs a place: a name of 3 characters needs *chars
  // of at least 4. On failure *chars is left as it was; on success it holds the length without the
  // terminator.
  if (name.size() >= *chars) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = 0;
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Key classes are not stored, so each key reports an empty one. The buffer is touched only when
// its size is given and not zero.
void EmptyClass(LPWSTR keyClass, LPDWORD classChars) {
  if (classChars == nullptr) return;
  if (keyClass != nullptr && *classChars > 0) keyClass[0] = 0;
  *classChars = 0;
}

}  // namespace

// Affects predefined roots used from now on, on all threads of the process.
void SetProcessView(View view) { g_processView.store(static_cast<int>(view)); }
View ProcessView() { return static_cast<View>(g_processView.load()); }

}  // namespace win32::registry

using namespace win32::registry;  // NOLINT: the Windows calls below are global
using win32::registry::detail::Hive;
using win32::registry::detail::KeyObject;
using win32::registry::detail::Statement;

// Opens an existing key and never creates one. Permission on the hive is tested before the lookup,
// so a caller without it gets ERROR_ACCESS_DENIED whether or not the key exists.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // The link option is accepted but changes nothing in the steps below; other options are refused.
  if ((options & ~REG_OPTION_OPEN_LINK) != 0) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> base;
  LSTATUS rc = Base(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  Target target;
  rc = Resolve(*base, subKey, desired, &target);
  if (rc != ERROR_SUCCESS) return rc;
  const auto& caller = win32::registry::detail::CurrentCaller();
  // Has to follow Resolve, because the meaning of the maximum allowed depends on the hive the path
  // led to.
  REGSAM access = NormalizeAccess(desired, target.hive.get(), caller);
  if (target.usersList) {
    // The list has no hive to check against, so write rights are given to administrators alone.
    if ((access & kWriteRights) != 0 && !caller.admin) return ERROR_ACCESS_DENIED;
    return OpenTarget(target, access, result, 0);
  }
  rc = CheckAccess(*target.hive, access);
  if (rc != ERROR_SUCCESS) return rc;
  int64_t id = 0;
  std::string sddl;
  {
    // The lock covers only the lookup. The descriptor is checked on the copy in sddl, and a key
    // deleted after this point is caught by KeyRow in later calls.
    auto lock = target.hive->Lock();
    rc = FindKey(*target.hive, target.folded, &id, nullptr, &sddl);
  }
  if (rc != ERROR_SUCCESS) return rc;
  rc = CheckKeyDescriptor(sddl, desired, &access);
  if (rc != ERROR_SUCCESS) return rc;
  return OpenTarget(target, access, result, id);
}

// Opens the key if it exists and otherwise creates it with the missing levels above it. The caller
// learns which happened through disposition.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition) {
  (void)keyClass;
  if (result == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if ((options & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) != 0)
    return ERROR_INVALID_PARAMETER;
  std::string newSddl;
  // Parsed before anything is looked up or written, so a bad descriptor cannot leave a
  // half-finished creation behind.
  LSTATUS invalid = win32::registry::SddlOf(security, &newSddl);
  if (invalid != ERROR_SUCCESS) return invalid;
  std::shared_ptr<KeyObject> base;
  LSTATUS rc = Base(key, &base);
  if (rc != ERROR_SUCCESS) return rc;
  Target target;
  rc = Resolve(*base, subKey, desired, &target);
  if (rc != ERROR_SUCCESS) return rc;
  const auto& caller = win32::registry::detail::CurrentCaller();
  REGSAM access = NormalizeAccess(desired, target.hive.get(), caller);
  if (target.usersList) {
    if ((access & kWriteRights) != 0 && !caller.admin) return ERROR_ACCESS_DENIED;
    if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
    return OpenTarget(target, access, result, 0);
  }
  Hive& hive = *target.hive;
  rc = CheckAccess(hive, access);
  if (rc != ERROR_SUCCESS) return rc;
  int64_t id = 0;
  DWORD how = REG_OPENED_EXISTING_KEY;
  std::string sddl;
  {
    // Tried first without a transaction, so opening an existing key writes nothing and works for
    // callers who may only read.
    auto lock = hive.Lock();
    rc = FindKey(hive, target.folded, &id, nullptr, &sddl);
  }
  if (rc == ERROR_FILE_NOT_FOUND) {
    // Creation changes the hive whatever rights were asked for, so even a KEY_READ request needs
    // write permission once the key is missing.
    if (!hive.MayWrite(caller)) return ERROR_ACCESS_DENIED;
    if (!hive.present()) return ERROR_ACCESS_DENIED;
    // CreateLevels repeats the lookup under the transaction. If another caller made the key since
    // the first look, how stays at opened and sddl receives that key's descriptor for the check
    // below.
    rc = InWriteTransaction(hive, [&]() {
      return CreateLevels(hive, target, (options & REG_OPTION_VOLATILE) != 0, newSddl, &id, &how,
                          &sddl);
    });
  }
  if (rc != ERROR_SUCCESS) return rc;
  // An existing key (also one another caller created meanwhile) is opened as RegOpenKeyExW
  // would; the creator of a new key gets what it asked for.
  if (how == REG_OPENED_EXISTING_KEY) {
    rc = CheckKeyDescriptor(sddl, desired, &access);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (disposition != nullptr) *disposition = how;
  return OpenTarget(target, access, result, id);
}

// Predefined roots are not in the table, so closing them succeeds and does nothing. Closing the
// same opened handle twice gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::shared_ptr<KeyObject> doomed;  // released outside the lock
  {
    auto& table = Keys();
    std::lock_guard lock(table.mutex);
    auto it = table.keys.find(reinterpret_cast<uintptr_t>(key));
    if (it == table.keys.end()) return ERROR_INVALID_HANDLE;
    doomed = std::move(it->second);
    table.keys.erase(it);
  }
  // Watches are registered under the handle's number. They are cancelled after the table lock is
  // released, so the two locks are not nested here.
  win32::registry::detail::CancelWatches(reinterpret_cast<uintptr_t>(key));
  return ERROR_SUCCESS;
}

// Reads one value, or only its type and size when data is null. The answer comes from the hive's
// value cache when it can.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  if (object->usersList) return ERROR_FILE_NOT_FOUND;
  Hive& hive = *object->hive;
  std::string folded =
      valueName == nullptr ? std::string() : win32::registry::detail::FoldUtf8(valueName);
  // Held until the function returns, which also keeps the pointer from FindValue valid while the
  // answer is copied.
  auto lock = hive.Lock();
  int64_t id = 0;
  rc = ReadId(*object, &id);
  if (rc != ERROR_SUCCESS) return rc;
  // A value read before, while the hive is unchanged, is answered from this process's copy.
  auto answer = [&](const Hive::CachedValue& value) -> LSTATUS {
    if (!value.found) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value.type;
    size_t size = value.data.size();
    if (data != nullptr) {
      // With 10 bytes stored and room for 4, the caller gets the type, a size of 10 and
      // ERROR_MORE_DATA, and the buffer stays untouched.
      if (*dataSize < size) {
        *dataSize = static_cast<DWORD>(size);
        return ERROR_MORE_DATA;
      }
      if (size != 0) std::memcpy(data, value.data.data(), size);
    }
    if (dataSize != nullptr) *dataSize = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
  };
  if (const auto* cached = hive.FindValue(id, folded)) return answer(*cached);
  Hive::CachedValue value;
  {
    Statement read(hive, "SELECT type, data FROM vals WHERE key=?1 AND lname=?2");
    read.Bind(1, id).Bind(2, folded);
    int step = read.Step();
    if (step == SQLITE_ROW) {
      value.found = true;
      value.type = static_cast<DWORD>(read.Int(0));
      // An empty blob may come back as a null pointer; the data then stays empty and the value
      // still counts as found.
      const auto* bytes = static_cast<const BYTE*>(read.BlobData(1));
      if (bytes != nullptr) value.data.assign(bytes, bytes + read.BlobSize(1));
    } else if (step != SQLITE_DONE) {
      return win32::registry::detail::ErrorFromSqlite(step, false);
    }
  }
  // ReadId trusted the stored id, so a miss may mean that the key is gone. KeyRow tells
  // ERROR_KEY_DELETED from a value that is merely absent.
  if (!value.found) {
    LSTATUS alive = KeyRow(*object, &id);
    if (alive != ERROR_SUCCESS) return alive;
  }
  // Answered before the value is remembered, because the move empties it. Absent values are
  // remembered too, so repeated queries for them need no SQL.
  LSTATUS result = answer(value);
  hive.RememberValue(id, folded, std::move(value));
  return result;
}

// Creates or replaces one value. The bytes are stored as given; a string is neither checked nor
// terminated here, which RegGetValueW makes up for when reading.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  (void)reserved;
  if (data == nullptr && dataSize != 0) return ERROR_NOACCESS;
  if (dataSize > MAX_VALUE_DATA_BYTES) return ERROR_INVALID_PARAMETER;
  LSTATUS rc = CheckValueName(valueName);
  if (rc != ERROR_SUCCESS) return rc;
  std::shared_ptr<KeyObject> object;
  rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  Hive& hive = *object->hive;
  std::string name = Utf8Name(valueName);
  std::string folded =
      valueName == nullptr ? std::string() : win32::registry::detail::FoldUtf8(valueName);
  return InWriteTransaction(hive, [&]() -> LSTATUS {
    int64_t id = 0;
    // Asked inside the transaction and not through ReadId, since otherwise a value could be
    // written for a key that no longer exists.
    LSTATUS alive = KeyRow(*object, &id);
    if (alive != ERROR_SUCCESS) return alive;
    // Values are unique by key and folded name. The update leaves name alone, so setting "PATH"
    // over "Path" changes the data but keeps the first spelling.
    Statement write(hive,
                    "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(key, lname) DO UPDATE SET type=excluded.type, data=excluded.data");
    write.Bind(1, id)
        .Bind(2, name)
        .Bind(3, folded)
        .Bind(4, static_cast<int64_t>(type))
        .BindBlob(5, data, dataSize);
    int step = write.Step();
    if (step != SQLITE_DONE) return win32::registry::detail::ErrorFromSqlite(step, true);
    Touch(hive, id, win32::registry::detail::NowFileTime());
    hive.RecordChange(object->folded, win32::registry::detail::kChangeLastSet);
    return ERROR_SUCCESS;
  });
}

// Removes one value. It needs the right to set values, not DELETE, which concerns the key itself.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::shared_ptr<KeyObject> object;
  LSTATUS rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  Hive& hive = *object->hive;
  if (!hive.present()) return ERROR_FILE_NOT_FOUND;
  std::string folded =
      valueName == nullptr ? std::string() : win32::registry::detail::FoldUtf8(valueName);
  return InWriteTransaction(
      hive,
      [&]() -> LSTATUS {
        int64_t id = 0;
        LSTATUS alive = KeyRow(*object, &id);
        if (alive != ERROR_SUCCESS) return alive;
        Statement erase(hive, "DELETE FROM vals WHERE key=?1 AND lname=?2");
        erase.Bind(1, id).Bind(2, folded);
        int step = erase.Step();
        if (step != SQLITE_DONE) return win32::registry::detail::ErrorFromSqlite(step, true);
        // Must be read before Touch, whose own UPDATE would replace the count. The error rolls the
        // transaction back, so the key's write time stays unchanged.
        if (sqlite3_changes(hive.db()) == 0) return ERROR_FILE_NOT_FOUND;
        Touch(hive, id, win32::registry::detail::NowFileTime());
        hive.RecordChange(object->folded, win32::registry::detail::kChangeLastSet);
        return ERROR_SUCCESS;
      },
      true);
}

// Reads a value with a filter on its type and makes sure that strings end in a terminator. It is
// built on the calls above, so their access checks apply.
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type,
                     PVOID data, LPDWORD dataSize) {
  constexpr DWORD kUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE
  // At least one type must be allowed, or no value could pass the filter below.
  if ((data != nullptr && dataSize == nullptr) || (flags & RRF_RT_ANY) == 0)
    return ERROR_INVALID_PARAMETER;
  // Saved as the true size of the caller's buffer. The failure path clears that many bytes, and
  // only when RRF_ZEROONFAILURE is set.
  DWORD kept = dataSize != nullptr ? *dataSize : 0;
  auto fail = [&](LSTATUS rc) {
    if ((flags & RRF_ZEROONFAILURE) != 0 && data != nullptr && kept != 0)
      std::memset(data, 0, kept);
    return rc;
  };
  HKEY opened = key;
  HKEY toClose = nullptr;
  if (subKey != nullptr && *subKey != 0) {
    REGSAM view = (flags & RRF_SUBKEY_WOW6464KEY)   ? KEY_WOW64_64KEY
                  : (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY
                                                    : 0;
    LSTATUS rc = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE | view, &toClose);
    if (rc != ERROR_SUCCESS) return fail(rc);
    opened = toClose;
  }
  DWORD actualType = 0;
  DWORD size = 0;
  // The first call learns the size and the second fetches the bytes into a private copy, so the
  // caller's buffer is not written before the type has been checked.
  LSTATUS rc = RegQueryValueExW(opened, valueName, nullptr, &actualType, nullptr, &size);
  std::vector<BYTE> bytes;
  if (rc == ERROR_SUCCESS) {
    // The two extra bytes keep the vector from being empty, so a value of size 0 is also read into
    // a real buffer. The resize after the read trims to what arrived.
    bytes.resize(size + 2);
    rc = RegQueryValueExW(opened, valueName, nullptr, &actualType, bytes.data(), &size);
    bytes.resize(size);
  }
  // Closed before the result is looked at, so no later return can leak the handle.
  if (toClose != nullptr) RegCloseKey(toClose);
  if (rc != ERROR_SUCCESS) return fail(rc);
  DWORD allowed = 0;
  switch (actualType) {
    case REG_NONE:
      allowed = RRF_RT_REG_NONE;
      break;
    case REG_SZ:
      allowed = RRF_RT_REG_SZ;
      break;
    case REG_EXPAND_SZ:
      allowed = RRF_RT_REG_EXPAND_SZ;
      break;
    case REG_BINARY:
      allowed = RRF_RT_REG_BINARY;
      if ((flags & RRF_RT_ANY) == RRF_RT_DWORD && size == 4) allowed = RRF_RT_DWORD;
      if ((flags & RRF_RT_ANY) == RRF_RT_QWORD && size == 8) allowed = RRF_RT_QWORD;
      break;
    case REG_DWORD:
      allowed = RRF_RT_REG_DWORD;
      break;
    case REG_MULTI_SZ:
      allowed = RRF_RT_REG_MULTI_SZ;
      break;
    case REG_QWORD:
      allowed = RRF_RT_REG_QWORD;
      break;
    default:
      allowed = RRF_RT_ANY;
      break;
  }
  if ((flags & allowed) == 0) return fail(kUnsupportedType);
  // This registry never expands references, so an expandable string is given only as stored.
  if (actualType == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0)
    return fail(ERROR_INVALID_PARAMETER);
  if (actualType == REG_SZ || actualType == REG_EXPAND_SZ || actualType == REG_MULTI_SZ) {
    // An odd length is filled up first, because the terminator test reads whole two-byte
    // characters counted from the end.
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    auto nulAt = [&](size_t fromEnd) {
      return bytes.size() >= fromEnd * 2 && bytes[bytes.size() - fromEnd * 2] == 0 &&
             bytes[bytes.size() - fromEnd * 2 + 1] == 0;
    };
    if (!nulAt(1)) bytes.insert(bytes.end(), {0, 0});
    // A list needs two terminators, the last string's and its own. Empty data grows to 2 bytes
    // above and to 4 here; "a" with one terminator grows from 4 bytes to 6.
    if (actualType == REG_MULTI_SZ && (bytes.size() < 4 || !nulAt(2)))
      bytes.insert(bytes.end(), {0, 0});
  }
  if (type != nullptr) *type = actualType;
  if (dataSize != nullptr) {
    // Compared with the size after terminators were added: 4 stored bytes of "ab" need a buffer of
    // 6. The reported size is therefore enough for the next try.
    if (data != nullptr && kept < bytes.size()) {
      *dataSize = static_cast<DWORD>(bytes.size());
      return fail(ERROR_MORE_DATA);
    }
    if (data != nullptr && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    *dataSize = static_cast<DWORD>(bytes.size());
  }
  return ERROR_SUCCESS;
}

// Passes no view flag, so the key is deleted in the view of the handle.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return DeleteKeyImpl(key, subKey, 0); }

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM viewFlags, DWORD reserved) {
  // Only the two view flags may be given; both together are refused later by Resolve.
  if (reserved != 0 || (viewFlags & ~KEY_WOW64_RES) != 0) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(key, subKey, viewFlags);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) { return DeleteTreeImpl(key, subKey); }

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey) { return DeleteTreeImpl(key, subKey); }

// Returns the subkey at a position, not after a cursor. Creating or deleting subkeys between calls
// shifts the positions, so a caller that deletes while enumerating should not simply count
// upwards.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classChars, PFILETIME lastWriteTime) {
  if (name == nullptr || nameChars == nullptr || reserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_ENUMERATE_SUB_KEYS);
  if (rc != ERROR_SUCCESS) return rc;
  if (object->usersList) {
    auto names = UsersListNames();
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    rc = CopyName(names[index], name, nameChars);
    if (rc == ERROR_SUCCESS) EmptyClass(keyClass, classChars);
    FileTimeOut(lastWriteTime, 0);
    return rc;
  }
  Hive& hive = *object->hive;
  auto lock = hive.Lock();
  int64_t id = 0;
  rc = ReadId(*object, &id);
  if (rc != ERROR_SUCCESS) return rc;
  // Reads do not purge, so volatile rows of an earlier boot may still be stored and are filtered
  // out here. Ordering by the folded path gives a fixed order without regard to case.
  Statement list(hive,
                 "SELECT name, modified FROM keys WHERE parent=?1 AND (volatile=0 OR volatile=?2) "
                 "ORDER BY path LIMIT 1 OFFSET ?3");
  list.Bind(1, id)
      .Bind(2, static_cast<int64_t>(win32::registry::detail::CurrentBoot()))
      .Bind(3, index);
  int step = list.Step();
  // No row means either that the index is past the end or that the key is gone; KeyRow decides
  // which.
  if (step == SQLITE_DONE) {
    LSTATUS alive = KeyRow(*object, &id);
    return alive != ERROR_SUCCESS ? alive : ERROR_NO_MORE_ITEMS;
  }
  if (step != SQLITE_ROW) return win32::registry::detail::ErrorFromSqlite(step, false);
  rc = CopyName(win32::Utf8ToUtf16(list.Text(0)), name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  EmptyClass(keyClass, classChars);
  FileTimeOut(lastWriteTime, static_cast<uint64_t>(list.Int(1)));
  return ERROR_SUCCESS;
}

// Returns the value at a position, with type and data if wanted.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  if (valueName == nullptr || valueNameChars == nullptr || reserved != nullptr ||
      (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  if (object->usersList) return ERROR_NO_MORE_ITEMS;
  Hive& hive = *object->hive;
  auto lock = hive.Lock();
  int64_t id = 0;
  rc = ReadId(*object, &id);
  if (rc != ERROR_SUCCESS) return rc;
  // Ordered by row id, which an overwrite through RegSetValueExW keeps, so replacing a value's
  // data does not move it.
  Statement list(hive,
                 "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
  list.Bind(1, id).Bind(2, index);
  int step = list.Step();
  if (step == SQLITE_DONE) {
    LSTATUS alive = KeyRow(*object, &id);
    return alive != ERROR_SUCCESS ? alive : ERROR_NO_MORE_ITEMS;
  }
  if (step != SQLITE_ROW) return win32::registry::detail::ErrorFromSqlite(step, false);
  rc = CopyName(win32::Utf8ToUtf16(list.Text(0)), valueName, valueNameChars);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != nullptr) *type = static_cast<DWORD>(list.Int(1));
  size_t size = list.BlobSize(2);
  if (data != nullptr) {
    // By now the name, its length and the type are already written. A caller who retries with a
    // larger buffer must set the name's size again first.
    if (*dataSize < size) {
      *dataSize = static_cast<DWORD>(size);
      return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, list.BlobData(2), size);
  }
  if (dataSize != nullptr) *dataSize = static_cast<DWORD>(size);
  return ERROR_SUCCESS;
}

// Counts subkeys and values and finds the longest of each by walking all their rows, so the cost
// grows with the size of the key.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyChars, LPDWORD maxClassChars,
                         LPDWORD values, LPDWORD maxValueNameChars, LPDWORD maxValueBytes,
                         LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD keyCount = 0, keyLongest = 0, valueCount = 0, nameLongest = 0, dataLongest = 0;
  uint64_t modified = 0;
  if (object->usersList) {
    auto names = UsersListNames();
    keyCount = static_cast<DWORD>(names.size());
    for (const auto& n : names) keyLongest = std::max(keyLongest, static_cast<DWORD>(n.size()));
  } else {
    Hive& hive = *object->hive;
    auto lock = hive.Lock();
    int64_t id = 0;
    // The full check is needed here: with a stale id the queries below would find no rows, and a
    // deleted key would be reported as an empty one.
    rc = KeyRow(*object, &id);
    if (rc != ERROR_SUCCESS) return rc;
    Statement keys(hive, "SELECT name FROM keys WHERE parent=?1 AND (volatile=0 OR volatile=?2)");
    keys.Bind(1, id).Bind(2, static_cast<int64_t>(win32::registry::detail::CurrentBoot()));
    while (keys.Step() == SQLITE_ROW) {
      ++keyCount;
      // Names are stored as UTF-8 but measured in UTF-16 units, since callers size their buffers
      // by this: "é" is 2 bytes yet counts as 1. The terminator is not included.
      keyLongest =
          std::max(keyLongest, static_cast<DWORD>(win32::Utf8ToUtf16(keys.Text(0)).size()));
    }
    Statement vals(hive, "SELECT name, length(data) FROM vals WHERE key=?1");
    vals.Bind(1, id);
    while (vals.Step() == SQLITE_ROW) {
      ++valueCount;
      nameLongest =
          std::max(nameLongest, static_cast<DWORD>(win32::Utf8ToUtf16(vals.Text(0)).size()));
      dataLongest = std::max(dataLongest, static_cast<DWORD>(vals.Int(1)));
    }
    Statement when(hive, "SELECT modified FROM keys WHERE id=?1");
    when.Bind(1, id);
    if (when.Step() == SQLITE_ROW) modified = static_cast<uint64_t>(when.Int(0));
  }
  EmptyClass(keyClass, classChars);
  if (subKeys != nullptr) *subKeys = keyCount;
  if (maxSubKeyChars != nullptr) *maxSubKeyChars = keyLongest;
  if (maxClassChars != nullptr) *maxClassChars = 0;
  if (values != nullptr) *values = valueCount;
  if (maxValueNameChars != nullptr) *maxValueNameChars = nameLongest;
  if (maxValueBytes != nullptr) *maxValueBytes = dataLongest;
  if (securityDescriptorBytes != nullptr) *securityDescriptorBytes = 0;
  FileTimeOut(lastWriteTime, modified);
  return ERROR_SUCCESS;
}

// Registers a watch on a key. The arguments, the handle's rights and the key's existence are
// checked here; AddWatch does the rest.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous) {
  constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                             REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
  // Unknown bits are refused, and so is a filter that names no kind of change, because such a
  // watch could not fire.
  if ((notifyFilter & ~(kFilters | REG_NOTIFY_THREAD_AGNOSTIC)) != 0 ||
      (notifyFilter & kFilters) == 0)
    return ERROR_INVALID_PARAMETER;
  if (asynchronous && event == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObject> object;
  LSTATUS rc = Base(key, &object);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Require(*object, KEY_NOTIFY);
  if (rc != ERROR_SUCCESS) return rc;
  if (object->usersList) return ERROR_NOT_SUPPORTED;
  // An opened key must still exist. A predefined root is not tested, so it can be watched even
  // while its row or hive is missing. The lock ends with this block, before AddWatch is called.
  if (!object->predefined) {
    auto lock = object->hive->Lock();
    int64_t id = 0;
    rc = KeyRow(*object, &id);
    if (rc != ERROR_SUCCESS) return rc;
  }
  // The handle's number identifies the watch, so that RegCloseKey can cancel it by the same
  // number.
  return win32::registry::detail::AddWatch(reinterpret_cast<uintptr_t>(key), *object,
                                           watchSubtree != 0, notifyFilter, event,
                                           asynchronous != 0);
}

namespace win32::registry {

// Splits a written key name into root and subkey, without regard to case: "hklm\Software\" gives
// HKEY_LOCAL_MACHINE and "Software". A name without a backslash gives an empty subkey.
bool SplitKeyName(std::u16string_view fullName, HKEY* root, std::u16string* subKey) {
  auto slash = fullName.find(u'\\');
  std::u16string head = detail::Fold(fullName.substr(0, slash));
  HKEY found = nullptr;
  if (head == u"HKLM" || head == u"HKEY_LOCAL_MACHINE")
    found = HKEY_LOCAL_MACHINE;
  else if (head == u"HKCU" || head == u"HKEY_CURRENT_USER")
    found = HKEY_CURRENT_USER;
  else if (head == u"HKCR" || head == u"HKEY_CLASSES_ROOT")
    found = HKEY_CLASSES_ROOT;
  else if (head == u"HKU" || head == u"HKEY_USERS")
    found = HKEY_USERS;
  else if (head == u"HKCC" || head == u"HKEY_CURRENT_CONFIG")
    found = HKEY_CURRENT_CONFIG;
  // The outputs are left untouched when the root is unknown.
  if (found == nullptr) return false;
  *root = found;
  *subKey = slash == std::u16string_view::npos ? std::u16string()
                                               : std::u16string(fullName.substr(slash + 1));
  while (!subKey->empty() && subKey->back() == u'\\') subKey->pop_back();
  return true;
}

std::u16string FoldName(std::u16string_view name) { return detail::Fold(name); }

std::string HiveFolderForTesting() { return (machine::Root() / "registry").string(); }

std::string MachineHiveFileForTesting() { return detail::Hive::Machine()->file(); }

LSTATUS PrepareUserHive(uid_t uid) { return static_cast<LSTATUS>(detail::Hive::PrepareUser(uid)); }

// Prepares the hive of each user named in the machine's profile list. One failure does not stop
// the others; the last error met is returned.
LSTATUS PrepareProfileHives() {
  HKEY list = nullptr;
  // The 64-bit view is asked for outright, so the result does not depend on the process view,
  // which could lead to WOW6432Node.
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                             u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                             KEY_READ | KEY_WOW64_64KEY, &list);
  // No profile list means that there is nothing to prepare, which is not an error.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  LSTATUS result = ERROR_SUCCESS;
  char16_t name[MAX_KEY_NAME_CHARS + 1];
  for (DWORD index = 0;; ++index) {
    // Set again in each round, because RegEnumKeyExW replaces it with the length of the name it
    // returned.
    DWORD chars = MAX_KEY_NAME_CHARS + 1;
    if (RegEnumKeyExW(list, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    auto uid = identity::UidForSidString(name);
    // Skips names that belong to no local user, and uid 0.
    if (!uid || *uid == 0) continue;
    LSTATUS made = PrepareUserHive(*uid);
    if (made != ERROR_SUCCESS) result = made;
  }
  RegCloseKey(list);
  return result;
}

}  // namespace win32::registry
