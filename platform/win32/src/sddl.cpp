// Security descriptors: SDDL, the self-relative binary form, access checks and files.
#include "win32/sddl.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/sid.h"
#include "win32/utf.h"

namespace win32::security {
namespace {

// Converts security descriptors between SDDL text, the SecurityDescriptor structure and
// self-relative bytes, checks access against them and applies them to files. On a file a
// descriptor lives twice: as bytes in an extended attribute and as POSIX owner, group and mode.
// Derive computes both from a descriptor and ApplyDerived writes them to a Target. New objects
// first merge in the folder's inheritable entries, and recent results are remembered with stamps
// of the identity files they depend on. The Win32 calls at the end wrap these functions and return
// malloc'ed copies.
constexpr size_t kMaxSddlChars = 65536;
// The size field of an ACL has 16 bits, so a longer list could not state its own length.
constexpr size_t kMaxAclBytes = 0xFFFF;
// Changing this name would leave descriptors already stored on files unread.
constexpr const char* kAttributeName = "user.tolm.security";
constexpr DWORD kMaximumAllowed = 0x02000000;
constexpr DWORD kReadControl = 0x00020000;
constexpr DWORD kWriteDac = 0x00040000;
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileExecute = 0x0020;
constexpr DWORD kFileDeleteChild = 0x0040;
constexpr DWORD kDelete = 0x00010000;
constexpr DWORD kFileAll = 0x001F01FF;
constexpr DWORD kFileRead = 0x00120089;
constexpr DWORD kFileWrite = 0x00120116;
constexpr DWORD kFileExec = 0x001200A0;

// The code must be two capital letters: Is raises only the text it compares, and ReadRights moves
// on by two characters per code.
struct Right {
  const char16_t* code;
  DWORD mask;
};
// Combined rights first, so that the writer prefers them.
constexpr Right kRights[] = {
    {u"FA", kFileAll},
    {u"FR", kFileRead},
    {u"FW", kFileWrite},
    {u"FX", kFileExec},
    {u"KA", 0x000F003F},
    {u"KR", 0x00020019},
    {u"KW", 0x00020006},
    {u"KX", 0x00020019},
    {u"GA", kGenericAllRight},
    {u"GR", kGenericReadRight},
    {u"GW", kGenericWriteRight},
    {u"GX", kGenericExecuteRight},
    {u"RC", kReadControl},
    {u"SD", kDelete},
    {u"WD", kWriteDac},
    {u"WO", 0x00080000},
    {u"RP", 0x10},
    {u"WP", 0x20},
    {u"CC", 0x01},
    {u"DC", 0x02},
    {u"LC", 0x04},
    {u"SW", 0x08},
    {u"LO", 0x80},
    {u"DT", 0x40},
    {u"CR", 0x100},
};
// Kept apart from kRights because the same bits have other names there: 0x1, 0x2 and 0x4 are CC,
// DC and LC in an ordinary entry.
constexpr Right kLabelRights[] = {{u"NR", 0x1}, {u"NW", 0x2}, {u"NX", 0x4}};

struct Flag {
  const char16_t* code;
  BYTE bit;
};
// FA stands here for a failed-access audit and in kRights for full file access. They do not clash,
// because flags and rights sit in different fields of an entry.
constexpr Flag kAceFlags[] = {{u"OI", OBJECT_INHERIT_ACE},
                              {u"CI", CONTAINER_INHERIT_ACE},
                              {u"NP", NO_PROPAGATE_INHERIT_ACE},
                              {u"IO", INHERIT_ONLY_ACE},
                              {u"ID", INHERITED_ACE},
                              {u"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
                              {u"FA", FAILED_ACCESS_ACE_FLAG}};

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }

// Tests for code at pos without regard to the case of text. Too little text left gives false, so
// callers need no bounds check of their own.
bool Is(std::u16string_view text, size_t pos, std::u16string_view code) {
  if (pos + code.size() > text.size()) return false;
  for (size_t i = 0; i < code.size(); ++i)
    if (Upper(text[pos + i]) != code[i]) return false;
  return true;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Returns a view into the same text, so it is valid no longer than that text.
std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A cursor over one SDDL text, used for a single Run. It holds a view, so the text must outlive
// it. The Read methods advance pos_ and report failure by a code or false; Run turns that into an
// empty result.
class Parser {
 public:
  explicit Parser(std::u16string_view text) : text_(text) {}

  std::optional<SecurityDescriptor> Run(DWORD* error) {
    SecurityDescriptor sd;
    bool seen[4] = {false, false, false, false};
    SkipSpaces();
    // One pass per part. The parts O:, G:, D: and S: may come in any order, each at most once, and
    // all may be missing: an empty text gives an empty descriptor.
    while (pos_ < text_.size()) {
      if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != u':')
        return Fail(ERROR_INVALID_PARAMETER, error);
      char16_t tag = Upper(text_[pos_]);
      pos_ += 2;
      int index = tag == u'O' ? 0 : tag == u'G' ? 1 : tag == u'D' ? 2 : tag == u'S' ? 3 : -1;
      if (index < 0 || seen[index]) return Fail(ERROR_INVALID_PARAMETER, error);
      seen[index] = true;
      if (index < 2) {
        std::u16string sid;
        DWORD rc = ReadSid(&sid);
        if (rc != ERROR_SUCCESS) return Fail(rc, error);
        (index == 0 ? sd.owner : sd.group) = sid;
      } else {
        bool isDacl = index == 2;
        bool nullAcl = false;
        if (!ReadAclFlags(isDacl, &sd.control, &nullAcl))
          return Fail(ERROR_INVALID_PARAMETER, error);
        std::vector<Ace>& aces = isDacl ? sd.dacl : sd.sacl;
        while (pos_ < text_.size() && text_[pos_] == u'(') {
          Ace ace;
          DWORD rc = ReadAce(isDacl, &ace);
          if (rc != ERROR_SUCCESS) return Fail(rc, error);
          aces.push_back(std::move(ace));
        }
        // NO_ACCESS_CONTROL means a null list, which grants everything, so entries beside it would
        // contradict it.
        if (nullAcl && !aces.empty()) return Fail(ERROR_INVALID_PARAMETER, error);
        if (isDacl) {
          sd.daclPresent = true;
          sd.daclNull = nullAcl;
          sd.control |= SE_DACL_PRESENT;
        } else {
          sd.saclPresent = true;
          sd.control |= SE_SACL_PRESENT;
        }
        // Measured in binary form, where the limit applies; the length of the text says little
        // about it.
        if (AclToBinary(aces).size() > kMaxAclBytes) return Fail(ERROR_INVALID_ACL, error);
      }
      SkipSpaces();
    }
    if (error != nullptr) *error = ERROR_SUCCESS;
    return sd;
  }

 private:
  static std::optional<SecurityDescriptor> Fail(DWORD code, DWORD* error) {
    if (error != nullptr) *error = code;
    return std::nullopt;
  }

  void SkipSpaces() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // A SID after "O:" or "G:": "S-1-..." up to the next character that cannot be part of it, or
  // exactly two letters of an alias.
  DWORD ReadSid(std::u16string* out) {
    SkipSpaces();
    size_t start = pos_;
    // In O:S-1-5-18G:BA the scan stops at the G, which is neither a digit nor a dash, so the next
    // part needs no separator.
    if (pos_ + 1 < text_.size() && Upper(text_[pos_]) == u'S' && text_[pos_ + 1] == u'-') {
      pos_ += 2;
      while (pos_ < text_.size() &&
             ((text_[pos_] >= u'0' && text_[pos_] <= u'9') || text_[pos_] == u'-'))
        ++pos_;
    } else {
      pos_ = std::min(text_.size(), pos_ + 2);
    }
    std::vector<BYTE> bytes = ParseSidOrAlias(text_.substr(start, pos_ - start));
    // Stored in the string form of the parsed bytes, so an alias and the SID it stands for end up
    // as the same text and can be compared directly later.
    if (bytes.empty()) return ERROR_INVALID_SID;
    *out = SidToString(bytes.data());
    return ERROR_SUCCESS;
  }

  // Collects flags in any order until something else comes, and leaves that for Run to judge. P
  // sets the protected bit, AI and AR the two inheritance bits of the list being read.
  bool ReadAclFlags(bool isDacl, SECURITY_DESCRIPTOR_CONTROL* control, bool* nullAcl) {
    for (;;) {
      SkipSpaces();
      if (Is(text_, pos_, u"NO_ACCESS_CONTROL")) {
        *nullAcl = true;
        pos_ += 17;
      } else if (Is(text_, pos_, u"AI")) {
        *control |= isDacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
        pos_ += 2;
      } else if (Is(text_, pos_, u"AR")) {
        *control |= isDacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
        pos_ += 2;
      } else if (Is(text_, pos_, u"P") && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == u':')) {
        *control |= isDacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
        pos_ += 1;
      } else {
        return true;
      }
    }
  }

  // Reads one entry of the form (type;flags;rights;;;sid). The entry ends at the first closing
  // bracket, and pos_ is moved past it before the fields are looked at.
  DWORD ReadAce(bool isDacl, Ace* ace) {
    size_t close = text_.find(u')', pos_);
    if (close == std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
    std::u16string_view body = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    std::vector<std::u16string_view> fields;
    size_t start = 0;
    // Empty fields are kept, so A;;FA;;;WD splits into the six fields A, nothing, FA, nothing,
    // nothing and WD.
    for (;;) {
      size_t semi = body.find(u';', start);
      fields.push_back(
          Trim(body.substr(start, semi == std::u16string_view::npos ? semi : semi - start)));
      if (semi == std::u16string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 6) return ERROR_INVALID_PARAMETER;
    std::u16string type;
    for (char16_t c : fields[0]) type += Upper(c);
    // The type has to suit the list: A and D belong to the DACL, AU and ML to the SACL. An audit
    // entry in a DACL is refused.
    if (isDacl && type == u"A")
      ace->type = ACCESS_ALLOWED_ACE_TYPE;
    else if (isDacl && type == u"D")
      ace->type = ACCESS_DENIED_ACE_TYPE;
    else if (!isDacl && type == u"AU")
      ace->type = SYSTEM_AUDIT_ACE_TYPE;
    else if (!isDacl && type == u"ML")
      ace->type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
    else
      return ERROR_INVALID_PARAMETER;
    if (!ReadAceFlags(fields[1], &ace->flags)) return ERROR_INVALID_PARAMETER;
    if (!ReadRights(fields[2], ace->type == SYSTEM_MANDATORY_LABEL_ACE_TYPE, &ace->mask))
      return ERROR_INVALID_PARAMETER;
    // The fourth and fifth fields would name object types; entries that use them are refused,
    // since Ace has nowhere to keep them here.
    if (!fields[3].empty() || !fields[4].empty()) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> sid = ParseSidOrAlias(fields[5]);
    if (sid.empty()) return ERROR_INVALID_SID;
    ace->sid = SidToString(sid.data());
    return ERROR_SUCCESS;
  }

  // Codes follow each other without separators, so OICI sets both inherit bits. An unknown code or
  // a single leftover letter fails.
  static bool ReadAceFlags(std::u16string_view text, BYTE* flags) {
    size_t pos = 0;
    while (pos < text.size()) {
      bool found = false;
      for (const auto& flag : kAceFlags) {
        if (Is(text, pos, flag.code)) {
          *flags |= flag.bit;
          pos += 2;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  // Takes either one number or a run of two-letter codes that are combined: FRSD gives 0x00120089
  // | 0x00010000 = 0x00130089. An empty field leaves *mask as it was.
  static bool ReadRights(std::u16string_view text, bool label, DWORD* mask) {
    if (text.empty()) return true;
    if (text[0] >= u'0' && text[0] <= u'9') {
      std::string narrow = Utf16ToUtf8(text);
      char* end = nullptr;
      errno = 0;
      // Base 0 lets the prefix decide: 0x10 is 16, 10 is ten and 010 is eight. The number must use
      // up the whole field and fit in 32 bits; the digit test above has already ruled out a sign.
      unsigned long long value = std::strtoull(narrow.c_str(), &end, 0);
      if (errno != 0 || end == nullptr || *end != 0 || value > 0xFFFFFFFFull) return false;
      *mask = static_cast<DWORD>(value);
      return true;
    }
    size_t pos = 0;
    while (pos < text.size()) {
      bool found = false;
      if (label) {
        for (const auto& right : kLabelRights)
          if (Is(text, pos, right.code)) {
            *mask |= right.mask;
            found = true;
            break;
          }
      }
      // A label entry may also use the ordinary codes; its own table is tried first.
      if (!found)
        for (const auto& right : kRights)
          if (Is(text, pos, right.code)) {
            *mask |= right.mask;
            found = true;
            break;
          }
      if (!found) return false;
      pos += 2;
    }
    return true;
  }

  std::u16string_view text_;
  size_t pos_ = 0;
};

// Runs at least once, so 0 gives "0x0"; 26 gives "0x1a". ReadRights reads this form back as the
// same number.
std::u16string Hex(DWORD value) {
  static const char16_t* digits = u"0123456789abcdef";
  std::u16string text;
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return u"0x" + text;
}

// Writes a mask in the shortest form that loses nothing: a single code for an exact match, then a
// run of codes, then a hex number. A zero mask gives an empty field.
std::u16string RightsText(DWORD mask, BYTE type) {
  if (mask == 0) return {};
  if (type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    std::u16string text;
    DWORD rest = mask;
    for (const auto& right : kLabelRights)
      if (rest & right.mask) {
        text += right.code;
        rest &= ~right.mask;
      }
    // Bits without a label code make the whole mask hex, so 0x3 is written NRNW but 0x9 is written
    // 0x9.
    return rest == 0 ? text : Hex(mask);
  }
  // The first exact match wins, so 0x00020019, which both KR and KX stand for, is written KR.
  for (const auto& right : kRights)
    if (right.mask == mask) return right.code;
  // Single-bit rights only when they cover the whole mask.
  std::u16string text;
  DWORD rest = mask;
  // Index 8 is the first entry after the eight combined file and key rights, so these must stay at
  // the front of the table. A mask of 0x3 becomes CCDC; 0x201 has a bit without a code and becomes
  // 0x201.
  for (size_t i = 8; i < std::size(kRights); ++i)
    if ((rest & kRights[i].mask) == kRights[i].mask) {
      text += kRights[i].code;
      rest &= ~kRights[i].mask;
    }
  return rest == 0 ? text : Hex(mask);
}

// Prefers the short alias and falls back to the full SID when there is none.
std::u16string SidText(const std::u16string& sid) {
  std::u16string alias = AliasForSidString(sid);
  return alias.empty() ? sid : alias;
}

std::u16string AceText(const Ace& ace) {
  std::u16string text = u"(";
  switch (ace.type) {
    case ACCESS_ALLOWED_ACE_TYPE:
      text += u"A";
      break;
    case ACCESS_DENIED_ACE_TYPE:
      text += u"D";
      break;
    case SYSTEM_AUDIT_ACE_TYPE:
      text += u"AU";
      break;
    case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
      text += u"ML";
      break;
    default:
      // Entries read from binary may have other types. They are shown by number, a form that
      // ReadAce does not take.
      text += Hex(ace.type);
      break;
  }
  text += u';';
  for (const auto& flag : kAceFlags)
    if (ace.flags & flag.bit) text += flag.code;
  // The three semicolons enclose the two object fields, which stay empty, so the text has the six
  // fields that ReadAce counts.
  text += u';' + RightsText(ace.mask, ace.type) + u";;;" + SidText(ace.sid) + u")";
  return text;
}

// Copies bytes instead of casting the pointer, because fields inside a descriptor need not be
// aligned. The caller must have sized out to hold them. Put32, Get16 and Get32 work the same way,
// all in the machine's own byte order.
void Put16(std::vector<BYTE>& out, size_t at, WORD value) {
  std::memcpy(out.data() + at, &value, 2);
}
void Put32(std::vector<BYTE>& out, size_t at, DWORD value) {
  std::memcpy(out.data() + at, &value, 4);
}
WORD Get16(const BYTE* p) {
  WORD v;
  std::memcpy(&v, p, 2);
  return v;
}
DWORD Get32(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

// Eight bytes of revision, count and authority, then four for each sub-authority: S-1-5-32-544 has
// two and takes 16 bytes.
size_t SidSize(const BYTE* sid) { return 8 + 4u * sid[1]; }

// Returns the SID at an offset as text, or nothing when it does not lie wholly below limit.
std::optional<std::u16string> SidAt(const BYTE* base, size_t offset, size_t limit) {
  // The fixed eight bytes are checked first, because the count that gives the full size is among
  // them.
  if (offset + 8 > limit) return std::nullopt;
  const BYTE* sid = base + offset;
  if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES || offset + SidSize(sid) > limit)
    return std::nullopt;
  // An aligned copy: SIDs inside descriptors and ACEs need not be aligned.
  std::vector<BYTE> copy(sid, sid + SidSize(sid));
  std::u16string text = SidToString(copy.data());
  // Only a SID that its text names again (authorities this machine can write) is kept.
  if (text.empty() || SidFromString(text) != copy) return std::nullopt;
  return text;
}

// Reads an ACL in two nested bounds: the list must lie below limit, and each entry within the
// list's own size. One bad entry rejects the whole list. Unused room after the last entry is
// allowed.
std::optional<std::vector<Ace>> AclAt(const BYTE* base, size_t offset, size_t limit) {
  if (offset + sizeof(ACL) > limit) return std::nullopt;
  const BYTE* acl = base + offset;
  WORD size = Get16(acl + 2);
  WORD count = Get16(acl + 4);
  // Revision 4 is the one used for lists with object entries; it has the same header.
  if ((acl[0] != ACL_REVISION && acl[0] != 4) || size < sizeof(ACL) || offset + size > limit)
    return std::nullopt;
  std::vector<Ace> aces;
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < count; ++i) {
    if (at + 8 > size) return std::nullopt;
    const BYTE* p = acl + at;
    WORD aceSize = Get16(p + 2);
    // The smallest entry is 8 bytes of header and mask plus the 8 fixed bytes of a SID. This also
    // rules out a size of 0, with which the walk would not move on.
    if (aceSize < 16 || at + aceSize > size) return std::nullopt;
    Ace ace;
    ace.type = p[0];
    ace.flags = p[1];
    ace.mask = Get32(p + 4);
    auto sid = SidAt(p, 8, aceSize);
    if (!sid) return std::nullopt;
    ace.sid = *sid;
    aces.push_back(std::move(ace));
    // Steps by the stated size, not by the length of the SID, so padding after a SID is skipped.
    at += aceSize;
  }
  return aces;
}

// A file's identity, size and times: what tells that it was written or replaced.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  static FileStamp Of(const char* path) {
    FileStamp stamp;
    struct stat st {};
    // A file that cannot be examined gives the default stamp, so two such stamps are equal and a
    // file that appears later counts as a change.
    if (::stat(path, &st) != 0) return stamp;
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  // The change time is compared as well as the modification time, because a program can set the
  // latter back but setting it moves the former.
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

// Starts from a default name and lets the last admin_group= line replace it; the prefix is 12
// characters long. A missing configuration keeps the default. No such group, or a failed lookup,
// gives nothing.
std::optional<gid_t> ReadAdminGroupId(const std::string& accounts) {
  std::string name = "tolm-admins";
  std::ifstream in(accounts);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("admin_group=", 0) == 0) name = line.substr(12);
  struct group gr {};
  struct group* result = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  return result->gr_gid;
}

// The administrators' group of the machine, as its accounts configuration names it. Every file
// made with a security descriptor asks (a log's rotation makes one each time): the answer is
// looked up again only when the machine, its accounts configuration or the group database
// changed, which costs two stats otherwise.
std::optional<gid_t> AdminGroupId() {
  // One string per machine root: its address tells the machine.
  const std::string& accounts = machine::FileBelowRoot("machine/accounts");
  // Taken before the lookup, so that a change made while it runs shows up when the stamps are
  // taken again.
  const FileStamp accountsNow = FileStamp::Of(accounts.c_str());
  const FileStamp groupsNow = FileStamp::Of("/etc/group");
  static std::mutex mutex;
  // Guarded by mutex: the answer and what it was read from.
  static const std::string* seenAccountsFile = nullptr;
  static FileStamp seenAccounts, seenGroups;
  static std::optional<gid_t> seenGroup;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // "No such group" is remembered like any other answer; the null file pointer marks that
    // nothing has been looked up yet. The lookup below runs without the lock, so two threads may
    // both do it, with the same right to store their answer.
    if (seenAccountsFile == &accounts && seenAccounts == accountsNow && seenGroups == groupsNow)
      return seenGroup;
  }
  std::optional<gid_t> group = ReadAdminGroupId(accounts);
  // Only an answer read from files unchanged since their stats is kept.
  if (FileStamp::Of(accounts.c_str()) == accountsNow && FileStamp::Of("/etc/group") == groupsNow) {
    std::lock_guard<std::mutex> lock(mutex);
    seenAccountsFile = &accounts;
    seenAccounts = accountsNow;
    seenGroups = groupsNow;
    seenGroup = group;
  }
  return group;
}

// Adds up what the DACL gives a set of SIDs. For each right the first entry that mentions it
// decides: denying 0x2 and then allowing 0x3 leaves 0x1, while the reverse order leaves 0x3. The
// order of the list must therefore be kept wherever it is copied.
DWORD GrantedForSids(const SecurityDescriptor& sd, const std::vector<std::u16string>& sids,
                     const GenericMapping& mapping, bool isOwner) {
  DWORD everything =
      MapGenericRights(kGenericAllRight, mapping) | STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE;
  // A missing or null DACL grants everything, unlike a present but empty one, which passes the
  // loop without granting anything.
  if (!sd.daclPresent || sd.daclNull) return everything;
  DWORD granted = 0, denied = 0;
  for (const auto& ace : sd.dacl) {
    // Such entries exist to be passed down to children and do not count for the object itself.
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE) continue;
    // S-1-3-4 is the well-known SID for owner rights, so it applies to whoever owns the object.
    bool applies = std::find(sids.begin(), sids.end(), ace.sid) != sids.end() ||
                   (isOwner && ace.sid == u"S-1-3-4");
    if (!applies) continue;
    DWORD mask = MapGenericRights(ace.mask, mapping);
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
      granted |= mask & ~denied;
    else
      denied |= mask & ~granted;
  }
  // An owner can read and change the permissions even when no entry says so, unless an entry that
  // applied denied it.
  if (isOwner) granted |= (kReadControl | kWriteDac) & ~denied;
  return granted;
}

// Looks at one right per bit: kFileRead gives 4, kFileWrite 2, kFileExec 1 and kFileAll 7. Finer
// rights have no place in a POSIX mode and survive only in the stored descriptor.
mode_t BitsFor(DWORD granted) {
  mode_t bits = 0;
  if (granted & kFileReadData) bits |= 4;
  if (granted & kFileWriteData) bits |= 2;
  if (granted & kFileExecute) bits |= 1;
  return bits;
}

// The reverse of BitsFor, used when no descriptor is stored: 5 becomes kFileRead | kFileExec,
// which is 0x001200A9.
DWORD RightsForBits(mode_t bits, bool directory, bool sticky) {
  if (bits == 7 && !sticky) return kFileAll;
  DWORD rights = 0;
  if (bits & 4) rights |= kFileRead;
  // Write permission on a folder includes removing entries made by others, unless the sticky bit
  // withholds that.
  if (bits & 2) rights |= kFileWrite | (directory && !sticky ? kFileDeleteChild : 0);
  if (bits & 1) rights |= kFileExec;
  return rights;
}

// The object a descriptor is applied to: an open file (fd >= 0), which stays the same object
// whatever happens to its name meanwhile, or else a path.
struct Target {
  // A reference, so the path must outlive the Target. It is needed with an open file too, to find
  // the folder it inherits from.
  const std::filesystem::path& path;
  int fd;
  int Stat(struct stat* st) const { return fd >= 0 ? ::fstat(fd, st) : ::stat(path.c_str(), st); }
  int Chown(uid_t owner, gid_t group) const {
    return fd >= 0 ? ::fchown(fd, owner, group) : ::chown(path.c_str(), owner, group);
  }
  int Chmod(mode_t mode) const {
    return fd >= 0 ? ::fchmod(fd, mode) : ::chmod(path.c_str(), mode);
  }
  int SetAttribute(const std::vector<BYTE>& bytes) const {
    return fd >= 0 ? ::fsetxattr(fd, kAttributeName, bytes.data(), bytes.size(), 0)
                   : ::setxattr(path.c_str(), kAttributeName, bytes.data(), bytes.size(), 0);
  }
};

// Sets *error only when it returns false.
bool WriteAttribute(const Target& target, const std::vector<BYTE>& bytes, DWORD* error) {
  if (target.SetAttribute(bytes) == 0) return true;
  int err = errno;
  // A file system without user attributes keeps only the POSIX form.
  if (err == ENOTSUP) return true;
  *error = err == EPERM || err == EACCES ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
  return false;
}

}  // namespace

// The four values go by position: what generic read, write, execute and all stand for.
const GenericMapping kFileGenericMapping{kFileRead, kFileWrite, kFileExec, kFileAll};
const GenericMapping kKeyGenericMapping{0x00020019, 0x00020006, 0x00020019, 0x000F003F};
const GenericMapping kEventGenericMapping{0x00020001, 0x00020002, 0x00100000, 0x001F0003};
const GenericMapping kMutexGenericMapping{0x00020001, 0x00020000, 0x00100000, 0x001F0001};

// The generic bits are taken out and replaced by the specific rights they stand for: generic read
// on a file becomes 0x00120089. Rights that are already specific pass through.
DWORD MapGenericRights(DWORD access, const GenericMapping& mapping) {
  DWORD mapped =
      access & ~(kGenericReadRight | kGenericWriteRight | kGenericExecuteRight | kGenericAllRight);
  if (access & kGenericReadRight) mapped |= mapping.read;
  if (access & kGenericWriteRight) mapped |= mapping.write;
  if (access & kGenericExecuteRight) mapped |= mapping.execute;
  if (access & kGenericAllRight) mapped |= mapping.all;
  return mapped;
}

std::optional<SecurityDescriptor> ParseSddl(std::u16string_view sddl, DWORD* error) {
  if (sddl.size() > kMaxSddlChars) {
    if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  return Parser(sddl).Run(error);
}

// Writes the parts asked for that the descriptor has, in the order owner, group, DACL, SACL. A
// part that is asked for but absent adds nothing.
std::u16string ToSddl(const SecurityDescriptor& sd, SECURITY_INFORMATION parts) {
  std::u16string text;
  if ((parts & OWNER_SECURITY_INFORMATION) && sd.owner) text += u"O:" + SidText(*sd.owner);
  if ((parts & GROUP_SECURITY_INFORMATION) && sd.group) text += u"G:" + SidText(*sd.group);
  auto acl = [&](const char16_t* tag, bool present, bool isNull, const std::vector<Ace>& aces,
                 WORD protectedBit, WORD autoInherited, WORD autoInheritReq) {
    // A present but empty list still writes its tag, so "D:" alone and no DACL at all remain
    // different when read back.
    if (!present) return;
    text += tag;
    if (sd.control & protectedBit) text += u"P";
    if (sd.control & autoInheritReq) text += u"AR";
    if (sd.control & autoInherited) text += u"AI";
    if (isNull) text += u"NO_ACCESS_CONTROL";
    for (const auto& ace : aces) text += AceText(ace);
  };
  if (parts & DACL_SECURITY_INFORMATION)
    acl(u"D:", sd.daclPresent, sd.daclNull, sd.dacl, SE_DACL_PROTECTED, SE_DACL_AUTO_INHERITED,
        SE_DACL_AUTO_INHERIT_REQ);
  if (parts & SACL_SECURITY_INFORMATION)
    acl(u"S:", sd.saclPresent, false, sd.sacl, SE_SACL_PROTECTED, SE_SACL_AUTO_INHERITED,
        SE_SACL_AUTO_INHERIT_REQ);
  return text;
}

// Builds the entries first and fills in the header last, when the total is known. An entry for
// S-1-1-0 takes 8 + 12 = 20 bytes, so a list with just that entry takes 28.
std::vector<BYTE> AclToBinary(const std::vector<Ace>& aces) {
  std::vector<BYTE> out(sizeof(ACL));
  for (const auto& ace : aces) {
    std::vector<BYTE> sid = SidFromString(ace.sid);
    size_t at = out.size();
    out.resize(at + 8 + sid.size());
    out[at] = ace.type;
    out[at + 1] = ace.flags;
    Put16(out, at + 2, static_cast<WORD>(std::min<size_t>(8 + sid.size(), 0xFFFF)));
    Put32(out, at + 4, ace.mask);
    std::memcpy(out.data() + at + 8, sid.data(), sid.size());
  }
  out[0] = ACL_REVISION;
  out[1] = 0;
  // Sizes and counts are capped to what the 16-bit fields can hold, so an oversized list has a
  // header that no longer matches it. Parser and SetNamedSecurityInfoW therefore check the length
  // of the returned vector.
  Put16(out, 2, static_cast<WORD>(std::min<size_t>(out.size(), 0xFFFF)));
  Put16(out, 4, static_cast<WORD>(std::min<size_t>(aces.size(), 0xFFFF)));
  Put16(out, 6, 0);
  return out;
}

// The list's own size field is the bound, so the caller's memory must hold at least that many
// bytes.
std::optional<std::vector<Ace>> AclFromBinary(const ACL* acl) {
  if (acl == nullptr) return std::nullopt;
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  return AclAt(base, 0, Get16(base + 2));
}

std::vector<BYTE> ToBinary(const SecurityDescriptor& sd) {
  std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
  // The two present bits are worked out again from the structure's own fields, so stale ones in
  // sd.control do not get through.
  WORD control =
      static_cast<WORD>((sd.control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE);
  // Returns where the part starts, which is the offset stored in the header. No part can start at
  // 0, so 0 is free to mean absent.
  auto append = [&](const std::vector<BYTE>& part) {
    size_t at = out.size();
    out.insert(out.end(), part.begin(), part.end());
    return static_cast<DWORD>(at);
  };
  DWORD owner = 0, group = 0, sacl = 0, dacl = 0;
  if (sd.saclPresent) {
    control |= SE_SACL_PRESENT;
    sacl = append(AclToBinary(sd.sacl));
  }
  if (sd.daclPresent) {
    control |= SE_DACL_PRESENT;
    // A null DACL has the present bit and offset 0; FromBinary recognises it by that pair.
    if (!sd.daclNull) dacl = append(AclToBinary(sd.dacl));
  }
  if (sd.owner) owner = append(SidFromString(*sd.owner));
  if (sd.group) group = append(SidFromString(*sd.group));
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  out[1] = 0;
  Put16(out, 2, control);
  Put32(out, 4, owner);
  Put32(out, 8, group);
  Put32(out, 12, sacl);
  Put32(out, 16, dacl);
  return out;
}

// Reads self-relative bytes and returns nothing if a part fails its checks. A maxBytes of 0 means
// that the length is not known.
std::optional<SecurityDescriptor> FromBinary(const void* descriptor, size_t maxBytes) {
  if (descriptor == nullptr) return std::nullopt;
  const BYTE* base = static_cast<const BYTE*>(descriptor);
  // With no length given, the limit is the header plus room for four parts of the largest ACL
  // size. This bounds the offsets but does not prove that the memory is there, so the caller must
  // pass a whole descriptor.
  size_t limit =
      maxBytes != 0 ? maxBytes : sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 4 * (kMaxAclBytes + 1);
  if (limit < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || base[0] != SECURITY_DESCRIPTOR_REVISION)
    return std::nullopt;
  WORD control = Get16(base + 2);
  if ((control & SE_SELF_RELATIVE) == 0) return std::nullopt;
  SecurityDescriptor sd;
  sd.control = control;
  DWORD owner = Get32(base + 4), group = Get32(base + 8), sacl = Get32(base + 12),
        dacl = Get32(base + 16);
  if (owner != 0) {
    sd.owner = SidAt(base, owner, limit);
    if (!sd.owner) return std::nullopt;
  }
  if (group != 0) {
    sd.group = SidAt(base, group, limit);
    if (!sd.group) return std::nullopt;
  }
  if (control & SE_DACL_PRESENT) {
    sd.daclPresent = true;
    if (dacl == 0) {
      sd.daclNull = true;
    } else {
      auto aces = AclAt(base, dacl, limit);
      if (!aces) return std::nullopt;
      sd.dacl = std::move(*aces);
    }
  }
  // A present bit with offset 0 is treated as no SACL; for a DACL the same pair means a null list.
  if ((control & SE_SACL_PRESENT) && sacl != 0) {
    auto aces = AclAt(base, sacl, limit);
    if (!aces) return std::nullopt;
    sd.saclPresent = true;
    sd.sacl = std::move(*aces);
  }
  return sd;
}

// Uses the SIDs of the user's token. The extra rights of an owner apply when the owner is the
// user's own SID, not one of the groups.
DWORD GrantedAccess(const SecurityDescriptor& sd, uid_t uid, const GenericMapping& mapping) {
  std::u16string user = identity::SidStringForUid(uid);
  return GrantedForSids(sd, TokenSidStringsForUid(uid), mapping, sd.owner && *sd.owner == user);
}

// Asking for the maximum succeeds as soon as anything is granted, but other rights named beside it
// must still be there. Asking for no rights at all succeeds.
bool AccessAllowed(const SecurityDescriptor& sd, uid_t uid, DWORD desiredAccess,
                   const GenericMapping& mapping) {
  DWORD granted = GrantedAccess(sd, uid, mapping);
  DWORD wanted = MapGenericRights(desiredAccess & ~kMaximumAllowed, mapping);
  if (desiredAccess & kMaximumAllowed) return granted != 0 && (granted & wanted) == wanted;
  return (granted & wanted) == wanted;
}

// Reduces the DACL to the three POSIX classes by working out the rights of a typical member of
// each: the owner, an administrator and an ordinary user. An owner SID that belongs to no local
// user leaves out.owner unset, and the present file owner is used for the calculation.
PosixSecurity PosixSecurityFor(const SecurityDescriptor& sd, bool directory, uid_t fileOwner) {
  PosixSecurity out;
  uid_t owner = fileOwner;
  if (sd.owner)
    if (auto uid = identity::UidForSidString(*sd.owner)) {
      out.owner = *uid;
      owner = *uid;
    }
  std::u16string ownerSid = identity::SidStringForUid(owner);
  // Well-known SIDs that an ordinary local user carries: everyone, local, authenticated users,
  // interactive and the built-in users group.
  std::vector<std::u16string> ordinary{u"S-1-1-0", u"S-1-2-0", u"S-1-5-11", u"S-1-5-4",
                                       u"S-1-5-32-545"};
  std::vector<std::u16string> admins = ordinary;
  admins.push_back(u"S-1-5-32-544");
  DWORD ownerRights = GrantedForSids(sd, TokenSidStringsForUid(owner), kFileGenericMapping, true);
  DWORD otherRights = GrantedForSids(sd, ordinary, kFileGenericMapping, false);
  // Without an administrators' group the group class gets the same rights as everybody else.
  DWORD groupRights = otherRights;
  if (auto gid = AdminGroupId()) {
    out.group = *gid;
    groupRights = GrantedForSids(sd, admins, kFileGenericMapping, false);
  }
  // Full rights for the owner and read with execute for the other two give 7, 5 and 5, which is
  // mode 0755.
  mode_t mode = (BitsFor(ownerRights) << 6) | (BitsFor(groupRights) << 3) | BitsFor(otherRights);
  // Users who may add entries to a folder but not remove others' entries: the sticky bit.
  auto mayAddNotRemove = [](DWORD rights) {
    // On a folder, FR, FW and FX together give write without either removal right, so the bits are
    // 7 and the sticky bit is added: others end up as in mode 1777.
    return (rights & kFileWriteData) && !(rights & (kFileDeleteChild | kDelete));
  };
  if (directory && (mayAddNotRemove(groupRights) || mayAddNotRemove(otherRights))) mode |= S_ISVTX;
  out.mode = mode;
  return out;
}

namespace {

// The bytes of the descriptor stored with a file or folder, as they are; none when it has none or
// they cannot be read.
std::optional<std::vector<BYTE>> StoredBytes(const std::filesystem::path& path) {
  std::vector<BYTE> bytes(4096);
  // The attribute may grow between asking for its size and reading it, so the pair is tried a few
  // times. A size above 1 MiB is not read at all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t n = ::getxattr(path.c_str(), kAttributeName, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<size_t>(n));
      return bytes;
    }
    if (errno != ERANGE) return std::nullopt;
    ssize_t needed = ::getxattr(path.c_str(), kAttributeName, nullptr, 0);
    if (needed <= 0 || needed > 1 << 20) return std::nullopt;
    bytes.resize(static_cast<size_t>(needed));
  }
  return std::nullopt;
}

std::optional<SecurityDescriptor> ParseStored(const std::optional<std::vector<BYTE>>& bytes) {
  // Empty bytes must not reach FromBinary, where a length of 0 would mean that the length is
  // unknown.
  if (!bytes || bytes->size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return std::nullopt;
  return FromBinary(bytes->data(), bytes->size());
}

// The entries of a folder's descriptor that pass down to a new or unprotected object below it.
std::vector<Ace> InheritedFrom(const std::optional<SecurityDescriptor>& parent, bool directory) {
  std::vector<Ace> inherited;
  if (!parent) return inherited;
  for (const auto& ace : parent->dacl) {
    bool forObjects = (ace.flags & OBJECT_INHERIT_ACE) != 0;
    bool forContainers = (ace.flags & CONTAINER_INHERIT_ACE) != 0;
    bool propagates = (ace.flags & NO_PROPAGATE_INHERIT_ACE) == 0;
    // A folder takes container entries, and object entries to pass on to its files.
    if (directory ? !(forContainers || (forObjects && propagates)) : !forObjects) continue;
    Ace entry = ace;
    // The parent's flags are not copied as they stand. A file, or a folder below an entry that
    // does not propagate, is left with the inherited mark alone; other folders keep OI and CI so
    // that the entry goes further down.
    BYTE flags = INHERITED_ACE;
    if (directory && propagates) {
      flags |= ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      // An entry meant for files alone passes through a subfolder without applying to it: OI on
      // the parent becomes OI, IO and ID on the subfolder.
      if (!forContainers) flags |= INHERIT_ONLY_ACE;
    }
    entry.flags = flags;
    inherited.push_back(entry);
  }
  return inherited;
}

}  // namespace

std::optional<SecurityDescriptor> StoredDescriptor(const std::filesystem::path& path) {
  return ParseStored(StoredBytes(path));
}

// Gives the stored descriptor if there is a readable one, and otherwise makes one up from owner,
// group and mode. Nothing is returned when the object cannot be examined.
std::optional<SecurityDescriptor> EffectiveDescriptor(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (auto stored = StoredDescriptor(path)) return stored;
  bool directory = S_ISDIR(st.st_mode);
  bool sticky = (st.st_mode & S_ISVTX) != 0;
  SecurityDescriptor sd;
  sd.owner = identity::SidStringForUid(st.st_uid);
  sd.daclPresent = true;
  sd.control |= SE_DACL_PRESENT;
  auto admin = AdminGroupId();
  // The POSIX group is shown when it is the administrators' group; another group has no entry in
  // the result.
  if (admin && *admin == st.st_gid) sd.group = u"S-1-5-32-544";
  // A class without permissions gets no entry. Mode 0750 gives the owner full rights and everyone
  // nothing. The sticky bit is not applied here, since it does not restrict the folder's owner.
  if (DWORD rights = RightsForBits((st.st_mode >> 6) & 7, directory, false))
    sd.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, rights, *sd.owner});
  // The system account gets full rights whatever the mode says, as root does on the POSIX side.
  sd.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, kFileAll, u"S-1-5-18"});
  if (admin && *admin == st.st_gid)
    if (DWORD rights = RightsForBits((st.st_mode >> 3) & 7, directory, sticky))
      sd.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, rights, u"S-1-5-32-544"});
  if (DWORD rights = RightsForBits(st.st_mode & 7, directory, sticky))
    sd.dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, rights, u"S-1-1-0"});
  return sd;
}

std::vector<Ace> InheritedFromParent(const std::filesystem::path& object, bool directory) {
  return InheritedFrom(StoredDescriptor(object.parent_path()), directory);
}

namespace {

// The descriptor kept with an open file, empty when it has none.
std::vector<BYTE> KeptBytes(int fd) {
  // Reads through the descriptor, so a rename in the meantime does not matter. A failure looks the
  // same as no descriptor, and since ToBinary gives at least a header, the comparison in
  // ApplyDerived then finds a difference.
  std::vector<BYTE> bytes(4096);
  ssize_t n = ::fgetxattr(fd, kAttributeName, bytes.data(), bytes.size());
  if (n < 0 && errno == ERANGE) {
    ssize_t needed = ::fgetxattr(fd, kAttributeName, nullptr, 0);
    if (needed > 0 && needed <= 1 << 20) {
      bytes.resize(static_cast<size_t>(needed));
      n = ::fgetxattr(fd, kAttributeName, bytes.data(), bytes.size());
    }
  }
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// What a descriptor makes of an object of one owner: the bytes kept with it and its POSIX form
// (before the object's own execute bits and groups are taken into account).
struct Derived {
  std::vector<BYTE> bytes;
  PosixSecurity posix;
  bool daclPresent = false;
};

// Costs SID, user and group lookups through PosixSecurityFor, which is the work that a Remembered
// entry saves.
Derived Derive(const SecurityDescriptor& sd, bool directory, uid_t fileOwner) {
  return {ToBinary(sd), PosixSecurityFor(sd, directory, fileOwner), sd.daclPresent};
}

// With `changed` (open files only): whether owner, group, mode or kept descriptor were other
// than the descriptor makes them; a file that already is as the descriptor makes it is not
// written to again.
DWORD ApplyDerived(const Target& target, const struct stat& st, const Derived& derived,
                   bool* changed) {
  const std::vector<BYTE>& bytes = derived.bytes;
  // Without an open file the state is not compared, and the object counts as changed.
  if (changed != nullptr) *changed = target.fd < 0 || KeptBytes(target.fd) != bytes;
  PosixSecurity posix = derived.posix;
  // Execute rights make a regular file executable only when it was a program already.
  if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) == 0) posix.mode &= ~static_cast<mode_t>(0111);
  uid_t newOwner = posix.owner.value_or(st.st_uid);
  // The group is there to carry the administrators' rights from the DACL, so without a DACL the
  // file keeps its own.
  gid_t newGroup = derived.daclPresent && posix.group ? *posix.group : st.st_gid;
  // Noted before *changed can be set for other reasons below: if only the owner or mode differs,
  // the stored descriptor need not be written again.
  const bool keptAlready = changed != nullptr && !*changed;
  if (changed != nullptr && (newOwner != st.st_uid || newGroup != st.st_gid)) *changed = true;
  if (newOwner != st.st_uid || newGroup != st.st_gid) {
    if (target.Chown(newOwner, newGroup) != 0) {
      // Failing to change the owner is an error, but failing to change just the group is not. The
      // group bits then take the value of the others' bits, so 0770 becomes 0700 and the file's
      // present group gains nothing meant for administrators.
      if (newOwner != st.st_uid)
        return errno == EPERM ? ERROR_INVALID_OWNER : Win32ErrorFromErrno(errno);
      // A group the caller is not in: administrators then get what everybody gets.
      posix.mode = (posix.mode & ~static_cast<mode_t>(070)) | ((posix.mode & 07) << 3);
    }
  }
  // Compared after the adjustments above, so it is the mode that would really be set. The mask
  // 07777 includes the sticky bit.
  if (changed != nullptr && derived.daclPresent && (st.st_mode & 07777) != (posix.mode & 07777))
    *changed = true;
  const bool unchanged = changed != nullptr && !*changed;
  // Comes after the change of owner, which may clear mode bits and whose failure may have altered
  // posix.mode. Without a DACL the mode is left alone.
  if (derived.daclPresent && !unchanged && target.Chmod(posix.mode) != 0)
    return errno == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
  DWORD error = ERROR_SUCCESS;
  // Written last, so a failed change of owner or mode leaves the earlier descriptor in place.
  if (!keptAlready && !WriteAttribute(target, bytes, &error)) return error;
  return ERROR_SUCCESS;
}

// Applies a descriptor as given, without the folder's entries and without the remembered results.
DWORD ApplyTo(const Target& target, const SecurityDescriptor& sd) {
  struct stat st {};
  if (target.Stat(&st) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
  return ApplyDerived(target, st, Derive(sd, S_ISDIR(st.st_mode), st.st_uid), nullptr);
}

// The files that the POSIX form of a descriptor is read from: the machine's SID, its accounts
// configuration (service accounts, the administrators' group) and the account and group
// databases, with the machine they belong to.
struct IdentityStamps {
  const std::string* accountsFile = nullptr;  // one string per machine root
  FileStamp machineSid, accounts, users, groups;
  // ApplyAttributesTo takes this before deriving and again afterwards; a result is remembered when
  // both are equal.
  static IdentityStamps Now() {
    IdentityStamps now;
    now.accountsFile = &machine::FileBelowRoot("machine/accounts");
    now.machineSid = FileStamp::Of(machine::FileBelowRoot("machine/machine-sid").c_str());
    now.accounts = FileStamp::Of(now.accountsFile->c_str());
    now.users = FileStamp::Of("/etc/passwd");
    now.groups = FileStamp::Of("/etc/group");
    return now;
  }
  bool operator==(const IdentityStamps& other) const {
    return accountsFile == other.accountsFile && machineSid == other.machineSid &&
           accounts == other.accounts && users == other.users && groups == other.groups;
  }
};

// What security attributes gave a new object (a log's rotation makes one each time, or checks
// that a kept file is one): everything it was derived from, compared in full before it is used
// again, so that no change of the folder's stored descriptor, the caller's descriptor, the
// object's owner or the identity files goes unseen.
struct Remembered {
  std::vector<BYTE> given;  // the caller's descriptor
  bool directory = false;
  uid_t owner = 0;
  IdentityStamps identity;
  bool inherits = false;                    // takes the folder's inheritable entries
  std::optional<std::vector<BYTE>> parent;  // the folder's stored descriptor then, as read
  Derived derived;
};

// Entries are constant and shared, so one that a thread has just found stays usable after another
// thread replaces it.
struct Memory {
  std::mutex mutex;
  std::vector<std::shared_ptr<const Remembered>> entries;  // guarded by mutex
  size_t next = 0;                                         // the entry replaced next
};

Memory& GetMemory() {
  static auto* memory = new Memory;  // never destroyed: used by code that runs during exit
  return *memory;
}

constexpr size_t kRemembered = 8;

// Finds an earlier result for the same input. Owner and object kind are part of the key because
// they change the POSIX form even when the descriptor is the same.
std::shared_ptr<const Remembered> Recall(const BYTE* given, size_t length, bool directory,
                                         uid_t owner, const IdentityStamps& identity,
                                         const std::filesystem::path& object) {
  std::shared_ptr<const Remembered> found;
  {
    // The lock covers the search alone; the folder's attribute is read after it is released, so
    // file access does not hold up other threads.
    Memory& memory = GetMemory();
    std::lock_guard<std::mutex> lock(memory.mutex);
    for (const auto& entry : memory.entries)
      if (entry->given.size() == length && entry->directory == directory && entry->owner == owner &&
          entry->identity == identity && std::memcmp(entry->given.data(), given, length) == 0) {
        found = entry;
        break;
      }
  }
  // The folder's descriptor is read each time, as deriving it did.
  if (found && found->inherits && StoredBytes(object.parent_path()) != found->parent)
    return nullptr;
  return found;
}

void Remember(std::shared_ptr<const Remembered> entry) {
  Memory& memory = GetMemory();
  std::lock_guard<std::mutex> lock(memory.mutex);
  // Fills eight places, then overwrites them in turn from index 0 and starts over after index 7.
  if (memory.entries.size() < kRemembered) {
    memory.entries.push_back(std::move(entry));
  } else {
    memory.entries[memory.next] = std::move(entry);
    memory.next = (memory.next + 1) % kRemembered;
  }
}

// Applies the caller's descriptor to a new or kept object, merged with what the folder passes
// down. No attributes, or attributes without a descriptor, leave the object as it is and succeed.
DWORD ApplyAttributesTo(const Target& target, const SECURITY_ATTRIBUTES* attributes,
                        bool* changed = nullptr) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  const BYTE* given = static_cast<const BYTE*>(attributes->lpSecurityDescriptor);
  struct stat st {};
  if (target.Stat(&st) != 0)
    return FromBinary(given) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_SECURITY_DESCR;
  const bool directory = S_ISDIR(st.st_mode);
  const IdentityStamps identity = IdentityStamps::Now();
  // A length of 0 means that the header is not a self-relative one. The memory is then passed by
  // and FromBinary reports the error.
  const size_t length = ::GetSecurityDescriptorLength(const_cast<BYTE*>(given));
  if (length > 0)
    if (auto entry = Recall(given, length, directory, st.st_uid, identity, target.path))
      return ApplyDerived(target, st, entry->derived, changed);

  auto sd = FromBinary(given);
  if (!sd) return ERROR_INVALID_SECURITY_DESCR;
  auto entry = std::make_shared<Remembered>();
  // A missing, null or protected DACL takes nothing from the folder, so the parent's descriptor is
  // neither read nor compared for it.
  entry->inherits = sd->daclPresent && !sd->daclNull && !(sd->control & SE_DACL_PROTECTED);
  if (entry->inherits) {
    entry->parent = StoredBytes(target.path.parent_path());
    std::vector<Ace> own;
    // Entries marked as inherited came from some other folder and are replaced by those of the
    // actual parent. The caller's own entries go first, and since the first entry decides, they
    // outrank the inherited ones.
    for (const auto& ace : sd->dacl)
      if (!(ace.flags & INHERITED_ACE)) own.push_back(ace);
    for (auto& ace : InheritedFrom(ParseStored(entry->parent), directory)) own.push_back(ace);
    sd->dacl = std::move(own);
  }
  entry->derived = Derive(*sd, directory, st.st_uid);
  // Kept only when the descriptor lies within the bytes compared, and the identity files did not
  // change while it was derived.
  if (length > 0 && FromBinary(given, length) && IdentityStamps::Now() == identity) {
    // Copied, because the caller may free or change its descriptor after the call.
    entry->given.assign(given, given + length);
    entry->directory = directory;
    entry->owner = st.st_uid;
    entry->identity = identity;
    Remember(entry);
  }
  return ApplyDerived(target, st, entry->derived, changed);
}

}  // namespace

DWORD ApplyAttributesToNewObject(const std::filesystem::path& path,
                                 const SECURITY_ATTRIBUTES* attributes) {
  return ApplyAttributesTo(Target{path, -1}, attributes);
}

// Works on the open file even if its name is changed meanwhile; the path serves to find the parent
// folder.
DWORD ApplyAttributesToNewFile(int fd, const std::filesystem::path& path,
                               const SECURITY_ATTRIBUTES* attributes) {
  return ApplyAttributesTo(Target{path, fd}, attributes);
}

DWORD ApplyAttributesToOpenFile(int fd, const std::filesystem::path& path,
                                const SECURITY_ATTRIBUTES* attributes, bool* changed) {
  *changed = true;
  // *changed is already true here, so a call without a descriptor reports a change although
  // nothing was compared.
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  return ApplyAttributesTo(Target{path, fd}, attributes, changed);
}

DWORD ApplyToPosixPath(const std::filesystem::path& path, const SecurityDescriptor& sd) {
  return ApplyTo(Target{path, -1}, sd);
}

}  // namespace win32::security

namespace sec = win32::security;

namespace {

// Asks for at least one byte, so a null result can mean nothing but a lack of memory. The caller
// owns the copy.
void* LocalBytes(const std::vector<BYTE>& bytes) {
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (copy != nullptr && !bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The header of a descriptor the caller passes; null (ERROR_INVALID_SECURITY_DESCR) when it is not
// a self-relative descriptor this machine made.
const BYTE* Header(PSECURITY_DESCRIPTOR sd) {
  const BYTE* base = static_cast<const BYTE*>(sd);
  if (base == nullptr || base[0] != SECURITY_DESCRIPTOR_REVISION) return nullptr;
  WORD control;
  std::memcpy(&control, base + 2, 2);
  return (control & SE_SELF_RELATIVE) ? base : nullptr;
}

// The header's four offsets by number: 0 owner, 1 group, 2 SACL, 3 DACL. Field 3 is at byte 4 + 4
// * 3 = 16, where ToBinary puts it.
DWORD Offset(const BYTE* base, int field) {
  DWORD value;
  std::memcpy(&value, base + 4 + 4 * field, 4);
  return value;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* sd, PULONG size) {
  // Once the pointers are checked, *sd is cleared, so later failures leave null there and not an
  // old pointer.
  if (text == nullptr || sd == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *sd = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  DWORD error = ERROR_SUCCESS;
  auto parsed = sec::ParseSddl(std::u16string_view(text, win32::U16Length(text)), &error);
  if (!parsed) return Fail(error);
  std::vector<BYTE> bytes = sec::ToBinary(*parsed);
  *sd = LocalBytes(bytes);
  if (*sd == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (size != nullptr) *size = static_cast<ULONG>(bytes.size());
  return TRUE;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR sd, DWORD revision,
                                                          SECURITY_INFORMATION info, LPWSTR* text,
                                                          PULONG length) {
  if (text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *text = nullptr;
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  auto parsed = sec::FromBinary(sd);
  if (!parsed) return Fail(ERROR_INVALID_SECURITY_DESCR);
  std::u16string sddl = sec::ToSddl(*parsed, info);
  // Room for the text and its terminator in bytes, whereas *length counts characters including the
  // terminator: "D:" takes 6 bytes and reports 3.
  std::vector<BYTE> bytes((sddl.size() + 1) * sizeof(char16_t));
  std::memcpy(bytes.data(), sddl.c_str(), bytes.size());
  *text = static_cast<LPWSTR>(LocalBytes(bytes));
  if (*text == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (length != nullptr) *length = static_cast<ULONG>(sddl.size() + 1);
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  return Header(sd) != nullptr && sec::FromBinary(sd).has_value() ? TRUE : FALSE;
}

// The end of whichever part reaches furthest, since parts may lie in any order. A descriptor with
// just an owner such as S-1-1-0 at offset 20 ends at 20 + 8 + 4 = 32. The offsets are followed
// without a limit, so the descriptor must be whole.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  const BYTE* base = Header(sd);
  if (base == nullptr) return 0;
  size_t end = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  for (int field = 0; field < 2; ++field)
    if (DWORD at = Offset(base, field)) end = std::max<size_t>(end, at + 8 + 4u * base[at + 1]);
  for (int field = 2; field < 4; ++field)
    if (DWORD at = Offset(base, field)) {
      WORD size;
      std::memcpy(&size, base + at + 2, 2);
      end = std::max<size_t>(end, at + size);
    }
  return static_cast<DWORD>(end);
}

// *present and *dacl must be read together: present with a null pointer is a null DACL, which
// grants everything. The pointer leads into the descriptor and must not be freed by itself.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted) {
  const BYTE* base = Header(sd);
  if (base == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (present == nullptr || dacl == nullptr || defaulted == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  WORD control;
  std::memcpy(&control, base + 2, 2);
  *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
  DWORD at = Offset(base, 3);
  *dacl = (*present && at != 0) ? reinterpret_cast<PACL>(const_cast<BYTE*>(base) + at) : nullptr;
  *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

// Serves owner and group, which differ in the field number and the defaulted bit. An absent SID
// gives a null pointer and still succeeds.
static BOOL GetSidPart(PSECURITY_DESCRIPTOR sd, int field, WORD defaultedBit, PSID* sid,
                       LPBOOL defaulted) {
  const BYTE* base = Header(sd);
  if (base == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (sid == nullptr || defaulted == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  WORD control;
  std::memcpy(&control, base + 2, 2);
  DWORD at = Offset(base, field);
  *sid = at != 0 ? const_cast<BYTE*>(base) + at : nullptr;
  *defaulted = (control & defaultedBit) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  return GetSidPart(sd, 0, SE_OWNER_DEFAULTED, owner, defaulted);
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
  return GetSidPart(sd, 1, SE_GROUP_DEFAULTED, group, defaulted);
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
  const BYTE* base = Header(sd);
  if (base == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (control == nullptr || revision == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::memcpy(control, base + 2, 2);
  *revision = base[0];
  return TRUE;
}

// Changes flags in place in the caller's descriptor. Bits that describe the layout, such as the
// present and self-relative bits, are not among the settable ones, because changing them would
// make the header disagree with what follows it.
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL interest,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  constexpr WORD kSettable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ |
                             SE_DACL_AUTO_INHERITED | SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED |
                             SE_SACL_PROTECTED | SE_RM_CONTROL_VALID;
  auto* base = const_cast<BYTE*>(Header(sd));
  if (base == nullptr) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if ((interest & ~kSettable) != 0 || (bits & ~kSettable) != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  WORD control;
  std::memcpy(&control, base + 2, 2);
  // Bits outside interest keep their value: SE_DACL_PROTECTED in interest with bits 0 clears that
  // flag and nothing else.
  control = static_cast<WORD>((control & ~interest) | (bits & interest));
  std::memcpy(base + 2, &control, 2);
  return TRUE;
}

BOOL IsValidAcl(PACL acl) { return sec::AclFromBinary(acl).has_value() ? TRUE : FALSE; }

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  // IsValidAcl also refuses a null list and checks the size of each entry, so the count below can
  // be read and the walk by entry sizes stays inside the list.
  if (ace == nullptr || !IsValidAcl(acl)) return Fail(ERROR_INVALID_PARAMETER);
  if (index >= acl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
  BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    WORD size;
    std::memcpy(&size, p + 2, 2);
    p += size;
  }
  *ace = p;
  return TRUE;
}

// Changes the parts named in info and keeps the rest of the file's present descriptor. The error
// is returned, not left as the last error. The checks all come before the single write at the end,
// so a refused call changes nothing.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl) {
  PreserveLastError keep;
  if (name == nullptr || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  auto posix = win32::ToPosixPath(std::u16string_view(name, win32::U16Length(name)));
  // The last error is read before keep goes out of scope, because a return value is computed
  // before locals are destroyed.
  if (!posix) return GetLastError();
  struct stat st {};
  if (::stat(posix->c_str(), &st) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  uid_t caller = ::getuid();
  // Root or the file's owner may change a descriptor; what the present DACL grants to others is
  // not consulted.
  if (caller != 0 && caller != st.st_uid) return ERROR_ACCESS_DENIED;
  sec::SecurityDescriptor sd = sec::EffectiveDescriptor(*posix).value_or(sec::SecurityDescriptor{});
  if (info & OWNER_SECURITY_INFORMATION) {
    if (!IsValidSid(owner)) return ERROR_INVALID_PARAMETER;
    std::u16string text = sec::SidToString(owner);
    // A user other than root can name only itself as owner.
    if (caller != 0 && text != win32::identity::SidStringForUid(caller)) return ERROR_INVALID_OWNER;
    sd.owner = text;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    if (!IsValidSid(group)) return ERROR_INVALID_PARAMETER;
    sd.group = sec::SidToString(group);
  }
  if (info & SACL_SECURITY_INFORMATION) {
    if (caller != 0) return ERROR_PRIVILEGE_NOT_HELD;
    auto aces = sec::AclFromBinary(sacl);
    // A null SACL is accepted and stored as an empty one, while a list that is there but malformed
    // is an error.
    if (sacl != nullptr && !aces) return ERROR_INVALID_ACL;
    sd.saclPresent = true;
    sd.sacl = aces.value_or(std::vector<sec::Ace>{});
  }
  if (info & DACL_SECURITY_INFORMATION) {
    // Inherited entries in the caller's list are dropped and taken afresh from the parent below,
    // so reading a DACL and setting it again does not pile up copies.
    std::vector<sec::Ace> aces;
    if (dacl != nullptr) {
      auto parsed = sec::AclFromBinary(dacl);
      if (!parsed) return ERROR_INVALID_ACL;
      for (auto& ace : *parsed)
        if (!(ace.flags & INHERITED_ACE)) aces.push_back(ace);
    }
    sd.daclPresent = true;
    sd.daclNull = dacl == nullptr;
    sd.control |= SE_DACL_PRESENT;
    // Without the protected flag in info, protection set earlier is lifted and the folder's
    // entries come back.
    bool isProtected = (info & PROTECTED_DACL_SECURITY_INFORMATION) != 0;
    if (isProtected) {
      sd.control |= SE_DACL_PROTECTED;
    } else {
      sd.control &= static_cast<WORD>(~SE_DACL_PROTECTED);
      // An unprotected DACL carries what the parent folder passes down to this kind of object.
      if (!sd.daclNull)
        for (auto& ace : sec::InheritedFromParent(*posix, S_ISDIR(st.st_mode))) aces.push_back(ace);
    }
    sd.dacl = std::move(aces);
    // Checked after the parent's entries were added, since they can push a list that fitted over
    // the limit.
    if (sec::AclToBinary(sd.dacl).size() > 0xFFFF) return ERROR_INVALID_ACL;
  }
  return sec::ApplyToPosixPath(*posix, sd);
}

// Returns all parts in one allocated block. The owner, group and ACL pointers lead into it, so the
// caller frees the descriptor alone and must not use them afterwards.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* descriptor) {
  PreserveLastError keep;
  if (name == nullptr || type != SE_FILE_OBJECT || descriptor == nullptr)
    return ERROR_INVALID_PARAMETER;
  *descriptor = nullptr;
  auto posix = win32::ToPosixPath(std::u16string_view(name, win32::U16Length(name)));
  if (!posix) return GetLastError();
  auto sd = sec::EffectiveDescriptor(*posix);
  if (!sd) return ERROR_FILE_NOT_FOUND;
  if ((info & SACL_SECURITY_INFORMATION) && ::getuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
  // Parts not asked for are removed before the conversion, so their offsets are 0 and the pointers
  // set below come out null.
  if (!(info & OWNER_SECURITY_INFORMATION)) sd->owner.reset();
  if (!(info & GROUP_SECURITY_INFORMATION)) sd->group.reset();
  if (!(info & DACL_SECURITY_INFORMATION)) {
    sd->daclPresent = false;
    sd->dacl.clear();
  }
  if (!(info & SACL_SECURITY_INFORMATION)) {
    sd->saclPresent = false;
    sd->sacl.clear();
  }
  std::vector<BYTE> bytes = sec::ToBinary(*sd);
  *descriptor = LocalBytes(bytes);
  if (*descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BYTE* base = static_cast<BYTE*>(*descriptor);
  auto part = [&](int field) -> BYTE* {
    DWORD at = Offset(base, field);
    return at != 0 ? base + at : nullptr;
  };
  if (owner != nullptr) *owner = part(0);
  if (group != nullptr) *group = part(1);
  if (sacl != nullptr) *sacl = reinterpret_cast<PACL>(part(2));
  if (dacl != nullptr) *dacl = reinterpret_cast<PACL>(part(3));
  return ERROR_SUCCESS;
}
